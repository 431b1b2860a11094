// A store's releases from the head office: a cache folder holding the last
// verified releases, one of them served, switched atomically.
//
//   CACHE/releases/<id>/manifest.json(.sig), programas/, pacotes/, perifericos/
//   CACHE/incoming/<id>/   a release being fetched, never served
//   CACHE/current          a link to releases/<id>, replaced by rename
//
// The lists name the release (their first line is .../arquivos/<id>/...), so
// a register's run that began on one release fetches that release's archives
// even after the store switched: the last releases stay served.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chain/formats.hpp"
#include "log.hpp"
#include "release.hpp"

namespace kalsrv::chain {

// One verified release as the remote calls list it.
class ServedRelease : public Catalogue {
public:
    ServedRelease(std::filesystem::path folder, Manifest manifest, std::filesystem::path register_settings);

    const std::string& id() const { return manifest_.release; }
    const Manifest& manifest() const { return manifest_; }
    const std::filesystem::path& folder() const { return folder_; }
    uint64_t bytes() const { return bytes_; }

    // name: the file's name, without ".zip".
    std::optional<FileInfo> find(Area area, std::string_view name) const override;
    std::vector<FileInfo> list(Area area) const override;
    std::filesystem::path register_settings() const override { return register_settings_; }

    // The manifest's entry of an archive ("Kal.exe.zip"), letter case ignored
    // after the exact spelling; null when the release has none.
    const ManifestFile* archive(Area area, std::string_view archive_name) const;

private:
    FileInfo info(const ManifestFile& f) const;

    std::filesystem::path folder_;
    Manifest manifest_;
    std::filesystem::path register_settings_;
    uint64_t bytes_ = 0;
};

struct KeepLimits {
    size_t releases = 3;                         // the served one included; at least 2
    uint64_t bytes = 4ull * 1024 * 1024 * 1024;  // archives of the kept releases besides the served one
};

class ReleaseCache {
public:
    // Takes up the releases an earlier run left; serves the one "current"
    // names when its manifest still verifies and its archives are there.
    ReleaseCache(std::filesystem::path dir, std::filesystem::path register_settings, const Verifier& verifier,
                 KeepLimits keep, Log& log);

    const std::filesystem::path& dir() const { return dir_; }
    // Null until a first release was installed.
    std::shared_ptr<const ServedRelease> current() const;
    // A kept release by id; null when it is not kept (any more).
    std::shared_ptr<const ServedRelease> kept(std::string_view id) const;
    // Ids of the kept releases, the newest installed first.
    std::vector<std::string> kept_ids() const;
    uint64_t bytes_kept() const;

    // The folder where a release is put together before install().
    std::filesystem::path incoming(std::string_view id) const;
    // The kept archive with that digest, for a new release to link instead
    // of fetching it again; empty when none.
    std::filesystem::path archive_with(std::string_view sha256) const;

    // Moves incoming(manifest.release), whose every file was verified, into
    // the cache, makes it the served release from the next request on, and
    // drops the releases beyond the limits. A kept release is served again
    // without anything fetched. Throws std::runtime_error when the disk
    // refuses; the release served before stays served.
    void install(const Manifest& manifest);

private:
    std::shared_ptr<const ServedRelease> load(const std::string& id) const;
    void prune();

    std::filesystem::path dir_;
    std::filesystem::path register_settings_;
    const Verifier& verifier_;
    KeepLimits keep_;
    Log& log_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ServedRelease> current_;
    std::vector<std::shared_ptr<const ServedRelease>> kept_;  // newest installed first, current_ among them
};

// Which release each register's run was given. Runs are told apart as the
// fleet status tells them: a run opens with a connection check of the
// structure module, the package phase checks it once more, and a run ends
// when its address has been quiet for `quiet`.
class RunPins {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunPins(std::chrono::seconds quiet, size_t max_addresses = 20000) : quiet_(quiet), max_(max_addresses) {}

    // A connection check of the structure module: a new run, given
    // `current`, unless it is the package phase's check of the run open.
    void check(const std::string& address, const std::string& current, Clock::time_point now);
    // The release of the address's run: the one it was given, when it was
    // heard from lately; else `current`, which it is then given.
    std::string pin(const std::string& address, const std::string& current, Clock::time_point now);
    // The run went past the program phase: its next check opens a new run.
    void past_programs(const std::string& address);
    // A request that belongs to the run (an archive fetched) keeps it going.
    void touch(const std::string& address, Clock::time_point now);

private:
    struct Pin {
        std::string release;
        Clock::time_point last;
        int checks = 0;
        bool past_programs = false;
    };
    void give(const std::string& address, const std::string& current, Clock::time_point now, int checks);
    std::chrono::seconds quiet_;
    size_t max_;
    std::mutex mutex_;
    std::map<std::string, Pin> pins_;
};

}  // namespace kalsrv::chain
