// What kalsrv's HTTP layer tells other parts about every request, and how
// they add pages of their own: HttpServer::set_observer and
// HttpServer::add_route take these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalsrv {

// One request, reported once, when its answer was sent in full, was cut short,
// or the connection ended before the answer.
struct RequestRecord {
    std::string peer_address;  // "192.168.0.12"; IPv6 without brackets
    uint16_t peer_port = 0;
    std::chrono::system_clock::time_point start, end;
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string target;  // as the client sent it, query included

    // POST /rpc/MODULE only. rpc_method is empty and rpc_params null when the
    // body named no method. rpc_ok: the answer was {"result": ...}, held in
    // rpc_result; otherwise rpc_error holds the message answered.
    std::string rpc_module;
    std::string rpc_method;
    nlohmann::json rpc_params;
    bool rpc_ok = false;
    nlohmann::json rpc_result;
    std::string rpc_error;

    int status = 0;                    // 0: the connection ended before any answer
    uint64_t body_bytes_sent = 0;      // bytes of the answer's body written
    uint64_t body_bytes_expected = 0;  // its Content-Length (of the range, for 206)
    bool complete = false;             // the whole body was written
};

class RequestObserver {
public:
    virtual ~RequestObserver() = default;
    // Called on a network thread for every request: return quickly (queue the
    // work), never throw.
    virtual void request_finished(const RequestRecord& record) noexcept = 0;
};

// A request to a route added with HttpServer::add_route.
struct HttpRequest {
    std::string method;  // "GET" (also for HEAD) or "POST"
    std::string target;  // as sent
    std::string path;    // target up to "?", not decoded
    std::string query;   // after "?", not decoded
    std::string peer_address;
    uint16_t peer_port = 0;
    std::string local_address;  // where the request arrived: "192.168.0.5", IPv6 without brackets
    uint16_t local_port = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;                                          // POST: at most the request body limit

    // The first header of that name (ASCII case ignored); "" when absent.
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (same_name(k, name)) return v;
        return {};
    }
    // The value of a cookie from the Cookie headers; "" when absent.
    std::string cookie(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (!same_name(k, "Cookie")) continue;
            std::string_view rest = v;
            while (!rest.empty()) {
                size_t semi = rest.find(';');
                std::string_view pair = rest.substr(0, semi);
                rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
                while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
                size_t eq = pair.find('=');
                if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
            }
        }
        return {};
    }

private:
    static bool same_name(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie, Location, ...
    std::string body;
};

// Runs on a worker thread, never on the network threads; may block briefly.
// An exception is answered 500 and logged.
using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace kalsrv
