#pragma once
// Downloads of signed release archives: streamed to a temporary file in the
// working folder, checked against the release key, extracted and moved into
// place. Nothing is left where it could be installed unless every check passed.
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Http.h"
#include "platform/TextCodec.h"

namespace Dwnldftp {

// A download that failed a check or a transfer.
class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Services {
    platform::FileSystem& fs;
    platform::HttpClient& http;
    platform::Crypto& crypto;
    platform::TextCodec& codec;
    platform::Clock& clock;
    std::function<std::string()> workingDirectory;  // ends with '\', exists
    std::string publicKeyDer;                       // empty: nothing is installed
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
    // line's stamp as date, unless it is there with that date already.
    // fetched is set to whether anything was fetched. Raises on any failure.
    void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                    const std::string& firstLine, bool& fetched);
    // Fetches connectionText + the file name of zipPath to zipPath (signed
    // with the stamp "-"). False, and no file at zipPath, on any failure.
    bool GetAtuGerKal(const std::string& zipPath, const std::string& connectionText);

    // Why the last GetAtuGerKal returned false; empty after a success.
    const std::string& LastFailure() const { return lastFailure_; }

private:
    class TempFile;
    TempFile Fetch(const std::string& base, const std::string& archive, const std::string& stamp);
    void PlaceMember(TempFile& archive, const std::string& member, const std::string& target,
                     platform::DateTime date);
    std::string NewTempPath();
    void RemoveStaleTempFiles();

    Services s_;
    unsigned counter_ = 0;
    std::string lastFailure_;
};

// YYYYMMDDhhmmss of a moment.
std::string Stamp(platform::DateTime t);
// The moment of a stamp's first 14 digits; empty when they do not read.
std::optional<platform::DateTime> ParseStamp(const std::string& text);

}  // namespace Dwnldftp
