/*
 * Tells whether a release file may be served yet, from two signs: no writer seen holding it open,
 * and enough time since its last change. The constructor sets inotify watches on the area folders;
 * there is no thread, so events wait in the kernel until retry_after calls drain, which replays
 * them into writing_ and moving_. Those maps and wd_ are touched only under mutex_, which watch
 * and drain expect the caller to hold. Without inotify the time check alone decides.
 */
#include "settle.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace kalsrv {

// A copy that restores an old mtime still moves ctime, so the later of the two is taken.
int64_t last_change_ns(const FileInfo& fi) { return std::max(fi.ctime_ns, fi.mtime_ns); }

Settling::Settling(const Release& release, std::chrono::milliseconds settle, Log& log)
    : release_(release), settle_(settle), log_(log) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        log_.warn(std::string("cannot watch the release folder for writers (") + std::strerror(errno) +
                  "): files are served once unchanged for the settling time alone");
    std::lock_guard lock(mutex_);
    for (Area a : kAreas) watch(a);
}

Settling::~Settling() {
    if (fd_ >= 0) ::close(fd_);
}

void Settling::watch(Area area) {
    const auto i = static_cast<size_t>(area);
    // Does nothing for a folder already watched. A failed add leaves -1, so the next retry_after
    // for that area tries again, for instance once the folder exists.
    if (fd_ < 0 || wd_[i] >= 0) return;
    const auto dir = release_.root() / std::string(area_folder(area));
    wd_[i] = ::inotify_add_watch(
        fd_, dir.c_str(),
        IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
}

void Settling::drain() {
    alignas(inotify_event) char buf[16384];
    // The descriptor does not block, so read fails with EAGAIN once the queue is empty, and that
    // ends the loop.
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: who writes what is unknown; the settling
                // time still holds back files that change.
                log_.warn_once("inotify-overflow", "too many changes in the release folder at once to follow writers");
                writing_.clear();
                continue;
            }
            if (e->mask & IN_IGNORED) {
                // The kernel dropped this watch, as when its folder was deleted. Resetting it to
                // -1 lets watch add a new one.
                for (int& wd : wd_)
                    if (wd == e->wd) wd = -1;
                continue;
            }
            if (e->len == 0 || (e->mask & IN_ISDIR)) continue;
            std::pair<int, std::string> key{e->wd, std::string(e->name)};
            if (e->mask & IN_MODIFY) {
                writing_[key] = true;
            } else if (e->mask & IN_CREATE) {
                // A new empty file is being written; a link or a hard link
                // made here has nobody writing it.
                struct stat st {};
                for (Area a : kAreas)
                    if (wd_[static_cast<size_t>(a)] == e->wd) {
                        const auto p = release_.root() / std::string(area_folder(a)) / key.second;
                        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
                            writing_[key] = true;
                    }
            } else if (e->mask & (IN_CLOSE_WRITE | IN_DELETE)) {
                writing_.erase(key);
            } else if (e->mask & IN_MOVED_FROM) {
                // Only a file still being written is remembered. The cookie pairs this event with
                // its IN_MOVED_TO, which carries the new name.
                if (writing_.erase(key)) moving_[e->cookie] = key;
            } else if (e->mask & IN_MOVED_TO) {
                writing_.erase(key);
                if (auto it = moving_.find(e->cookie); it != moving_.end()) {
                    writing_[key] = true;
                    moving_.erase(it);
                }
            }
        }
        // A file moved out of the watched folders gets no IN_MOVED_TO, so its entry would stay for
        // good without this bound.
        if (moving_.size() > 1024) moving_.clear();
    }
}

int Settling::retry_after(Area area, const FileInfo& fi) {
    // Rounded up: 1500 ms gives 2 seconds.
    const int settle_s = static_cast<int>((settle_.count() + 999) / 1000);
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            watch(area);
            drain();
            if (writing_.count({wd_[static_cast<size_t>(area)], fi.name})) return std::max(1, settle_s);
        }
    }
    if (settle_.count() == 0) return 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // With 5 s of settling and a change 2.3 s ago, 2.7 s are left, answered as 3.
    const int64_t left_ns = last_change_ns(fi) + settle_.count() * 1000000 - now_ns;
    // A change dated far ahead means the clock went back: time tells nothing.
    if (left_ns <= 0 || left_ns > 2 * settle_.count() * 1000000) return 0;
    return static_cast<int>(std::max<int64_t>(1, (left_ns + 999999999) / 1000000000));
}

}  // namespace kalsrv
