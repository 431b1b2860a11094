/*
 * Decides whether an HTTP request is let in. Loopback peers pass; others need the configured
 * token, either as a bearer header or through a session cookie obtained from login. login slows
 * down repeated failures from one address and records each session by the digest of its key, where
 * has_session looks it up and logout removes it. mutex_ guards both sessions_ and failures_, and
 * callers pass in the time. host_allowed is a separate test of the Host header's name.
 */
#include "status/access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>

#include "util.hpp"

namespace kalsrv::status {

bool is_loopback(std::string_view address) {
    const std::string a(address);
    in_addr v4{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:127.0.0.1. Its IPv4 part starts at byte 12.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Digests of equal length, so the comparison time says nothing of either.
    const auto da = sha256(a), db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// Literal addresses pass whatever they are; a name must be localhost, this machine's own or one of
// names. The port is not compared.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& names) {
    const std::string trimmed = trim(host_header);
    const std::string_view host = trimmed;
    std::string name;
    if (!host.empty() && host.front() == '[') {
        // IPv6 literals stand in brackets because they contain colons: "[::1]:8080" gives "::1".
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = std::string(host.substr(1, close - 1));
        in6_addr v6{};
        return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    }
    // "srv1.lan.:8080" becomes "srv1.lan." here, and the next line drops the dot that marks a
    // fully qualified name.
    name = std::string(host.substr(0, host.find(':')));
    if (!name.empty() && name.back() == '.') name.pop_back();
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
    if (iequals_ascii(name, "localhost")) return true;
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0]) {
        const std::string_view full(own);
        // Both forms of the machine's name count: for "srv1.lan" also "srv1".
        if (iequals_ascii(name, full) || iequals_ascii(name, full.substr(0, full.find('.')))) return true;
    }
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals_ascii(name, n); });
}

Access::Access(std::string token, Limits limits) : token_(std::move(token)), limits_(limits) {
    // An empty token is accepted and means that only loopback gets in, as decide shows.
    if (!token_.empty() && token_.size() < kMinTokenBytes)
        throw Fatal("the admin token is " + std::to_string(token_.size()) + " bytes; it must have at least " +
                    std::to_string(kMinTokenBytes) + " (make one with: head -c 24 /dev/urandom | base64)");
}

// IPv6 clients are counted by their /64: one host holds a whole one.
std::string Access::address_key(const std::string& peer) {
    // IPv4 peers, also in their mapped IPv6 form, fall through and are counted one by one. The
    // first 8 bytes are the /64.
    in6_addr v6{};
    if (inet_pton(AF_INET6, peer.c_str(), &v6) == 1 && !IN6_IS_ADDR_V4MAPPED(&v6))
        return to_hex(v6.s6_addr, 8) + "::/64";
    return peer;
}

Access::Decision Access::decide(const HttpRequest& req, Time now) {
    if (is_loopback(req.peer_address)) return Decision::Allowed;
    if (token_.empty()) return Decision::LoopbackOnly;
    const std::string auth = req.header("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    // The scheme is compared without regard to case, the token exactly. The length test comes
    // first, so a header with nothing after "Bearer " is not compared.
    if (auth.size() > bearer.size() && iequals_ascii(std::string_view(auth).substr(0, 7), bearer) &&
        same_secret(trim(std::string_view(auth).substr(bearer.size())), token_))
        return Decision::Allowed;
    return has_session(req, now) ? Decision::Allowed : Decision::NeedsToken;
}

bool Access::has_session(const HttpRequest& req, Time now) {
    const std::string cookie = req.cookie(kCookie);
    if (cookie.empty()) return false;
    // The map is keyed by a digest, so finding a session says nothing of the
    // others.
    const auto d = sha256(cookie);
    const std::string key = to_hex(d.data(), d.size());
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    // A session ends at the very moment stored, and an expired one is removed when it is next
    // presented.
    if (it->second <= now) {
        sessions_.erase(it);
        return false;
    }
    return true;
}

Access::Login Access::login(std::string_view submitted, const std::string& peer, Time now) {
    Login out;
    const std::string who = address_key(peer);
    std::lock_guard lock(mutex_);
    auto f = failures_.find(who);
    // During a wait the submitted token is not looked at, so even the right one is turned away,
    // and the attempt does not add to the count.
    if (f != failures_.end() && f->second.until > now) {
        out.outcome = Login::Wait;
        out.retry_after = std::chrono::ceil<std::chrono::seconds>(f->second.until - now);
        return out;
    }
    if (f == failures_.end() && failures_.size() >= limits_.addresses) {
        // Records are kept for longest_wait after their wait ended, so that someone who returns
        // soon goes on from the old count. They are cleared out only when the table is full.
        std::erase_if(failures_, [&](const auto& e) { return e.second.until + limits_.longest_wait < now; });
        // Addresses beyond what is kept are not compared at all.
        if (failures_.size() >= limits_.addresses) {
            out.outcome = Login::Wait;
            out.retry_after = limits_.first_wait;
            return out;
        }
    }
    if (token_.empty() || !same_secret(submitted, token_)) {
        if (f == failures_.end()) f = failures_.emplace(who, Failures{}).first;
        const int over = ++f->second.count - limits_.free_attempts;
        if (over > 0) {
            // Doubles with each failure past the free ones: with 5 free attempts and a first wait
            // of 2 s, the sixth failure costs 2 s, the seventh 4 s, the eighth 8 s. The shift
            // stops at 20 to keep the product in range, and longest_wait caps the result.
            auto wait = limits_.first_wait * (int64_t{1} << std::min(over - 1, 20));
            f->second.until = now + std::min<std::chrono::seconds>(wait, limits_.longest_wait);
        }
        return out;
    }
    if (f != failures_.end()) failures_.erase(f);
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw Fatal("cannot make a session key");
    const std::string session = to_hex(raw, sizeof raw);
    std::erase_if(sessions_, [&](const auto& s) { return s.second <= now; });
    // Expired sessions are gone by now. If there are still too many, the one closest to its end
    // makes room for the new one.
    while (sessions_.size() >= limits_.sessions)
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    const auto d = sha256(session);
    // Only the digest is stored; the key itself goes out in the cookie. has_session and logout
    // must hash the cookie the same way to find the entry.
    sessions_[to_hex(d.data(), d.size())] = now + limits_.session_life;
    out.outcome = Login::SignedIn;
    out.cookie = std::string(kCookie) + "=" + session +
                 "; Path=/; Max-Age=" + std::to_string(limits_.session_life.count()) + "; HttpOnly; SameSite=Strict";
    return out;
}

std::string Access::logout(const HttpRequest& req) {
    const std::string cookie = req.cookie(kCookie);
    if (!cookie.empty()) {
        const auto d = sha256(cookie);
        std::lock_guard lock(mutex_);
        sessions_.erase(to_hex(d.data(), d.size()));
    }
    // Max-Age=0 makes the browser drop its cookie, and this is returned even when no session was
    // found.
    return std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

}  // namespace kalsrv::status
