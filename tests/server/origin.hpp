// A web server on loopback for the chain's tests: serves a folder, honours
// "Range: bytes=N-", and can be told per request to answer a status, cut the
// body short or ignore the range. It answers one connection at a time and
// closes each after its answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

struct OriginRule {
    int status = 0;                                         // 0: serve the file (404 when missing)
    size_t cut_after = std::numeric_limits<size_t>::max();  // body bytes sent before the connection is closed
    bool ignore_range = false;
};

struct OriginRequest {
    std::string line;   // "GET /x HTTP/1.1"
    std::string path;   // "/x"
    std::string range;  // the Range header, "" without one
};

class Origin {
public:
    explicit Origin(std::filesystem::path root);
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    // nth: how many requests for that path came before this one.
    void set_rule(std::function<OriginRule(const std::string& path, int nth)> rule);
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<OriginRequest> requests() const;
    // Bytes of bodies sent so far.
    size_t bytes_sent() const { return sent_; }

private:
    void loop();
    void answer(int fd);

    std::filesystem::path root_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    mutable std::mutex mutex_;
    std::function<OriginRule(const std::string&, int)> rule_;
    std::vector<OriginRequest> requests_;
    std::thread thread_;
};

}  // namespace kt
