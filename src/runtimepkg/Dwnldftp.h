#pragma once
// Downloads of signed release archives: streamed to a temporary file in the
// working folder, checked against the release key, extracted and moved into
// place. Nothing is left where it could be installed unless every check passed.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/BackgroundSink.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Http.h"
#include "platform/Regional.h"
#include "platform/TextCodec.h"
#include "platform/Zip.h"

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
    explicit Downloader(Services s) : s_(std::move(s)) {}

    // Fetches firstLine + archive (cut at a "="), signed with the stamp of
    // date, and places its member named like target's file name at target
    // with date as its last-write time. Raises on any failure.
    void GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                    const std::string& firstLine);
    // For every path holding ".exe": fetches firstLine + the name of its line
    // (name=stamp) and places the executable in the working folder with the
    // line's stamp as date, unless this downloader placed it there with that
    // date during this run (a file found there from elsewhere is never trusted).
    // The updater's own (KalBpl.exe) gets its verified archive and signature
    // record beside it, for its companion to prove it again.
    // fetched is set to whether anything was fetched. Raises on any failure.
    void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                    const std::string& firstLine, bool& fetched);
    // Fetches connectionText + the file name of zipPath to zipPath, signed
    // with a stamp that stampMatches accepts (serverDate names the wanted date
    // in the failure). False, and no file at zipPath, on any failure.
    bool GetAtuGerKal(const std::string& zipPath, const std::string& connectionText,
                      const std::function<bool(const std::string& signedStamp)>& stampMatches,
                      const std::string& serverDate);

    // Why the last GetAtuGerKal returned false; empty after a success.
    const std::string& LastFailure() const { return lastFailure_; }
    // The signed stamp of the archive the last successful GetAtuGerKal stored.
    const std::string& LastSignedStamp() const { return lastSignedStamp_; }

private:
    class TempFile;
    class TempArchive;
    class MemberFile;
    // The archive, received and verified, still open through its one handle.
    // With member, the archive's first member is inflated into it on the way.
    TempArchive Fetch(const std::string& base, const std::string& archive, const std::string& stamp,
                      MemberFile* member);
    TempArchive Fetch(const std::string& base, const std::string& archive,
                      const std::function<bool(const std::string&)>& stampMatches, const std::string& wanted,
                      MemberFile* member = nullptr);
    // Streams the body to out (and to inflater); returns its SHA-256. Refuses
    // what goes beyond the limits.
    std::string Transfer(const std::string& url, platform::FileWriter& out, platform::ZipStreamExtractor* inflater);
    // The signature record of url, as received.
    std::string FetchSignature(const std::string& url);
    // Copies the verified archive and its signature record to copy + ".zip"
    // and copy + ".zip.sig", each through a flushed temporary file.
    void KeepProof(TempArchive& archive, const std::string& copy);
    void PlaceMember(TempArchive& archive, const std::string& member, const std::string& target,
                     platform::DateTime date, MemberFile& streamed);
    platform::ZipLimits ZipLimitsOf() const;
    std::string NewTempPath(const std::string& dir);
    void RemoveStaleTempFiles(const std::string& dir);

    Services s_;
    unsigned counter_ = 0;
    // Two helper threads for the downloads: one hashes, one writes and
    // inflates (all the writes on one thread, in order).
    std::unique_ptr<platform::BackgroundSink> helper_;
    std::string lastFailure_;
    std::string lastSignedStamp_;
    std::string signatureBody_;  // the record of the last archive fetched, as received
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
