#pragma once
// The package over a scripted server, for the tests of downloads and of the
// release signature: the fixture, the download functions as a table, and the
// check that a refused download leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ReleaseKey.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/Dwnldftp.h"
#include "runtimepkg/RuntimePackageFactory.h"

namespace downloadtest {
using platform::DateTime;
using platform::HttpResponse;

inline const std::string kBase = "http://127.0.0.1:8090/arquivos/programas/";
inline const std::string kWork = "C:\\Kal\\Dados\\Trabalho\\";
inline const std::string kStage = "C:\\Kal\\Dados\\Kal_Bpl\\";
inline const DateTime kDate = DateTime::Encode({2024, 6, 17, 10, 30, 0, 0});
inline const std::string kStamp = "20240617103000";
inline const std::string kDateText = "17/06/2024 10:30:00";  // kDate as the register's regional text

inline HttpResponse Ok(std::string body, std::map<std::string, std::string> headers = {}) {
    HttpResponse r;
    r.status = 200;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The package over a platform of doubles whose HTTP answers come from a map
// of URLs; anything else is a 404.
struct DownloadFixture {
    doubles::TestPlatform p;
    doubles::ReleaseKey key;
    std::map<std::string, HttpResponse> server;
    std::unique_ptr<runtimepkg::RuntimePackage> pacote;

    explicit DownloadFixture(bool withKey = true) {
        p.fs.AddDirectory("C:\\Kal");
        p.fs.ForceDirectories(kStage);
        if (withKey) p.profile.Set("C:\\Kal\\_dll.ini", "Seguranca", "ChavePublica", key.PublicKeyBase64());
        p.http.handler = [this](const platform::HttpRequest& r) {
            auto it = server.find(r.url);
            if (it != server.end()) return it->second;
            HttpResponse notFound;
            notFound.status = 404;
            notFound.body = "not found";
            return notFound;
        };
        pacote = runtimepkg::CreateRuntimePackage(p.os, "C:\\Kal\\");
    }

    // An archive holding member, published at url with its signature record.
    std::string Publish(const std::string& url, const std::string& archiveName, const std::string& member,
                        const std::string& content, const std::string& stamp) {
        std::string zip = doubles::ZipBuilder().Add(member, content).Bytes();
        server[url] = Ok(zip);
        server[url + ".sig"] = Ok(key.SignatureRecord(archiveName, stamp, zip));
        return zip;
    }

    std::vector<std::string> Urls() const {
        std::vector<std::string> urls;
        for (const auto& r : p.http.requests) urls.push_back(r.url);
        return urls;
    }
    std::vector<std::string> WorkFiles() const { return p.fs.List(kWork); }
};

inline std::string What(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// Every download function against every way of breaking a published archive:
// each must fail with a message that says so and leave nothing behind.
struct Published {
    std::string url, zip, stamp, name;  // name: the archive's, as signed
};
using Breaker = std::function<void(DownloadFixture&, const Published&)>;
struct Tamper {
    const char* name;
    Breaker breakIt;
    std::string message;
    bool withKey = true;
};

// One download function over its own kind of archive. call returns the
// failure's text.
struct Via {
    const char* name;
    std::string base, archive, member;
    std::function<std::string(DownloadFixture&, const Via&)> call;
};

inline std::string FullWidthFirstLetter(const std::string& name) {
    const char c = name[0];
    const std::string wide = c >= 'a' ? std::string("\xEF\xBD") + static_cast<char>(0x81 + (c - 'a'))
                                      : std::string("\xEF\xBC") + static_cast<char>(0xA1 + (c - 'A'));
    return wide + name.substr(1);
}

inline const Via kVias[] = {
    {"GetExeFile", kBase, "Kal.exe.zip", "Kal.exe",
     [](DownloadFixture& f, const Via&) {
         return What([&] {
             bool flag = false;
             f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=" + kStamp}, kBase, flag);
         });
     }},
    {"GetExeFileUpdater", kBase, "KalBpl.exe.zip", "KalBpl.exe",
     [](DownloadFixture& f, const Via&) {
         return What([&] {
             bool flag = false;
             f.pacote->GetExeFile({"C:\\Kal\\KalBpl.exe"}, {"KalBpl.exe.zip=" + kStamp}, kBase, flag);
         });
     }},
    {"GetBPLFileProgram", kBase, "KalSinc.exe.zip", "KalSinc.exe",
     [](DownloadFixture& f, const Via&) {
         return What([&] { f.pacote->GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase); });
     }},
    {"GetBPLFilePackage", "http://127.0.0.1:8090/arquivos/pacotes/", "PKG_ESTOQUE1.bpl.zip", "PKG_ESTOQUE1.bpl",
     [](DownloadFixture& f, const Via& v) {
         return What([&] { f.pacote->GetBPLFile(kStage + v.member, v.archive, kDate, v.base); });
     }},
    {"GetAtuGerKal", "http://127.0.0.1:8090/arquivos/perifericos/", "SWMFD.dll.zip", "SWMFD.dll",
     [](DownloadFixture& f, const Via& v) -> std::string {
         if (f.pacote->GetAtuGerKal(kWork + v.archive, v.base, kDateText)) return "<no failure>";
         return f.pacote->LastFailure();
     }},
};

// A codec that maps full-width letters onto ASCII, as a best-fit conversion does.
class BestFitCodec : public doubles::IconvCodec {
public:
    std::string Utf8ToAnsi(const std::string& utf8) override {
        std::string out;
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c == 0xEF && i + 2 < utf8.size() && (utf8[i + 1] == '\xBC' || utf8[i + 1] == '\xBD')) {
                const int code = ((static_cast<unsigned char>(utf8[i + 1]) & 0x03) << 6) |
                                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);  // U+FF00 + code
                out += static_cast<char>(code + 0x20);
                i += 2;
            } else {
                out += utf8[i];
            }
        }
        return IconvCodec::Utf8ToAnsi(out);
    }
};

// A downloader built on the fixture's platform, with its own codec and limits.
struct DirectDownloader {
    DownloadFixture& f;
    BestFitCodec codec;
    Dwnldftp::Downloader d;
    explicit DirectDownloader(DownloadFixture& fx, Dwnldftp::Limits limits = {}, platform::Clock* clock = nullptr)
        : f(fx),
          d({fx.p.fs, fx.p.http, fx.p.crypto, codec, clock ? *clock : fx.p.clock,
             [&fx] {
                 fx.p.fs.ForceDirectories(kWork);
                 return kWork;
             },
             *runtimepkg::Base64Decode(fx.key.PublicKeyBase64()), limits}) {}
};

// Runs the download function over an archive broken by tamper: it must fail
// with a message that says so and leave nothing behind.
inline void ExpectRefusedLeavingNoFile(const Via& via, const Tamper& tamper) {
    DownloadFixture f(tamper.withKey);
    Published p{via.base + via.archive, "", kStamp, via.archive};
    p.zip = f.Publish(p.url, via.archive, via.member, "MZ release bytes", kStamp);
    tamper.breakIt(f, p);
    const std::string what = via.call(f, via);
    EXPECT_NE(what.find(tamper.message), std::string::npos) << what;
    EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{});
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

inline std::string ViaTamperName(const std::tuple<Via, Tamper>& param) {
    return std::string(std::get<0>(param).name) + "_" + std::get<1>(param).name;
}

}  // namespace downloadtest
