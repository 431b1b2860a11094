// kalsrv's HTTP front: remote calls under /rpc/, archives under /arquivos/.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli.hpp"
#include "log.hpp"
#include "request_observer.hpp"

namespace httplib {
class Server;
}

namespace kalsrv {

class Release;
class Signer;
class ArchiveStore;
class Rpc;

// Byte range of a Range request against a body of a given size.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0, last = 0;  // inclusive, for Part
};
// Single ranges "bytes=a-b", "bytes=a-", "bytes=-n" are honoured; anything
// else (several ranges, other units) is answered with the whole body, which
// HTTP allows.
ByteRange parse_range(const std::string& header, uint64_t size);

class HttpServer {
 public:
  // Checks the release folder and the key; throws Fatal with a clear message.
  HttpServer(const Config& config, Log& log);
  ~HttpServer();

  // Binds the listening socket; returns the port. Throws Fatal when it cannot.
  int bind();
  // Serves until stop().
  void serve();
  void stop();

  // Told of every finished request; must outlive serving. Set before serve().
  void set_observer(RequestObserver* observer) { observer_ = observer; }
  // Answers method and exact path with the handler. Set before serve().
  void add_route(const std::string& method, const std::string& path, RouteHandler handler);

 private:
  void routes();
  std::string archives_base(const std::string& host_header) const;

  Config config_;
  Log& log_;
  int port_ = 0;
  std::unique_ptr<Release> release_;
  std::unique_ptr<Signer> signer_;
  std::unique_ptr<ArchiveStore> store_;
  std::unique_ptr<Rpc> rpc_;
  std::unique_ptr<httplib::Server> server_;
  RequestObserver* observer_ = nullptr;
  std::map<std::pair<std::string, std::string>, RouteHandler> extra_routes_;
};

}  // namespace kalsrv
