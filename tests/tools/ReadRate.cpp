// How fast one HTTP body is read under this Wine: through the updater's own
// WinHTTP client and through a bare Winsock socket. The update benchmark
// prints both beside curl, to tell the HTTP stack's share of the transfer.
//   readrate URL [RUNS]   prints "winhttp BYTES SECONDS" (the client as the
//                         updater sets it), "winhttp-SIZEk[-available] BYTES
//                         SECONDS" (buffers of SIZE KiB, or what the
//                         query-available call reports up to that) and
//                         "winsock BYTES SECONDS", the fastest of RUNS
//                         (default 3) each
#include "platform/win32/Win32Api.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32Time.h"
#include "platform/win32/WinHttpClient.h"

namespace {

double Now() { return static_cast<double>(win32::MonotonicNanoseconds()) / 1e9; }

struct Url {
    std::string host, port, path;
};

bool ParseUrl(const std::string& url, Url& u) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    const auto slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    u.path = slash == std::string::npos ? "/" : url.substr(slash);
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    return !u.host.empty();
}

// The body's bytes as the updater receives them, read in the given way, or -1.
long long ThroughWinHttp(const std::string& url, std::size_t readSize, bool askAvailable) {
    win32::WinHttpClient client;
    client.readSize = readSize;
    client.askAvailable = askAvailable;
    platform::HttpRequest request;
    request.url = url;
    long long bytes = 0;
    try {
        const auto response =
            client.Download(request, [&](const char*, std::size_t n) { bytes += static_cast<long long>(n); });
        if (response.status != 200) return -1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "winhttp: %s\n", e.what());
        return -1;
    }
    return bytes;
}

// Every byte of the answer to a GET that closes the connection, or -1.
long long ThroughWinsock(const Url& u) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found) != 0) return -1;
    const SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const bool connected = s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    freeaddrinfo(found);
    if (!connected) {
        if (s != INVALID_SOCKET) closesocket(s);
        return -1;
    }
    const std::string request = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + "\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
        closesocket(s);
        return -1;
    }
    static char buffer[1 << 20];
    long long bytes = 0;
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) bytes += n;
    closesocket(s);
    return bytes;
}

template <class Read>
bool Report(const std::string& name, int runs, Read read) {
    double best = 0;
    long long bytes = 0;
    for (int r = 0; r < runs; ++r) {
        const double start = Now();
        bytes = read();
        const double seconds = Now() - start;
        if (bytes < 0) return false;
        if (r == 0 || seconds < best) best = seconds;
    }
    std::printf("%s %lld %.4f\n", name.c_str(), bytes, best);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: readrate URL [RUNS]\n");
        return 2;
    }
    std::string url;
    for (const wchar_t* c = argv[1]; *c; ++c) url += static_cast<char>(*c);  // an ASCII address
    const int runs = argc > 2 ? std::max(1, _wtoi(argv[2])) : 3;
    Url u;
    if (!ParseUrl(url, u)) {
        std::fprintf(stderr, "readrate: not an http:// address: %s\n", url.c_str());
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    // The updater's own way first, then the other ways WinHTTP can be read.
    bool ok = Report("winhttp", runs, [&] {
        const win32::WinHttpClient defaults;
        return ThroughWinHttp(url, defaults.readSize, defaults.askAvailable);
    });
    for (const std::size_t kib : {8u, 64u, 256u, 1024u, 4096u})
        for (const bool ask : {false, true})
            ok = ok && Report("winhttp-" + std::to_string(kib) + "k" + (ask ? "-available" : ""), runs,
                              [&] { return ThroughWinHttp(url, kib * 1024, ask); });
    // Several bodies at once, each through a client of its own: what
    // receiving ahead by more than one archive could win.
    for (const int together : {2, 3, 4})
        ok = ok && Report("winhttp-x" + std::to_string(together), runs, [&] {
                 std::vector<long long> got(together, -1);
                 std::vector<std::thread> readers;
                 const win32::WinHttpClient defaults;
                 for (int i = 0; i < together; ++i)
                     readers.emplace_back(
                         [&, i] { got[i] = ThroughWinHttp(url, defaults.readSize, defaults.askAvailable); });
                 for (auto& t : readers) t.join();
                 long long all = 0;
                 for (const long long n : got) {
                     if (n < 0) return -1LL;
                     all += n;
                 }
                 return all;
             });
    ok = ok && Report("winsock", runs, [&] { return ThroughWinsock(u); });
    WSACleanup();
    return ok ? 0 : 1;
}
