// The chain's HTTP client against a local origin: retries, resume after a
// cut, proxies from the environment, TLS verification, the bandwidth cap.
#include "chain/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "origin.hpp"
#include "test_support.hpp"

using kalsrv::chain::HttpClient;
using kalsrv::chain::HttpError;
using kalsrv::chain::HttpOptions;

namespace {

// Three tries with waits of 10 to 20 ms, so a test that uses up all its tries still ends in a
// fraction of a second. Tests that need other limits change the copy they get.
HttpOptions quick() {
    HttpOptions o;
    o.attempts = 3;
    o.backoff = std::chrono::milliseconds(10);
    o.max_backoff = std::chrono::milliseconds(20);
    o.stall_timeout = std::chrono::seconds(5);
    return o;
}

// Proxies are taken from the environment: none unless a test sets one.
class ChainHttp : public ::testing::Test {
protected:
    // A proxy set on the developer's machine would otherwise take the requests meant for the
    // loopback origin. Variables that were unset are not saved, which is how TearDown leaves them
    // unset.
    void SetUp() override {
        for (const char* v : kProxyVars) {
            if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
            ::unsetenv(v);
        }
    }
    // Everything is cleared before the saved values go back: a variable that only the test set is
    // not in saved_, and would leak into the next test.
    void TearDown() override {
        for (const char* v : kProxyVars) ::unsetenv(v);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    static constexpr const char* kProxyVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                 "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
    kt::TempDir dir_;
};

// Each case gets its own origin and client, so the count of requests and of retry lines starts
// from zero every time.
TEST_F(ChainHttp, GetTriesAgainOnlyWhatAnotherTryCanMend) {
    kt::write_file(dir_ / "doc", "the body");
    struct Case {
        const char* name;
        // An empty rule serves the file, {503} forces that status, and {0, 3} serves the file but
        // cuts the body after 3 bytes. The list must not be empty, since the lookup below takes
        // size() - 1.
        std::vector<kt::OriginRule> answers;  // per try; the last one repeats
        long status;                          // what fetch returns; 0: it throws
        size_t tries;
    } cases[] = {
        {"a plain answer", {{}}, 200, 1},
        {"404 is final", {{404}}, 404, 1},
        {"503 twice, then the body", {{503}, {503}, {}}, 200, 3},
        {"a cut answer, then the body", {{0, 3}, {}}, 200, 2},
        {"503 for good gives up after the tries", {{503}}, 0, 3},
        {"a cut for good gives up too", {{0, 2}}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::Origin origin(dir_.path());
        // nth is the number of earlier requests for the same path. With {503}, {503}, {} the tries
        // 0 and 1 get 503 and try 2 gets the file; a single {503} answers every try, as the index
        // is held at the last entry.
        origin.set_rule([&](const std::string&, int nth) {
            return c.answers[std::min<size_t>(static_cast<size_t>(nth), c.answers.size() - 1)];
        });
        HttpClient client(quick());
        std::vector<std::string> retries;
        client.on_retry([&](const std::string& line) { retries.push_back(line); });
        // fetch hands a final 404 back as a status and throws only when the tries run out, so the
        // 404 case checks a return value, unlike the get() test below.
        if (c.status) {
            const auto f = client.fetch(origin.url() + "/doc");
            EXPECT_EQ(f.status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(f.body, "the body");
            }
        } else {
            EXPECT_THROW(client.fetch(origin.url() + "/doc"), HttpError);
        }
        EXPECT_EQ(origin.requests().size(), c.tries);
        EXPECT_EQ(retries.size(), c.tries - 1);  // each try but the last is told
    }
}

// get() is stricter than fetch(): a 404 becomes an HttpError that carries the status. Asking again
// would change neither a missing file nor a body of 5000 bytes against a limit of 4000, so each
// URL must be asked for once.
TEST_F(ChainHttp, GetRefusesAnErrorAnswerAndABodyOverTheLimit) {
    kt::write_file(dir_ / "big", std::string(5000, 'x'));
    kt::Origin origin(dir_.path());
    HttpOptions o = quick();
    o.max_body = 4000;
    HttpClient client(o);
    try {
        client.get(origin.url() + "/missing");
        ADD_FAILURE() << "a 404 was taken";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
    try {
        client.get(origin.url() + "/big");
        ADD_FAILURE() << "a body over the limit was taken";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 4000 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(origin.requests().size(), 2u);  // neither tried again
}

TEST_F(ChainHttp, ACutDownloadResumesWhereItStopped) {
    // Varied bytes rather than one repeated letter, so a piece written at the wrong offset shows
    // up when the file is compared.
    const std::string body = kt::pseudo_random(300000, 7);
    kt::write_file(dir_ / "www/a.zip", body);
    kt::Origin origin(dir_ / "www");
    // The three answers carry 100000, 50000 and 150000 bytes. The second cut counts from the start
    // of the resumed range, so the third try has to begin at 100000 + 50000 = 150000.
    origin.set_rule([](const std::string&, int nth) {
        kt::OriginRule r;
        if (nth == 0) r.cut_after = 100000;
        if (nth == 1) r.cut_after = 50000;  // of what is left
        return r;
    });
    HttpClient client(quick());
    const auto file = dir_ / "a.zip.part";
    // The return value is the number of bytes fetched over all tries. It equals the file's size
    // here because the file did not exist before.
    EXPECT_EQ(client.download(origin.url() + "/a.zip", file), body.size());
    EXPECT_EQ(kt::read_file(file), body);
    const auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[1].range, "bytes=100000-");
    EXPECT_EQ(seen[2].range, "bytes=150000-");
    EXPECT_EQ(origin.bytes_sent(), body.size());  // nothing fetched twice
}

// What is already on disk decides the range asked for, and the answer decides whether to append,
// start over or stop. The file must end equal to the server's in every case.
TEST_F(ChainHttp, ADownloadStartedEarlierEndsWhateverTheServerDoesWithTheRange) {
    const std::string body = kt::pseudo_random(20000, 3);
    kt::write_file(dir_ / "www/a.zip", body);
    struct Case {
        const char* name;
        std::string already;  // in the file before
        bool ignore_range;
        // What download() returns: bytes moved by this call, not the size of the file. With 5000
        // of 20000 bytes on disk it is 15000 when the range is honoured and 20000 when it is
        // ignored.
        size_t fetched;
    } cases[] = {
        {"the rest is sent", body.substr(0, 5000), false, 15000},
        {"the whole is sent again", body.substr(0, 5000), true, 20000},
        {"nothing is left to send", body, false, 0},
        {"the file is longer than the server's", body + "tail", false, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::Origin origin(dir_ / "www");
        // With ignore_range the origin answers 200 and the whole body. Appending that to the 5000
        // bytes on disk would give 25000, so the client has to begin the file again.
        origin.set_rule([&](const std::string&, int) {
            kt::OriginRule r;
            r.ignore_range = c.ignore_range;
            return r;
        });
        const auto file = dir_ / "a.part";
        kt::write_file(file, c.already);
        EXPECT_EQ(HttpClient(quick()).download(origin.url() + "/a.zip", file), c.fetched);
        EXPECT_EQ(kt::read_file(file), body);
    }
}

// The first try leaves 8000 bytes and the second meets a final 404. The origin sends the body "no"
// with that 404, so the exact comparison also shows that an error body is not added to the partial
// file.
TEST_F(ChainHttp, AFailedDownloadKeepsWhatItHadForTheNextTry) {
    const std::string body = kt::pseudo_random(20000, 5);
    kt::write_file(dir_ / "www/a.zip", body);
    kt::Origin origin(dir_ / "www");
    origin.set_rule([](const std::string&, int nth) {
        kt::OriginRule r;
        if (nth == 0) r.cut_after = 8000;
        if (nth > 0) r.status = 404;
        return r;
    });
    const auto file = dir_ / "a.part";
    EXPECT_THROW(HttpClient(quick()).download(origin.url() + "/a.zip", file), HttpError);
    EXPECT_EQ(kt::read_file(file), body.substr(0, 8000));
    // The cut was tried again, but the 404 ended the download with one of the three tries unused.
    EXPECT_EQ(origin.requests().size(), 2u);
}

// An Origin can play the proxy because it drops the scheme and host from an absolute target and
// serves the remaining path. Names under .invalid do not resolve, so the body can only have come
// through the proxy.
TEST_F(ChainHttp, ProxiesComeFromTheEnvironment) {
    kt::write_file(dir_ / "channel.json", "{}");
    kt::Origin proxy(dir_.path());
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    EXPECT_EQ(HttpClient(quick()).get("http://origin.example.invalid/channel.json"), "{}");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is sent the full URL in the request line, where an origin would see only the path.
    EXPECT_EQ(proxy.requests()[0].line, "GET http://origin.example.invalid/channel.json HTTP/1.1");
}

TEST_F(ChainHttp, ACertificateThatNoTrustedRootSignedIsRefused) {
    const auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    ASSERT_EQ(kt::run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                            "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key.string() + " -out " + cert.string())
                  .exit_code,
              0);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    tls.Get("/channel.json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "a/b"); });
    const int port = tls.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), so it needs its own thread. The port is bound
    // before that, and the loop waits until the server is really running.
    std::thread t([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/channel.json";
    try {
        HttpClient(quick()).get(url);
        ADD_FAILURE() << "a self-signed certificate was trusted";
    } catch (const HttpError& e) {
        // The text is checked so that a refused connection or a timeout cannot pass for a failed
        // verification.
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    HttpOptions trusting = quick();
    // A self-signed certificate is its own root, so the same file serves as the CA file.
    trusting.ca_file = cert.string();
    EXPECT_EQ(HttpClient(trusting).get(url), "{}");  // the same server, once its root is trusted
    tls.stop();
    t.join();
}

// Only a lower bound is checked, so a slow machine cannot make this fail.
TEST_F(ChainHttp, TheBandwidthCapSlowsADownload) {
    const std::string body = kt::pseudo_random(96 * 1024, 9);
    kt::write_file(dir_ / "www/a.zip", body);
    kt::Origin origin(dir_ / "www");
    HttpOptions o = quick();
    o.max_bytes_per_second = 64 * 1024;
    const auto start = std::chrono::steady_clock::now();
    HttpClient(o).download(origin.url() + "/a.zip", dir_ / "a.part");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(kt::read_file(dir_ / "a.part"), body);
    // 96 KiB at 64 KiB/s: a second and a half, less the first reads' burst.
    EXPECT_GE(took, std::chrono::milliseconds(800));
}

// The 503 sends the client into a ten-minute wait, which cancel() must end from another thread. If
// it did not, the test would hang rather than fail quickly.
TEST_F(ChainHttp, CancelEndsAWaitBetweenTries) {
    kt::Origin origin(dir_.path());
    origin.set_rule([](const std::string&, int) { return kt::OriginRule{503}; });
    HttpOptions o = quick();
    // Both are raised, since quick() sets a ceiling of 20 ms and with short waits the tries could
    // run out before the cancel.
    o.backoff = o.max_backoff = std::chrono::minutes(10);
    HttpClient client(o);
    // The origin notes a request before it answers, so the cancel may come while the 503 is still
    // on its way. The client must then report it just the same, with no second request.
    std::thread canceller([&] {
        while (origin.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.cancel();
    });
    try {
        client.get(origin.url() + "/doc");
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
    }
    canceller.join();
    EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
