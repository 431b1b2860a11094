#include "http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <httplib.h>

#include "archives.hpp"
#include "release.hpp"
#include "rpc.hpp"
#include "signing.hpp"
#include "util.hpp"

namespace kalsrv {

namespace {

// What the log line of the request on this worker thread needs beyond the
// request and response: a connection is served by one thread at a time.
struct Trace {
  bool active = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::system_clock::time_point wall_start;
  bool streamed = false;
  uint64_t bytes = 0;
  uint64_t expected = 0;
  std::string rpc;
  // For the observer; only filled when there is one.
  std::string rpc_module;
  RpcReply reply;
};
thread_local Trace trace;

constexpr const char* kJson = "application/json; charset=utf-8";

void send_error(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(json_error(message), kJson);
}

const char* status_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 500: return "internal error";
    default: return "request failed";
  }
}

bool valid_host(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '[' || c == ']' || c == '_'))
      return false;
  return true;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && iequals_ascii(s.substr(s.size() - tail.size()), tail);
}

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string bind_failure(const std::string& host, int port) {
  // httplib does not say why; ask the system with a probe socket.
  std::string reason = "address not available";
  addrinfo hints{}, *ai = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai) {
    reason = "cannot resolve host";
  } else {
    int s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s >= 0) {
      int yes = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) reason = std::strerror(errno);
      ::close(s);
    }
    freeaddrinfo(ai);
  }
  return "cannot listen on " + host + ":" + std::to_string(port) + ": " + reason;
}

}  // namespace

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
    r.first = last >= size ? 0 : size - last;
    r.last = size - 1;
  } else {
    if (!parse_u64(a, first)) return r;
    if (b.empty()) {
      last = size ? size - 1 : 0;
    } else if (!parse_u64(b, last) || last < first) {
      return r;  // not a valid range: ignored
    }
    if (first >= size) return {ByteRange::Unsatisfiable};
    r.first = first;
    r.last = std::min(last, size - 1);
  }
  r.kind = ByteRange::Part;
  return r;
}

