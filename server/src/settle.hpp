// Whether a release file has settled: no writer holds it open and it has not
// changed for a while. A file copied in place is served, and signed, only
// once the copy is over, whatever the administrator's way of copying.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "log.hpp"
#include "release.hpp"

namespace kalsrv {

// When a file last changed in any way (contents, size, date, name), in
// nanoseconds since the epoch: its status change time.
int64_t last_change_ns(const FileInfo& fi);

class Settling {
public:
    // settle: how long a file must stay unchanged; zero relies on the
    // writer check alone.
    Settling(const Release& release, std::chrono::milliseconds settle, Log& log);
    ~Settling();
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;

    // Zero when fi may be served now; otherwise the whole seconds (at least
    // one) after which to ask again.
    int retry_after(Area area, const FileInfo& fi);

private:
    void watch(Area area);
    void drain();

    const Release& release_;
    std::chrono::milliseconds settle_;
    Log& log_;
    std::mutex mutex_;
    int fd_ = -1;  // inotify; -1 where the system has none
    int wd_[3] = {-1, -1, -1};
    // Files some process wrote to and has not closed yet, by area and name.
    std::map<std::pair<int, std::string>, bool> writing_;
    std::map<uint32_t, std::pair<int, std::string>> moving_;  // rename cookie: the writer's file
};

}  // namespace kalsrv
