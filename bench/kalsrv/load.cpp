// Load generator of the kalsrv benchmark: simulated registers, slow sockets
// and archive downloads, over plain HTTP/1.1 on kept-alive connections.
// Prints figures; never judges them.
//
//   load registers HOST PORT COUNT SECONDS PAUSE_MS ARCHIVE...
//   load slow HOST PORT COUNT SECONDS
//   load fetch HOST PORT CONNECTIONS SECONDS TARGET...
//   load slowbody HOST PORT COUNT SECONDS   (COUNT sockets each declaring a
//        1 MiB body and sending a byte a second, beside one client making
//        remote calls one after another)
#include <algorithm>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    std::mutex m;
    std::vector<double> rpc_ms, archive_ms, connect_ms;
    uint64_t requests = 0, errors = 0, runs = 0, bytes = 0, downloads = 0;
    uint64_t still_open = 0;  // slow clients connected at the end
    std::string first_error;
    void error(const std::string& what) {
        std::lock_guard l(m);
        ++errors;
        if (first_error.empty()) first_error = what;
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Reply {
    int status = 0;
    std::string body;
    uint64_t length = 0;
    bool close = false;  // the server closes the connection after this answer
};

// One request and its answer on a kept-alive connection; the body is kept
// only when keep is set.
awaitable<Reply> exchange(tcp::socket& s, std::string& buf, const std::string& request, bool keep) {
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[16384];
        size_t n = co_await s.async_read_some(asio::buffer(tmp), use_awaitable);
        buf.append(tmp, n);
    }
    Reply r;
    if (buf.compare(0, 9, "HTTP/1.1 ") != 0) throw std::runtime_error("not an HTTP answer");
    r.status = std::atoi(buf.c_str() + 9);
    std::string head = buf.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) throw std::runtime_error("no Content-Length");
    r.length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    r.close = head.find("\r\nconnection: close") != std::string::npos;
    buf.erase(0, end + 4);
    uint64_t have = std::min<uint64_t>(buf.size(), r.length);
    if (keep) r.body = buf.substr(0, have);
    buf.erase(0, have);
    uint64_t left = r.length - have;
    std::vector<char> tmp(1 << 16);
    while (left > 0) {
        size_t n = co_await s.async_read_some(asio::buffer(tmp), use_awaitable);
        size_t used = static_cast<size_t>(std::min<uint64_t>(n, left));
        if (keep) r.body.append(tmp.data(), used);
        left -= used;
        if (n > used) buf.append(tmp.data() + used, n - used);
    }
    co_return r;
}

std::string post(const std::string& module, const std::string& body) {
    return "POST /rpc/" + module +
           " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n"; }

const char* const kPrograms[] = {"Kal.exe",    "KalSinc.exe", "KalFid.exe", "KalImp.exe", "KalCfg.exe",
                                 "KalRel.exe", "KalEst.exe",  "KalPdv.exe", "KalCom.exe", "KalTef.exe",
                                 "KalNfc.exe", "KalSat.exe",  "KalBkp.exe", "KalMon.exe"};

// The calls of one update run, as the updater makes them, then the given
// archives with their signatures.
std::vector<std::pair<std::string, bool>> run_script(const std::vector<std::string>& archives, unsigned number) {
    char codes[64];
    std::snprintf(codes, sizeof codes, R"(["%04u","%03u"])", 1 + number / 100, number % 100);
    const std::string st = "qor.rdmAtualizaEstrutura", ex = "qor.rdmExpDados";
    std::vector<std::pair<std::string, bool>> r;  // request, is a remote call
    r.emplace_back(get("/rpc/" + st), true);
    for (size_t i = 0; i < std::size(kPrograms); ++i)
        r.emplace_back(post(st, std::string(R"({"method":"GetFileVersion","params":[")") + (i == 0 ? "BPL" : "") + "&" +
                                    kPrograms[i] + "\"]}"),
                       true);
    r.emplace_back(post(st, R"({"method":"getVersaoBPL","params":["Kal.exe"]})"), true);
    r.emplace_back(get("/rpc/" + ex), true);
    r.emplace_back(post(ex, R"({"method":"getConnexStr","params":[]})"), true);
    r.emplace_back(post(ex, std::string(R"({"method":"getCxServidor","params":)") + codes + "}"), true);
    std::string names = "[";
    for (int i = 0; i < 110; ++i) names += (i ? ",\"" : "\"") + std::string("Perif") + std::to_string(i) + ".dll\"";
    r.emplace_back(post(ex, R"({"method":"getDataArqs","params":[)" + names + "],\"109\"]}"), true);
    for (const auto& a : archives) {
        r.emplace_back(get(a), false);
        r.emplace_back(get(a + ".sig"), false);
    }
    return r;
}

