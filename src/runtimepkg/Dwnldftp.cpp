#include "runtimepkg/Dwnldftp.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <optional>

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
    TempFile(Downloader& d, std::string path) : d_(&d), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept : d_(o.d_), path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (path_.empty()) return;
        if (d_->s_.fs.FileExists(path_) && !d_->s_.fs.DeleteFile(path_)) d_->Refused(path_);
        d_->Released(path_);
    }
    const std::string& Path() const { return path_; }
    void Placed() {  // moved into place: nothing to remove
        d_->Released(path_);
        path_.clear();
    }

private:
    Downloader* d_;
    std::string path_;
};

// The downloaded archive: one handle, shared with nobody for writing, from
// the first byte received to the last byte extracted.
class Downloader::TempArchive {
public:
    TempArchive(Downloader& d, const std::string& path) : file(d, path), stream(d.s_.fs.CreateExclusive(path)) {}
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

    platform::ZipStreamExtractor& Open() { return Open(d_.NewTempPath(folder_)); }
    platform::ZipStreamExtractor& Open(const std::string& path) {
        Discard();
        file_.emplace(d_, path);
        stream_ = d_.s_.fs.CreateExclusive(file_->Path());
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

// An archive received, not yet verified: still open through its one handle,
// its member inflated on the way (when asked for), its record as received.
struct Downloader::Received {
    TempArchive archive;
    std::unique_ptr<MemberFile> member;
    std::string digestHex;
    std::string signatureBody;
};

// One archive received ahead, on one of the downloader's receivers, while
// the caller's thread verifies, places and logs the one before. It neither
// verifies nor places. Received, it waits to be taken, and its receiver goes
// on to the next one queued for it.
class Downloader::Ahead {
public:
    Ahead(Downloader& d, Wanted w, platform::TaskThread& receiver) : wanted(std::move(w)), paths_(d.NewPaths(wanted)) {
        receiver.Post([this, &d] {
            try {
                if (cancelled_) throw DownloadError("Download of " + wanted.url + " given up");
                result_.emplace(d.Receive(wanted, paths_, &cancelled_));
            } catch (...) {
                error_ = std::current_exception();
            }
            // Told under the lock: once it is let go, the Ahead may be gone.
            const std::lock_guard lock(mutex_);
            done_ = true;
            ended_.notify_all();
        });
    }
    // Given up: a transfer stops at its next piece, one still queued never
    // starts; what it received goes.
    ~Ahead() {
        Cancel();
        WaitEnded();
    }
    void Cancel() { cancelled_ = true; }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // Waits for the archive; its failure is thrown here.
    Received Take() {
        WaitEnded();
        if (error_) std::rethrow_exception(error_);
        return std::move(*result_);
    }

    const Wanted wanted;

private:
    void WaitEnded() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return done_; });
    }

    const Paths paths_;
    std::atomic<bool> cancelled_{false};
    std::optional<Received> result_;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
};

Downloader::Downloader(Services s) : s_(std::move(s)) {}

Downloader::~Downloader() { DropAhead(); }

platform::TaskThread& Downloader::Receiver(std::uint64_t n) {
    auto& r = receivers_[n % kReceivers];
    if (!r) r = std::make_unique<platform::TaskThread>();
    return *r;
}

std::size_t Downloader::AheadDepth(const Wanted& w) {
    // Each archive received may take maxArchiveBytes and its member as much
    // again; every one in flight checked the disk when it began. More than one
    // only while the disk has room for all of them at their largest.
    std::size_t depth = kAhead;
    for (const std::string& dir : {w.workDir, w.memberFolder}) {
        if (dir.empty()) continue;
        if (const auto free = s_.fs.FreeBytes(dir)) {
            const std::uint64_t room = *free > s_.limits.keepFreeBytes ? *free - s_.limits.keepFreeBytes : 0;
            const std::uint64_t each = std::max<std::uint64_t>(2 * s_.limits.maxArchiveBytes, 1);
            depth = std::min<std::size_t>(depth, std::max<std::uint64_t>(room / each, 1));
        }
    }
    return depth;
}

platform::ZipLimits Downloader::ZipLimitsOf() const {
    platform::ZipLimits limits;
    limits.maxTotalSize = s_.limits.maxArchiveBytes;
    return limits;
}

std::string Downloader::NewTempPath(const std::string& dir) {
    for (;;) {
        std::string path = dir + kTempPrefix + std::to_string(s_.clock.Now().Milliseconds() % 100000000) + "_" +
                           std::to_string(++counter_) + ".tmp";
        if (s_.fs.EntryExists(path)) continue;
        const std::lock_guard lock(inUseMutex_);
        inUse_.insert(platform::AsciiUpper(path));
        return path;
    }
}

