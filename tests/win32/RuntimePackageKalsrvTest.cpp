// The runtime package's downloads over the real Windows layer against a
// running kalsrv. The harness names it:
//   KALBPL_KALSRV_URL         http://127.0.0.1:PORT
//   KALBPL_KALSRV_PUBLIC_KEY  the ChavePublica value of its release key
//   KALBPL_KALSRV_PERIPHERAL  optional: a file of its perifericos/ folder
// Without the first two every test here is skipped and says why.
#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32FileSystem.h"
#include "platform/win32/Win32Regional.h"
#include "platform/win32/Win32TextCodec.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/win32/BCryptCrypto.h"
#include "platform/win32/WinHttpClient.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/Dwnldftp.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "runtimepkg/TNetConnection.h"

namespace {

// An unset variable and an empty one both come back as "", so callers need only test for empty.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One "name=stamp" line of the server's list: line keeps it whole, name and stamp are its two
// sides of the first '='.
struct Entry {
    std::string line, name, stamp;
};

class RuntimePackageKalsrvTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in here ends the set-up, and GoogleTest then does not run the
    // test's body, so the tests can rely on downloader_ being there.
    void SetUp() override {
        url_ = Env("KALBPL_KALSRV_URL");
        const std::string key = Env("KALBPL_KALSRV_PUBLIC_KEY");
        if (url_.empty() || key.empty())
            GTEST_SKIP()
                << "no kalsrv given: set KALBPL_KALSRV_URL and KALBPL_KALSRV_PUBLIC_KEY (the e2e harness does)";
        const auto colon = url_.rfind(':');
        host_ = url_.substr(7, colon - 7);
        port_ = std::stoi(url_.substr(colon + 1));
        const auto der = runtimepkg::Base64Decode(key);
        ASSERT_TRUE(der.has_value()) << "KALBPL_KALSRV_PUBLIC_KEY is not base64";
        work_ = folder_ / "Trabalho\\";
        fs_.ForceDirectories(work_);
        // GetBPLFile is given a target inside this folder, so it is made beforehand.
        fs_.ForceDirectories(folder_ / "Kal_Bpl");
        // The lambda reads work_ through this whenever it is called. As downloader_ is declared
        // last, it is destroyed before work_ and the members handed to it here.
        downloader_ = std::make_unique<Dwnldftp::Downloader>(
            Dwnldftp::Services{fs_, http_, crypto_, codec_, clock_, [this] { return work_; }, *der});
    }

    // The server file list of a GetFileVersion argument: its first line and entries.
    std::string FileList(const std::string& argument, std::vector<Entry>& entries) {
        runtimepkg::TNetConnection net(channel_);
        net.ServerName = "qor.rdmAtualizaEstrutura";
        net.Host = host_;
        net.Port = port_;
        net.SetConnected(true);
        const std::string reply = net.AppServer().Call("GetFileVersion", {argument}).get<std::string>();
        // The reply is a first line, CRLF, the list, then '&'. In "A\r\nx.zip=1\r\n&rest", crlf is
        // 1 and amp is 12, so the list is the 9 characters "x.zip=1\r\n". With no '&' the length
        // becomes huge and substr stops at the end of the reply.
        const auto crlf = reply.find("\r\n");
        const auto amp = reply.find('&', crlf);
        std::string list = reply.substr(crlf + 2, amp - crlf - 2);
        // Each turn steps over the CRLF with end + 2. A last line without CRLF ends at
        // list.size(), so start passes the end and the loop stops. Lines without '=' are left out.
        for (std::size_t start = 0; start < list.size();) {
            auto end = list.find("\r\n", start);
            if (end == std::string::npos) end = list.size();
            const std::string line = list.substr(start, end - start);
            if (const auto eq = line.find('='); eq != std::string::npos)
                entries.push_back({line, line.substr(0, eq), line.substr(eq + 1)});
            start = end + 2;
        }
        return reply.substr(0, crlf);
    }

    // The names come in the order in which FindFiles reports them, and tests compare that order
    // too. "." and ".." are dropped so that a folder with nothing in it gives an empty vector.
    std::vector<std::string> WorkFiles() {
        std::vector<std::string> names;
        fs_.FindFiles(work_ + "*", platform::kAttrAnyFile, [&](const platform::FileEntry& e) {
            if (e.name != "." && e.name != "..") names.push_back(e.name);
            return true;
        });
        return names;
    }

    std::string url_, host_, work_;
    int port_ = 0;
    win32test::ScratchFolder folder_;
    win32::FileSystem fs_;
    win32::WinHttpClient http_;
    win32::BCryptCrypto crypto_;
    win32::TextCodec codec_;
    win32::Clock clock_;
    runtimepkg::HttpRpcChannel channel_{http_, codec_};
    std::unique_ptr<Dwnldftp::Downloader> downloader_;
};

