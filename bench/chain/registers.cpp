// Simulated registers of a chain for bench/chain/run.sh: REGISTERS per store,
// each from a loopback address of its own (127.1.S.R), running an update
// every PAUSE seconds against its store: the program and package lists, each
// newer archive and its .sig (the signature checked with the release key, as
// a register does), then the register's settings, which ends its run. An
// archive whose check fails ends the run there and is fetched again next
// time, as a register that refuses it does.
//
//   registers PUBKEY_B64 REGISTERS PAUSE_S STORE_CODE:PORT ...
//
// FAULT_MARK=text: archives whose bytes start with it fail the check (the
// fault the scenario injects). Runs until SIGTERM; then prints per store
// "code runs bytes refused" and the totals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

std::string b64decode(const std::string& in) {
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    size_t len = static_cast<size_t>(n);
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;
    out.resize(len);
    return out;
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

EVP_PKEY* g_key = nullptr;

bool verify(const std::string& message, const std::string& sig_b64) {
    const std::string rs = b64decode(sig_b64);
    if (rs.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, g_key) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// One request on a connection of its own; the body of a 200, else nullopt-like "".
bool exchange(int port, const std::string& source, const std::string& request, std::string& body) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return false;
    }
    for (size_t off = 0; off < request.size();) {
        const ssize_t n = send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(s);
    const size_t head = reply.find("\r\n\r\n");
    if (head == std::string::npos || reply.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    body = reply.substr(head + 4);
    return true;
}

std::string json_text(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The text of "result" in a JSON reply, with \r \n \" \\ and \/ undone.
std::string result_text(const std::string& body) {
    const size_t at = body.find("\"result\":\"");
    if (at == std::string::npos) return {};
    std::string out;
    for (size_t i = at + 10; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char e = body[++i];
            out += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
        } else {
            out += body[i];
        }
    }
    return out;
}

std::string field(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return json.substr(from, json.find('"', from) - from);
}

struct Store {
    std::string code;
    int port = 0;
    std::atomic<uint64_t> runs{0}, bytes{0}, refused{0};
};

std::string g_fault;

void register_loop(Store& store, int index, int reg, int pause_s) {
    const std::string source = "127.1." + std::to_string(index) + "." + std::to_string(reg + 1);
    const std::string code = std::to_string(reg + 1);
    std::map<std::string, std::string> held;  // archive name -> stamp installed
    auto rpc = [&](const std::string& module, const std::string& method, const std::string& params, std::string& out) {
        const std::string body = "{\"method\":" + json_text(method) + ",\"params\":" + params + "}";
        return exchange(store.port, source,
                        "POST /rpc/" + module +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        out);
    };
    // The newer entries of a list fetched and checked; false when one is refused.
    auto take = [&](const std::string& list) {
        const size_t eol = list.find("\r\n");
        if (eol == std::string::npos) return true;
        const std::string base = list.substr(0, eol);
        const std::string path = base.substr(base.find('/', 7));
        std::string entries = list.substr(eol + 2, list.rfind('&') - eol - 2);
        for (size_t from = 0; from < entries.size();) {
            size_t end = entries.find("\r\n", from);
            if (end == std::string::npos) end = entries.size();
            const std::string e = entries.substr(from, end - from);
            from = end + 2;
            const size_t eq = e.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = e.substr(0, eq), stamp = e.substr(eq + 1);
            if (held[name] >= stamp) continue;
            std::string zip, sig;
            const std::string get = "GET " + path + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (!exchange(store.port, source, get, zip)) return false;
            store.bytes += zip.size();
            const std::string get_sig =
                "GET " + path + name + ".sig HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (!exchange(store.port, source, get_sig, sig)) return false;
            const std::string sha = sha256_hex(zip);
            const bool faulty = !g_fault.empty() && zip.find(g_fault) != std::string::npos;
            if (faulty || field(sig, "sha256") != sha ||
                !verify("KALSIG1\n" + name + "\n" + stamp + "\n" + sha + "\n", field(sig, "signature"))) {
                ++store.refused;
                return false;
            }
            held[name] = stamp;
        }
        return true;
    };
    // A connection check of a module, as each phase of a run opens with one.
    auto check = [&](const std::string& module) {
        std::string out;
        return exchange(store.port, source,
                        "GET /rpc/" + module + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", out);
    };
    while (!stopping) {
        std::string out;
        const bool ok =
            check("qor.rdmAtualizaEstrutura") &&
            rpc("qor.rdmAtualizaEstrutura", "GetFileVersion", "[\"BPL&Kal.exe\"]", out) && take(result_text(out)) &&
            check("qor.rdmAtualizaEstrutura") && rpc("qor.rdmAtualizaEstrutura", "getVersaoBPL", "[\"KALBPL\"]", out) &&
            take(result_text(out)) && check("qor.rdmExpDados") &&
            rpc("qor.rdmExpDados", "getCxServidor", "[" + json_text(store.code) + "," + json_text(code) + "]", out);
        (void)ok;
        ++store.runs;
        for (int i = 0; i < pause_s * 10 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: registers PUBKEY_B64 REGISTERS PAUSE_S CODE:PORT ...\n");
        return 2;
    }
    const std::string der = b64decode(argv[1]);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    g_key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (!g_key) {
        std::fprintf(stderr, "registers: not a public key\n");
        return 2;
    }
    if (const char* f = std::getenv("FAULT_MARK")) g_fault = f;
    const int per_store = std::atoi(argv[2]), pause_s = std::atoi(argv[3]);
    std::vector<Store> stores(static_cast<size_t>(argc - 4));
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        stores[static_cast<size_t>(i - 4)].code = a.substr(0, a.find(':'));
        stores[static_cast<size_t>(i - 4)].port = std::atoi(a.substr(a.find(':') + 1).c_str());
    }
    signal(SIGTERM, [](int) { stopping = true; });
    std::vector<std::thread> threads;
    for (size_t s = 0; s < stores.size(); ++s)
        for (int r = 0; r < per_store; ++r)
            threads.emplace_back(register_loop, std::ref(stores[s]), static_cast<int>(s), r, pause_s);
    for (auto& t : threads) t.join();
    uint64_t runs = 0, bytes = 0, refused = 0;
    for (const auto& s : stores) {
        std::printf("%s %llu %llu %llu\n", s.code.c_str(), static_cast<unsigned long long>(s.runs.load()),
                    static_cast<unsigned long long>(s.bytes.load()), static_cast<unsigned long long>(s.refused.load()));
        runs += s.runs;
        bytes += s.bytes;
        refused += s.refused;
    }
    std::printf("total %llu %llu %llu\n", static_cast<unsigned long long>(runs), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(refused));
    return 0;
}
