#include "runtimepkg/Dwnldftp.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/BackgroundSink.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Zip.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "runtimepkg/ReleaseVerifier.h"

namespace Dwnldftp {
namespace {

constexpr const char* kTempPrefix = "~kalbpl";

std::string CutAtEquals(const std::string& archive) {
    const auto eq = archive.find('=');
    return eq == std::string::npos ? archive : archive.substr(0, eq);
}

// Runs f when the scope ends, however it ends.
template <class F>
struct OnExit {
    F f;
    ~OnExit() {
        try {
            f();
        } catch (...) {}
    }
};
template <class F>
OnExit(F) -> OnExit<F>;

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

bool StampReadsAs(platform::Regional& regional, const std::string& stamp, const std::string& dateText) {
    if (stamp.size() != 14) return false;
    const auto signedAt = ParseStamp(stamp);
    const auto expected = regional.ParseDateTime(dateText);
    if (!signedAt || !expected) return false;
    // The text's last field that is not zero tells its precision (a format
    // without seconds reads as second 0, a date alone as midnight); the signed
    // moment, cut to that precision, must be the text's. It is never earlier.
    const platform::DateParts e = expected->Decode();
    platform::DateParts cut = signedAt->Decode();
    cut.millisecond = 0;
    if (e.second == 0) cut.second = 0;
    if (e.second == 0 && e.minute == 0 && e.hour == 0) cut.minute = cut.hour = 0;
    return platform::DateTime::TryEncode(cut) == *expected;
}

// A temporary file that is removed when it goes out of scope, unless it was
// moved into place.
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
    void Placed() { path_.clear(); }  // moved into place: nothing to remove

private:
    platform::FileSystem* fs_;
    std::string path_;
};

// The downloaded archive: one handle, shared with nobody for writing, from
// the first byte received to the last byte extracted.
class Downloader::TempArchive {
public:
    TempArchive(platform::FileSystem& fs, const std::string& path) : file(fs, path), stream(fs.CreateExclusive(path)) {}
    TempArchive(TempArchive&&) noexcept = default;
    ~TempArchive() { stream.reset(); }  // closed before the file is removed (member order)

    TempFile file;
    std::unique_ptr<platform::FileStream> stream;
};

// The member's temporary file beside its target, so that the move into place
// never crosses a volume, written through one handle up to the move, like
// the archive. Opened once the download starts, and inflated into while the
// archive arrives: unverified until the archive is, and moved into place
// only then.
class Downloader::MemberFile {
public:
    MemberFile(Downloader& d, std::string folder) : d_(d), folder_(std::move(folder)) {}
    ~MemberFile() { Discard(); }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;

