#pragma once
// Downloads of signed release archives: streamed to a temporary file in the
// working folder, checked against the release key, extracted and moved into
// place. Nothing is left where it could be installed unless every check passed.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Http.h"
#include "platform/Regional.h"
#include "platform/TaskThread.h"
#include "platform/TextCodec.h"
#include "platform/Zip.h"
#include "runtimepkg/ExpectedBPLFile.h"
#include "runtimepkg/HeldArchive.h"

namespace Dwnldftp {

// A download that failed a check or a transfer.
class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one download may take of the register.
struct Limits {
    std::uint64_t maxArchiveBytes = std::uint64_t{1} << 30;  // one archive, and what it expands to
    std::uint64_t keepFreeBytes = std::uint64_t{512} << 20;  // left free on the disk that receives it
    // The deadline of a transfer: this much time, plus one second for every
    // minBytesPerSecond bytes received.
    std::uint32_t deadlineBaseMs = 60000;
    std::uint64_t minBytesPerSecond = 16 * 1024;
};

struct Services {
    platform::FileSystem& fs;
    platform::HttpClient& http;
    platform::Crypto& crypto;
    platform::TextCodec& codec;
    platform::Clock& clock;
    std::function<std::string()> workingDirectory;  // ends with '\', exists
    std::string publicKeyDer;                       // empty: nothing is installed
    Limits limits = {};
};

class Downloader {
public:
    explicit Downloader(Services s);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Fetches firstLine + archive (cut at a "="), signed with the stamp of
    // date, and places its member named like target's file name at target
    // with date as its last-write time. Raises on any failure.
    void GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                    const std::string& firstLine);
    // The GetBPLFile calls that come next, in their order: while one is
    // verified and placed (and the caller logs it), the archive of the next
    // is received on a thread of its own. A call that asks for anything else
    // drops what was received ahead, as does an empty list; what is
    // received ahead is placed only by its own call, once verified.
    void ExpectBPLFiles(std::vector<ExpectedBPLFile> next);
    // For every path holding ".exe": fetches firstLine + the name of its line
    // (name=stamp) and places the executable in the working folder with the
    // line's stamp as date, unless this downloader placed it there with that
    // date during this run (a file found there from elsewhere is never trusted).
    // The updater's own (KalBpl.exe) gets its verified archive and signature
    // record beside it, for its companion to prove it again.
    // fetched is set to whether anything was fetched. Raises on any failure.
    void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                    const std::string& firstLine, bool& fetched);
    // Fetches connectionText + the file name of zipPath, signed with a stamp
    // that stampMatches accepts (serverDate names the wanted date in the
    // failure), and holds it open in the working folder through the handle it
    // was received by, until the result goes; nothing is stored at zipPath.
    // Null on any failure.
    std::unique_ptr<runtimepkg::HeldArchive> GetAtuGerKal(
        const std::string& zipPath, const std::string& connectionText,
        const std::function<bool(const std::string& signedStamp)>& stampMatches, const std::string& serverDate);

    // Why the last GetAtuGerKal returned null; empty after a success.
    const std::string& LastFailure() const { return lastFailure_; }

