// kalsrv under hostile input and awkward clients: every bad request gets its
// status, the server stays up and within its memory, slow clients are cut
// off while good ones are served, pipelined and half-closed requests are
// answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

const std::string kRpc = "/rpc/qor.rdmExpDados";
const std::string kArchive = "/arquivos/programas/Kal.exe.zip";

// extra_headers goes in as it stands, so each field in it must end with its own CRLF.
// Content-Length is always taken from the body; requests with a false length are written out by
// hand.
std::string post(const std::string& target, const std::string& body, const std::string& extra_headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body is made of whole 64 KiB pieces, so total is rounded up: 1000 sends one piece, 2 << 20
// sends 32. The coding only goes into the header; the bytes are never compressed.
std::string chunked(const std::string& target, size_t total, const std::string& coding = "chunked") {
    std::string r = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n";
    const std::string piece(64 * 1024, '[');
    char size[32];
    // Chunk sizes are hexadecimal, so 65536 is written as "10000". The CRLF of the size line is
    // already part of this string; the loop adds only the one after the data.
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (size_t sent = 0; sent < total; sent += piece.size()) r += size + piece + "\r\n";
    return r + "0\r\n\r\n";
}

// The empty line that ends the header is added here, so extra_headers must hold complete fields
// and no blank line of its own.
std::string get(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n";
}

// The same request asking the server to close after answering.
std::string closing(std::string request) { return request.insert(request.find("\r\n") + 2, "Connection: close\r\n"); }

// params is pasted in as raw JSON, without quoting, which lets a test pass in arrays of its
// choice. The enclosing object counts as one level of nesting.
std::string call(const std::string& params) { return R"({"method":"getConnexStr","params":)" + params + "}"; }

// One server serves all tests of this fixture, so damage done by one test shows in the next, and
// the peak memory read in a test includes what earlier tests caused.
class HostileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kt::TempDir>();
        kt::make_release(dir_->path());
        // The release must exist before the server starts. The request timeout of one second is
        // what lets the slow-client test finish quickly.
        server_ = std::make_unique<kt::Kalsrv>(std::vector<std::string>{
            "--release", dir_->path().string(), "--key", kt::test_key().pem.string(), "--request-timeout", "1"});
    }
    static void TearDownTestSuite() {
        // The server goes first, since it works on files in the directory that is removed next.
        server_.reset();
        dir_.reset();
    }
    // A server that is gone gives no response object at all, so the result is tested before its
    // status is read.
    static bool alive() {
        auto r = server_->client().Get(kRpc);
        return r && r->status == 200;
    }
    static inline std::unique_ptr<kt::TempDir> dir_;
    static inline std::unique_ptr<kt::Kalsrv> server_;
};