    platform::ZipStreamExtractor& Open() {
        Discard();
        file_.emplace(d_.s_.fs, d_.NewTempPath(folder_));
        stream_ = d_.s_.fs.CreateExclusive(file_->path());
        // What the disk may take of it, as for an extraction after the download.
        std::uint64_t room = d_.s_.limits.maxArchiveBytes;
        if (const auto free = d_.s_.fs.FreeBytes(folder_))
            room = std::min(room, *free > d_.s_.limits.keepFreeBytes ? *free - d_.s_.limits.keepFreeBytes : 0);
        inflater_ = std::make_unique<platform::ZipStreamExtractor>(*stream_, d_.ZipLimitsOf(), room);
        return *inflater_;
    }
    // Closed and removed now.
    void Discard() {
        inflater_.reset();
        stream_.reset();
        file_.reset();
    }
    bool IsOpen() const { return stream_ != nullptr; }
    platform::ZipStreamExtractor* Inflater() { return inflater_.get(); }
    platform::FileStream& Stream() { return *stream_; }
    void Placed() { file_->Placed(); }

private:
    Downloader& d_;
    std::string folder_;
    std::optional<TempFile> file_;
    std::unique_ptr<platform::FileStream> stream_;
    std::unique_ptr<platform::ZipStreamExtractor> inflater_;
};

platform::ZipLimits Downloader::ZipLimitsOf() const {
    platform::ZipLimits limits;
    limits.maxTotalSize = s_.limits.maxArchiveBytes;
    return limits;
}

std::string Downloader::NewTempPath(const std::string& dir) {
    for (;;) {
        std::string path = dir + kTempPrefix + std::to_string(s_.clock.Now().Milliseconds() % 100000000) + "_" +
                           std::to_string(++counter_) + ".tmp";
        if (!s_.fs.EntryExists(path)) return path;
    }
}

void Downloader::RemoveStaleTempFiles(const std::string& dir) {
    platform::trace::Scope timed(platform::trace::Stage::TempCleanup);
    // Left over only when a run was cut short (power loss): one updater runs at a time.
    std::vector<std::string> stale;
    s_.fs.FindFiles(dir + kTempPrefix + "*.tmp",
                    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem | platform::kAttrArchive,
                    [&](const platform::FileEntry& e) {
                        if (!(e.attributes & platform::kAttrDirectory)) stale.push_back(dir + e.name);
                        return true;
                    });
    for (const auto& path : stale) s_.fs.DeleteFile(path);
}

std::string Downloader::Transfer(const std::string& url, platform::FileWriter& out,
                                 platform::ZipStreamExtractor* inflater) {
    const Limits& lim = s_.limits;
    std::uint64_t budget = lim.maxArchiveBytes;
    if (const auto free = s_.fs.FreeBytes(s_.workingDirectory())) {
        if (*free <= lim.keepFreeBytes)
            throw DownloadError("Download of " + url + " refused: the disk keeps " + std::to_string(lim.keepFreeBytes) +
                                " bytes free and has " + std::to_string(*free));
        budget = std::min(budget, *free - lim.keepFreeBytes);
    }
    // Hashed on one helper thread, written and inflated on another, while
    // the next pieces arrive: the transfer waits for them only when they fall
    // behind (that wait is the stage Digest).
    auto sha = s_.crypto.NewSha256();
    if (!helper_) helper_ = std::make_unique<platform::BackgroundSink>(2);
    helper_->Begin({[&](const char* data, std::size_t n) { sha->Update(data, n); },
                    [&](const char* data, std::size_t n) {
                        out.Write(data, n);
                        if (inflater && !inflater->GaveUp()) inflater->Feed(data, n);
                    }});
    bool finished = false;
    const OnExit abandon{[&] {
        if (!finished) helper_->Abandon();
    }};
    std::uint64_t received = 0;
    const std::int64_t start = s_.clock.Now().Milliseconds();
    platform::HttpRequest req;
    req.url = url;
    req.maxBodyBytes = budget;
    platform::HttpResponse resp;
    try {
        platform::trace::Scope timed(platform::trace::Stage::Transfer);
        resp = s_.http.Download(req, [&](const char* data, std::size_t n) {
            received += n;
            if (received > budget)
                throw DownloadError("Download of " + url + " refused beyond " + std::to_string(budget) + " bytes");
            const std::int64_t allowed =
                lim.deadlineBaseMs +
                static_cast<std::int64_t>(received * 1000 / std::max<std::uint64_t>(lim.minBytesPerSecond, 1));
            if (s_.clock.Now().Milliseconds() - start > allowed)
                throw DownloadError("Download of " + url + " too slow: " + std::to_string(received) + " bytes in " +
                                    std::to_string(s_.clock.Now().Milliseconds() - start) + " ms");
            platform::trace::Scope waiting(platform::trace::Stage::Digest);
            helper_->Push(data, n);
        });
    } catch (const platform::NetError& e) {
        throw DownloadError("Download of " + url + " failed: " + e.what());
    }
    {
        platform::trace::Scope waiting(platform::trace::Stage::Digest);
        helper_->Finish();
        finished = true;
    }
    if (resp.status != 200)
        throw DownloadError("Download of " + url + " failed: HTTP status " + std::to_string(resp.status));
    if (const std::string length = resp.Header("content-length"); !length.empty() && length != std::to_string(received))
        throw DownloadError("Download of " + url + " truncated: " + std::to_string(received) + " of " + length +
                            " bytes");
    std::string digest = [&] {
        platform::trace::Scope timed(platform::trace::Stage::Digest);
        return sha->Final();
    }();
    if (const std::string repr = resp.Header("repr-digest"); !repr.empty()) {
        const auto at = repr.find("sha-256=:");
        if (at != std::string::npos) {
            const auto end = repr.find(':', at + 9);
            const auto claimed =
                runtimepkg::Base64Decode(repr.substr(at + 9, end == std::string::npos ? 0 : end - at - 9));
            if (!claimed || *claimed != digest)
                throw DownloadError("Download of " + url + " damaged: its digest does not match Repr-Digest");
        }
    }
    return digest;
}

std::string Downloader::FetchSignature(const std::string& url) {
    platform::HttpRequest req;
    req.url = url;
    req.maxBodyBytes = 64 * 1024;  // a record is some 200 bytes
    platform::HttpResponse resp;
    try {
        platform::trace::Scope timed(platform::trace::Stage::SignatureFetch);
        resp = s_.http.Send(req);
    } catch (const platform::NetError& e) {
        throw DownloadError("Signature " + url + " not fetched: " + e.what());
    }
    if (resp.status != 200)
        throw DownloadError("Signature " + url + " not fetched: HTTP status " + std::to_string(resp.status));
    return std::move(resp.body);
}

Downloader::TempArchive Downloader::Fetch(const std::string& base, const std::string& archive, const std::string& stamp,
                                          MemberFile* member) {
    return Fetch(
        base, archive, [&](const std::string& signedStamp) { return signedStamp == stamp; }, stamp, member);
}

Downloader::TempArchive Downloader::Fetch(const std::string& base, const std::string& archive,
                                          const std::function<bool(const std::string&)>& stampMatches,
                                          const std::string& wanted, MemberFile* member) {
    const std::string nameUtf8 = s_.codec.AnsiToUtf8(archive);
    const std::string url = base + runtimepkg::UrlEscape(nameUtf8);
    if (s_.publicKeyDer.empty())
        throw DownloadError("No release key is configured ([Seguranca] ChavePublica in _dll.ini): " + archive +
                            " is not installed");
    if (!StartsWithNoCase(base, "http://") && !StartsWithNoCase(base, "https://"))
        throw DownloadError("Not an HTTP address for " + archive + ": " + base);

    platform::ZipStreamExtractor* inflater = member ? &member->Open() : nullptr;
    TempArchive temp(s_.fs, NewTempPath(s_.workingDirectory()));
    const std::string digest = Transfer(url, *temp.stream, inflater);
    signatureBody_ = FetchSignature(url + ".sig");
    // One error for whatever a download refuses, with the verifier's text.
    try {
        const releasesig::SignatureRecord record = releasesig::ParseSignatureRecord(signatureBody_, url + ".sig");
        platform::trace::Scope timed(platform::trace::Stage::Signature);
        releasesig::ReleaseVerifier(s_.crypto, s_.publicKeyDer)
            .Check(record, nameUtf8, archive, runtimepkg::HexLower(digest), stampMatches, wanted);
    } catch (const releasesig::SignatureError& e) {
        throw DownloadError(e.what());
    }
    return temp;
}

void Downloader::PlaceMember(TempArchive& archive, const std::string& member, const std::string& target,
                             platform::DateTime date, MemberFile& streamed) {
    const std::string folder = platform::ExtractFilePath(target);
    {
        platform::trace::Scope timed(platform::trace::Stage::Extraction);
        platform::ZipArchive zip(s_.fs, s_.codec, std::move(archive.stream), archive.file.path(), ZipLimitsOf());
        const platform::ZipMember* m = zip.Find(member);
        if (!m) throw DownloadError("The archive holds no " + member);
        // The verified archive says whether what was inflated on the way is
        // this member, whole; if not, it is extracted again from the archive.
        const platform::ZipStreamExtractor* inflater = streamed.Inflater();
        if (!inflater || !zip.Streamed(*m, *inflater)) {
            streamed.Discard();
            if (const auto free = s_.fs.FreeBytes(folder);
                free && (*free < s_.limits.keepFreeBytes || m->size > *free - s_.limits.keepFreeBytes))
                throw DownloadError("Not enough free space for " + member + " in " + folder);
            streamed.Open();
            zip.ExtractTo(*m, streamed.Stream());
        }
    }
    // The move flushes the member to the disk first.
    platform::trace::Scope timed(platform::trace::Stage::Placement);
    platform::FileStream& out = streamed.Stream();
    if (!out.SetLastWriteTime(date)) throw DownloadError("Cannot set the date of " + member);
    if (!out.MoveTo(target)) throw DownloadError("Cannot move the download into place: " + target);
    streamed.Placed();
}

void Downloader::GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                            const std::string& firstLine) {
    RemoveStaleTempFiles(s_.workingDirectory());
    RemoveStaleTempFiles(platform::ExtractFilePath(target));
    // A temporary file whose removal the disk refused once goes on the way out.
    const OnExit sweep{[&] {
        RemoveStaleTempFiles(s_.workingDirectory());
        RemoveStaleTempFiles(platform::ExtractFilePath(target));
    }};
    MemberFile member(*this, platform::ExtractFilePath(target));
    TempArchive zip = Fetch(firstLine, CutAtEquals(archive), Stamp(date), &member);
    PlaceMember(zip, platform::ExtractFileName(target), target, date, member);
}

