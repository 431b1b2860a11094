/*
 * Turns parsed requests into answers: remote calls, archives with byte ranges and signatures, and
 * added routes. The HTTP engine asks work() where a request may run, tries answer_now() on the
 * connection's own thread for archives, and otherwise calls answer(), which picks the handler by
 * path. There are two modes: without chain_, archives come from a release folder and may be built
 * on demand; with it, they are opened from a cache of releases and pins_ ties each client address
 * to one release. Routes and observer are set first, then bind() fixes the port that archive
 * addresses may need, then serve() runs until stop().
 */
#include "http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "archives.hpp"
#include "chain/release_cache.hpp"
#include "checks.hpp"
#include "rpc.hpp"
#include "settle.hpp"
#include "signing.hpp"
#include "util.hpp"

namespace kalsrv {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

// The length test comes first: with a tail longer than s the subtraction would wrap round.
bool ends_with_ci(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && iequals_ascii(s.substr(s.size() - tail.size()), tail);
}

// Takes decimal digits only, with no sign or spaces. The limit of 19 digits keeps the sum from
// overflowing, since 9999999999999999999 still fits in 64 bits. After a failure, out may hold a
// partial value.
bool parse_u64(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

Answer not_allowed(const std::string& allow) {
    Answer a = error_answer(405, "method not allowed; allowed: " + allow);
    a.headers.emplace_back("Allow", allow);
    return a;
}

// The constructor writes the process id here in a private cache folder, and remove_orphan_caches
// reads it to tell whether the owner still runs.
constexpr const char* kOwnerFile = "owner.pid";

Answer json_answer(int status, std::string body) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", kJson);
    a.body = std::move(body);
    return a;
}

// An archive's answer from an open file (taken over): whole, or the part a
// Range asks for.
Answer file_answer(const HttpRequest& req, int fd, uint64_t size, const std::string& etag,
                   const std::string& last_modified, const std::string& sha256_b64) {
    Answer out;
    // The descriptor lives as long as the last copy of this pointer, so it closes once the answer
    // is sent or dropped, and also on the 416 path below, where out is discarded.
    out.file = std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    // Digest, date and tag describe the whole file, so they stay the same when only a part is
    // sent.
    out.headers = {{"Content-Type", "application/zip"},
                   {"Cache-Control", "no-cache"},
                   {"Repr-Digest", "sha-256=:" + sha256_b64 + ":"},
                   {"Last-Modified", last_modified},
                   {"ETag", etag},
                   {"Accept-Ranges", "bytes"}};
    out.file_length = size;

    const std::string range_header = req.header("Range");
    if (range_header.empty()) return out;
    const std::string if_range = req.header("If-Range");
    // If-Range carries the tag or date of the copy the client already has part of. When neither
    // matches, the file has changed, and the whole of it is sent so that parts of two versions are
    // not joined.
    if (!if_range.empty() && if_range != etag && if_range != last_modified) return out;
    const ByteRange range = parse_range(range_header, size);
    if (range.kind == ByteRange::Unsatisfiable) {
        Answer u = error_answer(416, "range not satisfiable");
        u.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return u;
    }
    // For a file of 1000 bytes, "bytes=200-299" gives offset 200, length 100 and "Content-Range:
    // bytes 200-299/1000". A range of kind Whole skips this and leaves the full file as set above.
    if (range.kind == ByteRange::Part) {
        out.status = 206;
        out.file_offset = range.first;
        out.file_length = range.last - range.first + 1;
        out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size));
    }
    return out;
}

}  // namespace

