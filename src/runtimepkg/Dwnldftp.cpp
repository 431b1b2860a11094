#include "runtimepkg/Dwnldftp.h"

#include <cstdio>

#include "platform/Text.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "runtimepkg/Variant.h"
#include "platform/Errors.h"
#include "platform/Trace.h"
#include "platform/Zip.h"

namespace Dwnldftp {
namespace {

constexpr const char* kTempPrefix = "~kalbpl";
constexpr const char* kPeripheralStamp = "-";

std::string CutAtEquals(const std::string& archive) {
    const auto eq = archive.find('=');
    return eq == std::string::npos ? archive : archive.substr(0, eq);
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && platform::SameTextAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string Stamp(platform::DateTime t) {
    const auto p = t.Decode();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return buf;
}

std::optional<platform::DateTime> ParseStamp(const std::string& text) {
    if (text.size() < 14) return std::nullopt;
    for (int i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    auto num = [&](int at, int len) { return std::stoi(text.substr(at, len)); };
    return platform::DateTime::TryEncode({num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2), 0});
}

// A file in the working folder that is removed when it goes out of scope,
// unless it was moved into place.
class Downloader::TempFile {
public:
    TempFile(platform::FileSystem& fs, std::string path) : fs_(&fs), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept : fs_(o.fs_), path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty() && fs_->FileExists(path_)) fs_->DeleteFile(path_);
    }
    const std::string& path() const { return path_; }
    void MoveTo(const std::string& target) {
        if (!fs_->MoveFileReplace(path_, target)) throw DownloadError("Cannot move the download into place: " + target);
        path_.clear();
    }

private:
    platform::FileSystem* fs_;
    std::string path_;
};

std::string Downloader::NewTempPath() {
    const std::string dir = s_.workingDirectory();
    for (;;) {
        const std::string path = dir + kTempPrefix + std::to_string(s_.clock.Now().Milliseconds() % 100000000) +
                                 "_" + std::to_string(++counter_) + ".tmp";
        if (!s_.fs.EntryExists(path)) return path;
    }
}

void Downloader::RemoveStaleTempFiles() {
    platform::trace::Scope timed(platform::trace::Stage::TempCleanup);
    // Left over only when a run was cut short (power loss): one updater runs at a time.
    const std::string dir = s_.workingDirectory();
    std::vector<std::string> stale;
    s_.fs.FindFiles(dir + kTempPrefix + "*.tmp", platform::kAttrReadOnly | platform::kAttrHidden |
                                                     platform::kAttrSystem | platform::kAttrArchive,
                    [&](const platform::FileEntry& e) {
                        if (!(e.attributes & platform::kAttrDirectory)) stale.push_back(dir + e.name);
                        return true;
                    });
    for (const auto& path : stale) s_.fs.DeleteFile(path);
}

Downloader::TempFile Downloader::Fetch(const std::string& base, const std::string& archive,
                                       const std::string& stamp) {
    const std::string url = base + runtimepkg::UrlEscape(s_.codec.AnsiToUtf8(archive));
    if (s_.publicKeyDer.empty())
        throw DownloadError("No release key is configured ([Seguranca] ChavePublica in _dll.ini): " + archive +
                            " is not installed");
    if (!StartsWithNoCase(base, "http://") && !StartsWithNoCase(base, "https://"))
        throw DownloadError("Not an HTTP address for " + archive + ": " + base);

    TempFile temp(s_.fs, NewTempPath());
    auto sha = s_.crypto.NewSha256();
    std::uint64_t received = 0;
    platform::HttpResponse resp;
    {
        auto out = s_.fs.OpenWrite(temp.path(), platform::WriteMode::CreateAlways);
        platform::HttpRequest req;
        req.url = url;
        try {
            platform::trace::Scope timed(platform::trace::Stage::Transfer);
            resp = s_.http.Download(req, [&](const char* data, std::size_t n) {
                {
                    platform::trace::Scope writing(platform::trace::Stage::ArchiveWrite);
                    out->Write(data, n);
                }
                platform::trace::Scope hashing(platform::trace::Stage::Digest);
                sha->Update(data, n);
                received += n;
            });
        } catch (const platform::NetError& e) {
            throw DownloadError("Download of " + url + " failed: " + e.what());
        }
        out->Close();
    }
    if (resp.status != 200) throw DownloadError("Download of " + url + " failed: HTTP status " + std::to_string(resp.status));
    if (const std::string length = resp.Header("content-length"); !length.empty() && length != std::to_string(received))
        throw DownloadError("Download of " + url + " truncated: " + std::to_string(received) + " of " + length + " bytes");
    const std::string digest = [&] {
        platform::trace::Scope timed(platform::trace::Stage::Digest);
        return sha->Final();
    }();
    const std::string hex = runtimepkg::HexLower(digest);
    if (const std::string repr = resp.Header("repr-digest"); !repr.empty()) {
        const auto at = repr.find("sha-256=:");
        if (at != std::string::npos) {
            const auto end = repr.find(':', at + 9);
            const auto claimed = runtimepkg::Base64Decode(repr.substr(at + 9, end == std::string::npos ? 0 : end - at - 9));
            if (!claimed || *claimed != digest)
                throw DownloadError("Download of " + url + " damaged: its digest does not match Repr-Digest");
        }
    }

    platform::trace::Scope checking(platform::trace::Stage::Signature);
    platform::HttpRequest sigReq;
    sigReq.url = url + ".sig";
    platform::HttpResponse sigResp;
    try {
        platform::trace::Scope fetching(platform::trace::Stage::SignatureFetch);
        sigResp = s_.http.Send(sigReq);
    } catch (const platform::NetError& e) {
        throw DownloadError("Signature " + sigReq.url + " not fetched: " + e.what());
    }
    if (sigResp.status != 200)
        throw DownloadError("Signature " + sigReq.url + " not fetched: HTTP status " + std::to_string(sigResp.status));
    const runtimepkg::Variant sig = runtimepkg::Variant::parse(sigResp.body, nullptr, false);
    auto field = [&](const char* name) -> std::string {
        if (!sig.is_object() || !sig.contains(name) || !sig[name].is_string())
            throw DownloadError("Signature " + sigReq.url + " is not a signature record (" + name + ")");
        return sig[name].get<std::string>();
    };
    const std::string sName = field("name"), sStamp = field("stamp"), sSha = field("sha256");
    const auto signature = runtimepkg::Base64Decode(field("signature"));
    const std::string statement = "KALSIG1\n" + sName + "\n" + sStamp + "\n" + sSha + "\n";
    if (!signature || !s_.crypto.VerifyEcdsaP256(s_.publicKeyDer, statement, *signature))
        throw DownloadError("Signature of " + archive + " does not verify with the release key");
    if (!platform::SameTextAscii(s_.codec.Utf8ToAnsi(sName), archive))
        throw DownloadError("Signature is for " + s_.codec.Utf8ToAnsi(sName) + ", not for " + archive);
    if (!platform::SameTextAscii(sSha, hex))
        throw DownloadError("Download of " + archive + " does not match its signature (sha256 " + hex + ")");
    if (sStamp != stamp)
        throw DownloadError("Signature of " + archive + " is for the stamp " + sStamp + ", not " + stamp);
    return temp;
}

void Downloader::PlaceMember(TempFile& archive, const std::string& member, const std::string& target,
                             platform::DateTime date) {
    TempFile extracted(s_.fs, NewTempPath());
    {
        platform::trace::Scope timed(platform::trace::Stage::Extraction);
        platform::ZipArchive zip(s_.fs, s_.codec, archive.path());
        const platform::ZipMember* m = zip.Find(member);
        if (!m) throw DownloadError("The archive holds no " + member);
        auto out = s_.fs.OpenWrite(extracted.path(), platform::WriteMode::CreateAlways);
        zip.ExtractTo(*m, *out);
        out->Close();
    }
    platform::trace::Scope timed(platform::trace::Stage::Placement);
    if (!s_.fs.SetLastWriteTime(extracted.path(), date)) throw DownloadError("Cannot set the date of " + member);
    extracted.MoveTo(target);
}

void Downloader::GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                            const std::string& firstLine) {
    RemoveStaleTempFiles();
    TempFile zip = Fetch(firstLine, CutAtEquals(archive), Stamp(date));
    PlaceMember(zip, platform::ExtractFileName(target), target, date);
}

