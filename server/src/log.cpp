#include "log.hpp"

#include <cerrno>
#include <cstring>

#include "util.hpp"

namespace kalsrv {

Log::Log() : out_(stderr) {}

Log::~Log() {
    if (owned_) std::fclose(out_);
}

void Log::open_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) throw Fatal("cannot open log file " + path + ": " + std::strerror(errno));
    std::lock_guard lock(mutex_);
    if (owned_) std::fclose(out_);
    out_ = f;
    owned_ = true;
}

void Log::line(std::string_view text) {
    std::string s = log_time_now();
    s += ' ';
    s += text;
    s += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
}

void Log::warn(std::string_view text) { line(std::string("warning: ") + std::string(text)); }

void Log::warn_once(const std::string& key, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        if (!warned_.insert(key).second) return;
    }
    warn(text);
}

}  // namespace kalsrv
