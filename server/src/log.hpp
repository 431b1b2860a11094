// kalsrv's own log: one line per request plus warnings, to stderr or a file.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

private:
    std::mutex mutex_;
    FILE* out_;
    bool owned_ = false;
    std::set<std::string> warned_;
};

}  // namespace kalsrv
