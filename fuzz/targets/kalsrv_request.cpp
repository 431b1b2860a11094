// kalsrv's handling of what a request carries: Range headers against a body
// size, percent-encoded paths, archive and release names, and remote calls
// (module, method and parameters as JSON) against a small release folder.
// The first byte picks the part; Range takes the body size from the next 8.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli.hpp"
#include "http.hpp"
#include "http_engine.hpp"
#include "log.hpp"
#include "release.hpp"
#include "rpc.hpp"
#include "util.hpp"

namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order of declaration, so rpc goes before the release, config
// and log it was built from.
struct Server {
    fs::path root;
    kalsrv::Log log;
    kalsrv::Config config;
    std::unique_ptr<kalsrv::Release> release;
    std::unique_ptr<kalsrv::Rpc> rpc;

    Server() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/kalsrv-fuzz-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* d : {"programas", "pacotes", "perifericos"}) fs::create_directories(root / d);
        // Each file holds its own relative path as content. The temporary streams close at the end
        // of their statement, so the files are complete before Release is built.
        for (const char* f :
             {"programas/Kal.exe", "programas/_rtl.bpl", "programas/_dll.bpl", "pacotes/PKG_KALFISCAL.bpl",
              "pacotes/PKG_CMD.bpl", "perifericos/DllBema.dll", "perifericos/Sat.dll"})
            std::ofstream(root / f) << f;
        std::ofstream(root / "caixas.csv") << "1;2;S\n*;*;N\n";
        log.open_file("/dev/null");
        config.release = root;
        release = std::make_unique<kalsrv::Release>(root, log);
        rpc = std::make_unique<kalsrv::Rpc>(*release, config, log);
    }
    ~Server() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and shared by the later ones, so the folder is set up once per
    // process.
    static Server server;
    // Without a byte there is no selector, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Remainders 2 and 3 both reach the default, so remote calls get two of the five shares: byte
    // 7 gives 7 % 5 = 2.
    switch (data[0] % 5) {
        case 0: {
            std::uint64_t body = 0;
            std::memcpy(&body, rest.data(), std::min<std::size_t>(8, rest.size()));
            // Keeps the size below 2^40. It may be 0, and then a Part answer always aborts, since
            // last < 0 cannot hold.
            body %= (1ull << 40);
            const std::string header = rest.size() > 8 ? rest.substr(8) : std::string();
            const kalsrv::ByteRange r = kalsrv::parse_range(header, body);
            if (r.kind == kalsrv::ByteRange::Part && !(r.first <= r.last && r.last < body)) std::abort();
            break;
        }
        case 1: {
            const bool servable = kalsrv::name_problem(rest).empty();
            if (servable && (rest.find_first_of("/\\&=\r\n") != std::string::npos || rest == "." || rest == ".."))
                std::abort();
            // A name that find turns up must also pass name_problem; the reverse is not asked, as
            // a good name may simply not exist.
            for (const auto area : kalsrv::kAreas)
                if (auto fi = server.release->find(area, rest); fi && !servable) std::abort();
            break;
        }
        case 4: {
            const auto path = kalsrv::decode_path(rest);
            if (path && path->find('\0') != std::string::npos) std::abort();
            // Text without a percent sign must come back unchanged: "a+b" stays "a+b".
            if (path && rest.find('%') == std::string::npos && *path != rest) std::abort();
            break;
        }
        default: {
            // "module\nbody"
            const auto nl = rest.find('\n');
            // Without a newline the whole text becomes the body of a call to a fixed module.
            const std::string module = nl == std::string::npos ? "qor.rdmAtualizaEstrutura" : rest.substr(0, nl);
            const std::string body = nl == std::string::npos ? rest : rest.substr(nl + 1);
            const kalsrv::RpcReply reply = server.rpc->call(module, body, "http://127.0.0.1:8090/arquivos/");
            if (reply.body.empty() || !kalsrv::is_valid_utf8(reply.body)) std::abort();
            break;
        }
    }
    return 0;
}
