#pragma once
// HTTP/1.1 client for the application server.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http://host:port/path
    std::map<std::string, std::string> headers;
    std::string body;
    std::uint32_t connectTimeoutMs = 5000;
    std::uint32_t receiveTimeoutMs = 30000;
    // The most body bytes accepted; 0: no limit. A Content-Length above it, a
    // body beyond it or beyond its own Content-Length fails with NetError.
    std::uint64_t maxBodyBytes = 0;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // empty when the body went to a sink
    std::string Header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Receives a response body piece by piece; throws to cancel the transfer.
using BodySink = std::function<void(const char* data, std::size_t size)>;

// The body limits of one request, for the clients: OnHeaders once the
// headers are in, OnBody for every piece; both throw NetError.
class BodyLimit {
public:
    BodyLimit(const HttpRequest& request, const HttpResponse& headers);
    void OnBody(std::size_t size);

private:
    std::string url_;
    std::uint64_t max_ = 0, received_ = 0;
    std::optional<std::uint64_t> length_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Throws NetError with a message that says what failed (refused,
    // time-out, unknown host...). Any HTTP status is returned, not thrown.
    virtual HttpResponse Send(const HttpRequest& request) = 0;
    // As Send, but a 200 body is streamed to sink instead of kept.
    virtual HttpResponse Download(const HttpRequest& request, const BodySink& sink) = 0;
};

}  // namespace platform