TEST_F(HostileTest, EveryBadInputGetsItsStatusAndTheServerStaysUp) {
    std::string many_headers, big_header = "X-Big: " + std::string(40000, 'a') + "\r\n";
    for (int i = 0; i < 150; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
    std::string flood;  // far beyond any header limit
    for (int i = 0; i < 300000; ++i) flood += "X: y\r\n";
    std::string many_values = "[";
    // The last element is added without a comma, which keeps the JSON well formed: the 20,001
    // values can be refused only for their number.
    for (int i = 0; i < 20000; ++i) many_values += "1,";
    many_values += "1]";

    // The nesting rows meet the cap of 16 from both sides. Fifteen arrays inside the call's object
    // make 16 levels, which are read and then refused for the parameter count; sixteen arrays make
    // 17 and are refused for depth.
    struct Case {
        const char* what;
        std::string request;
        int status;
        // When empty, only the status is checked.
        std::string holds;  // text the answer must hold
    } cases[] = {
        {"87,000 nested arrays", post(kRpc, call(std::string(87000, '[') + std::string(87000, ']'))), 400,
         "nested deeper than 16 levels"},
        {"nesting just past the cap", post(kRpc, call(std::string(16, '[') + std::string(16, ']'))), 400,
         "nested deeper than 16 levels"},
        {"nesting at the cap", post(kRpc, call(std::string(15, '[') + std::string(15, ']'))), 400,
         "takes 0 parameters"},
        {"20,000 values", post(kRpc, call(many_values)), 400, "more than 10000 values"},
        {"chunked body past the limit", chunked(kRpc, 2 << 20), 413, ""},
        {"declared body past the limit", "POST " + kRpc + " HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n",
         413, ""},
        {"negative Content-Length", "POST " + kRpc + " HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, ""},
        {"gzip body", post(kRpc, std::string(100, 'x'), "Content-Encoding: gzip\r\n"), 415, ""},
        {"gzip transfer coding", chunked(kRpc, 1000, "gzip, chunked"), 501, ""},
        {"150 header fields", get(kRpc, many_headers), 431, ""},
        {"a 40 KB header", get(kRpc, big_header), 431, ""},
        {"1.8 MB of headers", get(kRpc, flood), 431, ""},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, ""},
        {"bad percent-encoding", get("/arquivos/programas/%zz.zip"), 400, ""},
        {"PUT on a module", "PUT " + kRpc + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
         "\r\nAllow: GET, HEAD, POST\r\n"},
        {"DELETE on an archive", "DELETE " + kArchive + " HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         "\r\nAllow: GET, HEAD\r\n"},
        {"OPTIONS on an archive", "OPTIONS " + kArchive + " HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         "\r\nAllow: GET, HEAD\r\n"},
        {"unknown range unit", get(kArchive, "Range: items=0-5\r\n"), 200, ""},
        {"invalid byte range", get(kArchive, "Range: bytes=x-y\r\n"), 200, ""},
        {"range on a call", post(kRpc, call("[]"), "Range: bytes=0-5\r\n"), 200, ""},
        {"no Host in HTTP/1.1", "GET " + kRpc + " HTTP/1.1\r\n\r\n", 400, "no Host"},
        {"two Host fields", get(kRpc, "Host: y\r\n"), 400, "more than one Host"},
        {"HTTP/1.0 without Host", "GET " + kRpc + " HTTP/1.0\r\n\r\n", 200, ""},
        {"chunk size line ended by a bare LF",
         "POST " + kRpc + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400, "CRLF"},
        {"obs-fold in a header", get(kRpc, "X-Folded: one\r\n two\r\n"), 400, "folding"},
        {"absolute-form target", get("http://x" + kRpc), 200, ""},
        {"absolute-form archive", get("HTTP://127.0.0.1:1" + kArchive + "?v=1"), 200, ""},
        {"absolute-form without a host", get("http:///rpc/qor.rdmExpDados"), 400, ""},
        {"a good call", post(kRpc, call("[]")), 200, ""},
    };
    for (const auto& c : cases) {
        // closing() puts its header after the first CRLF, whatever the first line is, so even
        // "HELLO THERE" becomes a request that asks for the connection to be closed.
        const std::string reply = kt::raw_exchange(server_->port(), closing(c.request));
        const auto got = kt::statuses(reply);
        ASSERT_FALSE(got.empty()) << c.what << ": no answer";
        // Only the first status is judged; further ones in the same reply are ignored. The message
        // shows at most 300 characters of the reply.
        EXPECT_EQ(got.front(), c.status) << c.what << ": " << reply.substr(0, 300);
        if (!c.holds.empty()) {
            EXPECT_NE(reply.find(c.holds), std::string::npos) << c.what << reply;
        }
        // Asked after every case and fatal, so a crash is reported against the input that caused
        // it and not against a later one.
        ASSERT_TRUE(alive()) << "kalsrv died after: " << c.what;
    }
    // Every case above together stays well within a small server's memory.
    const long peak = kt::proc_status_kb(server_->pid(), "VmHWM");
    // A zero would pass the upper bound below although nothing had been measured.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 200 * 1024) << "peak memory " << peak << " kB";
}

TEST_F(HostileTest, ManyLargeBodiesAtOnceStayWithinMemory) {
    // Just under the body limit each: one long text, and half a million values.
    const std::string text = call("[\"" + std::string(1000000, 'a') + "\"]");
    std::string values = "[";
    for (int i = 0; i < 499000; ++i) values += "1,";
    const std::string many = call(values + "1]");
    std::vector<std::thread> clients;
    // Each thread gets its own slot before it starts, so no lock is needed. The outer vector must
    // not grow while the threads run.
    std::vector<std::vector<int>> got(32);
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&, i] {
            // Odd threads send the long text and even ones the many values, 16 of each, so both
            // kinds are in the server together.
            got[i] = kt::statuses(kt::raw_exchange(server_->port(), closing(post(kRpc, i % 2 ? text : many))));
        });
    // The results may be read only after the joins. A fatal assertion before this point would
    // leave the test with joinable threads, and destroying those ends the whole process.
    for (auto& t : clients) t.join();
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(got[i].size(), 1u) << i;
        // getConnexStr takes no parameter: the text is read and refused, the
        // values are refused before parsing.
        EXPECT_EQ(got[i][0], 400) << i;
    }
    ASSERT_TRUE(alive());
    const long peak = kt::proc_status_kb(server_->pid(), "VmHWM");
    // The 32 bodies are about 32 MB as sent, so the bound leaves roughly six times their size for
    // everything the server does with them.
    EXPECT_LT(peak, 200 * 1024) << "peak memory " << peak << " kB";
}

