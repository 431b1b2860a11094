#include "http_engine.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <thread>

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

struct HttpEngine::Impl {
    Impl(Limits l, Log& lg, Router& r)
        : limits(l),
          log(lg),
          router(r),
          loops(make_loops(l.io_threads)),
          acceptor(*loops[0]),
          accept_pause(*loops[0]),
          fast(static_cast<size_t>(l.workers)),
          slow(static_cast<size_t>(l.workers)) {}

    // One event loop per thread: a connection stays on one loop, so its
    // handlers never run at once and the loops share no lock.
    static std::vector<std::unique_ptr<asio::io_context>> make_loops(int n) {
        if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        std::vector<std::unique_ptr<asio::io_context>> v;
        for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    void accept();

    Limits limits;
    Log& log;
    Router& router;
    RequestObserver* observer = nullptr;
    std::atomic<size_t> connections{0};
    std::atomic<size_t> body_bytes{0};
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

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpEngine::Impl& e, tcp::socket s) : e_(e), sock_(std::move(s)), timer_(sock_.get_executor()) {
        ++e_.connections;
    }
    ~Session() {
        release_body();
        --e_.connections;
    }

    void start() {
        beast::error_code ec;
        auto peer = sock_.remote_endpoint(ec);
        if (ec) return;
        peer_address_ = peer.address().to_string();
        peer_port_ = peer.port();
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
        arm(e_.limits.idle_timeout);
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->read_header();
        });
    }

    void read_header() {
        start_ = Clock::now();
        wall_start_ = std::chrono::system_clock::now();
        req_ = HttpRequest{};
        path_.reset();
        head_ = false;
        keep_alive_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(e_.limits.header_bytes));
        parser_->body_limit(static_cast<uint64_t>(e_.limits.body_bytes));
        arm(e_.limits.request_timeout);
        http::async_read_header(sock_, buf_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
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

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        auto& m = parser_->get();
        req_.target = std::string(m.target());
        const std::string method(m.method_string());
        head_ = m.method() == http::verb::head;
        req_.method = head_ ? "GET" : method;
        req_.peer_address = peer_address_;
        req_.peer_port = peer_port_;
        size_t count = 0;
        bool bad_coding = false, bad_transfer = false, expect_continue = false;
        for (const auto& f : m) {
            if (++count > e_.limits.header_count) return refuse(431, "too many request header fields");
            req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            if (f.name() == http::field::content_encoding && lower_trim(f.value()) != "identity") bad_coding = true;
            if (f.name() == http::field::transfer_encoding && lower_trim(f.value()) != "chunked") bad_transfer = true;
            if (f.name() == http::field::expect && lower_trim(f.value()) == "100-continue") expect_continue = true;
        }
        keep_alive_ = m.keep_alive();
        const size_t q = req_.target.find('?');
        req_.path = req_.target.substr(0, q);
        if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
        path_ = decode_path(req_.path);
        // Bodies are read as sent: a compressed body could inflate far beyond
        // the limit, and no client of ours compresses.
        if (bad_transfer) return refuse(501, "transfer coding not supported; use chunked or none");
        if (bad_coding) return refuse(415, "content coding not supported; send the body as it is");
        if (parser_->is_done()) return dispatch();

        const auto declared = parser_->content_length();
        const size_t want = declared ? static_cast<size_t>(*declared) : e_.limits.body_bytes;
        if (declared && *declared > e_.limits.body_bytes) return refuse(413, "request body too large");
        if (e_.body_bytes.fetch_add(want) + want > e_.limits.body_budget) {
            e_.body_bytes -= want;
            return refuse(503, "busy: too many request bodies at once; try again");
        }
        reserved_ = want;
        if (expect_continue) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(sock_, asio::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->on_read_error(ec);
            self->dispatch();
        });
    }

    void release_body() {
        if (reserved_) e_.body_bytes -= reserved_;
        reserved_ = 0;
    }

    void dispatch() {
        disarm();
        req_.body = std::move(parser_->get().body());
        parser_.reset();
        const auto work = path_ ? e_.router.work(*path_) : Router::Work::Inline;
        if (work == Router::Work::Inline) return send(compute());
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
            ssize_t n =
                ::sendfile(sock_.native_handle(), fd, &pos, static_cast<size_t>(std::min<uint64_t>(remain_, 1 << 20)));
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
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return self->finish(false);
                    self->send_file();
                });
                return;
            }
            return finish(false);
        }
        finish(true);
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

    HttpRequest req_;
    std::optional<std::string> path_;
    bool head_ = false, keep_alive_ = false;
    Clock::time_point start_, last_arm_;
    std::chrono::system_clock::time_point wall_start_;
    size_t reserved_ = 0;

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
        if (connections.load() >= limits.max_connections) {
            log.warn_once("max-connections", "more than " + std::to_string(limits.max_connections) +
                                                 " connections at once: new ones are closed");
            beast::error_code ignored;
            s.close(ignored);
        } else {
            std::make_shared<Session>(*this, std::move(s))->start();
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