TEST_F(RuntimePackageKalsrvTest, GetBPLFilePlacesAPackageWithTheServersDate) {
    std::vector<Entry> entries;
    const std::string first = FileList("BPL&Kal.exe", entries);
    // There is no break, so the last match wins. The pointer refers into entries, which must not
    // grow while it is in use.
    const Entry* package = nullptr;
    for (const auto& e : entries)
        if (e.name.find(".bpl") != std::string::npos) package = &e;
    ASSERT_NE(package, nullptr) << "the release lists no runtime package";
    // Cuts the last four characters, so that a listed x.bpl.zip is placed as x.bpl.
    const std::string file = package->name.substr(0, package->name.size() - 4);
    const std::string target = folder_ / ("Kal_Bpl\\" + file);
    const auto date = Dwnldftp::ParseStamp(package->stamp);
    ASSERT_TRUE(date.has_value());
    downloader_->GetBPLFile(target, package->line.substr(0, 20), *date, first);
    EXPECT_TRUE(fs_.FileExists(target));
    EXPECT_EQ(fs_.LastWriteTime(target), *date);
    // Nothing of the download may stay behind in the working folder once the package is in place.
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
}

TEST_F(RuntimePackageKalsrvTest, GetExeFilePlacesExecutablesAndSkipsWhatIsThere) {
    std::vector<Entry> entries;
    const std::string first = FileList("BPL&Kal.exe", entries);
    // paths and lines run parallel to entries, index by index, and the date check below relies on
    // it. exes holds just the names expected to arrive.
    std::vector<std::string> paths, lines, exes;
    for (const auto& e : entries) {
        const std::string file = e.name.substr(0, e.name.size() - 4);
        // This folder serves only to form a full path: the files are looked for in work_, under
        // the file name alone.
        paths.push_back("C:\\Kal\\" + file);
        lines.push_back(e.line);
        if (file.find(".exe") != std::string::npos) exes.push_back(file);
    }
    ASSERT_FALSE(exes.empty()) << "the release lists no executable";
    bool flag = false;
    downloader_->GetExeFile(paths, lines, first, flag);
    // Compares names and order, and also shows that entries other than executables left no file
    // here.
    EXPECT_EQ(WorkFiles(), exes);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find(".exe") != std::string::npos) {
            EXPECT_EQ(fs_.LastWriteTime(work_ + platform::ExtractFileName(paths[i])),
                      Dwnldftp::ParseStamp(entries[i].stamp));
        }
    }

    // A copy with the entry's date stays as it is.
    const auto date = fs_.LastWriteTime(work_ + exes[0]);
    fs_.WriteAll(work_ + exes[0], "kept");
    // The date is set after the write, because writing gives the file a new one. The text "kept"
    // would be gone if the second call had replaced the file.
    fs_.SetLastWriteTime(work_ + exes[0], *date);
    downloader_->GetExeFile(paths, lines, first, flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(fs_.ReadAll(work_ + exes[0]), "kept");
}

TEST_F(RuntimePackageKalsrvTest, GetAtuGerKal) {
    runtimepkg::TNetConnection net(channel_);
    net.ServerName = "qor.rdmExpDados";
    net.Host = host_;
    net.Port = port_;
    net.SetConnected(true);
    const std::string base = net.AppServer().Call("getConnexStr").get<std::string>();

    win32::Regional regional;
    // The inner lambda copies date, since the argument may be a temporary that is gone before the
    // check is called. It holds regional by reference, so regional must outlive the GetAtuGerKal
    // calls.
    auto signedOn = [&](const std::string& date) {
        return [&regional, date](const std::string& stamp) { return Dwnldftp::StampReadsAs(regional, stamp, date); };
    };
    // A file the server does not have gives an empty result rather than an exception, and leaves
    // nothing in the working folder.
    EXPECT_FALSE(downloader_->GetAtuGerKal(work_ + "NaoExiste_kalbpl.dll.zip", base, signedOn("-1"), "-1"));
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});

    const std::string peripheral = Env("KALBPL_KALSRV_PERIPHERAL");
    if (peripheral.empty()) {
        // Skips only the rest: the check of the missing file above has already run.
        GTEST_SKIP() << "set KALBPL_KALSRV_PERIPHERAL to a file of the release's perifericos/ to fetch one";
    }
    // Signed with the date that getDataArqs gives, and with no other.
    const std::string date =
        net.AppServer().Call("getDataArqs", {runtimepkg::Variant::array({peripheral}), "0"})[0].get<std::string>();
    // The real date is passed, but the check accepts only another one, so the file is refused and
    // must not remain.
    EXPECT_FALSE(downloader_->GetAtuGerKal(work_ + peripheral + ".zip", base, signedOn("01/01/2020 00:00:01"), date));
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
    // The result owns the file in the working folder: it is there while held lives and gone after
    // reset().
    auto held = downloader_->GetAtuGerKal(work_ + peripheral + ".zip", base, signedOn(date), date);
    ASSERT_TRUE(held) << downloader_->LastFailure();
    EXPECT_EQ(WorkFiles().size(), 1u) << "held open in the working folder";
    held.reset();
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
}

TEST_F(RuntimePackageKalsrvTest, UnknownModuleIsRefused) {
    runtimepkg::TNetConnection net(channel_);
    net.ServerName = "qor.rdmNaoExiste";
    net.Host = host_;
    net.Port = port_;
    try {
        // The refusal must come on connecting, before any method is called. An exception of
        // another type would pass the catch and fail the test.
        net.SetConnected(true);
        ADD_FAILURE() << "no failure";
    } catch (const platform::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("has no module qor.rdmNaoExiste"), std::string::npos) << e.what();
    }
}

}  // namespace