// The header is written alone and the body is held back until the interim answer has come, so a
// server that waits for the body first fails at the poll.
TEST_F(HostileTest, ExpectContinueIsAnsweredBeforeTheBody) {
    const std::string body = call("[]");
    int s = kt::connect_loopback(server_->port());
    ASSERT_GE(s, 0);
    const std::string head = "POST " + kRpc +
                             " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(write(s, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char buf[256];
    pollfd p{s, POLLIN, 0};
    // Five seconds at most, so a missing answer is a failed test and not a hang.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ssize_t n = read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The whole read is compared: a final status sent along with the interim one would fail here.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(write(s, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    std::string rest;
    // The request does not ask for a close, so the end of the stream cannot mark the end of the
    // answer. The loop stops at a word of the expected body, after five silent seconds, or when
    // the connection ends.
    while (rest.find("perifericos") == std::string::npos && poll(&p, 1, 5000) == 1 &&
           (n = read(s, buf, sizeof buf)) > 0)
        rest.append(buf, static_cast<size_t>(n));
    close(s);
    // The 100 was used up by the first read, so only the final status may be left in rest.
    EXPECT_EQ(kt::statuses(rest), std::vector<int>{200}) << rest;
}

TEST_F(HostileTest, PipelinedRequestsAreAllAnsweredInOrder) {
    // Thirty requests in one write on one connection, the last closing it:
    // past any cap on requests per connection, mixing calls, pages and errors.
    std::string burst, expected_order;
    std::vector<int> expected;
    for (int i = 0; i < 30; ++i) {
        if (i % 3 == 0) {
            burst += post(kRpc, call("[]"));
            expected.push_back(200);
        } else if (i % 3 == 1) {
            burst += get("/nada/" + std::to_string(i));
            expected.push_back(404);
        } else {
            burst += get(kArchive, "Range: bytes=0-9\r\n");
            expected.push_back(206);
        }
    }
    // This extra request ends the burst, so 31 statuses are expected. It is the only one that asks
    // for a close; earlier, it would cut off the requests behind it.
    burst += get(kRpc, "Connection: close\r\n");
    expected.push_back(200);
    // Comparing the whole lists checks number and order together. Neighbouring requests have
    // different statuses, 200, 404 and 206, so two answers that changed places would show.
    EXPECT_EQ(kt::statuses(kt::raw_exchange(server_->port(), burst)), expected);
}

TEST_F(HostileTest, AClientThatHalfClosesAfterItsRequestGetsTheAnswer) {
    // This request is sent without closing(), so nothing in its header asks for the connection to
    // end.
    const std::string reply = kt::raw_exchange(server_->port(), post(kRpc, call("[]")), true);
    EXPECT_EQ(kt::statuses(reply), std::vector<int>{200}) << reply;
    EXPECT_NE(reply.find("perifericos"), std::string::npos) << reply;
}

