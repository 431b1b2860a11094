#include "http_engine.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "rpc.hpp"
#include "util.hpp"

namespace kalsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Answer error_answer(int status, std::string_view message) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    a.body = json_error(message);
    return a;
}

std::optional<std::string> decode_path(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size()) return std::nullopt;
            int h = hex(path[i + 1]), l = hex(path[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// Request bodies held in memory, counted as they arrive: a body declared
// large but sent slowly holds nothing yet. Beyond the limit the address
// holding most gives way, its largest unfinished body first, so one client
// cannot crowd out the others; a body that is complete is never refused.
class BodyBudget {
public:
    class Holder {
    public:
        virtual ~Holder() = default;
        // Refuses the unfinished request; called from any thread.
        virtual void shed() = 0;
    };

    explicit BodyBudget(size_t limit) : limit_(limit) {}

    // False when this very request is the one to give way; its bytes are
    // then no longer counted.
    bool add(const std::string& address, Holder* key, std::weak_ptr<Holder> who, size_t bytes, bool complete) {
        std::vector<std::shared_ptr<Holder>> shed;
        bool self = false;
        {
            std::lock_guard lock(mutex_);
            Address& a = addresses_[address];
            Entry& e = a.requests[key];
            if (e.who.expired()) e.who = std::move(who);
            e.bytes += bytes;
            e.complete = complete;
            a.bytes += bytes;
            total_ += bytes;
            while (total_ > limit_) {
                Address* worst = nullptr;
                for (auto& [_, candidate] : addresses_)
                    if ((!worst || candidate.bytes > worst->bytes) &&
                        std::any_of(candidate.requests.begin(), candidate.requests.end(),
                                    [](const auto& r) { return !r.second.complete; }))
                        worst = &candidate;
                if (!worst) break;  // complete bodies only: they go first
                auto victim = worst->requests.end();
                for (auto it = worst->requests.begin(); it != worst->requests.end(); ++it)
                    if (!it->second.complete &&
                        (victim == worst->requests.end() || it->second.bytes > victim->second.bytes))
                        victim = it;
                total_ -= victim->second.bytes;
                worst->bytes -= victim->second.bytes;
                if (victim->first == key)
                    self = true;
                else if (auto h = victim->second.who.lock())
                    shed.push_back(std::move(h));
                worst->requests.erase(victim);
            }
            prune(address);
        }
        for (auto& h : shed) h->shed();
        return !self;
    }

    void remove(const std::string& address, Holder* key) {
        std::lock_guard lock(mutex_);
        auto a = addresses_.find(address);
        if (a == addresses_.end()) return;
        auto r = a->second.requests.find(key);
        if (r == a->second.requests.end()) return;
        total_ -= r->second.bytes;
        a->second.bytes -= r->second.bytes;
        a->second.requests.erase(r);
        prune(address);
    }

private:
    struct Entry {
        std::weak_ptr<Holder> who;
        size_t bytes = 0;
        bool complete = false;
    };
    struct Address {
        size_t bytes = 0;
        std::map<Holder*, Entry> requests;
    };
    void prune(const std::string& address) {
        auto a = addresses_.find(address);
        if (a != addresses_.end() && a->second.requests.empty()) addresses_.erase(a);
    }

    std::mutex mutex_;
    const size_t limit_;
    size_t total_ = 0;
    std::unordered_map<std::string, Address> addresses_;
};

// Connections by address. Each address has a limit; near the overall limit
// idle connections (waiting for a request) give way, the longest idle first,
// and the last few places are kept for addresses that have none yet.
class ConnectionTable {
public:
    class Conn {
    public:
        virtual ~Conn() = default;
        // Closes the connection if it is still idle; called from any thread.
        virtual void evict() = 0;
        std::atomic<int64_t> idle_since{0};  // steady-clock ns; 0 while busy
    };

    ConnectionTable(size_t max, size_t per_address) : max_(max), per_address_(per_address), reserve_(max / 20) {}

    // False when the new connection must be closed at once.
    bool admit(const std::string& address, Conn* key, std::weak_ptr<Conn> who, Log& log) {
        std::vector<std::shared_ptr<Conn>> evict;
        {
            std::lock_guard lock(mutex_);
            Address& a = by_address_[address];
            if (a.conns.size() >= per_address_) {
                // Its own longest idle connection makes room.
                if (!pick_idle(&a, 1, evict)) {
                    if (a.conns.empty()) by_address_.erase(address);
                    log.warn_once("per-address:" + address, "more than " + std::to_string(per_address_) +
                                                                " busy connections from " + address +
                                                                ": new ones are closed");
                    return false;
                }
            } else if (total_ + (a.conns.empty() ? 0 : reserve_) >= max_) {
                // Several at a time, so a flood of connections does not scan
                // the table for each.
                if (!pick_idle(nullptr, std::clamp<size_t>(max_ / 100, 1, 64), evict)) {
                    if (a.conns.empty()) by_address_.erase(address);
                    log.warn_once("max-connections", "more than " + std::to_string(max_) +
                                                         " connections at once and none idle: new ones are closed");
                    return false;
                }
            }
            a.conns.emplace(key, Entry{std::move(who)});
            ++total_;
        }
        for (auto& c : evict) c->evict();
        return true;
    }

    void leave(const std::string& address, Conn* key) {
        std::lock_guard lock(mutex_);
        auto a = by_address_.find(address);
        if (a == by_address_.end() || !a->second.conns.erase(key)) return;
        --total_;
        if (a->second.conns.empty()) by_address_.erase(a);
    }

private:
    struct Entry {
        std::weak_ptr<Conn> who;
        bool evicting = false;
    };
    struct Address {
        std::map<Conn*, Entry> conns;
    };

    // The n longest idle connections of one address (all when null), marked
    // for closing; false when there was none.
    bool pick_idle(Address* only, size_t n, std::vector<std::shared_ptr<Conn>>& out) {
        std::vector<std::pair<int64_t, Entry*>> idle;
        auto scan = [&](Address& a) {
            for (auto& [conn, e] : a.conns) {
                const int64_t since = conn->idle_since.load(std::memory_order_relaxed);
                if (since != 0 && !e.evicting) idle.emplace_back(since, &e);
            }
        };
        if (only) {
            scan(*only);
        } else {
            for (auto& [_, a] : by_address_) scan(a);
        }
        n = std::min(n, idle.size());
        std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t i = 0; i < n; ++i) {
            idle[i].second->evicting = true;
            if (auto c = idle[i].second->who.lock()) out.push_back(std::move(c));
        }
        return n > 0;
    }

    std::mutex mutex_;
    const size_t max_, per_address_, reserve_;
    size_t total_ = 0;
    std::unordered_map<std::string, Address> by_address_;
};

// The cores this process may run on: fewer than the machine's when a
// container or an administrator confines it, and a loop more than there are
// cores only takes turns with the others.
static int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

struct HttpEngine::Impl {
    Impl(Limits l, Log& lg, Router& r)
        : limits(l),
          log(lg),
          router(r),
          bodies(l.body_budget),
          table(l.max_connections, l.per_address),
          loops(make_loops(l.io_threads)),
          acceptor(*loops[0]),
          accept_pause(*loops[0]),
          fast(static_cast<size_t>(l.workers)),
          slow(static_cast<size_t>(l.workers)) {}

    // One event loop per thread: a connection stays on one loop, so its
    // handlers never run at once and the loops share no lock.
    static std::vector<std::unique_ptr<asio::io_context>> make_loops(int n) {
        if (n <= 0) n = std::clamp(usable_cores(), 1, 8);
        std::vector<std::unique_ptr<asio::io_context>> v;
        for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    void accept();

    Limits limits;
    Log& log;
    Router& router;
    RequestObserver* observer = nullptr;
    // Before the loops: the connections they hold leave these when destroyed.
    BodyBudget bodies;
    ConnectionTable table;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    size_t next_loop = 0;
    tcp::acceptor acceptor;
    asio::steady_timer accept_pause;
    asio::thread_pool fast, slow;
};

namespace {

bool is_http_error(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

std::string lower_trim(beast::string_view v) { return lower_ascii(trim(std::string(v))); }

class Session : public std::enable_shared_from_this<Session>, public BodyBudget::Holder, public ConnectionTable::Conn {
public:
    Session(HttpEngine::Impl& e, tcp::socket s, const tcp::endpoint& peer)
        : e_(e),
          sock_(std::move(s)),
          timer_(sock_.get_executor()),
          peer_address_(peer.address().to_string()),
          peer_port_(peer.port()) {}
    ~Session() override {
        release_body();
        if (admitted_) e_.table.leave(peer_address_, this);
    }

    // False when the connection is refused.
    bool admit() {
        admitted_ = e_.table.admit(peer_address_, this, weak_from_this(), e_.log);
        return admitted_;
    }

    void evict() override {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            if (self->idle_since.load(std::memory_order_relaxed) != 0) self->close();
        });
    }

    void start() {
        beast::error_code ec;
        const auto local = sock_.local_endpoint(ec);
        if (ec) return;
        local_address_ = local.address().to_string();
        local_port_ = local.port();
        // Answers go out as soon as they are written: no wait for the client's
        // delayed acknowledgement of the previous segment.
        sock_.set_option(tcp::no_delay(true), ec);
        sock_.native_non_blocking(true, ec);
        wait_request();
    }

private:
    void arm(std::chrono::milliseconds d) {
        const unsigned gen = ++timer_gen_;
        timer_.expires_after(d);
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
            if (ec || gen != self->timer_gen_) return;
            beast::error_code ignored;
            self->sock_.close(ignored);
        });
    }
    void disarm() {
        ++timer_gen_;
        timer_.cancel();
    }

    void wait_request() {
        if (buf_.size() > 0) return read_header();  // pipelined
        idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        arm(e_.limits.idle_timeout);
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->read_header();
        });
    }

    void read_header() {
        idle_since.store(0, std::memory_order_relaxed);
        start_ = Clock::now();
        wall_start_ = std::chrono::system_clock::now();
        req_ = HttpRequest{};
        path_.reset();
        head_ = false;
        keep_alive_ = false;
        chunked_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(e_.limits.header_bytes));
        parser_->body_limit(static_cast<uint64_t>(e_.limits.body_bytes));
        arm(e_.limits.request_timeout);
        feed();
    }

    void read_more() {
        const size_t room = std::min<size_t>(buf_.max_size() - buf_.size(), 64 * 1024);
        if (room == 0) return refuse(431, "request header too large");
        sock_.async_read_some(buf_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (self->shed_) return self->refuse(503, "busy: too many request bodies at once; try again");
            // A time-out, a client that left or a network error: no answer.
            if (ec) return self->close();
            self->buf_.commit(n);
            self->feed();
        });
    }

    // Parses what has arrived; reads more until the request is complete.
    void feed() {
        while (buf_.size() > 0) {
            const bool had_header = parser_->is_header_done();
            if (!had_header && folded_header()) return refuse(400, "obsolete line folding in a header field");
            beast::error_code ec;
            const size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            if (ec && ec != http::error::need_more) return on_read_error(ec);
            if (!had_header && parser_->is_header_done()) {
                if (!on_header()) return;
                if (expect_continue_) {
                    expect_continue_ = false;
                    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    asio::async_write(sock_, asio::buffer(kContinue),
                                      [self = shared_from_this()](beast::error_code ec, size_t) {
                                          if (ec) return self->close();
                                          self->feed();
                                      });
                    return;
                }
            }
            if (parser_->is_done()) return complete();
            if (parser_->is_header_done() && !count_body(false)) return;
            if (ec == http::error::need_more || used == 0) break;
        }
        if (parser_->is_header_done() && chunked_ && bare_lf(buf_)) return refuse(400, "chunk line not ended by CRLF");
        read_more();
    }

    // Length of "http://" or "https://" (any case) when the target begins with it.
    static size_t absolute_form(const std::string& target) {
        for (std::string_view scheme : {"http://", "https://"})
            if (target.size() >= scheme.size() &&
                iequals_ascii(std::string_view(target).substr(0, scheme.size()), scheme))
                return scheme.size();
        return 0;
    }

    // Obsolete line folding (a field line continued on the next line) is
    // refused: folded and unfolded readings of it differ between servers.
    bool folded_header() const {
        const auto d = buf_.data();
        const std::string_view v(static_cast<const char*>(d.data()), d.size());
        const size_t end = v.find("\r\n\r\n");
        const std::string_view head = v.substr(0, end == std::string_view::npos ? v.size() : end + 2);
        for (size_t i = head.find("\r\n"); i != std::string_view::npos; i = head.find("\r\n", i + 2))
            if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) return true;
        return false;
    }

    // The parser keeps a chunk line until its CRLF: one ended by a bare LF
    // would wait for the time-out.
    static bool bare_lf(const beast::flat_buffer& b) {
        const auto d = b.data();
        const char* p = static_cast<const char*>(d.data());
        for (size_t i = 0; i < d.size(); ++i)
            if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
        return false;
    }

    // A parse error is answered; a network error, a time-out or a client
    // that left ends the connection without an answer.
    void on_read_error(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431, "request header too large");
        if (ec == http::error::body_limit) return refuse(413, "request body too large");
        if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(400, "malformed request: " + ec.message());
        close();
    }

    // False when the request was refused.
    bool on_header() {
        auto& m = parser_->get();
        req_.target = std::string(m.target());
        const std::string method(m.method_string());
        head_ = m.method() == http::verb::head;
        req_.method = head_ ? "GET" : method;
        req_.peer_address = peer_address_;
        req_.peer_port = peer_port_;
        req_.local_address = local_address_;
        req_.local_port = local_port_;
        size_t count = 0, hosts = 0;
        bool bad_coding = false, bad_transfer = false;
        expect_continue_ = false;
        for (const auto& f : m) {
            if (++count > e_.limits.header_count) return refuse(431, "too many request header fields"), false;
            req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            if (f.name() == http::field::host) ++hosts;
            if (f.name() == http::field::content_encoding && lower_trim(f.value()) != "identity") bad_coding = true;
            if (f.name() == http::field::transfer_encoding) {
                if (lower_trim(f.value()) != "chunked") bad_transfer = true;
                chunked_ = true;
            }
            if (f.name() == http::field::expect && lower_trim(f.value()) == "100-continue") expect_continue_ = true;
        }
        keep_alive_ = m.keep_alive();
        // Which site is meant must be unambiguous (RFC 9112, 3.2).
        if (hosts > 1) return refuse(400, "more than one Host header field"), false;
        if (hosts == 0 && m.version() >= 11) return refuse(400, "no Host header field"), false;
        std::string origin = req_.target;
        // The absolute form (as sent to a proxy) names the site itself; it
        // then stands for the Host header (RFC 9112, 3.2.2).
        if (const size_t scheme = absolute_form(origin)) {
            const size_t end = origin.find_first_of("/?", scheme);
            std::string authority = origin.substr(scheme, end == std::string::npos ? std::string::npos : end - scheme);
            if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
            if (authority.empty()) return refuse(400, "no host in the request target"), false;
            origin = end == std::string::npos ? "/" : origin.substr(end);
            if (origin.front() == '?') origin.insert(0, "/");
            for (auto& [k, v] : req_.headers)
                if (iequals_ascii(k, "Host")) v = authority;
        }
        const size_t q = origin.find('?');
        req_.path = origin.substr(0, q);
        if (q != std::string::npos) req_.query = origin.substr(q + 1);
        path_ = decode_path(req_.path);
        // Bodies are read as sent: a compressed body could inflate far beyond
        // the limit, and no client of ours compresses.
        if (bad_transfer) return refuse(501, "transfer coding not supported; use chunked or none"), false;
        if (bad_coding) return refuse(415, "content coding not supported; send the body as it is"), false;
        const auto declared = parser_->content_length();
        if (declared && *declared > e_.limits.body_bytes) return refuse(413, "request body too large"), false;
        if (parser_->is_done()) expect_continue_ = false;
        return true;
    }

    // Counts the body that has arrived against the bodies of all
    // connections; false when this request had to give way.
    bool count_body(bool complete) {
        const size_t have = parser_->get().body().size();
        if (have == counted_ && !complete) return true;
        const size_t more = have - std::min(have, counted_);
        counted_ = have;
        if (e_.bodies.add(peer_address_, this, weak_from_this(), more, complete)) return true;
        counted_ = 0;
        refuse(503, "busy: too many request bodies at once; try again");
        return false;
    }

    void complete() {
        if (counted_ > 0 || !parser_->get().body().empty()) {
            if (!count_body(true)) return;
        }
        dispatch();
    }

    void shed() override {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            if (!self->parser_ || !self->parser_->is_header_done() || self->parser_->is_done()) return;
            self->counted_ = 0;
            self->shed_ = true;
            beast::error_code ignored;
            self->sock_.cancel(ignored);
        });
    }

    void release_body() {
        if (counted_) e_.bodies.remove(peer_address_, this);
        counted_ = 0;
    }

    void dispatch() {
        disarm();
        req_.body = std::move(parser_->get().body());
        parser_.reset();
        const auto work = path_ ? e_.router.work(*path_) : Router::Work::Inline;
        if (work == Router::Work::Inline) return send(compute());
        if (work == Router::Work::SlowPool) {
            std::optional<Answer> now;
            try {
                now = e_.router.answer_now(req_, path_);
            } catch (...) {
                now.reset();  // the pool answers, and logs any failure
            }
            if (now) {
                req_.body = std::string();
                release_body();
                return send(std::move(*now));
            }
        }
        asio::post(work == Router::Work::SlowPool ? e_.slow : e_.fast, [self = shared_from_this()] {
            Answer a = self->compute();
            asio::post(self->sock_.get_executor(), [self, a = std::move(a)]() mutable { self->send(std::move(a)); });
        });
    }

    Answer compute() {
        Answer a;
        try {
            a = e_.router.answer(req_, path_);
        } catch (const std::exception& ex) {
            // The cause is for the log; the client learns only that it failed.
            e_.log.warn("request " + printable(req_.path) + " failed: " + printable(ex.what()));
            a = error_answer(500, "internal error");
        } catch (...) {
            e_.log.warn("request " + printable(req_.path) + " failed");
            a = error_answer(500, "internal error");
        }
        req_.body = std::string();
        release_body();
        return a;
    }

    // Answers a request that cannot be read further, then closes.
    void refuse(int status, std::string_view message) {
        disarm();
        shed_ = false;
        release_body();
        keep_alive_ = false;
        parser_.reset();
        if (req_.method.empty()) req_.method = "-";
        send(error_answer(status, message));
    }

    void send(Answer a) {
        ans_ = std::move(a);
        const bool from_file = static_cast<bool>(ans_.file);
        const uint64_t length = from_file ? ans_.file_length : ans_.body.size();
        expected_ = head_ ? 0 : length;
        sent_ = 0;
        std::string& h = head_text_;
        h = "HTTP/1.1 " + std::to_string(ans_.status) + " ";
        const auto reason = http::obsolete_reason(static_cast<http::status>(ans_.status));
        h.append(reason.data(), reason.size());
        h += "\r\n";
        for (const auto& [k, v] : ans_.headers) h += k + ": " + v + "\r\n";
        h += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!keep_alive_) h += "Connection: close\r\n";
        h += "\r\n";
        arm(e_.limits.send_stall);
        last_arm_ = Clock::now();
        if (head_ || !from_file || length == 0) {
            std::vector<asio::const_buffer> bufs{asio::buffer(h)};
            if (!head_ && !from_file) bufs.push_back(asio::buffer(ans_.body));
            asio::async_write(sock_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (!ec) self->sent_ = self->expected_;
                self->finish(!ec);
            });
            return;
        }
        file_pos_ = static_cast<off_t>(ans_.file_offset);
        remain_ = length;
        asio::async_write(sock_, asio::buffer(h), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->finish(false);
            self->send_file();
        });
    }

    void send_file() {
        const int fd = *ans_.file;
        size_t this_turn = 0;
        while (remain_ > 0) {
            off_t pos = file_pos_;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remain_, 1 << 20));
            ssize_t n = ::sendfile(sock_.native_handle(), fd, &pos, want);
            if (n > 0) {
                file_pos_ = pos;
                remain_ -= static_cast<uint64_t>(n);
                sent_ += static_cast<uint64_t>(n);
                this_turn += static_cast<size_t>(n);
                if (Clock::now() - last_arm_ > std::chrono::seconds(1)) {
                    arm(e_.limits.send_stall);
                    last_arm_ = Clock::now();
                }
                if (this_turn >= (4u << 20) && remain_ > 0) {
                    // Let the other connections of this thread have their turn.
                    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->send_file(); });
                    return;
                }
                // Less than asked: the socket's buffer is full, and one more
                // call would only say so.
                if (static_cast<size_t>(n) < want) return wait_writable();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
            return finish(false);
        }
        finish(true);
    }

    void wait_writable() {
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->finish(false);
            self->send_file();
        });
    }

    void finish(bool complete) {
        disarm();
        RequestRecord r = std::move(ans_.record);
        r.peer_address = peer_address_;
        r.peer_port = peer_port_;
        r.start = wall_start_;
        r.end = std::chrono::system_clock::now();
        r.method = head_ ? "HEAD" : req_.method;
        r.target = req_.target;
        r.status = ans_.status;
        r.body_bytes_sent = sent_;
        r.body_bytes_expected = expected_;
        r.complete = complete && sent_ == expected_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        std::string line = peer_address_ + ":" + std::to_string(peer_port_) + " " + printable(r.method) + " " +
                           printable(path_ ? *path_ : req_.path);
        if (!r.rpc_method.empty()) line += " " + printable(r.rpc_method);
        line += " " + std::to_string(r.status) + " " + std::to_string(sent_) + " " + std::to_string(ms) + "ms";
        if (!r.complete) line += " cut short";
        e_.log.line(line);
        if (e_.observer) e_.observer->request_finished(r);
        ans_ = Answer{};
        req_ = HttpRequest{};
        if (!r.complete) return close();
        if (!keep_alive_) return close_gracefully();
        if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
        wait_request();
    }

    // Half-closes, then reads what the client still sends for a moment, so an
    // answer is not destroyed by a reset for unread request bytes.
    void close_gracefully() {
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        arm(std::chrono::milliseconds(2000));
        drained_ = 0;
        drain();
    }
    void drain() {
        buf_.clear();
        sock_.async_read_some(buf_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > (1u << 20)) return self->close();
            self->drain();
        });
    }

    void close() {
        disarm();
        beast::error_code ec;
        sock_.close(ec);
    }

    HttpEngine::Impl& e_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    unsigned timer_gen_ = 0;
    beast::flat_buffer buf_{256 * 1024};  // at most: beyond the header, bodies stream through
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_address_;
    uint16_t peer_port_ = 0;
    bool admitted_ = false;
    std::string local_address_;
    uint16_t local_port_ = 0;

    HttpRequest req_;
    std::optional<std::string> path_;
    bool head_ = false, keep_alive_ = false;
    Clock::time_point start_, last_arm_;
    std::chrono::system_clock::time_point wall_start_;
    size_t counted_ = 0;  // body bytes counted in the engine's budget
    bool chunked_ = false, expect_continue_ = false, shed_ = false;

    Answer ans_;
    std::string head_text_;
    uint64_t sent_ = 0, expected_ = 0, remain_ = 0;
    off_t file_pos_ = 0;
    size_t drained_ = 0;
};

}  // namespace