// r starts as Whole, so each early "return r" means that the header is ignored. Only the last line
// turns it into Part, after first and last have been fitted to the size.
ByteRange parse_range(const std::string& header, uint64_t size) {
    ByteRange r;
    std::string h = trim(header);
    if (h.rfind("bytes=", 0) != 0) return r;
    std::string set = trim(std::string_view(h).substr(6));
    if (set.find(',') != std::string::npos) return r;
    size_t dash = set.find('-');
    if (dash == std::string::npos) return r;
    std::string a = trim(set.substr(0, dash)), b = trim(set.substr(dash + 1));
    uint64_t first = 0, last = 0;
    if (a.empty()) {  // suffix: the last n bytes
        if (!parse_u64(b, last)) return r;
        if (last == 0 || size == 0) return {ByteRange::Unsatisfiable};
        // With size 1000, "bytes=-300" gives 700 to 999. Asking for more than there is, as in
        // "bytes=-5000", gives the whole body as a part, 0 to 999.
        r.first = last >= size ? 0 : size - last;
        r.last = size - 1;
    } else {
        if (!parse_u64(a, first)) return r;
        if (b.empty()) {
            last = size ? size - 1 : 0;
        } else if (!parse_u64(b, last) || last < first) {
            return r;  // not a valid range: ignored
        }
        // This also catches size 0, whatever first is, so size - 1 below cannot wrap.
        if (first >= size) return {ByteRange::Unsatisfiable};
        r.first = first;
        // An end beyond the body is cut to its last byte: "bytes=900-5000" of 1000 bytes becomes
        // 900 to 999.
        r.last = std::min(last, size - 1);
    }
    r.kind = ByteRange::Part;
    return r;
}

// An empty TMPDIR counts as unset. The constructor and remove_orphan_caches both use this, so the
// clean-up looks where the folders are made.
std::filesystem::path private_cache_parent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A folder is removed only when its name, its owner and a dead process id all agree. Whatever is
// in doubt is left alone, and a temporary folder that cannot be listed simply gives no entries.
void remove_orphan_caches(Log& log) {
    const auto tmp = private_cache_parent();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("kalsrv-cache-", 0) != 0 || !e.is_directory(ec)) continue;
        struct stat st {};
        // lstat looks at the entry itself, not at what a link points to. Folders of other users
        // are skipped.
        if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::ifstream in(e.path() / kOwnerFile);
        long pid = 0;
        // A folder without a readable id may belong to a run that has made it but not yet written
        // the file.
        if (!(in >> pid) || pid <= 0) continue;
        // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves that
        // it is gone; another error, such as EPERM, can come from a live process.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::filesystem::remove_all(e.path(), ec);
        if (!ec) log.line("removed the cache folder " + e.path().string() + " of an earlier run");
    }
}