TEST_F(HostileTest, SlowClientsAreCutOffAndBlockNoOne) {
    // More slow sockets than the server has threads, each trickling a header.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        int s = kt::connect_loopback(server_->port());
        ASSERT_GE(s, 0);
        // These nine bytes begin a request line that is never finished; the bytes sent later only
        // make its target longer.
        ASSERT_EQ(write(s, "GET /rpc/", 9), 9);
        slow.push_back(s);
    }
    // Good requests are answered while they hang on.
    for (int i = 0; i < 20; ++i) {
        // These calls come before the loop that waits for the cut-off, while the 200 sockets are
        // still held open on this side.
        auto r = server_->client().Post(kRpc, call("[]"), "application/json");
        ASSERT_TRUE(r) << "request " << i << " got no answer";
        EXPECT_EQ(r->status, 200);
    }
    // Each slow socket is closed by the server once its request time is up
    // (one second here), though it keeps sending.
    int closed = 0;
    // A hundred rounds with a pause of 100 ms allow at least ten seconds for a limit of one
    // second, which leaves room for a loaded machine.
    for (int round = 0; round < 100 && closed < static_cast<int>(slow.size()); ++round) {
        for (auto& s : slow) {
            // A socket already counted is marked -1, so it is neither counted nor closed twice.
            if (s < 0) continue;
            // Sending to a connection the server has dropped would raise SIGPIPE and end the test
            // program. MSG_NOSIGNAL turns that into an error return, which counts as closed.
            if (send(s, "q", 1, MSG_NOSIGNAL) != 1) {
                close(s);
                s = -1;
                ++closed;
                continue;
            }
            pollfd p{s, POLLIN, 0};
            char c;
            // The poll does not wait. A read of 0 is an orderly close and a negative one an error
            // such as a reset; a positive one is a byte of some answer, so that socket is looked
            // at again next round.
            if (poll(&p, 1, 0) == 1 && read(s, &c, 1) <= 0) {
                close(s);
                s = -1;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Sockets the server failed to close are released before the check, so a failure here does not
    // leave them open for the next test.
    for (int s : slow)
        if (s >= 0) close(s);
    EXPECT_EQ(closed, static_cast<int>(slow.size()));
    EXPECT_TRUE(alive());
}

// Bodies are counted as they arrive, and the address holding most gives way:
// sockets that declare large bodies and send them slowly, or send all but
// their last byte, from one address, lock out no remote call of another.
TEST(BodyBudget, SlowOrUnfinishedBodiesOfOneAddressLockOutNoOne) {
    kt::TempDir dir;
    kt::make_release(dir.path());
    // Thirty seconds keeps the one-second cut-off of the other tests out of this one: the held
    // sockets should lose their place because of the bytes they hold, not because of their age.
    kt::Kalsrv server(
        {"--release", dir.path().string(), "--key", kt::test_key().pem.string(), "--request-timeout", "30"});
    struct Case {
        const char* what;
        int sockets;
        // The rows differ in bytes sent, not in bytes declared. The first declares 64 MiB but
        // sends 64 bytes in all, so nobody may be refused; the second sends almost 70 MiB, so some
        // must be.
        size_t sent;    // of each declared 1 MiB body
        bool give_way;  // some of them must be refused
    } cases[] = {
        {"64 bodies sent a byte at a time", 64, 1, false},
        {"70 bodies short of their last byte", 70, (1u << 20) - 1, true},
    };
    const std::string body(1u << 20, ' ');
    for (const auto& c : cases) {
        std::vector<int> held;
        for (int i = 0; i < c.sockets; ++i) {
            // The held sockets come from one loopback address and the calls below from another, so
            // the server sees two clients although both are on this machine.
            const int s = kt::connect_loopback(server.port(), "127.0.0.2");
            ASSERT_GE(s, 0) << c.what;
            const std::string head =
                "POST " + kRpc + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            std::string bytes = head + body.substr(0, c.sent);
            // send may take only part of the data, so the loop goes on from off. A failure just
            // ends it, without an assertion, because the server may refuse a body while it is
            // still being sent.
            for (size_t off = 0; off < bytes.size();) {
                const ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            held.push_back(s);
        }
        for (int i = 0; i < 20; ++i) {
            const auto reply =
                kt::raw_exchange("127.0.0.1", server.port(), closing(post(kRpc, call("[]"))), "127.0.0.3");
            EXPECT_EQ(kt::statuses(reply), std::vector<int>{200})
                << c.what << " call " << i << ": " << reply.substr(0, 200);
        }
        // The check below does not wait for data, so refusals get this time to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int refused = 0;
        for (int s : held) {
            pollfd p{s, POLLIN, 0};
            char buf[512];
            ssize_t n = 0;
            // Only a socket with exactly one 503 in what it has received counts as refused. One
            // that is still waiting has nothing to read, and one whose read fails is not counted.
            if (poll(&p, 1, 0) == 1 && (n = read(s, buf, sizeof buf)) > 0 &&
                kt::statuses(std::string(buf, static_cast<size_t>(n))) == std::vector<int>{503})
                ++refused;
            close(s);
        }
        if (c.give_way) {
            EXPECT_GT(refused, 0) << c.what;
        } else {
            EXPECT_EQ(refused, 0) << c.what;
        }
    }
    const long peak = kt::proc_status_kb(server.pid(), "VmHWM");
    EXPECT_LT(peak, 200 * 1024) << "peak memory " << peak << " kB";
}

// Idle crowds: one address keeps to its limit, and near the overall limit
// idle connections give way to new addresses, never a request in progress.
TEST(ConnectionLimits, IdleCrowdsLockOutNoOne) {
    kt::TempDir dir;
    kt::make_release(dir.path());
    // The limits are small so that a few dozen sockets reach them: 60 in all and 20 for each
    // address. The long timeout keeps idle sockets from being closed for their age during the
    // test.
    kt::Kalsrv server({"--release", dir.path().string(), "--key", kt::test_key().pem.string(), "--max-connections",
                       "60", "--connections-per-address", "20", "--request-timeout", "30"});
    // True only for exactly one answer with status 200; a refusal, or no answer at all, gives
    // false.
    auto served = [&](const std::string& source) {
        return kt::statuses(kt::raw_exchange("127.0.0.1", server.port(), closing(get(kRpc)), source)) ==
               std::vector<int>{200};
    };
    // Nothing to read and not closed by the server.
    auto open_now = [](int s) {
        pollfd p{s, POLLIN, 0};
        // A connection closed by the other side becomes readable, as does one with an answer
        // waiting, so a poll that finds nothing means that it is open and silent.
        return poll(&p, 1, 0) == 0;
    };
    struct Case {
        const char* what;
        std::vector<std::string> crowd;  // addresses of idle connections
        // The second row gives each address exactly the 20 it is allowed, so only the overall
        // limit can act: 60 idle connections and the request under way want 61 places of 60.
        int crowd_each;
        size_t at_most_open;  // of the crowd
    } cases[] = {
        {"one address past its limit", {"127.0.0.2"}, 50, 20},
        // The request under way holds one place, 3 are kept for new addresses.
        {"three addresses filling every place", {"127.0.0.4", "127.0.0.5", "127.0.0.6"}, 20, 57},
    };
    for (const auto& c : cases) {
        // This connection is opened before the crowd and from an address of its own. It is
        // therefore the oldest one, and must still outlast the idle ones.
        const int busy = kt::connect_loopback(server.port(), "127.0.0.8");
        ASSERT_GE(busy, 0);
        ASSERT_EQ(write(busy, "GET /rpc/", 9), 9);  // a request under way, slowly
        // The server needs time to read the first bytes. Until it has, this connection looks as
        // idle as those of the crowd and could be chosen to give way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<int> crowd;
        for (const auto& address : c.crowd)
            for (int i = 0; i < c.crowd_each; ++i) crowd.push_back(kt::connect_loopback(server.port(), address));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // This address has not connected before in this case, and it must get an answer while the
        // whole crowd is still held open on this side.
        EXPECT_TRUE(served("127.0.0.9")) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The bound is an upper one, since how many idle connections give way may vary with
        // timing.
        EXPECT_LE(static_cast<size_t>(std::count_if(crowd.begin(), crowd.end(), open_now)), c.at_most_open) << c.what;
        EXPECT_TRUE(open_now(busy)) << c.what << ": the request under way was closed";
        for (int s : crowd) close(s);
        close(busy);
        // The server needs a moment to notice the closed sockets; without it the next case would
        // start with places still taken by this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace
