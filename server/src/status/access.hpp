// Who may see the fleet status: it lists the store's register addresses.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "request_observer.hpp"

namespace kalsrv::status {

// 127.0.0.0/8, ::1 and 127.x.x.x mapped into IPv6.
bool is_loopback(std::string_view address);

// Equal texts, in a time that depends on neither text's content nor length.
bool same_secret(std::string_view a, std::string_view b);

// A Host header names this server when it is an address, localhost, this
// machine's name or one of names (ASCII case ignored, port ignored). A
// page fetched through any other name may be a DNS-rebinding page's.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);

inline constexpr size_t kMinTokenBytes = 16;

class Access {
public:
    using Time = std::chrono::steady_clock::time_point;
    struct Limits {
        int free_attempts = 5;                                  // wrong sign-ins from an address before it waits
        std::chrono::seconds first_wait{1}, longest_wait{900};  // doubled on each further one
        size_t addresses = 4096;                                // kept; past that every new one waits
        std::chrono::seconds session_life{12 * 3600};
        size_t sessions = 256;  // the oldest go first
    };

    // An empty token serves loopback only; one shorter than kMinTokenBytes
    // throws Fatal.
    explicit Access(std::string token, Limits limits);
    explicit Access(std::string token) : Access(std::move(token), Limits{}) {}

    enum class Decision { Allowed, LoopbackOnly, NeedsToken };
    // Loopback peers always; others with "Authorization: Bearer TOKEN" or the
    // cookie of a session that has not expired.
    Decision decide(const HttpRequest& req, Time now);
    Decision decide(const HttpRequest& req) { return decide(req, std::chrono::steady_clock::now()); }

    struct Login {
        enum Outcome { SignedIn, Wrong, Wait } outcome = Wrong;
        std::string cookie;                  // SignedIn: the Set-Cookie value
        std::chrono::seconds retry_after{};  // Wait
    };
    // A sign-in from peer; an address that failed too often waits, and its
    // submission is not even compared.
    Login login(std::string_view submitted, const std::string& peer, Time now);
    Login login(std::string_view submitted) { return login(submitted, "", std::chrono::steady_clock::now()); }
    // Ends the request's session; the Set-Cookie value that clears it.
    std::string logout(const HttpRequest& req);
    bool has_session(const HttpRequest& req, Time now);

    static constexpr std::string_view kCookie = "kalsrv_status";

private:
    struct Failures {
        int count = 0;
        Time until{};  // waits until then
    };
    static std::string address_key(const std::string& peer);

    std::string token_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Time> sessions_;  // session key -> expiry
    std::map<std::string, Failures> failures_;
};

}  // namespace kalsrv::status
