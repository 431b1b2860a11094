// kalsrv's own log: one line per request plus warnings, to stderr or a file.
// Lines are queued and written by a thread of their own, so a request never
// waits for the disk; a clean stop writes everything queued.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace kalsrv {

class Log {
public:
    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Appends to path instead of stderr; throws Fatal when it cannot be opened.
    void open_file(const std::string& path);
    // Writes "time text" as one line.
    void line(std::string_view text);
    void warn(std::string_view text);
    // Warns only the first time a key is seen, so a bad release file name
    // does not flood the log on every request.
    void warn_once(const std::string& key, std::string_view text);
    // Returns once every line queued so far is written.
    void flush();

    // Lines queued beyond this while the disk is slow are counted, not kept.
    static constexpr size_t kMaxQueued = 8u << 20;

private:
    void write_loop();

    std::mutex mutex_;
    std::condition_variable wake_, written_;
    std::string queued_;
    size_t dropped_ = 0;
    uint64_t queued_gen_ = 0, written_gen_ = 0;
    bool stop_ = false, flush_wanted_ = false;
    FILE* out_;
    bool owned_ = false;
    std::set<std::string> warned_;
    std::thread writer_;
};

}  // namespace kalsrv