void Downloader::GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                            const std::string& firstLine, bool& fetched) {
    fetched = false;
    RemoveStaleTempFiles(s_.workingDirectory());
    const OnExit sweep{[this] { RemoveStaleTempFiles(s_.workingDirectory()); }};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find(".exe") == std::string::npos) continue;
        if (i >= lines.size()) throw DownloadError("No server line for " + paths[i]);
        const std::string& line = lines[i];
        const auto eq = line.find('=');
        const auto date = eq == std::string::npos ? std::nullopt : ParseStamp(line.substr(eq + 1));
        if (!date) throw DownloadError("Bad server line for " + paths[i] + ": " + line);
        const std::string name = platform::ExtractFileName(paths[i]);
        const std::string target = s_.workingDirectory() + name;
        const std::string key = platform::AsciiUpper(target);
        if (const auto it = placed_.find(key);
            it != placed_.end() && it->second == *date && s_.fs.LastWriteTime(target) == *date)
            continue;
        placed_.erase(key);
        MemberFile member(*this, s_.workingDirectory());
        const std::string archive = line.substr(0, eq);
        TempArchive zip = Fetch(firstLine, archive, Stamp(*date), &member);
        // The updater's own copy is installed by its companion, which proves
        // it again from the archive and its record: both stay beside it.
        if (platform::AsciiUpper(name) == kUpdaterName) KeepProof(zip, target);
        PlaceMember(zip, name, target, *date, member);
        placed_[key] = *date;
        fetched = true;
    }
}

