/*
 * Sits between a client and an HTTP server on loopback, giving each accepted connection its own
 * thread for one request. The whole answer is fetched from upstream before a byte goes back, so a
 * fault can be placed at an exact position in a message whose length is known. Requests are
 * counted by class under one mutex, and the one the plan names is struck once; the others pass
 * unchanged, apart from the signature of a replayed archive. Plans come from a seed, which makes a
 * failing trial repeatable. Shutdown must stop the accept loop before joining the workers, because
 * that loop adds to their list.
 */
#include "FaultProxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#include "ZipBuilder.h"

namespace e2e {
namespace {

// The port stays zero in the address, so the kernel picks a free one and getsockname reads it
// back; the caller gets it through `port` in host byte order.
int Listen(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0)
        throw std::runtime_error("fault proxy: cannot listen on loopback");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Gives -1 when nothing accepts the connection, which Serve turns into a 502 for the client.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; without it SIGPIPE would end the whole test process.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One HTTP message: its head (start line and fields, up to the blank line)
// and its body by Content-Length. False when the peer closed first.
bool ReadMessage(int fd, std::string& buffer, std::string& head, std::string& body, bool toEof) {
    char chunk[16384];
    std::size_t end;
    // The whole buffer is searched after each read, so a blank line split over two reads is still
    // found.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    bool hasLength = false;
    const std::string lower = Lower(head);
    // The leading CR LF ties the match to the start of a field, so "X-Content-Length:" does not
    // count. The pattern is 17 characters long, and stoul skips the space after it and stops at
    // the line's end.
    if (const auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
        length = std::stoul(lower.substr(p + 17));
        hasLength = true;
    }
    // Without a length, toEof decides: an upstream answer is read until the server closes, while a
    // client's request is not waited for and takes only what is already buffered. A peer that
    // closes or times out during the body leaves a short body and still a true result.
    while (hasLength ? buffer.size() < length : toEof) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t take = hasLength ? std::min(length, buffer.size()) : buffer.size();
    body = buffer.substr(0, take);
    buffer.erase(0, take);
    return true;
}

// The request's head with "Connection: close": one request per upstream connection.
std::string CloseAfter(const std::string& head) {
    std::string out;
    std::size_t pos = 0;
    // An end of line found right at pos is the blank line, which ends the loop; it is written
    // again together with the new field.
    for (std::size_t eol; (eol = head.find("\r\n", pos)) != std::string::npos && eol != pos; pos = eol + 2) {
        const std::string line = head.substr(pos, eol - pos);
        if (Lower(line).rfind("connection:", 0) == 0) continue;
        out += line + "\r\n";
    }
    // The upstream has to close after its answer, because ReadMessage reads an answer without a
    // length until the connection ends.
    return out + "Connection: close\r\n\r\n";
}

RequestClass Classify(const std::string& method, const std::string& path) {
    if (path.rfind("/rpc/", 0) == 0) return method == "POST" ? RequestClass::Call : RequestClass::Open;
    // ".zip.sig" is 8 characters, so a bare suffix with no name before it is not a signature.
    // "/x/Kal.exe.zip.sig" is a Signature and "/x/Kal.exe.zip" an Archive.
    if (path.size() > 8 && path.ends_with(".zip.sig")) return RequestClass::Signature;
    if (path.ends_with(".zip")) return RequestClass::Archive;
    return RequestClass::Other;
}

std::string Response(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A whole, well-formed archive in place of the one asked for: its member of
// the same name holds other bytes, the head keeps everything but its length
// and the digest that would give it away before the signature does.
std::string ForeignArchive(const std::string& answer, std::size_t headLen, const std::string& path) {
    std::string member = path.substr(path.rfind('/') + 1);
    // Needs a path ending in ".zip", which holds for what Classify calls an Archive.
    member.resize(member.size() - 4);  // without ".zip"
    std::string decoded;
    for (std::size_t i = 0; i < member.size(); ++i) {
        // Undoes percent-encoding: "a%20b" becomes "a b", i moving past the two digits here and
        // past the sign in the loop. A percent sign without two characters after it is copied as
        // it is.
        if (member[i] == '%' && i + 2 < member.size()) {
            decoded += static_cast<char>(std::stoi(member.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += member[i];
        }
    }
    const std::string body =
        doubles::ZipBuilder().Add(decoded, "a well-formed archive of other bytes than the signed ones").Bytes();
    std::string head;
    // Dropping the last two bytes removes the blank line but keeps the CR LF of the last field, so
    // each remaining line is terminated and the new length can be appended as one more field.
    const std::string old = answer.substr(0, headLen - 2);
    for (std::size_t pos = 0, eol; (eol = old.find("\r\n", pos)) != std::string::npos; pos = eol + 2) {
        const std::string line = old.substr(pos, eol - pos);
        const std::string lower = Lower(line);
        if (lower.rfind("content-length:", 0) == 0 || lower.rfind("repr-digest:", 0) == 0) continue;
        head += line + "\r\n";
    }
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Reset(int fd) {
    // Lingering switched on with zero seconds makes the next close send a reset instead of an
    // orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

const char* FaultName(FaultKind k) {
    switch (k) {
        case FaultKind::Reset: return "reset at a byte";
        case FaultKind::Stall: return "stall";
        case FaultKind::Truncate: return "body cut, full length";
        case FaultKind::FlipByte: return "archive byte flipped";
        case FaultKind::Replay: return "older archive replayed";
        case FaultKind::Status500: return "500";
        case FaultKind::Garbage: return "garbage JSON";
        case FaultKind::SlowCall: return "call twice the time-out";
        case FaultKind::ForeignArchive: return "other archive, same signature";
    }
    return "?";
}

FaultPlan PlanForSeed(unsigned seed, int calls, int archives) {
    // The generator depends on the seed alone. The draws come in a fixed order (target where there
    // is a choice, then index, then position), so adding or moving one changes what existing seeds
    // mean.
    std::mt19937 rng(seed * 2654435761u + 1);
    FaultPlan p;
    // Seed 12 gives 12 % 9 = 3, FlipByte. A new kind needs kFaultKinds raised with it, or no seed
    // reaches it.
    p.kind = static_cast<FaultKind>(seed % kFaultKinds);
    auto pick = [&](std::initializer_list<RequestClass> classes) {
        return *(classes.begin() + rng() % classes.size());
    };
    switch (p.kind) {
        case FaultKind::Reset:
        case FaultKind::Stall:
            p.target = pick({RequestClass::Open, RequestClass::Call, RequestClass::Archive, RequestClass::Signature});
            break;
        case FaultKind::Truncate:
            p.target = pick({RequestClass::Call, RequestClass::Archive, RequestClass::Signature});
            break;
        case FaultKind::FlipByte:
        case FaultKind::Replay:
        case FaultKind::ForeignArchive: p.target = RequestClass::Archive; break;
        case FaultKind::Status500:
            p.target = pick({RequestClass::Call, RequestClass::Archive, RequestClass::Signature});
            break;
        case FaultKind::Garbage:
        case FaultKind::SlowCall: p.target = RequestClass::Call; break;
    }
    // Signatures share the archives' count, one per archive. With 15 calls the remainder is 0 to
    // 14 and the index 1 to 15; the lower bound of 1 keeps a zero count from dividing by zero.
    const int count = p.target == RequestClass::Open ? 2 : p.target == RequestClass::Call ? calls : archives;
    p.index = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, count)));
    p.at = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return p;
}

std::string Describe(const FaultPlan& p) {
    // Indexed by the value of RequestClass, so the order must follow the enum.
    static const char* const classes[] = {"open", "call", "archive", "signature", "other"};
    return std::string(FaultName(p.kind)) + " on " + classes[static_cast<int>(p.target)] + " #" +
           std::to_string(p.index) + " at " + std::to_string(static_cast<int>(p.at * 100)) + "%";
}

FaultProxy::FaultProxy(int upstream, int older, FaultPlan plan) : upstream_(upstream), older_(older), plan_(plan) {
    // The socket listens before the constructor returns, so Port() is valid at once and an early
    // client waits in the backlog.
    listen_ = Listen(port_);
    acceptor_ = std::thread([this] { Accept(); });
}

FaultProxy::~FaultProxy() {
    // Set before the shutdown that wakes the accept call, so the loop sees it and returns instead
    // of trying again.
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    // Read without the lock, since the acceptor has ended and nothing else adds workers. A worker
    // asleep in a stall or slow call holds the destructor until it has finished.
    for (auto& t : workers_) t.join();
}

std::string FaultProxy::Hit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hit_;
}

void FaultProxy::Accept() {
    while (!stop_) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_) return;
            continue;
        }
        // A receive time-out, so a client that never sends does not keep the proxy.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, c] { Serve(c); });
    }
}

