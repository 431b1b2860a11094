// Simulated registers for the benchmark: each client runs the requests of an
// update run that finds nothing new (connection checks, the program and
// package lists, the register's settings, a signature) again and again from
// its own loopback address, one request per connection, and the whole prints
// "requests seconds p50_us p99_us failures".
//
//   registers PORT CLIENTS SECONDS [flood]
//
// flood: every client calls from 127.0.0.1, without connection checks, a
// remote call and an archive again and again, as a hostile client would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One exchange; false when the answer is not a 200.
bool exchange(int port, const std::string& source, const std::string& request) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    std::string reply;
    char buf[16384];
    ssize_t n;
    while (ok && (n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(s);
    return ok && reply.rfind("HTTP/1.1 200", 0) == 0;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string post(const std::string& module, const std::string& body) {
    return "POST /rpc/" + module +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "flood")) {
        std::fprintf(stderr, "usage: registers PORT CLIENTS SECONDS [flood]\n");
        return 2;
    }
    const bool flood = argc == 5;
    const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]);
    const auto duration = std::chrono::seconds(std::atoi(argv[3]));
    const char* structure = "qor.rdmAtualizaEstrutura";
    const char* exported = "qor.rdmExpDados";

    std::atomic<uint64_t> failures{0};
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(clients));
    const auto start = Clock::now(), end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            const std::string source =
                flood ? "127.0.0.1" : "127.0." + std::to_string(1 + c / 250) + "." + std::to_string(2 + c % 250);
            char codes[64];
            std::snprintf(codes, sizeof codes, "[\"%04d\",\"%03d\"]", 1 + c / 100, c % 100);
            const std::vector<std::string> hostile = {
                post(structure, R"({"method":"GetFileVersion","params":["BPL&Kal.exe"]})"),
                get("/arquivos/programas/Kal.exe.zip"),
                get("/arquivos/programas/Kal.exe.zip.sig"),
            };
            const std::vector<std::string> update = {
                get(std::string("/rpc/") + structure),
                post(structure, R"({"method":"GetFileVersion","params":["BPL&Kal.exe"]})"),
                post(structure, R"({"method":"GetFileVersion","params":["&KalSinc.exe"]})"),
                get("/arquivos/programas/Kal.exe.zip.sig"),
                get(std::string("/rpc/") + structure),
                post(structure, R"({"method":"getVersaoBPL","params":["BPL&Kal.exe"]})"),
                get(std::string("/rpc/") + exported),
                post(exported, R"({"method":"getConnexStr","params":[]})"),
                post(exported, std::string(R"({"method":"getCxServidor","params":)") + codes + "}"),
            };
            const auto& run = flood ? hostile : update;
            auto& mine = latencies[static_cast<size_t>(c)];
            while (Clock::now() < end)
                for (const auto& req : run) {
                    const auto t0 = Clock::now();
                    if (!exchange(port, source, req)) ++failures;
                    mine.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
                }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0u : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%zu %.2f %u %u %llu\n", all.size(), seconds, pct(0.5), pct(0.99),
                static_cast<unsigned long long>(failures.load()));
    return 0;
}
