// Who may see the fleet status: it lists the store's register addresses.
#pragma once

#include <string>
#include <string_view>

#include "request_observer.hpp"

namespace kalsrv::status {

// 127.0.0.0/8, ::1 and 127.x.x.x mapped into IPv6.
bool is_loopback(std::string_view address);

// Equal texts, in a time that depends on neither text's content nor length.
bool same_secret(std::string_view a, std::string_view b);

class Access {
public:
    // An empty token serves loopback only.
    explicit Access(std::string token);

    enum class Decision { Allowed, LoopbackOnly, NeedsToken };
    // Loopback peers always; others with "Authorization: Bearer TOKEN" or the
    // session cookie that a login sets.
    Decision decide(const HttpRequest& req) const;
    // The Set-Cookie value for a login with this token, or "" when wrong.
    std::string login(std::string_view submitted) const;

    static constexpr std::string_view kCookie = "kalsrv_status";

private:
    std::string token_;
    std::string session_;  // random per start: a restart ends every login
};

}  // namespace kalsrv::status
