// The fleet status's history in an SQLite file, so a restart keeps it.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "status/recorder.hpp"

struct sqlite3;

namespace kalsrv::status {

class Store {
public:
    // Opens or creates the file; throws Fatal with the reason when it cannot.
    // Keeps at most history runs per register, cutting the older ones every
    // cut_every (and the runs written in between).
    explicit Store(const std::filesystem::path& file, size_t history = 50,
                   std::chrono::seconds cut_every = std::chrono::seconds(30));
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The newest runs of every register (at most per_register each) that
    // ended at or after since, and every link.
    std::vector<RunRow> load_runs(size_t per_register, TimePoint since);
    std::vector<std::pair<std::string, std::string>> load_links();
    int64_t next_run_id();

    // Writes runs (replacing those of the same id) and links in one
    // transaction; a link also moves what the bare address recorded to its
    // register; a register written keeps its newest runs only. Throws Fatal
    // on failure, nothing written.
    void save(const Recorder::Changes& changes);
    // Removes runs that ended before the time; returns how many.
    size_t prune(TimePoint before);

private:
    void exec(const char* sql);
    sqlite3* db_ = nullptr;
    std::string path_;
    size_t history_;
    std::chrono::seconds cut_every_;
    std::chrono::steady_clock::time_point last_cut_{};
    std::set<std::string> to_cut_;  // registers written since the last cut
};

}  // namespace kalsrv::status
