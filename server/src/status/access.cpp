#include "status/access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util.hpp"

namespace kalsrv::status {

bool is_loopback(std::string_view address) {
    const std::string a(address);
    in_addr v4{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Digests of equal length, so the comparison time says nothing of either.
    const auto da = sha256(a), db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

Access::Access(std::string token) : token_(std::move(token)) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw Fatal("cannot make a session key");
    session_ = to_hex(raw, sizeof raw);
}

Access::Decision Access::decide(const HttpRequest& req) const {
    if (is_loopback(req.peer_address)) return Decision::Allowed;
    if (token_.empty()) return Decision::LoopbackOnly;
    const std::string auth = req.header("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && iequals_ascii(std::string_view(auth).substr(0, 7), bearer) &&
        same_secret(trim(std::string_view(auth).substr(bearer.size())), token_))
        return Decision::Allowed;
    const std::string cookie = req.cookie(kCookie);
    if (!cookie.empty() && same_secret(cookie, session_)) return Decision::Allowed;
    return Decision::NeedsToken;
}

std::string Access::login(std::string_view submitted) const {
    if (token_.empty() || !same_secret(submitted, token_)) return {};
    return std::string(kCookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace kalsrv::status