HttpServer::HttpServer(const Config& config, Log& log) : config_(config), log_(log) {
  struct stat st {};
  if (::stat(config_.release.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Fatal("release folder " + config_.release.string() + " does not exist or is not a folder");
  signer_ = std::make_unique<Signer>(Signer::load(config_.key));
  release_ = std::make_unique<Release>(config_.release, log_);

  bool persistent = !config_.cache_dir.empty();
  std::filesystem::path cache = config_.cache_dir;
  if (persistent) {
    std::error_code ec;
    // Archives found here are signed as they are: keep it as private as the key.
    if (std::filesystem::create_directories(cache, ec))
      std::filesystem::permissions(cache, std::filesystem::perms::owner_all, ec);
    if (ec) throw Fatal("cannot create cache folder " + cache.string() + ": " + ec.message());
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalsrv-cache-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      throw Fatal("cannot create a cache folder: " + std::string(std::strerror(errno)));
    cache = tmpl;
  }
  store_ = std::make_unique<ArchiveStore>(cache, persistent, *signer_, log_);
  rpc_ = std::make_unique<Rpc>(*release_, config_, log_);
  server_ = std::make_unique<httplib::Server>();
  routes();
}

HttpServer::~HttpServer() = default;

std::string HttpServer::archives_base(const std::string& host_header) const {
  if (!config_.public_url.empty()) return config_.public_url;
  std::string host = host_header;
  if (!valid_host(host)) {
    std::string h = config_.listen_host;
    if (h == "0.0.0.0" || h.empty()) h = "127.0.0.1";
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    host = h + ":" + std::to_string(port_);
  }
  return "http://" + host + "/arquivos/";
}

void HttpServer::routes() {
  auto& s = *server_;
  const int threads = config_.threads;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  s.set_payload_max_length(1 << 20);
  // httplib's default adds SO_REUSEPORT, which would let a second kalsrv
  // share the port silently and split the registers between two releases.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    trace = Trace{};
    trace.active = true;
    trace.start = std::chrono::steady_clock::now();
    trace.wall_start = std::chrono::system_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    long long ms = 0;
    if (trace.active)
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - trace.start).count();
    uint64_t bytes = trace.streamed ? trace.bytes : (req.method == "HEAD" ? 0 : res.body.size());
    std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " +
                       printable(req.method) + " " + printable(req.path);
    if (!trace.rpc.empty()) line += " " + printable(trace.rpc);
    line += " " + std::to_string(res.status) + " " + std::to_string(bytes) + " " +
            std::to_string(ms) + "ms";
    log_.line(line);
    if (observer_) {
      RequestRecord r;
      r.peer_address = req.remote_addr;
      r.peer_port = static_cast<uint16_t>(req.remote_port);
      r.start = trace.active ? trace.wall_start : std::chrono::system_clock::now();
      r.end = std::chrono::system_clock::now();
      r.method = req.method;
      r.target = req.target.empty() ? req.path : req.target;
      r.rpc_module = std::move(trace.rpc_module);
      r.rpc_method = std::move(trace.reply.method);
      r.rpc_params = std::move(trace.reply.params);
      r.rpc_ok = !r.rpc_module.empty() && trace.reply.status == 200;
      r.rpc_result = std::move(trace.reply.result);
      r.rpc_error = std::move(trace.reply.error);
      r.status = res.status;
      r.body_bytes_sent = bytes;
      r.body_bytes_expected = trace.streamed ? trace.expected : bytes;
      r.complete = !trace.streamed || trace.bytes == trace.expected;
      observer_->request_finished(r);
    }
    trace = Trace{};
  });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status != 416)
      res.set_content(json_error(status_text(res.status)), kJson);
  });

  s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                 std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_.warn("request " + printable(req.path) + " failed: " + printable(what));
    send_error(res, 500, "internal error: " + what);
  });

  s.Get(R"(/rpc/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string module = req.matches[1];
    if (!is_module(module)) return send_error(res, 404, "unknown module " + module);
    res.set_content(R"({"result":"ok"})", kJson);
  });

  s.Post(R"(/rpc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string module = req.matches[1];
    if (!is_module(module)) return send_error(res, 404, "unknown module " + module);
    RpcReply r = rpc_->call(module, req.body, archives_base(req.get_header_value("Host")));
    trace.rpc = r.method;
    res.status = r.status;
    res.set_content(r.body, kJson);
    if (observer_) {
      trace.rpc_module = module;
      trace.reply = std::move(r);
    }
  });

  s.Get(R"(/arquivos/(programas|pacotes|perifericos)/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
    const std::string folder = req.matches[1];
    std::string name = req.matches[2];
    const Area area = folder == "programas" ? Area::Programs
                      : folder == "pacotes" ? Area::Packages
                                            : Area::Peripherals;
    bool want_sig = ends_with_ci(name, ".zip.sig");
    if (!want_sig && !ends_with_ci(name, ".zip"))
      return send_error(res, 404, "no such archive: names end with .zip or .zip.sig");
    const std::string archive_name = want_sig ? name.substr(0, name.size() - 4) : name;
    const std::string file_name = archive_name.substr(0, archive_name.size() - 4);
    if (auto problem = name_problem(file_name); !problem.empty())
      return send_error(res, 404, "no such archive (" + problem + ")");

    // The file is looked up again on every request, so a changed release
    // file never gets a stale archive. A change in the middle of a build, or
    // a newer build removing the archive just found, means another round.
    std::optional<FileInfo> fi;
    std::shared_ptr<const Archive> a;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
      fi = release_->find(area, file_name);
      if (!fi) return send_error(res, 404, "no such archive: " + archive_name);
      try {
        a = store_->get(area, *fi);
      } catch (const FileChanged&) {
        continue;
      }
      if (want_sig) break;
      fd = ::open(a->file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (!a || (!want_sig && fd < 0))
      return send_error(res, 503, "the release file keeps changing; try again");

    res.set_header("Cache-Control", "no-cache");
    if (want_sig) {
      res.set_content(store_->signature(area, *fi, *a, archive_name), kJson);
      return;
    }
    auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });

    const std::string last_modified = http_date(fi->mtime);
    res.set_header("Repr-Digest", "sha-256=:" + a->sha256_b64 + ":");
    res.set_header("Last-Modified", last_modified);
    res.set_header("ETag", a->etag);
    res.set_header("Accept-Ranges", "bytes");

    ByteRange range;
    if (req.has_header("Range")) {
      const std::string if_range = req.get_header_value("If-Range");
      if (if_range.empty() || if_range == a->etag || if_range == last_modified)
        range = parse_range(req.get_header_value("Range"), a->size);
      // We answer ranges ourselves; httplib's own handling would apply them
      // a second time. The request object is the server loop's own, not const.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    if (range.kind == ByteRange::Unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(a->size));
      return;
    }
    uint64_t offset = 0, length = a->size;
    if (range.kind == ByteRange::Part) {
      res.status = 206;
      offset = range.first;
      length = range.last - range.first + 1;
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" +
                                          std::to_string(a->size));
    }
    trace.streamed = true;
    trace.expected = length;
    auto buffer = std::make_shared<std::vector<char>>(1 << 16);
    res.set_content_provider(
        length, "application/zip",
        [holder, buffer, offset](size_t off, size_t len, httplib::DataSink& sink) {
          size_t want = std::min(len, buffer->size());
          ssize_t n;
          do {
            n = ::pread(*holder, buffer->data(), want, static_cast<off_t>(offset + off));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return false;
          if (!sink.write(buffer->data(), static_cast<size_t>(n))) return false;
          trace.bytes += static_cast<uint64_t>(n);
          return true;
        },
        [holder](bool) {});
  });

  auto other = [this](const httplib::Request& req, httplib::Response& res) {
    auto route = extra_routes_.find({req.method == "HEAD" ? "GET" : req.method, req.path});
    if (route == extra_routes_.end()) return send_error(res, 404, "not found: " + req.path);
    HttpRequest hr;
    hr.method = route->first.first;
    hr.target = req.target;
    hr.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) hr.query = req.target.substr(q + 1);
    hr.peer_address = req.remote_addr;
    hr.peer_port = static_cast<uint16_t>(req.remote_port);
    for (const auto& [k, v] : req.headers) hr.headers.emplace_back(k, v);
    hr.body = req.body;
    HttpResponse out = route->second(hr);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  };
  s.Get(".*", other);
  s.Post(".*", other);
}

void HttpServer::add_route(const std::string& method, const std::string& path,
                           RouteHandler handler) {
  extra_routes_[{method, path}] = std::move(handler);
}

int HttpServer::bind() {
  const std::string& host = config_.listen_host;
  if (config_.listen_port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw Fatal(bind_failure(host, 0));
  } else {
    if (!server_->bind_to_port(host, config_.listen_port))
      throw Fatal(bind_failure(host, config_.listen_port));
    port_ = config_.listen_port;
  }
  return port_;
}

void HttpServer::serve() { server_->listen_after_bind(); }

void HttpServer::stop() { server_->stop(); }

}  // namespace kalsrv
