// A chain on one machine: the head office packs releases and moves them ring
// by ring, nginx serves them as the origin, two store kalsrvs follow it, and
// a real KalBpl.exe updates from one store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "Release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::Installation;
using e2e::ReadFile;
using e2e::RunCommand;

std::string Kalsrv() { return std::string(KALBPL_DIST_DIR) + "/kalsrv"; }

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. The socket is closed before returning because nginx has to bind the port itself; it needs
// the number beforehand, for its configuration. Returns 0 if the bind fails.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Tries done about five times a second. The limit is checked between tries only, so a slow done
// can run past it. The steady clock keeps a change of the system time from moving the deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    // One last try, for a condition that came true during the final sleep.
    return done();
}

// Gives an empty string when nothing answers, which the callers take as not ready yet. Without -f,
// curl also returns the page of an HTTP error, so non-empty output only shows that a server
// replied.
std::string Get(const std::string& url) { return RunCommand({"curl", "-s", url}, 30s).output; }

// The head office's folder: the key, the releases' sources and the origin's WWW.
class HeadOffice {
public:
    // Takes the whole ChavePublica= line from keygen's output, because the same line serves as the
    // stores' key file and as a line of the register's settings. The two files are written after
    // keygen, whose --out lies inside dir_, as ofstream makes no folders.
    explicit HeadOffice(const fs::path& dir) : dir_(dir) {
        const auto key = RunCommand({Kalsrv(), "keygen", "--out", (dir_ / "keys").string()}, 30s);
        std::istringstream lines(key.output);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("ChavePublica=", 0) == 0) keyLine_ = l;
        std::ofstream(dir_ / "pub.txt") << keyLine_ << "\n";
        // The order of the lines is the order of the rings: store 0001 alone first, then the
        // remaining stores.
        std::ofstream(dir_ / "rings.txt") << "canary 0001\nrest *\n";
    }
    // Packs a release whose Kal.exe holds bytes, and starts it on the first ring.
    void Publish(const std::string& id, const std::string& bytes, const e2e::Moment& when) {
        const fs::path src = dir_ / ("src-" + id);
        e2e::WriteFile(src / "programas" / "Kal.exe", bytes, when);
        // Only programas gets a file; the other two folders of the release are there but empty.
        fs::create_directories(src / "pacotes");
        fs::create_directories(src / "perifericos");
        const auto pack = RunCommand(
            {Kalsrv(), "pack", "--release", src.string(), "--key", Key(), "--out", Www().string(), "--id", id}, 60s);
        // A fatal assertion leaves Publish only: a failed pack starts no rollout, but the calling
        // test goes on.
        ASSERT_EQ(pack.status, 0) << pack.output;
        const auto start = RunCommand({Kalsrv(), "rollout", "start", "--www", Www().string(), "--key", Key(),
                                       "--release", id, "--rings", (dir_ / "rings.txt").string()},
                                      60s);
        ASSERT_EQ(start.status, 0) << start.output;
    }
    fs::path Www() const { return dir_ / "www"; }
    // The key that pack and rollout sign with stays with the office; the stores are given
    // PubKeyFile and the register KeyLine.
    std::string Key() const { return (dir_ / "keys" / "release-key.pem").string(); }
    std::string PubKeyFile() const { return (dir_ / "pub.txt").string(); }
    const std::string& KeyLine() const { return keyLine_; }

private:
    fs::path dir_;
    std::string keyLine_;
};

// nginx serving WWW, logging each request.
class Origin {
public:
    // port_ is set before the body runs, as the configuration has to name it.
    Origin(const fs::path& dir, const fs::path& www) : dir_(dir), port_(FreePort()) {
        fs::create_directories(dir_ / "logs");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // nginx starts. With daemon off the process started below stays the master, which the
        // destructor can signal. The temporary folders are set inside dir_ so that nginx does not
        // fall back on its built-in paths, which an ordinary user may be unable to write.
        std::ofstream(dir_ / "nginx.conf")
            << (getuid() == 0 ? "user root;\n" : "") << "daemon off;\n"
            << "worker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
            << (dir_ / "logs/error.log").string() << " warn;\nevents { worker_connections 256; }\nhttp {\n"
            << "  access_log " << (dir_ / "logs/access.log").string() << ";\n"
            << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
            << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
            << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
            << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
            << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
            << "  server { listen 127.0.0.1:" << port_ << "; root " << www.string() << "; }\n}\n";
        nginx_ = std::make_unique<Child>(
            std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()},
            dir_.string());
        // Waits until nginx answers, so that the stores do not start against a closed port.
        Eventually([&] { return !Get(Url() + "channel.json").empty(); }, 20s);
    }
    // nginx ends its worker on a stop signal; killed, the master would leave it running.
    ~Origin() { nginx_->Stop(SIGTERM, 10s); }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // How many times the origin served that path in full or in part.
    int Served(const std::string& path) const {
        std::istringstream log(ReadFile(dir_ / "logs/access.log"));
        int n = 0;
        // The opening quote and the space after the path make it match whole: asking for
        // /a/Kal.exe does not count a request for /a/Kal.exe.zip. The status is not read, so a
        // partial or failed request counts like a full one.
        for (std::string l; std::getline(log, l);) n += l.find("\"GET " + path + " ") != std::string::npos;
        return n;
    }

private:
    fs::path dir_;
    int port_;
    std::unique_ptr<Child> nginx_;
};

