// The network side of kalsrv: HTTP/1.1 connections over an event loop, so a
// slow or idle client holds a socket, never a thread. Requests are read with
// limits on header size and count, body size and total time, answered in
// order (pipelining), and handed to a Router on worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log.hpp"
#include "request_observer.hpp"

namespace kalsrv {

struct Limits {
    size_t header_bytes = 16 * 1024;  // request line and header fields together
    size_t header_count = 100;
    size_t body_bytes = 1 << 20;  // after any transfer coding
    // Request bodies held in memory by all connections together, counted as
    // they arrive; beyond it the unfinished body of the address holding most
    // is answered 503, so many large bodies cannot exhaust memory.
    size_t body_budget = 64u << 20;
    // From a request's first byte to its last; a client slower than that is
    // dropped.
    std::chrono::milliseconds request_timeout{10000};
    // A kept-alive connection may wait this long for its next request.
    std::chrono::milliseconds idle_timeout{30000};
    // An answer that makes no progress for this long is given up.
    std::chrono::milliseconds send_stall{60000};
    size_t max_connections = 10000;
    // From one address; near max_connections idle connections are closed
    // first and the last places kept for addresses that have none.
    size_t per_address = 256;
    int io_threads = 0;  // event loops, one thread each; 0: one per core it may run on, at most 8
    int workers = 8;     // per pool: remote calls and pages, archives
};

// What a router answers. Content-Length and Connection are the engine's.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body read from a file instead: the open descriptor and the slice.
    std::shared_ptr<const int> file;
    uint64_t file_offset = 0, file_length = 0;
    // The rpc_* fields of the request's record, when the router fills them.
    RequestRecord record;
};

// A short JSON error answer {"error": {"message": ...}}.
Answer error_answer(int status, std::string_view message);

class Router {
public:
    virtual ~Router() = default;
    // Where a request is answered: on the network thread itself when that
    // takes microseconds and never blocks, else on a worker pool; answers
    // that may take long (building an archive) have a pool of their own, so
    // they never hold up the others.
    enum class Work { Inline, Pool, SlowPool };
    virtual Work work(const std::string& path) const = 0;
    // path: the decoded path; empty optional when its percent-encoding is bad.
    virtual Answer answer(const HttpRequest& request, const std::optional<std::string>& path) = 0;
    // For work of the pools: the answer when it can be given at once without
    // blocking (an archive already built), else nullopt and it goes to its
    // pool. Saves two thread hand-overs on most requests.
    virtual std::optional<Answer> answer_now(const HttpRequest&, const std::optional<std::string>&) {
        return std::nullopt;
    }
};

class HttpEngine {
public:
    HttpEngine(Limits limits, Log& log, Router& router);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Binds and listens (backlog 1024); returns the port. Throws Fatal.
    int bind(const std::string& host, int port);
    // Told of every finished request; set before serve().
    void set_observer(RequestObserver* observer);
    // Serves until stop(); stop() may be called from any thread.
    void serve();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Percent-decodes a URL path; nullopt for a bad escape or a decoded NUL.
std::optional<std::string> decode_path(std::string_view path);

}  // namespace kalsrv