void Downloader::GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                            const std::string& firstLine, bool& fetched) {
    fetched = false;
    RemoveStaleTempFiles();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find(".exe") == std::string::npos) continue;
        if (i >= lines.size()) throw DownloadError("No server line for " + paths[i]);
        const std::string& line = lines[i];
        const auto eq = line.find('=');
        const auto date = eq == std::string::npos ? std::nullopt : ParseStamp(line.substr(eq + 1));
        if (!date) throw DownloadError("Bad server line for " + paths[i] + ": " + line);
        const std::string name = platform::ExtractFileName(paths[i]);
        const std::string target = s_.workingDirectory() + name;
        if (s_.fs.FileExists(target) && s_.fs.LastWriteTime(target) == *date) continue;
        TempFile zip = Fetch(firstLine, line.substr(0, eq), Stamp(*date));
        PlaceMember(zip, name, target, *date);
        fetched = true;
    }
}

bool Downloader::GetAtuGerKal(const std::string& zipPath, const std::string& connectionText) {
    try {
        RemoveStaleTempFiles();
        TempFile zip = Fetch(connectionText, platform::ExtractFileName(zipPath), kPeripheralStamp);
        platform::trace::Scope timed(platform::trace::Stage::Placement);
        zip.MoveTo(zipPath);
        lastFailure_.clear();
        return true;
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
    } catch (...) {
        lastFailure_ = "unknown failure";
    }
    // A stale archive at the path would be taken for this one.
    if (s_.fs.FileExists(zipPath)) s_.fs.DeleteFile(zipPath);
    return false;
}

}  // namespace Dwnldftp