// Each register connects from an address of its own (127.0.x.y), as
// registers of a store do.
awaitable<void> connect_from(tcp::socket& s, const asio::ip::address_v4& source, const tcp::endpoint& ep) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(source, 0));
    co_await s.async_connect(ep, use_awaitable);
}

awaitable<void> register_loop(tcp::endpoint ep, Clock::time_point until, int pause_ms,
                              std::vector<std::string> archives, unsigned seed, Stats& st) {
    auto ex = co_await asio::this_coro::executor;
    const auto source = asio::ip::address_v4((127u << 24) | ((1 + seed / 250) << 8) | (2 + seed % 250));
    asio::steady_timer timer(ex);
    std::mt19937 gen(seed);
    // Registers start spread over the first second, not in one instant.
    timer.expires_after(std::chrono::milliseconds(gen() % 1000));
    co_await timer.async_wait(use_awaitable);
    while (Clock::now() < until) {
        std::vector<std::string> mine{archives[gen() % archives.size()], archives[gen() % archives.size()]};
        const auto script = run_script(mine, seed);
        tcp::socket s(ex);
        std::string buf;
        std::vector<double> rpc, arch;
        bool failed = false;
        try {
            auto t = Clock::now();
            co_await connect_from(s, source, ep);
            const double c = ms_since(t);
            s.set_option(tcp::no_delay(true));
            {
                std::lock_guard l(st.m);
                st.connect_ms.push_back(c);
            }
            uint64_t bytes = 0;
            for (const auto& [req, is_rpc] : script) {
                t = Clock::now();
                if (!s.is_open()) {
                    s = tcp::socket(ex);
                    buf.clear();
                    co_await connect_from(s, source, ep);
                }
                Reply r = co_await exchange(s, buf, req, is_rpc);
                if (r.close) s.close();
                (is_rpc ? rpc : arch).push_back(ms_since(t));
                bytes += r.length;
                if (r.status != 200 || (is_rpc && r.body.find("\"result\"") == std::string::npos)) {
                    st.error("status " + std::to_string(r.status) + " for " + req.substr(0, req.find('\r')));
                    failed = true;
                    break;
                }
                if (pause_ms > 0) {
                    timer.expires_after(std::chrono::milliseconds(pause_ms));
                    co_await timer.async_wait(use_awaitable);
                }
            }
            std::lock_guard l(st.m);
            st.rpc_ms.insert(st.rpc_ms.end(), rpc.begin(), rpc.end());
            st.archive_ms.insert(st.archive_ms.end(), arch.begin(), arch.end());
            st.requests += rpc.size() + arch.size();
            st.bytes += bytes;
            if (!failed) ++st.runs;
        } catch (const std::exception& e) {
            st.error(e.what());
        }
    }
}