void Downloader::Released(const std::string& path) {
    const std::lock_guard lock(inUseMutex_);
    inUse_.erase(platform::AsciiUpper(path));
}

void Downloader::Refused(const std::string& path) {
    const std::lock_guard lock(inUseMutex_);
    refused_.insert(platform::AsciiUpper(platform::ExtractFilePath(path)));
}

void Downloader::RemoveStaleTempFiles(const std::string& dir) {
    platform::trace::Scope timed(platform::trace::Stage::TempCleanup);
    // Left over only when a run was cut short (power loss), since one updater
    // runs at a time, or when the disk refused this downloader a removal: a
    // folder is looked at once, and again only after such a refusal. What
    // this downloader is receiving ahead is not stale.
    const std::string key = platform::AsciiUpper(dir);
    {
        const std::lock_guard lock(inUseMutex_);
        if (swept_.count(key) && !refused_.count(key)) return;
        swept_.insert(key);
        refused_.erase(key);
    }
    std::vector<std::string> stale;
    s_.fs.FindFiles(dir + kTempPrefix + "*.tmp",
                    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem | platform::kAttrArchive,
                    [&](const platform::FileEntry& e) {
                        if (!(e.attributes & platform::kAttrDirectory)) stale.push_back(dir + e.name);
                        return true;
                    });
    for (const auto& path : stale) {
        {
            const std::lock_guard lock(inUseMutex_);
            if (inUse_.count(platform::AsciiUpper(path))) continue;
        }
        if (!s_.fs.DeleteFile(path)) Refused(path);
    }
}

