// kalsrv's HTTP front: remote calls under /rpc/, archives under /arquivos/,
// and the routes other parts add.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli.hpp"
#include "http_engine.hpp"
#include "log.hpp"
#include "release.hpp"
#include "request_observer.hpp"

namespace kalsrv {

namespace chain {
class ReleaseCache;
class RunPins;
}  // namespace chain
class Signer;
class ArchiveStore;
class Rpc;
class PackedFolder;
class Settling;

// Byte range of a Range request against a body of a given size.
struct ByteRange {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t first = 0, last = 0;  // inclusive, for Part
};
// Single ranges "bytes=a-b", "bytes=a-", "bytes=-n" are honoured; anything
// else (several ranges, other units, bad syntax) is answered with the whole
// body, which HTTP allows.
ByteRange parse_range(const std::string& header, uint64_t size);

// Where private cache folders are made: $TMPDIR, else /tmp.
std::filesystem::path private_cache_parent();
// Removes the private cache folders of kalsrv runs that ended without
// removing theirs (killed, crashed): those whose owner process is gone.
void remove_orphan_caches(Log& log);

class HttpServer : public Router {
public:
    // Checks the release folder and the key; throws Fatal with a clear message.
    HttpServer(const Config& config, Log& log);
    // Serves the releases of the cache instead (following the head office):
    // the lists name the release, archives are served under
    // /arquivos/<release>/, and a register's run keeps the release it began on.
    HttpServer(const Config& config, Log& log, const chain::ReleaseCache& releases);
    ~HttpServer() override;

    // Adds an exact path answered for GET (and HEAD) or POST. Call before serve().
    void add_route(const std::string& method, const std::string& path, RouteHandler handler);
    // Told of every finished request. Call before serve(); it must outlive serve().
    void set_observer(RequestObserver* observer);

    // Binds the listening socket; returns the port. Throws Fatal when it cannot.
    int bind();
    // Serves until stop().
    void serve();
    void stop();

    // Not in follow mode.
    const Release& release() const { return *release_; }
    // The folder of --packed; null without it.
    const PackedFolder* packed() const { return packed_.get(); }

    Work work(const std::string& path) const override;
    Answer answer(const HttpRequest& request, const std::optional<std::string>& path) override;
    std::optional<Answer> answer_now(const HttpRequest& request, const std::optional<std::string>& path) override;

private:
    Answer rpc(const HttpRequest& request, const std::string& module);
    // may_build false: nullopt when the archive would have to be built.
    std::optional<Answer> archive(const HttpRequest& request, Area area, const std::string& name, bool may_build);
    std::string archives_base(const HttpRequest& request) const;
    void start_engine();
    Answer chain_rpc(const HttpRequest& request, const std::string& module);
    Answer chain_archive(const HttpRequest& request, const std::string& release, Area area, const std::string& name);

    Config config_;
    Log& log_;
    int port_ = 0;
    std::unique_ptr<Release> release_;
    std::unique_ptr<Settling> settling_;
    std::unique_ptr<Signer> signer_;
    std::unique_ptr<ArchiveStore> store_;
    std::unique_ptr<PackedFolder> packed_;
    std::unique_ptr<Rpc> rpc_;
    const chain::ReleaseCache* chain_ = nullptr;
    std::unique_ptr<chain::RunPins> pins_;
    std::map<std::string, std::map<std::string, RouteHandler>> routes_;  // path, method
    std::unique_ptr<HttpEngine> engine_;
};

}  // namespace kalsrv