// The order matters: settling_ refers to *release_, store_ to *signer_, and rpc_ to both *release_
// and the packed folder. The engine starts last because it is given this object as its router.
HttpServer::HttpServer(const Config& config, Log& log) : config_(config), log_(log) {
    struct stat st {};
    if (::stat(config_.release.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Fatal("release folder " + config_.release.string() + " does not exist or is not a folder");
    signer_ = std::make_unique<Signer>(Signer::load(config_.key));
    release_ = std::make_unique<Release>(config_.release, log_);
    settling_ = std::make_unique<Settling>(*release_, std::chrono::seconds(config_.settle_seconds), log_);

    bool persistent = !config_.cache_dir.empty();
    std::filesystem::path cache = config_.cache_dir;
    if (persistent) {
        std::error_code ec;
        // Archives found here are signed as they are: keep it as private as the key.
        if (std::filesystem::create_directories(cache, ec))
            std::filesystem::permissions(cache, std::filesystem::perms::owner_all, ec);
        if (ec) throw Fatal("cannot create cache folder " + cache.string() + ": " + ec.message());
    } else {
        // mkdtemp replaces the X's in tmpl with the name it made. The prefix must match the one
        // remove_orphan_caches looks for.
        std::string tmpl = private_cache_parent().string() + "/kalsrv-cache-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw Fatal("cannot create a cache folder: " + std::string(std::strerror(errno)));
        cache = tmpl;
        std::ofstream(cache / kOwnerFile) << ::getpid() << "\n";
    }
    store_ = std::make_unique<ArchiveStore>(cache, persistent, *signer_, log_);
    // Must come before rpc_, which gets the bare pointer; without a packed folder that pointer is
    // null.
    if (!config_.packed.empty()) packed_ = std::make_unique<PackedFolder>(config_.packed);
    rpc_ = std::make_unique<Rpc>(*release_, config_, log_, packed_.get());
    start_engine();
}

// Release, settling, signer, store and rpc_ all stay null in this mode, so the request handlers
// test chain_ before they reach for any of them. The releases object is kept by address and must
// outlive the server.
HttpServer::HttpServer(const Config& config, Log& log, const chain::ReleaseCache& releases)
    : config_(config),
      log_(log),
      chain_(&releases),
      pins_(std::make_unique<chain::RunPins>(std::chrono::seconds(120))) {
    start_engine();
}

void HttpServer::start_engine() {
    Limits limits;
    limits.workers = config_.threads;
    limits.request_timeout = std::chrono::seconds(config_.request_timeout);
    limits.max_connections = static_cast<size_t>(config_.max_connections);
    limits.per_address = static_cast<size_t>(config_.connections_per_address);
    engine_ = std::make_unique<HttpEngine>(limits, log_, *this);
}

// Defined here because the header only declares the classes held by unique_ptr. Members are
// destroyed in reverse order, so engine_ goes first and joins its worker pools while the objects
// used by their handlers still exist.
HttpServer::~HttpServer() = default;

// The base comes from the configured public address first, then from a Host header naming a known
// server, then from the local address the client connected to.
std::string HttpServer::archives_base(const HttpRequest& req) const {
    if (!config_.public_url.empty()) return config_.public_url;
    // A Host header is the client's word: echoed only when it names this
    // server, else a forged one would send registers elsewhere.
    const std::string host = lower_ascii(trim(req.header("Host")));
    // "caixa:8090" splits into name "caixa" and port "8090". Without a colon the whole host is the
    // name and no port is needed; a colon must be followed by one to five digits.
    const size_t colon = host.rfind(':');
    const std::string name = host.substr(0, colon), port = colon == std::string::npos ? "" : host.substr(colon + 1);
    const bool port_ok = colon == std::string::npos || (!port.empty() && port.size() <= 5 &&
                                                        port.find_first_not_of("0123456789") == std::string::npos);
    if (port_ok &&
        std::find(config_.server_names.begin(), config_.server_names.end(), name) != config_.server_names.end())
        return "http://" + host + "/arquivos/";
    std::string h = req.local_address;
    if (h.empty()) {
        h = config_.listen_host;
        if (h == "0.0.0.0" || h.empty()) h = "127.0.0.1";
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return "http://" + h + ":" + std::to_string(req.local_port ? req.local_port : port_) + "/arquivos/";
}

// Adding the same path and method again replaces the handler. The map has no lock and worker
// threads read it, so it must be filled before serving starts.
void HttpServer::add_route(const std::string& method, const std::string& path, RouteHandler handler) {
    routes_[path][method] = std::move(handler);
}

void HttpServer::set_observer(RequestObserver* observer) { engine_->set_observer(observer); }

Router::Work HttpServer::work(const std::string& path) const {
    // Remote calls only look at the release folder's entries; archives may
    // have to be built; added pages are someone else's and may block.
    if (path.rfind("/rpc/", 0) == 0) return Work::Inline;
    if (path.rfind("/arquivos/", 0) == 0) return Work::SlowPool;
    return Work::Pool;
}

// The engine passes HEAD on as GET and leaves out the body itself, which is why handlers test only
// for GET while the Allow lists name HEAD too. Except in the archive branch with chain_, a path
// that fits no branch falls through to the added routes and then to 404.
Answer HttpServer::answer(const HttpRequest& req, const std::optional<std::string>& decoded) {
    if (!decoded) return error_answer(400, "bad percent-encoding in the path");
    const std::string& path = *decoded;

    if (path.rfind("/rpc/", 0) == 0 && path.find('/', 5) == std::string::npos) {
        const std::string module = path.substr(5);
        if (req.method != "GET" && req.method != "POST") return not_allowed("GET, HEAD, POST");
        if (!is_module(module)) return error_answer(404, "unknown module " + module);
        // Such a GET is also reported to pins_, with the release current at that moment; before a
        // first release there is nothing to report.
        if (req.method == "GET" && chain_ && iequals_ascii(module, kModuleStructure))
            if (auto current = chain_->current())
                pins_->check(req.peer_address, current->id(), std::chrono::steady_clock::now());
        if (req.method == "GET") return json_answer(200, R"({"result":"ok"})");
        return rpc(req, module);
    }

    const std::string arquivos = "/arquivos/";
    if (chain_ && path.rfind(arquivos, 0) == 0) {
        // /arquivos/<release>/<folder>/<name>
        const size_t s1 = path.find('/', arquivos.size()), s2 = s1 == std::string::npos ? s1 : path.find('/', s1 + 1);
        if (s2 != std::string::npos && path.find('/', s2 + 1) == std::string::npos) {
            const std::string folder = path.substr(s1 + 1, s2 - s1 - 1);
            for (Area area : kAreas)
                if (folder == area_folder(area)) {
                    if (req.method != "GET") return not_allowed("GET, HEAD");
                    return chain_archive(req, path.substr(arquivos.size(), s1 - arquivos.size()), area,
                                         path.substr(s2 + 1));
                }
        }
        return error_answer(404, "not found: " + path);
    }
    if (path.rfind(arquivos, 0) == 0) {
        const size_t slash = path.find('/', arquivos.size());
        if (slash != std::string::npos && path.find('/', slash + 1) == std::string::npos) {
            const std::string folder = path.substr(arquivos.size(), slash - arquivos.size());
            for (Area area : kAreas)
                if (folder == area_folder(area)) {
                    if (req.method != "GET") return not_allowed("GET, HEAD");
                    // The optional is used without a test: this relies on the store giving an
                    // archive or throwing when it may build.
                    return *archive(req, area, path.substr(slash + 1), true);
                }
        }
    }

    if (auto r = routes_.find(path); r != routes_.end()) {
        auto h = r->second.find(req.method);
        if (h == r->second.end()) {
            std::string allow;
            // The map is sorted by method, so a path with GET and POST answers "GET, HEAD, POST".
            for (const auto& [m, _] : r->second)
                allow += (allow.empty() ? "" : ", ") + m + (m == "GET" ? ", HEAD" : "");
            return not_allowed(allow);
        }
        HttpResponse out = h->second(req);
        Answer a;
        a.status = out.status;
        a.headers = std::move(out.headers);
        a.headers.emplace_back("Content-Type", out.content_type);
        a.body = std::move(out.body);
        return a;
    }
    return error_answer(404, "not found: " + path);
}

// Runs on the connection's event loop, where a build would hold up the other connections. nullopt
// sends the request to the slow pool, where answer() starts afresh; any other result, a 404 or 503
// included, is final.
std::optional<Answer> HttpServer::answer_now(const HttpRequest& req, const std::optional<std::string>& decoded) {
    const std::string arquivos = "/arquivos/";
    if (!decoded || req.method != "GET" || decoded->rfind(arquivos, 0) != 0) return std::nullopt;
    if (chain_) return answer(req, decoded);  // a file of the cache opened: nothing to build
    const std::string& path = *decoded;
    const size_t slash = path.find('/', arquivos.size());
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) return std::nullopt;
    const std::string folder = path.substr(arquivos.size(), slash - arquivos.size());
    for (Area area : kAreas)
        if (folder == area_folder(area)) return archive(req, area, path.substr(slash + 1), false);
    return std::nullopt;
}

namespace {

// A remote call's answer, with what the request log and the fleet status record of it.
Answer rpc_answer(RpcReply r, const std::string& module) {
    Answer a = json_answer(r.status, std::move(r.body));
    a.record.rpc_module = module;
    a.record.rpc_method = std::move(r.method);
    a.record.rpc_params = std::move(r.params);
    a.record.rpc_ok = r.status == 200;
    a.record.rpc_result = std::move(r.result);
    a.record.rpc_error = std::move(r.error);
    return a;
}

}  // namespace

Answer HttpServer::rpc(const HttpRequest& req, const std::string& module) {
    if (chain_) return chain_rpc(req, module);
    RpcReply r = rpc_->call(module, req.body, archives_base(req));
    return rpc_answer(std::move(r), module);
}

// Each round finds the release file, checks that it has settled, gets its archive, opens it and,
// if a build was allowed, checks the file again. Only a round that passes all of this is answered;
// after four failed rounds the client gets a 503.
std::optional<Answer> HttpServer::archive(const HttpRequest& req, Area area, const std::string& name, bool may_build) {
    const bool want_sig = ends_with_ci(name, ".zip.sig");
    if (!want_sig && !ends_with_ci(name, ".zip"))
        return error_answer(404, "no such archive: names end with .zip or .zip.sig");
    // Cuts ".sig" and then ".zip", four characters each: "a.dll.zip.sig" gives the archive
    // "a.dll.zip" and the release file "a.dll".
    const std::string archive_name = want_sig ? name.substr(0, name.size() - 4) : name;
    const std::string file_name = archive_name.substr(0, archive_name.size() - 4);
    if (auto problem = name_problem(file_name); !problem.empty())
        return error_answer(404, "no such archive (" + problem + ")");

    // The file is looked up again on every request, so a changed release
    // file never gets a stale archive. A change in the middle of a build, or
    // a newer build removing the archive just found, means another round.
    // A file still being written is neither built nor served: a register
    // would install the part copied so far, with a valid signature.
    std::optional<FileInfo> fi;
    // fi is captured by reference, so the message uses the name found in the current round, or the
    // requested one while there is none.
    auto busy = [&](int seconds) {
        Answer b = error_answer(503, std::string(area_folder(area)) + "/" + printable(fi ? fi->name : file_name) +
                                         " is still being written; try again in " + std::to_string(seconds) + " s");
        b.headers.emplace_back("Retry-After", std::to_string(seconds));
        return b;
    };
    std::shared_ptr<const Archive> a;
    int fd = -1;
    bool settled = false;
    for (int attempt = 0; attempt < 4 && !settled; ++attempt) {
        // A round given up after the open still holds a descriptor, which is closed here before
        // the next one is opened.
        if (fd >= 0) ::close(fd);
        fd = -1;
        a.reset();
        fi = release_->find(area, file_name);
        if (!fi) return error_answer(404, "no such archive: " + archive_name);
        if (int wait = settling_->retry_after(area, *fi)) return busy(wait);
        try {
            a = store_->get(area, *fi, may_build);
        } catch (const FileChanged&) {
            continue;
        }
        if (!a) return std::nullopt;
        // Once open, the archive stays readable even if its file is removed afterwards. A
        // signature request opens nothing, so fd stays -1.
        if (!want_sig) fd = ::open(a->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (!want_sig && fd < 0) {
            store_->forget(area, *fi, *a);
            continue;
        }
        // An archive built before is that of the file as just found: only a
        // build takes long enough for a writer to begin meanwhile.
        if (!may_build) {
            settled = true;
            break;
        }
        // Once more after building: a writer that began meanwhile makes the
        // archive just built one of a file that is not there any more.
        const auto again = release_->find(area, file_name);
        // Size and modification time alone could match for a replaced file; the change time and
        // inode also tell a copy with a preserved date from the file that was built.
        settled = again && again->path == fi->path && again->size == fi->size && again->mtime_ns == fi->mtime_ns &&
                  again->ctime_ns == fi->ctime_ns && again->inode == fi->inode &&
                  settling_->retry_after(area, *again) == 0;
    }
    if (!settled) {
        if (fd >= 0) ::close(fd);
        // At least one second, so a settle time of 0 does not tell clients to retry at once.
        return busy(std::max(1, config_.settle_seconds));
    }

    if (want_sig) {
        Answer s = json_answer(200, store_->signature(area, *fi, *a, archive_name));
        s.headers.emplace_back("Cache-Control", "no-cache");
        return s;
    }
    // file_answer takes over fd. Last-Modified is the time of the release file, not of the archive
    // built from it.
    return file_answer(req, fd, a->size, a->etag, http_date(fi->mtime), a->sha256_b64);
}

namespace {

// A release with no file, served before the first release came.
class NoRelease : public Catalogue {
public:
    std::optional<FileInfo> find(Area, std::string_view) const override { return std::nullopt; }
    std::vector<FileInfo> list(Area) const override { return {}; }
    std::filesystem::path register_settings() const override { return {}; }
};

// Reads two hex digits per byte, so "4d61" becomes the bytes "Ma" and then "TWE=". A last odd
// digit is ignored, and stoi throws on a pair that does not start with a hex digit.
std::string hex_to_base64(const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return to_base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace

Answer HttpServer::chain_rpc(const HttpRequest& req, const std::string& module) {
    // A run keeps the release it began on, so its lists and archives agree.
    std::shared_ptr<const chain::ServedRelease> served = chain_->current();
    // pin() may answer with an earlier release than the current one. If the cache no longer keeps
    // that release, the call goes on with the current one. Holding served keeps the chosen release
    // alive until the reply is made.
    if (served) {
        const std::string id = pins_->pin(req.peer_address, served->id(), std::chrono::steady_clock::now());
        if (id != served->id())
            if (auto pinned = chain_->kept(id)) served = pinned;
    }
    static const NoRelease kNone;
    const Catalogue& catalogue = served ? static_cast<const Catalogue&>(*served) : kNone;
    // The release id goes into the address, so later archive requests name their release
    // themselves and chain_archive needs no pin to find it.
    const std::string base = archives_base(req) + (served ? served->id() + "/" : std::string());
    // Made anew for each call because the catalogue depends on the client's release.
    RpcReply r = Rpc(catalogue, config_, log_).call(module, req.body, base);
    // Comes after the call because the method name is known only from the reply.
    if (iequals_ascii(module, kModuleExport) || iequals_ascii(r.method, "getVersaoBPL"))
        pins_->past_programs(req.peer_address);
    return rpc_answer(std::move(r), module);
}

Answer HttpServer::chain_archive(const HttpRequest& req, const std::string& release, Area area,
                                 const std::string& name) {
    const bool want_sig = ends_with_ci(name, ".zip.sig");
    if (!want_sig && !ends_with_ci(name, ".zip"))
        return error_answer(404, "no such archive: names end with .zip or .zip.sig");
    const std::string archive_name = want_sig ? name.substr(0, name.size() - 4) : name;
    const auto served = chain_->kept(release);
    if (!served) return error_answer(404, "release " + printable(release) + " is not served here (any more)");
    const chain::ManifestFile* f = served->archive(area, archive_name);
    if (!f) return error_answer(404, "no such archive in release " + served->id() + ": " + printable(archive_name));
    // Only requests for an archive found in the release reach this; unknown names do not touch the
    // pin.
    pins_->touch(req.peer_address, std::chrono::steady_clock::now());
    // Built from the manifest's entry rather than from the text of the request.
    const auto path = served->folder() / f->folder / f->name;
    if (want_sig) {
        // The signature is sent as stored beside the archive; nothing is signed in this mode.
        std::ifstream in(path.string() + ".sig", std::ios::binary);
        if (!in) return error_answer(404, "no such archive: " + printable(archive_name) + ".sig");
        Answer s = json_answer(200, std::string(std::istreambuf_iterator<char>(in), {}));
        s.headers.emplace_back("Cache-Control", "no-cache");
        return s;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_answer(404, "no such archive: " + printable(archive_name));
    // The tag is the quoted content hash, so an unchanged archive keeps its tag from one release
    // to the next and an interrupted download can resume.
    return file_answer(req, fd, f->size, "\"" + f->sha256 + "\"", http_date(chain::chain_stamp_time(f->stamp)),
                       hex_to_base64(f->sha256));
}

int HttpServer::bind() {
    // Keeps the port really bound, which differs from the configured one when that is 0 and the
    // system picks. archives_base falls back on it.
    port_ = engine_->bind(config_.listen_host, config_.listen_port);
    return port_;
}

void HttpServer::serve() { engine_->serve(); }

// The engine posts the stop to its first loop, so this can be called from another thread while
// serve() blocks.
void HttpServer::stop() { engine_->stop(); }

}  // namespace kalsrv
