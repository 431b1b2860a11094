// Helpers for kalsrv's tests: temporary folders, a release with known dates,
// the real kalsrv binary as a child process, and an independent verifier of
// signatures and digests.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace fs = std::filesystem;

namespace kt {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Local wall-clock time, as the server renders it.
time_t local_time(int y, int mo, int d, int h, int mi, int s);
void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);
void set_mtime(const fs::path& p, time_t t);
std::string pseudo_random(size_t n, unsigned seed);

struct Result {
    int exit_code = -1;
    std::string out, err;
};
// Runs kalsrv with args to its end (at most 20 s).
Result run_kalsrv(const std::vector<std::string>& args);
// Runs a shell command; stdout and stderr together.
Result run_shell(const std::string& command);

// The release key of the test run, made once by "kalsrv keygen".
struct Key {
    fs::path pem;
    std::string public_b64;  // from the ChavePublica= line
};
const Key& test_key();

// A release with known files and dates (see the .cpp for the contents).
struct ReleaseFiles {
    time_t kal = 0, kalsinc = 0, rtl = 0, vcl = 0, dll = 0, altera = 0, report = 0, kalimp = 0;
    time_t pkg_cmd = 0, pkg_kal = 0, pkg_short = 0, swmfd = 0, pcscale = 0;
};
ReleaseFiles make_release(const fs::path& dir);

class Kalsrv {
public:
    // Starts kalsrv --listen HOST:0 plus args and waits for its banner. The
    // files a test has just written are served at once (--settle 0) unless
    // args set --settle.
    explicit Kalsrv(const std::vector<std::string>& args, const std::string& host = "127.0.0.1");
    ~Kalsrv();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;
    // Everything kalsrv wrote to stderr so far.
    std::string log() const;
    // Waits up to a second for text to appear in the log.
    bool log_contains(const std::string& text) const;
    // POST /rpc/module with {"method", "params"}.
    httplib::Result call(const std::string& module, const std::string& body) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int err_fd_ = -1;
    std::thread drain_;
    mutable std::mutex mutex_;
    std::string log_;
};

std::string sha256_hex(const std::string& data);
std::string sha256_raw(const std::string& data);
std::string base64_decode(const std::string& b64);
std::string base64_encode(const std::string& raw);
// Verifies a base64 r||s ECDSA P-256 signature over SHA-256(message) with a
// base64 DER SubjectPublicKeyInfo, using OpenSSL directly.
bool verify_signature(const std::string& public_b64, const std::string& message, const std::string& signature_b64);
std::string http_date(time_t t);
// Status code of "GET target" sent byte for byte, bypassing any client-side
// normalisation of the target.
int raw_get_status(int port, const std::string& target);
// Sends bytes on a new connection, half-closes it when asked, and returns
// everything received until the server closes or timeout_ms of silence.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false, int timeout_ms = 5000);
// The status codes of every answer in a raw reply, in order.
std::vector<int> statuses(const std::string& reply);
// A connected loopback socket, or -1; from a loopback address of its own
// (127.0.0.2, ...) when source is given, as another register would connect.
int connect_loopback(int port, const std::string& source = "");
// A value in kB of /proc/PID/status ("VmRSS", "VmHWM"); -1 when unknown.
long proc_status_kb(pid_t pid, const std::string& field);

// One request sent byte for byte to address:port from the local address
// source (any when empty); the whole answer, "" when no connection.
std::string raw_exchange(const std::string& address, int port, const std::string& request,
                         const std::string& source = "");
// Two hosts of the test's own: network namespaces joined by a veth pair, the
// server's end at server_address() and another computer's at
// other_address(). Nothing of the machine's own network is touched; both
// are removed at the end. Needs root and ip(8): ok() tells, why() says why not.
class TwoHosts {
public:
    TwoHosts();
    ~TwoHosts();
    TwoHosts(const TwoHosts&) = delete;
    TwoHosts& operator=(const TwoHosts&) = delete;
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    static constexpr const char* server_address() { return "192.0.2.1"; }
    static constexpr const char* other_address() { return "192.0.2.2"; }

    // Runs f with the calling thread in the server's or the other computer's
    // namespace: sockets it opens and processes it starts stay there.
    template <class F>
    auto as_server(F&& f) const {
        const Inside in(server_ns_);
        return f();
    }
    template <class F>
    auto as_other(F&& f) const {
        const Inside in(other_ns_);
        return f();
    }

private:
    class Inside {
    public:
        explicit Inside(const std::string& ns);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int home_ = -1;
    };
    std::string server_ns_, other_ns_, why_;
};

}  // namespace kt