// A store's kalsrv following the origin.
class Store {
public:
    // The server listens on port 0 and the constructor learns the real port from its log, so two
    // stores never compete for a number. With a cache folder of its own, a store cannot use what
    // another has fetched.
    Store(const fs::path& dir, const std::string& code, const Origin& origin, const HeadOffice& office) : dir_(dir) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "caixas.csv") << "*;*;N\n";
        const std::string log = (dir_ / "kalsrv.log").string();
        server_ = std::make_unique<Child>(
            std::vector<std::string>{Kalsrv(), "--follow", origin.Url(), "--store", code, "--pubkey",
                                     office.PubKeyFile(), "--cache", (dir_ / "cache").string(), "--caixas",
                                     (dir_ / "caixas.csv").string(), "--poll", "1", "--listen", "127.0.0.1:0", "--log",
                                     log, "--server-name", "127.0.0.1"},
            dir_.string());
        const std::string marker = "listening on http://127.0.0.1:";
        Eventually(
            [&] {
                // The log is read anew on each try until the marker shows. stoi stops at the first
                // character that is no digit, so whatever follows the port does no harm. If the
                // marker does not come in time, port_ stays 0.
                const std::string text = ReadFile(log);
                const auto p = text.find(marker);
                if (p == std::string::npos) return false;
                port_ = std::stoi(text.substr(p + marker.size()));
                return true;
            },
            20s);
    }
    int Port() const { return port_; }
    std::string Metrics() const { return Get("http://127.0.0.1:" + std::to_string(port_) + "/metrics"); }
    bool Serving(const std::string& id) const {
        // The quotes and the brace close the label, so release A is not found in a line for AB.
        // The number after the brace is not read; the line's presence is enough.
        return Metrics().find("kalsrv_chain_release_served{release=\"" + id + "\"}") != std::string::npos;
    }
    std::string Log() const { return ReadFile(dir_ / "kalsrv.log"); }

private:
    fs::path dir_;
    int port_ = 0;
    std::unique_ptr<Child> server_;
};

class ChainE2e : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, while TearDown still runs.
    void SetUp() override {
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kalbpl-e2e-chain-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // mkdtemp makes the folder for its owner only; this lets processes under other accounts
        // enter and read it.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // The servers are locals of the test body, so they have stopped before the folder goes. With
    // the error code, a folder that cannot be removed throws nothing.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(ChainE2e, TwoStoresFollowTheOriginAndARegisterUpdatesFromTheCanary) {
    HeadOffice office(dir_ / "office");
    // Both programs are 90005 bytes long and differ only in content, so a mix-up of the releases
    // cannot pass on size.
    const std::string kalA = "Kal A" + std::string(90000, 'a'), kalB = "Kal B" + std::string(90000, 'b');
    // A is published before the origin and the stores start, so they find a channel from the
    // beginning.
    office.Publish("A", kalA, {2026, 12, 1, 10, 30, 0});
    Origin origin(dir_ / "origin", office.Www());
    Store canary(dir_ / "store-0001", "0001", origin, office);
    Store other(dir_ / "store-0002", "0002", origin, office);
    // A was started with the same rings as B will be, yet both stores are expected to serve it: it
    // is the first release, with none before it.
    ASSERT_TRUE(Eventually([&] { return canary.Serving("A") && other.Serving("A"); }, 60s))
        << canary.Log() << other.Log();

    office.Publish("B", kalB, {2026, 12, 18, 9, 0, 0});  // to the canary ring only
    ASSERT_TRUE(Eventually([&] { return canary.Serving("B"); }, 60s)) << canary.Log();
    // Looked at only once the canary has B, when a store that ignored the rings would have had its
    // chance to switch too.
    EXPECT_TRUE(other.Serving("A")) << other.Metrics();

    Installation inst("chain");
    std::ofstream(inst.UnixDir() + "_dll.ini", std::ios::binary)
        << "[Servidor]\r\nHost=127.0.0.1\r\nPorta=" << canary.Port()
        << "\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n[Seguranca]\r\n"
        << office.KeyLine() << "\r\n";
    // Older than B's program, so the register has something to fetch.
    e2e::WriteFile(fs::path(inst.UnixDir()) / "Kal.exe", "Kal 0", {2025, 3, 10, 8, 0, 0});
    auto kal = inst.Start("1_");
    ASSERT_TRUE(kal->Wait(180s).has_value()) << "KalBpl.exe 1_ did not end by itself";

    // The register took B's program, with B's signature, from its store.
    EXPECT_EQ(ReadFile(fs::path(inst.UnixDir()) / "Dados/Kal_Bpl/Kal.exe"), kalB);
    const auto texts = inst.LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), " ----         : Download realizado com sucesso)"), texts.end());
    // Each store fetched each archive of its releases once; no register went to the origin.
    EXPECT_EQ(origin.Served("/releases/A/programas/Kal.exe.zip"), 2);
    // The canary alone fetched B. A second request would mean that store 0002 took it too early or
    // that the register went past its store.
    EXPECT_EQ(origin.Served("/releases/B/programas/Kal.exe.zip"), 1);
    const std::string metrics = canary.Metrics();
    // The register has only staged B and not installed it, so it still counts as updating.
    EXPECT_NE(metrics.find("kalsrv_chain_registers{release=\"B\",state=\"updating\"} 1"), std::string::npos) << metrics;
}

}  // namespace