// A client that sends head at once, then a byte a second (the bytes of
// slow in turn, then filler) until the end, and notes each time the server
// gave up on it (an answer or a closed connection), connecting again then,
// as a slow attacker would: the server has that many slow clients to carry
// the whole time.
awaitable<void> trickle(tcp::endpoint ep, Clock::time_point until, std::string head, std::string slow, char filler,
                        Stats& st, std::vector<double>& closed_after) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    boost::system::error_code ec;
    while (Clock::now() < until) {
        tcp::socket s(ex);
        ec = {};
        co_await s.async_connect(ep, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            st.error("slow client connect: " + ec.message());
            co_return;
        }
        const auto t0 = Clock::now();
        if (!head.empty()) co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
        for (size_t i = 0; !ec && Clock::now() < until; ++i) {
            const char c = i < slow.size() ? slow[i] : filler;
            co_await asio::async_write(s, asio::buffer(&c, 1), asio::redirect_error(use_awaitable, ec));
            if (!ec) {
                s.non_blocking(true);
                char tmp[512];
                size_t n = s.read_some(asio::buffer(tmp), ec);
                if (ec == asio::error::would_block)
                    ec = {};
                else if (!ec && n > 0)
                    ec = asio::error::eof;  // an answer: the server gave up on us
            }
            if (ec) break;
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(use_awaitable);
        }
        if (!ec) break;
        std::lock_guard l(st.m);
        closed_after.push_back(ms_since(t0) / 1000.0);
    }
    if (!ec) {
        std::lock_guard l(st.m);
        ++st.still_open;
    }
}

// A request header sent a byte a second.
awaitable<void> slow_socket(tcp::endpoint ep, Clock::time_point until, Stats& st, std::vector<double>& closed_after) {
    return trickle(ep, until, "", "GET /rpc/qor.rdmExpDados HTTP/1.1\r\nX-Slow: ", 'a', st, closed_after);
}

// A request declaring a 1 MiB body, the body sent a byte a second.
awaitable<void> slow_body(tcp::endpoint ep, Clock::time_point until, Stats& st, std::vector<double>& closed_after) {
    return trickle(ep, until,
                   "POST /rpc/qor.rdmExpDados HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                   "Content-Length: 1048576\r\n\r\n",
                   "", ' ', st, closed_after);
}

// One client making remote calls one after another; counts the answers by status.
awaitable<void> good_calls(tcp::endpoint ep, Clock::time_point until, Stats& st, std::map<int, uint64_t>& by_status) {
    auto ex = co_await asio::this_coro::executor;
    const std::string req = post("qor.rdmExpDados", R"({"method":"getConnexStr","params":[]})");
    while (Clock::now() < until) {
        tcp::socket s(ex);
        std::string buf;
        try {
            co_await s.async_connect(ep, use_awaitable);
            while (Clock::now() < until) {
                auto t = Clock::now();
                Reply r = co_await exchange(s, buf, req, false);
                {
                    std::lock_guard l(st.m);
                    ++by_status[r.status];
                    st.rpc_ms.push_back(ms_since(t));
                }
                if (r.close) break;
            }
        } catch (const std::exception& e) {
            st.error(e.what());
        }
    }
}

awaitable<void> fetch_loop(tcp::endpoint ep, Clock::time_point until, std::vector<std::string> targets, unsigned seed,
                           Stats& st) {
    auto ex = co_await asio::this_coro::executor;
    std::mt19937 gen(seed);
    std::vector<double> lat;
    uint64_t bytes = 0, n = 0;
    // No time given: every target once, in order.
    const bool once = until <= Clock::now();
    size_t next = 0;
    while (once ? next < targets.size() : Clock::now() < until) {
        tcp::socket s(ex);
        std::string buf;
        try {
            co_await s.async_connect(ep, use_awaitable);
            while (once ? next < targets.size() : Clock::now() < until) {
                auto t = Clock::now();
                const std::string& target = once ? targets[next++] : targets[gen() % targets.size()];
                Reply r = co_await exchange(s, buf, get(target), false);
                lat.push_back(ms_since(t));
                if (r.close) s.close();
                if (r.status != 200) {
                    st.error("fetch status " + std::to_string(r.status));
                    if (once) co_return;
                    break;
                }
                bytes += r.length;
                ++n;
                if (r.close) break;
            }
        } catch (const std::exception& e) {
            st.error(e.what());
            if (once) break;
        }
    }
    std::lock_guard l(st.m);
    st.archive_ms.insert(st.archive_ms.end(), lat.begin(), lat.end());
    st.bytes += bytes;
    st.downloads += n;
}

int threads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)); }