// Owns the client socket: the reset and the cut body close it themselves and return, the other
// paths reach the close at the end.
void FaultProxy::Serve(int client) {
    std::string buffer;
    for (;;) {
        std::string head, body;
        if (!ReadMessage(client, buffer, head, body, false)) break;
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        // For "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4.
        const std::string method = line.substr(0, sp1), path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const RequestClass cls = Classify(method, path);

        bool strike = false, older = false;
        {
            // Counting, comparing and marking happen under one lock, so parallel connections get
            // distinct numbers and no two can both strike.
            std::lock_guard<std::mutex> lock(mutex_);
            const int n = ++counts_[static_cast<int>(cls)];
            if (!struck_ && cls == plan_.target && n == plan_.index) {
                strike = true;
                struck_ = true;
                hit_ = line;
                if (plan_.kind == FaultKind::Replay) replayed_ = path;
            }
            // The replayed archive's signature comes from the older release too.
            older = (strike && plan_.kind == FaultKind::Replay) ||
                    (cls == RequestClass::Signature && !replayed_.empty() && path == replayed_ + ".sig");
        }

        std::string answer;
        const int up = Connect(older ? older_ : upstream_);
        if (up >= 0) {
            SendAll(up, CloseAfter(head) + body);
            std::string upBuffer, upHead, upBody;
            if (ReadMessage(up, upBuffer, upHead, upBody, true)) answer = upHead + upBody;
            close(up);
        }
        // Keeps the answer non-empty with a complete head, which headLen and the faults below rely
        // on.
        if (answer.empty()) answer = Response(502, "Bad Gateway", R"({"error": {"message": "no upstream"}})");
        const std::size_t headLen = answer.find("\r\n\r\n") + 4;

        if (strike) {
            // Measured over head and body together, so a reset or stall may fall inside the head:
            // 0.5 of a 1000-byte answer is byte 500.
            const auto cut = static_cast<std::size_t>(plan_.at * static_cast<double>(answer.size()));
            switch (plan_.kind) {
                case FaultKind::Reset:
                    SendAll(client, answer.data(), cut);
                    Reset(client);
                    close(client);
                    return;
                case FaultKind::Stall:
                    SendAll(client, answer.data(), cut);
                    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.stallMs));
                    SendAll(client, answer.data() + cut, answer.size() - cut);
                    break;
                case FaultKind::Truncate: {
                    const std::size_t bodyLen = answer.size() - headLen;
                    // The head goes out whole with its original length; 0.25 of a 200-byte body
                    // sends 50 bytes, followed by an orderly close rather than a reset.
                    SendAll(client, answer.data(),
                            headLen + static_cast<std::size_t>(plan_.at * static_cast<double>(bodyLen)));
                    shutdown(client, SHUT_WR);
                    close(client);
                    return;
                }
                case FaultKind::FlipByte:
                    // With an empty body, bodyLen - 1 would wrap around.
                    if (answer.size() > headLen) {
                        const std::size_t bodyLen = answer.size() - headLen;
                        // The cap keeps the index inside the body even at 1.0. Flipping one bit
                        // changes the byte whatever its value and leaves the length right.
                        answer[headLen + std::min(bodyLen - 1,
                                                  static_cast<std::size_t>(plan_.at * static_cast<double>(bodyLen)))] ^=
                            0x20;
                    }
                    SendAll(client, answer);
                    break;
                case FaultKind::Replay: SendAll(client, answer); break;
                case FaultKind::Status500:
                    SendAll(client,
                            Response(500, "Internal Server Error", R"({"error": {"message": "internal error"}})"));
                    break;
                case FaultKind::Garbage: {
                    // An unclosed string with a raw line break in it. Response gives it a correct
                    // length, so the transfer succeeds and only the parsing can fail.
                    const std::string garbage = "{\"result\": \"http://x/\r\nKal.exe.zip=2";
                    SendAll(client, Response(200, "OK", garbage));
                    break;
                }
                case FaultKind::SlowCall:
                    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.slowMs));
                    SendAll(client, answer);
                    break;
                case FaultKind::ForeignArchive: SendAll(client, ForeignArchive(answer, headLen, path)); break;
            }
        } else {
            SendAll(client, answer);
        }
        // Every answer says Connection: close (the upstream's, asked for above).
        break;
    }
    close(client);
}

}  // namespace e2e