std::string Downloader::Transfer(const std::string& url, const std::string& workDir, platform::FileWriter& out,
                                 platform::ZipStreamExtractor* inflater, const std::atomic<bool>* cancelled) {
    const Limits& lim = s_.limits;
    std::uint64_t budget = lim.maxArchiveBytes;
    if (const auto free = s_.fs.FreeBytes(workDir)) {
        if (*free <= lim.keepFreeBytes)
            throw DownloadError("Download of " + url + " refused: the disk keeps " + std::to_string(lim.keepFreeBytes) +
                                " bytes free and has " + std::to_string(*free));
        budget = std::min(budget, *free - lim.keepFreeBytes);
    }
    // Hashed, written and inflated as the pieces arrive, on the thread that
    // receives: archives received ahead run side by side on receivers of
    // their own.
    auto sha = s_.crypto.NewSha256();
    std::uint64_t received = 0;
    const std::int64_t start = s_.clock.Now().Milliseconds();
    platform::HttpRequest req;
    req.url = url;
    req.maxBodyBytes = budget;
    platform::HttpResponse resp;
    try {
        platform::trace::Scope timed(platform::trace::Stage::Transfer);
        resp = s_.http.Download(req, [&](const char* data, std::size_t n) {
            if (cancelled && *cancelled) throw DownloadError("Download of " + url + " given up");
            received += n;
            if (received > budget)
                throw DownloadError("Download of " + url + " refused beyond " + std::to_string(budget) + " bytes");
            const std::int64_t allowed =
                lim.deadlineBaseMs +
                static_cast<std::int64_t>(received * 1000 / std::max<std::uint64_t>(lim.minBytesPerSecond, 1));
            if (s_.clock.Now().Milliseconds() - start > allowed)
                throw DownloadError("Download of " + url + " too slow: " + std::to_string(received) + " bytes in " +
                                    std::to_string(s_.clock.Now().Milliseconds() - start) + " ms");
            platform::trace::Scope consumed(platform::trace::Stage::Digest);
            sha->Update(data, n);
            out.Write(data, n);
            if (inflater && !inflater->GaveUp()) inflater->Feed(data, n);
        });
    } catch (const platform::NetError& e) {
        throw DownloadError("Download of " + url + " failed: " + e.what());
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

Downloader::Wanted Downloader::Want(std::string key, const std::string& base, const std::string& archive,
                                    const std::string& stamp, std::string memberFolder) {
    Wanted w;
    w.key = std::move(key);
    w.base = base;
    w.archive = archive;
    w.nameUtf8 = s_.codec.AnsiToUtf8(archive);
    w.url = base + runtimepkg::UrlEscape(w.nameUtf8);
    w.stamp = stamp;
    w.workDir = s_.workingDirectory();
    w.memberFolder = std::move(memberFolder);
    return w;
}

Downloader::Paths Downloader::NewPaths(const Wanted& w) {
    Paths p;
    if (!w.memberFolder.empty()) p.member = NewTempPath(w.memberFolder);
    p.archive = NewTempPath(w.workDir);
    return p;
}

Downloader::Received Downloader::Receive(const Wanted& w, const Paths& paths, const std::atomic<bool>* cancelled) {
    bool received = false;
    const OnExit release{[&] {
        if (received) return;
        Released(paths.member);
        Released(paths.archive);
    }};
    if (s_.publicKeyDer.empty())
        throw DownloadError("No release key is configured ([Seguranca] ChavePublica in _dll.ini): " + w.archive +
                            " is not installed");
    if (!StartsWithNoCase(w.base, "http://") && !StartsWithNoCase(w.base, "https://"))
        throw DownloadError("Not an HTTP address for " + w.archive + ": " + w.base);

    std::unique_ptr<MemberFile> member;
    platform::ZipStreamExtractor* inflater = nullptr;
    if (!w.memberFolder.empty()) {
        member = std::make_unique<MemberFile>(*this, w.memberFolder);
        inflater = &member->Open(paths.member);
    }
    Received r{TempArchive(*this, paths.archive), std::move(member), "", ""};
    r.digestHex = runtimepkg::HexLower(Transfer(w.url, w.workDir, *r.archive.stream, inflater, cancelled));
    // Flushed here, beside the caller's work, rather than by the move into
    // place; a flush that fails now is met again by the move.
    if (inflater && !inflater->GaveUp()) {
        platform::trace::Scope timed(platform::trace::Stage::Flush);
        r.member->Stream().Flush();
    }
    r.signatureBody = FetchSignature(w.url + ".sig");
    received = true;
    return r;
}

void Downloader::Verify(const Received& r, const Wanted& w, const std::function<bool(const std::string&)>& stampMatches,
                        const std::string& wanted) {
    try {
        const releasesig::SignatureRecord record = releasesig::ParseSignatureRecord(r.signatureBody, w.url + ".sig");
        platform::trace::Scope timed(platform::trace::Stage::Signature);
        releasesig::ReleaseVerifier(s_.crypto, s_.publicKeyDer)
            .Check(record, w.nameUtf8, w.archive, r.digestHex, stampMatches, wanted);
    } catch (const releasesig::SignatureError& e) {
        throw DownloadError(e.what());
    }
}

void Downloader::StartAhead() {
    // The one started n-th is queued on receiver n % kReceivers: each
    // receiver takes its archives in the order they are asked for.
    // The disk is asked once a call: the expected archives of one list share their folders.
    const std::size_t depth = expected_.empty() ? 0 : AheadDepth(expected_.front());
    while (!expected_.empty() && ahead_.size() < depth) {
        Wanted next = std::move(expected_.front());
        expected_.pop_front();
        ahead_.push_back(std::make_unique<Ahead>(*this, std::move(next), Receiver(aheadStarted_++)));
    }
}

void Downloader::GiveUpAhead(std::size_t count) {
    // All told first: one queued behind another that is given up then waits
    // for nothing but that one's next piece.
    for (std::size_t i = 0; i < count; ++i)
        if (ahead_[i]) ahead_[i]->Cancel();
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Downloader::DropAhead() {
    GiveUpAhead(ahead_.size());
    expected_.clear();
}

Downloader::Received Downloader::FetchInTurn(const Wanted& w,
                                             const std::function<bool(const std::string&)>& stampMatches,
                                             const std::string& wanted) {
    std::optional<Received> r;
    std::exception_ptr failed;
    try {
        // Expected calls passed over are given up, and what came ahead for them.
        const auto ahead = std::find_if(ahead_.begin(), ahead_.end(),
                                        [&](const std::unique_ptr<Ahead>& a) { return a->wanted.key == w.key; });
        if (ahead != ahead_.end()) {
            const std::unique_ptr<Ahead> taken = std::move(*ahead);
            GiveUpAhead(static_cast<std::size_t>(ahead - ahead_.begin()) + 1);
            platform::trace::Scope waiting(platform::trace::Stage::Transfer);
            r.emplace(taken->Take());
        } else {
            GiveUpAhead(ahead_.size());
            const auto it =
                std::find_if(expected_.begin(), expected_.end(), [&](const Wanted& e) { return e.key == w.key; });
            expected_.erase(expected_.begin(), it == expected_.end() ? it : it + 1);
            r.emplace(Receive(w, NewPaths(w), nullptr));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    // The next archives arrive while this one is verified and placed.
    StartAhead();
    if (failed) std::rethrow_exception(failed);
    Verify(*r, w, stampMatches, wanted);
    return std::move(*r);
}

void Downloader::PlaceMember(Received& r, const std::string& member, const std::string& target,
                             platform::DateTime date) {
    const std::string folder = platform::ExtractFilePath(target);
    MemberFile& streamed = *r.member;
    {
        platform::trace::Scope timed(platform::trace::Stage::Extraction);
        platform::ZipArchive zip(s_.fs, s_.codec, std::move(r.archive.stream), r.archive.file.Path(), ZipLimitsOf());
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

namespace {

std::string KeyOf(const ExpectedBPLFile& f) {
    return f.target + "\n" + f.archive + "\n" + Stamp(f.date) + "\n" + f.firstLine;
}

}  // namespace

void Downloader::ExpectBPLFiles(std::vector<ExpectedBPLFile> next) {
    DropAhead();
    for (const ExpectedBPLFile& f : next)
        expected_.push_back(
            Want(KeyOf(f), f.firstLine, CutAtEquals(f.archive), Stamp(f.date), platform::ExtractFilePath(f.target)));
    StartAhead();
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
    const std::string stamp = Stamp(date);
    const Wanted w = Want(KeyOf({target, archive, date, firstLine}), firstLine, CutAtEquals(archive), stamp,
                          platform::ExtractFilePath(target));
    Received r = FetchInTurn(
        w, [&](const std::string& signedStamp) { return signedStamp == stamp; }, stamp);
    PlaceMember(r, platform::ExtractFileName(target), target, date);
}

void Downloader::GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                            const std::string& firstLine, bool& fetched) {
    fetched = false;
    DropAhead();
    RemoveStaleTempFiles(s_.workingDirectory());
    const OnExit sweep{[this] {
        DropAhead();
        RemoveStaleTempFiles(s_.workingDirectory());
    }};
    // One entry to fetch, or the failure the loop meets there.
    struct Entry {
        std::size_t index;
        std::string name, target, key, archive;
        platform::DateTime date;
        std::string failure;
    };
    // What the loop below fetches, in order, read first so that the next
    // executable arrives while one is verified and placed.
    std::vector<Entry> entries;
    {
        std::map<std::string, platform::DateTime> placing;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i].find(".exe") == std::string::npos) continue;
            Entry e{i, platform::ExtractFileName(paths[i]), "", "", "", {}, ""};
            if (i >= lines.size()) {
                e.failure = "No server line for " + paths[i];
                entries.push_back(std::move(e));
                break;
            }
            const std::string& line = lines[i];
            const auto eq = line.find('=');
            const auto date = eq == std::string::npos ? std::nullopt : ParseStamp(line.substr(eq + 1));
            if (!date) {
                e.failure = "Bad server line for " + paths[i] + ": " + line;
                entries.push_back(std::move(e));
                break;
            }
            e.target = s_.workingDirectory() + e.name;
            e.key = platform::AsciiUpper(e.target);
            e.archive = line.substr(0, eq);
            e.date = *date;
            const auto it = placing.find(e.key);
            const auto before = placed_.find(e.key);
            if (it != placing.end()
                    ? it->second == *date
                    : before != placed_.end() && before->second == *date && s_.fs.LastWriteTime(e.target) == *date)
                continue;
            placing[e.key] = *date;
            entries.push_back(std::move(e));
        }
    }
    const std::string work = s_.workingDirectory();
    for (const Entry& e : entries)
        if (e.failure.empty())
            expected_.push_back(
                Want(e.key + "\n" + e.archive + "\n" + Stamp(e.date), firstLine, e.archive, Stamp(e.date), work));
    StartAhead();
    for (const Entry& e : entries) {
        if (!e.failure.empty()) throw DownloadError(e.failure);
        placed_.erase(e.key);
        const std::string stamp = Stamp(e.date);
        const Wanted w = Want(e.key + "\n" + e.archive + "\n" + stamp, firstLine, e.archive, stamp, work);
        Received r = FetchInTurn(
            w, [&](const std::string& signedStamp) { return signedStamp == stamp; }, stamp);
        // The updater's own copy is installed by its companion, which proves
        // it again from the archive and its record: both stay beside it.
        if (platform::AsciiUpper(e.name) == kUpdaterName) KeepProof(r, e.target);
        PlaceMember(r, e.name, e.target, e.date);
        placed_[e.key] = e.date;
        fetched = true;
    }
}

void Downloader::KeepProof(Received& r, const std::string& copy) {
    platform::trace::Scope timed(platform::trace::Stage::Placement);
    const auto keep = [&](const std::string& path, const std::function<void(platform::FileStream&)>& write) {
        TempArchive out(*this, NewTempPath(s_.workingDirectory()));
        write(*out.stream);
        if (!out.stream->MoveTo(path)) throw DownloadError("Cannot move the download into place: " + path);
        out.file.Placed();
    };
    keep(copy + ".zip", [&](platform::FileStream& out) {
        std::string piece(1 << 16, '\0');
        r.archive.stream->Seek(0);
        for (std::size_t n; (n = r.archive.stream->Read(piece.data(), piece.size())) != 0;) out.Write(piece.data(), n);
    });
    keep(copy + ".zip.sig",
         [&](platform::FileStream& out) { out.Write(r.signatureBody.data(), r.signatureBody.size()); });
}

// A peripheral archive as GetAtuGerKal left it: verified, open through its one handle.
class Downloader::HeldPeripheral : public runtimepkg::HeldArchive {
public:
    HeldPeripheral(Downloader& d, TempArchive archive, std::string stamp)
        : d_(d), archive_(std::move(archive)), stamp_(std::move(stamp)) {}
    HeldPeripheral(const HeldPeripheral&) = delete;
    HeldPeripheral& operator=(const HeldPeripheral&) = delete;
    ~HeldPeripheral() override {
        archive_.reset();
        // A temporary file whose removal the disk refused once gets a second try.
        try {
            d_.RemoveStaleTempFiles(d_.s_.workingDirectory());
        } catch (...) {}
    }
    std::string SignedStamp() override { return stamp_; }
    runtimepkg::Placement Place(const std::string& target, platform::DateTime date) override {
        return d_.PlaceHeld(*archive_, target, date);
    }

private:
    Downloader& d_;
    std::optional<TempArchive> archive_;
    std::string stamp_;
};

std::unique_ptr<runtimepkg::HeldArchive> Downloader::GetAtuGerKal(
    const std::string& zipPath, const std::string& connectionText,
    const std::function<bool(const std::string& signedStamp)>& stampMatches, const std::string& serverDate) {
    DropAhead();
    try {
        RemoveStaleTempFiles(s_.workingDirectory());
        std::string signedStamp;
        const Wanted w = Want("", connectionText, platform::ExtractFileName(zipPath), "", "");
        Received r = Receive(w, NewPaths(w), nullptr);
        Verify(
            r, w,
            [&](const std::string& stamp) {
                signedStamp = stamp;
                return stampMatches(stamp);
            },
            serverDate);
        lastFailure_.clear();
        return std::make_unique<HeldPeripheral>(*this, std::move(r.archive), signedStamp);
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
    } catch (...) {
        lastFailure_ = "unknown failure";
    }
    // A temporary file whose removal the disk refused once goes on the way out.
    RemoveStaleTempFiles(s_.workingDirectory());
    return nullptr;
}

runtimepkg::Placement Downloader::PlaceHeld(TempArchive& archive, const std::string& target, platform::DateTime date) {
    using runtimepkg::Placement;
    const std::string folder = platform::ExtractFilePath(target);
    RemoveStaleTempFiles(folder);
    const OnExit sweep{[&] { RemoveStaleTempFiles(folder); }};
    if (!archive.stream) return Placement::NotExtracted;  // placed once already
    MemberFile member(*this, folder);
    {
        platform::trace::Scope timed(platform::trace::Stage::Extraction);
        std::optional<platform::ZipArchive> zip;
        const platform::ZipMember* m = nullptr;
        try {
            zip.emplace(s_.fs, s_.codec, std::move(archive.stream), archive.file.Path(), ZipLimitsOf());
            m = zip->Find(platform::ExtractFileName(target));
        } catch (const std::exception&) {
            return Placement::NotExtracted;
        }
        if (!m) return Placement::NotExtracted;
        if (const auto free = s_.fs.FreeBytes(folder);
            free && (*free < s_.limits.keepFreeBytes || m->size > *free - s_.limits.keepFreeBytes))
            return Placement::NotPlaced;
        try {
            member.Open();
        } catch (const platform::IOError&) {
            return Placement::NotPlaced;  // the folder takes no new file
        }
        try {
            zip->ExtractTo(*m, member.Stream());
        } catch (const platform::ZipError&) {
            return Placement::NotExtracted;
        } catch (const platform::IOError&) {
            return Placement::NotPlaced;
        }
    }
    // The move flushes the member to the disk first; a target in use refuses it.
    platform::trace::Scope timed(platform::trace::Stage::Placement);
    const bool dated = member.Stream().SetLastWriteTime(date);
    if (!member.Stream().MoveTo(target)) return Placement::NotPlaced;
    member.Placed();
    return dated ? Placement::Placed : Placement::Undated;
}

}  // namespace Dwnldftp