void Downloader::KeepProof(TempArchive& archive, const std::string& copy) {
    platform::trace::Scope timed(platform::trace::Stage::Placement);
    const auto keep = [&](const std::string& path, const std::function<void(platform::FileStream&)>& write) {
        TempArchive out(s_.fs, NewTempPath(s_.workingDirectory()));
        write(*out.stream);
        if (!out.stream->MoveTo(path)) throw DownloadError("Cannot move the download into place: " + path);
        out.file.Placed();
    };
    keep(copy + ".zip", [&](platform::FileStream& out) {
        std::string piece(1 << 16, '\0');
        archive.stream->Seek(0);
        for (std::size_t n; (n = archive.stream->Read(piece.data(), piece.size())) != 0;) out.Write(piece.data(), n);
    });
    keep(copy + ".zip.sig",
         [&](platform::FileStream& out) { out.Write(signatureBody_.data(), signatureBody_.size()); });
}

bool Downloader::GetAtuGerKal(const std::string& zipPath, const std::string& connectionText,
                              const std::function<bool(const std::string& signedStamp)>& stampMatches,
                              const std::string& serverDate) {
    const OnExit sweep{[this] { RemoveStaleTempFiles(s_.workingDirectory()); }};
    lastSignedStamp_.clear();
    try {
        RemoveStaleTempFiles(s_.workingDirectory());
        std::string signedStamp;
        TempArchive zip = Fetch(
            connectionText, platform::ExtractFileName(zipPath),
            [&](const std::string& stamp) {
                signedStamp = stamp;
                return stampMatches(stamp);
            },
            serverDate, nullptr);
        platform::trace::Scope timed(platform::trace::Stage::Placement);
        if (!zip.stream->MoveTo(zipPath)) throw DownloadError("Cannot move the download into place: " + zipPath);
        zip.file.Placed();
        lastFailure_.clear();
        lastSignedStamp_ = signedStamp;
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