void run_io(asio::io_context& io) {
    std::vector<std::thread> ts;
    for (int i = 1; i < threads(); ++i) ts.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: see the top of load.cpp\n";
        return 2;
    }
    const std::string mode = argv[1];
    asio::io_context io;
    tcp::endpoint ep(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::atoi(argv[3])));
    const int count = std::atoi(argv[4]);
    const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
    const auto start = Clock::now(), until = start + seconds;
    Stats st;
    if (mode == "registers") {
        const int pause = std::atoi(argv[6]);
        std::vector<std::string> archives(argv + 7, argv + argc);
        for (int i = 0; i < count; ++i)
            asio::co_spawn(io, register_loop(ep, until, pause, archives, static_cast<unsigned>(i), st), asio::detached);
        run_io(io);
        const double secs = ms_since(start) / 1000.0;
        size_t over_1s = std::count_if(st.connect_ms.begin(), st.connect_ms.end(), [](double v) { return v > 1000; });
        std::printf("registers %d, %.0f s: %llu runs, %llu requests (%.0f/s), %llu errors%s%s\n", count, secs,
                    (unsigned long long)st.runs, (unsigned long long)st.requests,
                    static_cast<double>(st.requests) / secs, (unsigned long long)st.errors,
                    st.first_error.empty() ? "" : ", first: ", st.first_error.c_str());
        std::printf("  remote calls ms: p50 %.1f  p99 %.1f  max %.1f (%zu calls)\n", pct(st.rpc_ms, 0.5),
                    pct(st.rpc_ms, 0.99), pct(st.rpc_ms, 1.0), st.rpc_ms.size());
        std::printf("  archives+sigs ms: p50 %.1f  p99 %.1f  max %.1f\n", pct(st.archive_ms, 0.5),
                    pct(st.archive_ms, 0.99), pct(st.archive_ms, 1.0));
        std::printf("  connect ms: p50 %.1f  p99 %.1f  max %.1f; over 1 s: %zu of %zu\n", pct(st.connect_ms, 0.5),
                    pct(st.connect_ms, 0.99), pct(st.connect_ms, 1.0), over_1s, st.connect_ms.size());
    } else if (mode == "slow") {
        std::vector<double> closed;
        for (int i = 0; i < count; ++i) asio::co_spawn(io, slow_socket(ep, until, st, closed), asio::detached);
        run_io(io);
        std::printf(
            "slow sockets %d, connecting again when dropped: closed by the server %zu times, after s p50 %.1f "
            "max %.1f; open at the end %llu%s%s\n",
            count, closed.size(), pct(closed, 0.5), pct(closed, 1.0), (unsigned long long)st.still_open,
            st.first_error.empty() ? "" : "; error: ", st.first_error.c_str());
    } else if (mode == "slowbody") {
        std::vector<double> closed;
        std::map<int, uint64_t> by_status;
        for (int i = 0; i < count; ++i) asio::co_spawn(io, slow_body(ep, until, st, closed), asio::detached);
        asio::co_spawn(io, good_calls(ep, until, st, by_status), asio::detached);
        run_io(io);
        uint64_t calls = 0;
        for (const auto& [_, n] : by_status) calls += n;
        std::printf(
            "slow bodies %d for %lld s: remote calls beside them %llu, answered 200 %llu, 503 %llu; "
            "calls ms p50 %.2f p99 %.2f; slow bodies closed by the server %zu%s%s\n",
            count, static_cast<long long>(seconds.count()), (unsigned long long)calls,
            (unsigned long long)by_status[200], (unsigned long long)by_status[503], pct(st.rpc_ms, 0.5),
            pct(st.rpc_ms, 0.99), closed.size(), st.first_error.empty() ? "" : "; error: ", st.first_error.c_str());
    } else if (mode == "fetch") {
        std::vector<std::string> targets(argv + 6, argv + argc);
        for (int i = 0; i < count; ++i)
            asio::co_spawn(io, fetch_loop(ep, until, targets, static_cast<unsigned>(i), st), asio::detached);
        run_io(io);
        const double secs = ms_since(start) / 1000.0;
        std::printf("%llu %.1f %.3f %.3f %llu\n", (unsigned long long)st.downloads,
                    static_cast<double>(st.bytes) / 1e6 / secs, pct(st.archive_ms, 0.5), pct(st.archive_ms, 0.99),
                    (unsigned long long)st.errors);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    return 0;
}
