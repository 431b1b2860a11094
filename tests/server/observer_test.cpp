// The hook other parts of kalsrv build on: a record of every finished
// request, and routes of their own. kalsrv runs in this process here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "http.hpp"
#include "log.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

// Carries records from the server's side to the test's thread. A client can have its answer before
// the server reports the request as finished, so tests wait here instead of reading the list
// directly.
class Recorder : public kalsrv::RequestObserver {
public:
    void request_finished(const kalsrv::RequestRecord& r) noexcept override {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
        cv_.notify_all();
    }
    // The first record of that target, waiting up to 5 s for it.
    kalsrv::RequestRecord wait_for(const std::string& target, const std::string& method = "") {
        std::unique_lock lock(mutex_);
        kalsrv::RequestRecord found;
        // The match is copied out while the lock is held. An empty method accepts any record of
        // the target. After 5 s without a match the caller gets a default record, so its checks
        // fail instead of the test hanging.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& r : records_)
                if (r.target == target && (method.empty() || r.rpc_method == method)) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    // Guards records_, which the server's side fills while a test searches it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<kalsrv::RequestRecord> records_;
};

// Each test gets a fresh release, log and server. The observer and the routes are in place before
// serve() starts, so no request can go unrecorded.
class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        kt::make_release(dir_.path());
        // Large and random: more than socket buffers hold, so a client that
        // stops reading really cuts the transfer short.
        kt::write_file(dir_ / "programas/Grande.exe", kt::pseudo_random(24 << 20, 9));
        log_.open_file((dir_ / "kalsrv.log").string());
        kalsrv::Config c;
        c.release = dir_.path();
        c.key = kt::test_key().pem;
        // Port 0 lets the system choose a free one; bind() returns it.
        c.listen_port = 0;
        c.settle_seconds = 0;  // the files were written just now
        server_ = std::make_unique<kalsrv::HttpServer>(c, log_);
        server_->set_observer(&recorder_);
        // Echoes the peer address, a cookie, a header and the query, so one answer shows all that
        // a route can see of its request.
        server_->add_route("GET", "/extra", [](const kalsrv::HttpRequest& r) {
            kalsrv::HttpResponse out;
            out.body = r.peer_address + " " + r.cookie("tok") + " " + r.header("x-token") + " " + r.query;
            return out;
        });
        server_->add_route("POST", "/extra", [](const kalsrv::HttpRequest& r) {
            kalsrv::HttpResponse out;
            out.status = 303;
            out.headers.emplace_back("Set-Cookie", "tok=" + r.body);
            out.headers.emplace_back("Location", "/extra");
            return out;
        });
        // The return type is spelled out because a body that only throws would be deduced as void,
        // which does not fit a route.
        server_->add_route("GET", "/boom", [](const kalsrv::HttpRequest&) -> kalsrv::HttpResponse {
            throw std::runtime_error("disk says 0xDEAD");
        });
        // Bound on the test's thread, so port_ is known before any client is made.
        port_ = server_->bind();
        thread_ = std::thread([this] { server_->serve(); });
    }
    // stop() must come first: it makes serve() return, and join() would wait forever without it.
    void TearDown() override {
        server_->stop();
        thread_.join();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(std::chrono::seconds(20));
        return c;
    }

    // Members are destroyed in reverse order, so the server goes before the recorder and the log
    // it was given, and the directory goes last.
    kt::TempDir dir_;
    kalsrv::Log log_;
    Recorder recorder_;
    std::unique_ptr<kalsrv::HttpServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// Covers a call that succeeds and one that is refused; both must leave a record.