private:
    class TempFile;
    class TempArchive;
    class MemberFile;
    struct Received;
    class Ahead;
    // One archive to receive; made on the caller's thread.
    struct Wanted {
        std::string key;  // what the call that takes it asks for
        std::string base, archive, nameUtf8, url, stamp;
        std::string workDir;
        std::string memberFolder;  // empty: nothing is inflated on the way
    };
    // The temporary files an archive and its member are received into.
    struct Paths {
        std::string archive, member;
    };
    Wanted Want(std::string key, const std::string& base, const std::string& archive, const std::string& stamp,
                std::string memberFolder);
    Paths NewPaths(const Wanted& w);
    // Receives the archive and its signature record, unverified: on the
    // caller's thread or on the one that works ahead. Throws on any failure
    // and then leaves none of its files.
    Received Receive(const Wanted& w, const Paths& paths, const std::atomic<bool>* cancelled);
    // Throws unless the record vouches for the bytes received.
    void Verify(const Received& r, const Wanted& w, const std::function<bool(const std::string&)>& stampMatches,
                const std::string& wanted);
    // What the worker received for w, or w received here and now; the next
    // of expected_ then starts on the worker. Then verified, still open
    // through its one handle.
    Received FetchInTurn(const Wanted& w, const std::function<bool(const std::string&)>& stampMatches,
                         const std::string& wanted);
    void StartAhead();
    void DropAhead();
    // The first count of ahead_ go, their transfers stopped.
    void GiveUpAhead(std::size_t count);
    platform::TaskThread& Receiver(std::uint64_t n);
    // How many archives may be received at once for w's folders.
    std::size_t AheadDepth(const Wanted& w);
    class HeldPeripheral;
    // Streams the body to out (and to inflater); returns its SHA-256. Refuses
    // what goes beyond the limits.
    std::string Transfer(const std::string& url, const std::string& workDir, platform::FileWriter& out,
                         platform::ZipStreamExtractor* inflater, const std::atomic<bool>* cancelled);
    std::string FetchSignature(const std::string& url);
    // Copies the verified archive and its signature record to copy + ".zip"
    // and copy + ".zip.sig", each through a flushed temporary file.
    void KeepProof(Received& r, const std::string& copy);
    void PlaceMember(Received& r, const std::string& member, const std::string& target, platform::DateTime date);
    // The member named like target's file name, from the verified archive, at
    // target through a member file beside it: the peripheral path.
    runtimepkg::Placement PlaceHeld(TempArchive& archive, const std::string& target, platform::DateTime date);
    platform::ZipLimits ZipLimitsOf() const;
    // A new temporary path, in use until Released: the sweep passes it over.
    std::string NewTempPath(const std::string& dir);
    void Released(const std::string& path);
    // The disk refused to remove path: its folder is swept again.
    void Refused(const std::string& path);
    void RemoveStaleTempFiles(const std::string& dir);

    Services s_;
    unsigned counter_ = 0;
    std::mutex inUseMutex_;
    std::set<std::string> inUse_;  // upper-cased temporary paths of this downloader
    // Upper-cased folders swept once, and those holding a file whose removal was refused since.
    std::set<std::string> swept_, refused_;
    // Archives received at once, at most, and received or queued ahead of
    // the calls that take them: a receiver that has one archive ready goes on
    // to the next while the caller places the one before.
    static constexpr std::size_t kReceivers = 3;
    static constexpr std::size_t kAhead = 2 * kReceivers;
    // What the next calls will ask for, by key, and what is being received
    // for the first of them, in the order asked; the receivers outlive it.
    std::deque<Wanted> expected_;
    std::array<std::unique_ptr<platform::TaskThread>, kReceivers> receivers_;
    std::uint64_t aheadStarted_ = 0;
    std::deque<std::unique_ptr<Ahead>> ahead_;
    std::string lastFailure_;
    // What GetExeFile placed during this run, by upper-cased path: its date.
    std::map<std::string, platform::DateTime> placed_;
};

// The updater's own executable, upper-cased.
inline constexpr const char* kUpdaterName = "KALBPL.EXE";

// YYYYMMDDhhmmss of a moment.
std::string Stamp(platform::DateTime t);
// The moment of a stamp's first 14 digits; empty when they do not read.
std::optional<platform::DateTime> ParseStamp(const std::string& text);
// Whether a 14-digit stamp is the moment of a regional date-time text, to
// the precision that the text carries (a format without seconds, or a date
// alone, leaves the finer fields open; never an earlier moment).
bool StampReadsAs(platform::Regional& regional, const std::string& stamp, const std::string& dateText);

}  // namespace Dwnldftp