void HttpEngine::Impl::accept() {
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket s) {
        if (!acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: pause instead of spinning.
            log.warn_once("accept:" + ec.message(), "cannot accept connections: " + ec.message());
            accept_pause.expires_after(std::chrono::milliseconds(50));
            accept_pause.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        beast::error_code peer_ec;
        const auto peer = s.remote_endpoint(peer_ec);
        if (!peer_ec) {
            auto session = std::make_shared<Session>(*this, std::move(s), peer);
            if (session->admit()) session->start();
        }
        accept();
    });
}

HttpEngine::HttpEngine(Limits limits, Log& log, Router& router) : impl_(std::make_unique<Impl>(limits, log, router)) {
    // sendfile to a client that left raises SIGPIPE; the error code is enough.
    ::signal(SIGPIPE, SIG_IGN);
}

HttpEngine::~HttpEngine() {
    impl_->fast.join();
    impl_->slow.join();
}

void HttpEngine::set_observer(RequestObserver* observer) { impl_->observer = observer; }

int HttpEngine::bind(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    beast::error_code ec;
    tcp::resolver resolver(*impl_->loops[0]);
    auto found =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) throw Fatal("cannot listen on " + where + ": cannot resolve host");
    const tcp::endpoint ep = found.begin()->endpoint();
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    // SO_REUSEADDR only: SO_REUSEPORT would let a second kalsrv share the port
    // silently and split the registers between two releases.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    // A burst of registers connecting at once waits in the backlog instead of
    // retrying its SYN a second later.
    if (!ec) a.listen(1024, ec);
    if (ec) throw Fatal("cannot listen on " + where + ": " + ec.message());
    return a.local_endpoint().port();
}

void HttpEngine::serve() {
    impl_->accept();
    // A failure escaping a handler ends that connection, not the server.
    auto run = [this](asio::io_context& loop) {
        auto busy = asio::make_work_guard(loop);  // a loop without connections waits for some
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception& e) {
                impl_->log.warn(std::string("connection failed: ") + printable(e.what()));
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl_->loops.size(); ++i) threads.emplace_back(run, std::ref(*impl_->loops[i]));
    run(*impl_->loops[0]);
    for (auto& t : threads) t.join();
}

void HttpEngine::stop() {
    asio::post(*impl_->loops[0], [this] {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        for (auto& loop : impl_->loops) loop->stop();
    });
}

}  // namespace kalsrv
