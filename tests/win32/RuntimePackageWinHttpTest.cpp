// WinHTTP and CNG under the runtime package: bodies streamed from a loopback
// server of the test's own, failures that say what failed, and ECDSA
// signatures made by OpenSSL verified by BCrypt.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/win32/BCryptCrypto.h"
#include "platform/win32/WinHttpClient.h"
#include "runtimepkg/Base64.h"

namespace {

// A socket bound to a free port of 127.0.0.1; Winsock must be started.
SOCKET BindLoopback(int& port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed address leaves the port at 0, which asks the system for a free one. getsockname
    // then tells which it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot bind a loopback socket: " << WSAGetLastError();
    }
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The caller owns the socket and must close it.
    return s;
}

// Answers each connection on 127.0.0.1 with what respond returns for the
// request's bytes; with respond empty it accepts and never answers.
class LoopbackServer {
public:
    // The socket already listens when the constructor returns, so a client may connect at once,
    // even before the thread has reached accept.
    explicit LoopbackServer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listen_ = BindLoopback(port_);
        ::listen(listen_, 8);
        // Started in the body, not in the initialiser list: m_, open_ and requests_ are declared
        // after thread_ and must exist before Run uses them.
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters. Closing the listening socket makes accept fail, which ends Run; shutting
    // down the open connections wakes a recv or send that is blocked on one. Only then can join
    // return, and Winsock is released after the thread's last use of it.
    ~LoopbackServer() {
        stopping_ = true;
        closesocket(listen_);
        {
            std::lock_guard<std::mutex> lock(m_);
            for (SOCKET s : open_) shutdown(s, SD_BOTH);
        }
        thread_.join();
        WSACleanup();
    }
    int Port() const { return port_; }
    // Returns a copy taken under the lock, as the server's thread may be adding to the list.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }

private:
    // Serves one connection at a time: the next is accepted only after the current one is closed.
    // The lock is held only around the shared lists, never during recv or send, so the destructor
    // can take it while a connection is blocked.
    void Run() {
        for (;;) {
            SOCKET c = accept(listen_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            {
                std::lock_guard<std::mutex> lock(m_);
                open_.push_back(c);
            }
            const std::string request = ReadRequest(c);
            {
                // Recorded before the answer goes out, so a client that has its answer will find
                // its request in Requests().
                std::lock_guard<std::mutex> lock(m_);
                requests_.push_back(request);
            }
            if (respond_) {
                const std::string answer = respond_(request);
                // send may take fewer bytes than it is offered, so at moves on by what it took. An
                // error, such as the client having dropped the connection, ends the loop.
                for (std::size_t at = 0; at < answer.size();) {
                    const int n = send(c, answer.data() + at,
                                       static_cast<int>(std::min<std::size_t>(8192, answer.size() - at)), 0);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                // Tells the client that no more bytes follow, after those already queued.
                shutdown(c, SD_SEND);
            } else {
                char b;
                recv(c, &b, 1, 0);  // until the client gives up or the server stops
            }
            closesocket(c);
            std::lock_guard<std::mutex> lock(m_);
            open_.erase(std::find(open_.begin(), open_.end(), c));
        }
    }
    // Reads until the headers and the body they announce are complete, or the connection ends, in
    // which case it returns what has arrived.
    static std::string ReadRequest(SOCKET c) {
        std::string data;
        char buf[4096];
        // npos means that the end of the headers has not been seen yet, so the total is still
        // unknown.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            const int n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                // Without a Content-Length the body counts as empty, so a GET is complete at its
                // blank line.
                std::size_t length = 0;
                std::string head = data.substr(0, end);
                // Header names are case-insensitive, so a lower-case copy is searched; data itself
                // stays as received. The 15 below is the length of "content-length:".
                for (char& ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                if (auto at = head.find("content-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 15));
                // With 40 bytes of headers, the 4 of the blank line and a Content-Length of 5, the
                // request is complete at 49 bytes.
                need = end + 4 + length;
            }
        }
        return data;
    }

    std::function<std::string(const std::string&)> respond_;
    SOCKET listen_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<SOCKET> open_;
    std::vector<std::string> requests_;
    std::atomic<bool> stopping_{false};
};

// Each line in headers must bring its own CRLF, since "Connection: close" follows straight after
// it.
std::string HttpAnswer(const std::string& status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
           "Connection: close\r\n\r\n" + body;
}

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Makes 3 MiB and 17 bytes, too much for one piece and not a round size. i * 31 alone would repeat
// every 256 bytes; i / 1000 shifts the pattern, so that a lost or misplaced block shows. Byte 1000
// is (31000 + 1) & 0xFF = 25.
std::string Big() {
    std::string s(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 1000) & 0xFF);
    return s;
}

TEST(RuntimePackageWinHttpTest, DownloadStreamsTheBodyToTheSinkInPieces) {
    const std::string body = Big();
    // Runs on the server's thread and reads body by reference. body is declared before server, so
    // it is still there when the server's destructor joins that thread.
    LoopbackServer server([&](const std::string&) {
        return HttpAnswer("200 OK", body,
                          "Repr-Digest: sha-256=:abc=:\r\nLast-Modified: Mon, 17 Jun 2024 13:30:00 GMT\r\n");
    });
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.url = Url(server.Port(), "/arquivos/programas/Kal.exe.zip");
    std::string received;
    int pieces = 0;
    const platform::HttpResponse r = http.Download(req, [&](const char* d, std::size_t n) {
        received.append(d, n);
        ++pieces;
    });
    EXPECT_EQ(r.status, 200);
    // On success the bytes go to the sink alone.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(received.size(), body.size());
    // Compared as a bool, so that a failure does not print both strings of 3 MiB.
    EXPECT_TRUE(received == body);
    EXPECT_GT(pieces, 1);
    // The server sent "Repr-Digest": the look-up has to ignore case.
    EXPECT_EQ(r.Header("repr-digest"), "sha-256=:abc=:");
    EXPECT_EQ(r.Header("content-length"), std::to_string(body.size()));
    ASSERT_EQ(server.Requests().size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(server.Requests()[0].rfind("GET /arquivos/programas/Kal.exe.zip HTTP/1.1\r\n", 0), 0u);
}

TEST(RuntimePackageWinHttpTest, SendPostsTheBodyAndKeepsAnErrorAnswer) {
    LoopbackServer server(
        [](const std::string&) { return HttpAnswer("404 Not Found", R"({"error": {"message": "x"}})"); });
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.method = "POST";
    req.url = Url(server.Port(), "/rpc/qor.rdmExpDados");
    req.headers["Content-Type"] = "application/json; charset=utf-8";
    req.body = "{\"method\":\"getConnexStr\",\"params\":[\"S\xC3\xA3o\"]}";
    // An HTTP error status is an answer, not an exception: the caller gets both its status and its
    // body.
    const platform::HttpResponse r = http.Send(req);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error": {"message": "x"}})");
    const std::string seen = server.Requests().at(0);
    EXPECT_EQ(seen.rfind("POST /rpc/qor.rdmExpDados HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(seen.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    // The body must arrive byte for byte, including the two UTF-8 bytes C3 A3 of its accented
    // letter.
    EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), req.body);
}

TEST(RuntimePackageWinHttpTest, DownloadOfAnErrorKeepsTheBodyAndFeedsNoSink) {
    LoopbackServer server([](const std::string&) { return HttpAnswer("404 Not Found", "nada"); });
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.url = Url(server.Port(), "/arquivos/perifericos/Nada.dll.zip");
    bool fed = false;
    // The sink is meant for the wanted file only, so the text of an error page must never reach
    // it.
    const platform::HttpResponse r = http.Download(req, [&](const char*, std::size_t) { fed = true; });
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "nada");
    EXPECT_FALSE(fed);
}

TEST(RuntimePackageWinHttpTest, SinkFailureCancelsTheTransfer) {
    const std::string body = Big();
    LoopbackServer server([&](const std::string&) { return HttpAnswer("200 OK", body); });
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.url = Url(server.Port(), "/a.zip");
    // The sink's exception must leave Download with its own type, not turned into a NetError. The
    // large body means that much is still to come when it is thrown.
    EXPECT_THROW(http.Download(req, [](const char*, std::size_t) { throw platform::IOError("disk full"); }),
                 platform::IOError);
}

// Binding finds a free port, and closing the socket at once leaves nobody listening on it. Winsock
// is started here because this test has no LoopbackServer to do so.
int ClosedPort() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    int port = 0;
    closesocket(BindLoopback(port));
    WSACleanup();
    return port;
}

