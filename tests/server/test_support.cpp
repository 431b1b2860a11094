/*
 * Drives a real server binary from tests: it lays out files with fixed bytes and dates, runs the
 * binary as a child process, talks to it over raw sockets or an HTTP client, and checks signatures
 * through OpenSSL. One-shot runs collect both output streams and the exit code. A long-lived
 * server has its first stderr line parsed for the port, after which a thread keeps moving stderr
 * into a log shared under a mutex. Network namespaces can stand in for two separate machines.
 * Set-up steps tend to throw on failure, while the socket helpers report it through -1 or an empty
 * string.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kt {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kalsrv-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the string holds the real folder name only
    // after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code overload keeps remove_all from throwing out of a destructor; a folder that cannot
// be removed is silently left behind.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Converts through the process's own time zone, so the result depends on TZ. struct tm counts
// years from 1900 and months from 0: year 2024, month 6 becomes 124 and 5.
time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime work out whether daylight saving applies on that date; a fixed 0 would shift
    // summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Creates parent folders as needed and replaces existing content. Binary mode keeps the bytes
// exactly as given.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened yields an empty string, not an exception, so callers cannot tell it
// from an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets access and modification time alike, with zero nanoseconds, so the stored date is exactly
// the whole second a test compares against.
void set_mtime(const fs::path& p, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// The standard fixes mt19937's output for a given seed, so the same n and seed give the same bytes
// on each run. One byte is taken from each 32-bit draw.
std::string pseudo_random(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

namespace {

// Starts the binary with stdin on /dev/null. A negative out_fd or err_fd leaves that stream
// inherited from the test process. The caller owns the returned pid and must wait for it.
pid_t spawn(const std::vector<std::string>& args, int out_fd, int err_fd) {
    std::vector<std::string> full{KALSRV_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of full, so full must not change or go away before posix_spawn
    // returns.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but a descriptor made by dup2 is not. The child therefore
    // keeps only its copies on 1 and 2, and no stray write end holds the pipe open.
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " KALSRV_BINARY);
    return pid;
}

// Appends until end of file or a read error, which includes a receive time-out on a socket. It
// blocks as long as any process holds the other end open.
void read_all(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
}

}  // namespace

Result run_kalsrv(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn(args, out[1], err[1]);
    // The parent must drop its own write ends, or the reads below would never see end of file
    // after the child exits.
    close(out[1]);
    close(err[1]);
    Result r;
    std::atomic<bool> done{false};
    // A kalsrv that unexpectedly starts serving must not hang the test.
    std::thread watchdog([&] {
        // 2000 naps of 10 ms make the 20 s limit; polling done in between lets a quick run finish
        // without waiting it out.
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) kill(pid, SIGKILL);
    });
    // Both pipes are drained at once. Read one after the other, a child filling the second pipe
    // would block while the parent still waited for the first to end.
    std::thread t([&] { read_all(err[0], r.err); });
    read_all(out[0], r.out);
    t.join();
    done = true;
    // The watchdog is joined before waitpid reaps the child: until then the pid cannot be reused,
    // so a late SIGKILL cannot hit an unrelated process.
    watchdog.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// exit_code keeps its default of -1 when popen fails, and is also -1 when the shell is killed by a
// signal.
Result run_shell(const std::string& command) {
    Result r;
    // UTF-8 member names are shown as such only in a UTF-8 locale.
    FILE* p = popen(("export LC_ALL=C.UTF-8; " + command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Built on first use and shared by later callers. If the initialiser throws, the static stays
// unset and the next call tries again.
const Key& test_key() {
    // Declared before key because the initialiser writes into it; being static, the folder holding
    // the PEM file lasts until the process exits.
    static TempDir dir;
    static Key key = [] {
        Key k;
        Result r = run_kalsrv({"keygen", "--out", dir.path().string()});
        if (r.exit_code != 0) throw std::runtime_error("keygen failed: " + r.err);
        const std::string prefix = "ChavePublica=";
        auto pos = r.out.find(prefix);
        if (pos == std::string::npos) throw std::runtime_error("keygen printed no key line");
        auto end = r.out.find('\n', pos);
        // Takes what lies between the prefix and the line end. For "ChavePublica=AB\n" pos is 0,
        // the prefix has 13 characters and end is 15, which leaves 2.
        k.public_b64 = r.out.substr(pos + prefix.size(), end - pos - prefix.size());
        k.pem = dir.path() / "release-key.pem";
        return k;
    }();
    return key;
}

ReleaseFiles make_release(const fs::path& dir) {
    ReleaseFiles f;
    // Writes first and dates afterwards, since writing would reset the modification time. The date
    // also goes into the matching field of f, so tests compare against the value actually set.
    auto put = [&](const std::string& rel, const std::string& content, time_t& t, time_t when) {
        write_file(dir / rel, content);
        set_mtime(dir / rel, when);
        t = when;
    };
    put("programas/Kal.exe", pseudo_random(200000, 1), f.kal, local_time(2024, 6, 17, 10, 30, 0));
    put("programas/KalSinc.exe", std::string(100000, 'k') + "sinc", f.kalsinc, local_time(2024, 6, 18, 8, 0, 2));
    put("programas/_rtl.bpl", pseudo_random(5000, 2), f.rtl, local_time(2024, 1, 2, 3, 4, 5));
    put("programas/_vcl.bpl", pseudo_random(6000, 3), f.vcl, local_time(2024, 1, 2, 3, 4, 6));
    put("programas/_dll.bpl", pseudo_random(7000, 4), f.dll, local_time(2023, 12, 31, 23, 59, 59));
    put("programas/Altera_Permissoes_Quandor.exe", "altera", f.altera, local_time(2024, 2, 29, 12, 0, 0));
    put("programas/Relat\xC3\xB3rio.exe", "relatorio", f.report, local_time(2024, 3, 1, 0, 0, 0));
    put("programas/KalImp.exe", pseudo_random(3'000'000, 5), f.kalimp, local_time(2024, 4, 1, 9, 0, 0));
    put("pacotes/PKG_CMD00001.bpl", "cmd", f.pkg_cmd, local_time(2024, 5, 5, 5, 5, 5));
    put("pacotes/PKG_KAL00002.bpl", "kal", f.pkg_kal, local_time(2024, 5, 6, 6, 6, 6));
    put("pacotes/PKG_X.bpl", "short", f.pkg_short, local_time(2024, 5, 7, 7, 7, 7));
    put("perifericos/SWMFD.dll", "swmfd", f.swmfd, local_time(2024, 5, 1, 12, 0, 0));
    put("perifericos/pcscale.dll", "scale", f.pcscale, local_time(2024, 7, 9, 1, 2, 3));
    // Written without a fixed date, so its modification time is the moment of the call and it has
    // no field in ReleaseFiles.
    write_file(dir / "caixas.csv", "0001;001;S\n0001;002;N\n*;*;N\n");
    return f;
}

Kalsrv::Kalsrv(const std::vector<std::string>& args, const std::string& host) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Port 0 makes the kernel choose a free port, so servers in parallel tests do not collide; the
    // real number is read from the banner below.
    std::vector<std::string> full{"--listen", host + ":0"};
    full.insert(full.end(), args.begin(), args.end());
    if (std::find(args.begin(), args.end(), "--settle") == args.end()) {
        full.emplace_back("--settle");
        full.emplace_back("0");
    }
    pid_ = spawn(full, -1, err[1]);
    close(err[1]);
    err_fd_ = err[0];

    // The first line names the address; read it before anything else.
    std::string first;
    // The deadline covers the whole line, not each byte, so output trickling in slowly cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first.find('\n') == std::string::npos) {
        pollfd p{err_fd_, POLLIN, 0};
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char c;
        // Reading single bytes stops exactly at the newline and leaves later output in the pipe
        // for the drain thread.
        if (read(err_fd_, &c, 1) != 1) break;
        first += c;
    }
    log_ = first;
    const std::string prefix = "kalsrv: listening on http://" + host + ":";
    // A child that exits or stays silent leaves first empty and ends up here too. The destructor
    // does not run when a constructor throws, so the child is killed and reaped and the pipe
    // closed by hand.
    if (first.rfind(prefix, 0) != 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(err_fd_);
        throw std::runtime_error("kalsrv did not start: " + first);
    }
    port_ = std::stoi(first.substr(prefix.size()));
    // Stderr must be emptied for the server's whole life, or a full pipe would block its next log
    // write. log_ is filled before this thread starts, so only later accesses need the mutex.
    drain_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            log_.append(buf, static_cast<size_t>(n));
        }
    });
}

// The order matters: the server's exit closes the write end, which gives the drain thread its end
// of file, and only after the join may err_fd_ be closed.
Kalsrv::~Kalsrv() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drain_.join();
    close(err_fd_);
}

// Each call makes a new client, so tests do not share a connection. It connects to loopback
// whatever host the constructor was given.
httplib::Client Kalsrv::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
}

std::string Kalsrv::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Each pass searches the whole log from its start, so text written before the call counts as well.
// The lock is held only while log() copies, leaving the drain thread free to append during the
// sleeps.
bool Kalsrv::log_contains(const std::string& text) const {
    // Lines are written once the answer is out, on any of the server's
    // threads: a loaded machine may take a while.
    for (int i = 0; i < 1000; ++i) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

httplib::Result Kalsrv::call(const std::string& module, const std::string& body) const {
    return client().Post("/rpc/" + module, body, "application/json");
}

std::string sha256_raw(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        // High half first: byte 0xAF gives index 10, then 15, hence "af".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns an empty string for invalid input. EVP_DecodeBlock counts padding as decoded zero bytes,
// so these are cut off afterwards: "TQ==" gives n = 3 with pad = 2, leaving the single byte "M".
std::string base64_decode(const std::string& b64) {
    std::string out(b64.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string base64_encode(const std::string& raw) {
    // Every started group of 3 bytes becomes 4 characters, plus one for the NUL that
    // EVP_EncodeBlock adds. One byte needs 4 + 1 = 5, and the resize then drops the NUL.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Malformed input gives false, as a wrong signature does. The raw form is two 32-byte big-endian
// numbers, but EVP_DigestVerify expects ECDSA signatures in DER, so the pair is re-encoded first.
bool verify_signature(const std::string& public_b64, const std::string& message, const std::string& signature_b64) {
    std::string spki = base64_decode(public_b64);
    std::string raw = base64_decode(signature_b64);
    if (raw.size() != 64) return false;
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, hence a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (!key) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    auto* u = reinterpret_cast<const unsigned char*>(raw.data());
    // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

// Formats in UTC, unlike local_time. The day and month names come from strftime and are English as
// long as the process stays in the C locale.
std::string http_date(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A connected socket to address:port from the local address source (any
// when empty), with a receive time-out when timeout_s is given; -1 on failure.
static int connect_from(const std::string& address, int port, const std::string& source, int timeout_s = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (!source.empty()) {
        // from.sin_port stays 0, so the kernel still picks a free local port and only the address
        // is pinned.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(s);
            return -1;
        }
    }
    if (timeout_s > 0) {
        timeval tv{timeout_s, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int connect_loopback(int port, const std::string& source) { return connect_from("127.0.0.1", port, source); }

// Returns whatever arrived before the close, an error or timeout_ms without any socket event; the
// time-out restarts on each pass.
std::string raw_exchange(int port, const std::string& bytes, bool half_close, int timeout_ms) {
    int s = connect_loopback(port);
    if (s < 0) return {};
    std::string reply;
    size_t off = 0;
    // Write and read together: the server may answer (and stop reading) before
    // a large request is sent in full.
    for (;;) {
        // POLLOUT is asked for only while bytes remain. A connected socket is nearly always
        // writable, so asking for it afterwards would make the loop spin instead of waiting.
        pollfd p{s, static_cast<short>(POLLIN | (off < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        if (p.revents & POLLIN) {
            char buf[65536];
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        } else if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would kill the test process.
            ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                // A failed send gives up on the rest of the request but keeps reading, so an early
                // answer is still collected.
                off = bytes.size();
            } else {
                off += static_cast<size_t>(n);
            }
            if (off == bytes.size() && half_close) shutdown(s, SHUT_WR);
        } else {
            break;
        }
    }
    close(s);
    return reply;
}

// Walks from answer to answer by header length plus Content-Length; an answer without that header
// counts as having no body. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the header
// ends at 34, so the next answer is sought at 34 + 4 + 5 = 43.
std::vector<int> statuses(const std::string& reply) {
    std::vector<int> out;
    size_t pos = 0;
    while (reply.compare(pos, 9, "HTTP/1.1 ") == 0) {
        out.push_back(std::atoi(reply.c_str() + pos + 9));
        const size_t end = reply.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        size_t length = 0;
        std::string head = reply.substr(pos, end - pos);
        // Header names are case-insensitive, so the search runs on a lowered copy. The offset of
        // 17 added below is the length of "\r\ncontent-length:".
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
            length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        // Interim answers (100 Continue) have no body.
        if (out.back() / 100 == 1) length = 0;
        pos = end + 4 + length;
    }
    return out;
}

// The colon in the comparison keeps a field from matching a longer name that starts the same way.
// atol skips the blanks before the number and stops at the unit.
long proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

int raw_get_status(int port, const std::string& target) {
    int s = connect_loopback(port);
    if (s < 0) return -1;
    // "Connection: close" asks the server to end the connection after its answer, and that is what
    // lets read_all return.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(s);
        return -1;
    }
    std::string reply;
    read_all(s, reply);
    close(s);
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
    return std::stoi(reply.substr(9, 3));
}

std::string raw_exchange(const std::string& address, int port, const std::string& request, const std::string& source) {
    // The 20 s limit applies to each read. When it expires read_all stops and the part received so
    // far is returned, so a request that keeps the connection open costs the full wait.
    int s = connect_from(address, port, source, 20);
    if (s < 0) return {};
    std::string reply;
    if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) read_all(s, reply);
    close(s);
    return reply;
}

TwoHosts::TwoHosts()
    : server_ns_("kt-server-" + std::to_string(getpid())), other_ns_("kt-other-" + std::to_string(getpid())) {
    const std::string s = server_ns_, o = other_ns_;
    // The && chain stops at the first failing step, and that step's exit code sets why_. Both ends
    // share a /24, so they reach each other without routes, and lo is raised because a new
    // namespace starts with loopback down.
    const Result r =
        run_shell("ip netns add " + s + " && ip netns add " + o + " && ip link add veth0 netns " + s +
                  " type veth peer name veth0 netns " + o + " && ip -n " + s + " addr add " + server_address() +
                  "/24 dev veth0 && ip -n " + o + " addr add " + other_address() + "/24 dev veth0 && ip -n " + s +
                  " link set veth0 up && ip -n " + o + " link set veth0 up && ip -n " + s +
                  " link set lo up && ip -n " + o + " link set lo up");
    if (r.exit_code != 0) why_ = "cannot make network namespaces (needs root and ip): " + r.out;
}

// The semicolon lets the second removal run even if the first fails, as after a set-up that broke
// off midway. The veth pair goes away with its namespaces.
TwoHosts::~TwoHosts() { run_shell("ip netns del " + server_ns_ + "; ip netns del " + other_ns_); }

TwoHosts::Inside::Inside(const std::string& ns) {
    // setns moves only the calling thread, so the way back is taken from thread-self. The open
    // descriptor keeps the original namespace reachable until the destructor returns to it.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) close(there);
    // When the constructor throws, ~Inside does not run, so home_ has to be closed here.
    if (!entered && home_ >= 0) close(home_);
    if (!entered) throw std::runtime_error("cannot enter network namespace " + ns + ": " + std::strerror(errno));
}

TwoHosts::Inside::~Inside() {
    if (setns(home_, CLONE_NEWNET) != 0) std::abort();  // a thread left elsewhere would test the wrong network
    close(home_);
}

}  // namespace kt
