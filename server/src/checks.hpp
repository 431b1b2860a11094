// What an administrator can get wrong in a release folder, or between it and
// the folder that "kalsrv pack" wrote: found at start and on every change,
// not on a register's first request.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log.hpp"
#include "release.hpp"

namespace kalsrv {

// One line per problem: bad or unservable names, module package names of
// the wrong length, caixas.csv lines that are not store;register;S|N, dates
// in the future, missing folders.
std::vector<std::string> release_problems(const Release& release, time_t now);

// Files that changed within the settling time and changed again while
// watched for that long: each a line saying it is not served meanwhile.
// Returns at once when no file changed lately.
std::vector<std::string> changing_files(const Release& release, std::chrono::milliseconds settle);

// The manifest "kalsrv pack" writes beside the archives: which release file,
// of which size and date, each archive was packed from.
class PackedFolder {
public:
    explicit PackedFolder(std::filesystem::path www) : www_(std::move(www)) {}

    static constexpr const char* kManifest = "manifest.json";
    static void write_manifest(const std::filesystem::path& www, const Release& release);

    // The archive of fi in the packed folder was packed from this very file.
    // Rereads the manifest when it changed.
    bool current(Area area, const FileInfo& fi) const;
    // Release files whose archive is missing or stale.
    std::vector<std::string> problems(const Release& release) const;

private:
    struct Entry {
        uint64_t size = 0;
        time_t mtime = 0;
    };
    void reload() const;

    std::filesystem::path www_;
    mutable std::mutex mutex_;
    mutable int64_t loaded_mtime_ns_ = -1;
    mutable std::map<std::string, Entry> entries_;  // "programas/Kal.exe"
};

// Logs every problem of the release (and packed folder) when it first
// appears, and once more when it is gone.
class ReleaseWatch {
public:
    ReleaseWatch(const Release& release, const PackedFolder* packed, Log& log)
        : release_(release), packed_(packed), log_(log) {}
    // Returns the problems found now.
    std::vector<std::string> poll();

private:
    const Release& release_;
    const PackedFolder* packed_;
    Log& log_;
    std::set<std::string> known_;
};

}  // namespace kalsrv