TEST(RuntimePackageWinHttpTest, ClosedPortFailsSayingSo) {
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.url = Url(ClosedPort(), "/rpc/qor.rdmAtualizaEstrutura");
    try {
        http.Send(req);
        ADD_FAILURE() << "no failure";
    } catch (const platform::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("connection refused"), std::string::npos) << e.what();
    }
}

TEST(RuntimePackageWinHttpTest, ServerThatNeverAnswersTimesOut) {
    // A null function makes respond_ empty: the connection is accepted and the request read, but
    // no answer is sent.
    LoopbackServer server(nullptr);
    win32::WinHttpClient http;
    platform::HttpRequest req;
    req.url = Url(server.Port(), "/rpc/qor.rdmAtualizaEstrutura");
    req.receiveTimeoutMs = 300;  // the production value is 30 s; the behaviour is the same
    try {
        http.Send(req);
        ADD_FAILURE() << "no failure";
    } catch (const platform::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
}

// Made with: openssl ecparam -name prime256v1 -genkey; openssl ec -pubout -outform DER;
// openssl dgst -sha256 -sign over kMessage, the DER signature turned into r||s.
const char kPublicKey[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEtttLMgeM3I+/"
    "3E6CWFZeN+ADqBm6icNdHrr1irZhundydwNDUY8GnTs0BsbawLcBu2cc+NoFA3JYjsRGaptmGg==";
const char kSignature[] = "Ebg4WiYeVcuQjHj7wZh5ecusy/d36uUc/nKCOSUm13fS+Ypxpf7pOCYgRXKp53ODhOe+VKQz95TZLrHSnQ3ZmA==";
// The signature covers exactly these bytes, the last newline included; changing any of them calls
// for a new signature.
const char kMessage[] = "KALSIG1\nKal.exe.zip\n20240617103000\nabc\n";

TEST(RuntimePackageBCryptTest, Sha256) {
    win32::BCryptCrypto crypto;
    // Feeding "a" and then "bc" must give the digest of "abc", so the state carries over between
    // updates.
    auto sha = crypto.NewSha256();
    sha->Update("a", 1);
    sha->Update("bc", 2);
    EXPECT_EQ(runtimepkg::HexLower(sha->Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RuntimePackageBCryptTest, VerifiesAnOpenSslSignatureAndNothingElse) {
    win32::BCryptCrypto crypto;
    const std::string key = *runtimepkg::Base64Decode(kPublicKey);
    const std::string sig = *runtimepkg::Base64Decode(kSignature);
    EXPECT_TRUE(crypto.VerifyEcdsaP256(key, kMessage, sig));

    std::string otherMessage = kMessage;
    // Index 10 is the 'l' of "Kal", after the 8 characters of the first line.
    otherMessage[10] = 'X';
    EXPECT_FALSE(crypto.VerifyEcdsaP256(key, otherMessage, sig));
    std::string flipped = sig;
    // Bytes 0 to 31 are r and 32 to 63 are s, so this changes one bit of s.
    flipped[40] ^= 1;
    EXPECT_FALSE(crypto.VerifyEcdsaP256(key, kMessage, flipped));
    // One byte short of the 64 that r and s take. Malformed input must give false, as a wrong
    // signature does, and not throw.
    EXPECT_FALSE(crypto.VerifyEcdsaP256(key, kMessage, sig.substr(0, 63)));
    std::string badKey = key;
    badKey[5] ^= 1;  // the algorithm's identifier
    EXPECT_FALSE(crypto.VerifyEcdsaP256(badKey, kMessage, sig));
    EXPECT_FALSE(crypto.VerifyEcdsaP256(key.substr(0, key.size() - 1), kMessage, sig));
    EXPECT_FALSE(crypto.VerifyEcdsaP256("", kMessage, sig));
}

}  // namespace