TEST_F(ObserverTest, RemoteCallsAreRecordedWithMethodParamsAndOutcome) {
    const std::string rpc = "/rpc/qor.rdmExpDados";
    auto ok = client().Post(rpc, R"({"method":"getCxServidor","params":["0001","001"]})", "application/json");
    ASSERT_TRUE(ok);
    auto r = recorder_.wait_for(rpc, "getCxServidor");
    EXPECT_EQ(r.rpc_module, "qor.rdmExpDados");
    EXPECT_EQ(r.rpc_params, json({"0001", "001"}));
    EXPECT_TRUE(r.rpc_ok);
    EXPECT_EQ(r.rpc_result["rows"], json::parse(R"([["S"]])"));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.peer_address, "127.0.0.1");
    EXPECT_NE(r.peer_port, 0);
    EXPECT_EQ(r.status, 200);
    // Body bytes only, without the headers, so the count equals what the client received.
    EXPECT_EQ(r.body_bytes_sent, ok->body.size());
    EXPECT_EQ(r.body_bytes_expected, ok->body.size());
    EXPECT_TRUE(r.complete);
    EXPECT_LE(r.start, r.end);

    // This call has the same target as the first, so the wait must name the method or it would
    // return the earlier record.
    client().Post(rpc, R"({"method":"getDataArqs","params":[["a"],"7"]})", "application/json");
    auto bad = recorder_.wait_for(rpc, "getDataArqs");
    EXPECT_FALSE(bad.rpc_ok);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.rpc_error.find("highest index is 7"), std::string::npos) << bad.rpc_error;
}

TEST_F(ObserverTest, DownloadsAreRecordedCompleteOrCutShort) {
    const std::string whole = "/arquivos/programas/Kal.exe.zip";
    auto got = client().Get(whole);
    ASSERT_TRUE(got);
    auto r = recorder_.wait_for(whole);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body_bytes_sent, got->body.size());
    EXPECT_EQ(r.body_bytes_expected, got->body.size());
    EXPECT_TRUE(r.rpc_method.empty());

    // A client that reads a little and goes away.
    const std::string big = "/arquivos/programas/Grande.exe.zip";
    // A bare socket, because the HTTP client would read the whole body before returning.
    int s = kt::connect_loopback(port_);
    ASSERT_GE(s, 0);
    const std::string req = "GET " + big + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    // Waits up to 20 s for the first bytes, so the server has begun its answer before the client
    // leaves.
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_GT(read(s, buf, sizeof buf), 0);
    // Most of the answer is still unsent or unread, so the server's further writes fail and the
    // transfer ends short.
    close(s);
    auto cut = recorder_.wait_for(big);
    // The status went out with the headers, before the cut, so it stays 200; only complete and the
    // byte counts tell the two downloads apart.
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
    // Random data does not compress, so the zip is larger than the 24 MiB file inside it.
    EXPECT_GT(cut.body_bytes_expected, 24u << 20);
    EXPECT_LT(cut.body_bytes_sent, cut.body_bytes_expected);
    log_.flush();
    EXPECT_NE(kt::read_file(dir_ / "kalsrv.log").find("GET " + big + " 200"), std::string::npos);
}

// The header is sent as X-Token and read as x-token, so the lookup ignores case. The cookie is
// picked from behind another one, and the query comes without its question mark.
TEST_F(ObserverTest, AddedRoutesSeeThePeerHeadersCookiesAndForms) {
    httplib::Headers h{{"Cookie", "a=1; tok=abc"}, {"X-Token", "t0k"}};
    auto r = client().Get("/extra?x=1", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "127.0.0.1 abc t0k x=1");
    // The route sets no content type, so this is the server's default.
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    auto login = client().Post("/extra", "s3cret", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    // The client does not follow redirects unless told to, so the 303 itself is seen here.
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Set-Cookie"), "tok=s3cret");

    // Only GET and POST were added for this path; HEAD is answered through the GET route.
    EXPECT_EQ(client().Head("/extra")->status, 200);
    EXPECT_EQ(recorder_.wait_for("/extra").peer_address, "127.0.0.1");
}

// The exception's text belongs in the log alone; the client gets a fixed message.
TEST_F(ObserverTest, AFailureIsLoggedInFullAndAnsweredShort) {
    auto r = client().Get("/boom");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "internal error");
    EXPECT_EQ(r->body.find("DEAD"), std::string::npos);
    // The record itself is not used: waiting for it makes sure the request has finished before the
    // log is flushed and read.
    recorder_.wait_for("/boom");
    log_.flush();
    EXPECT_NE(kt::read_file(dir_ / "kalsrv.log").find("request /boom failed: disk says 0xDEAD"), std::string::npos);
}

}  // namespace
