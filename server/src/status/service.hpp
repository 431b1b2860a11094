// The fleet status as a part of kalsrv: sees every finished request, keeps
// the history in the status file and answers /status, /status.json and
// /metrics.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "request_observer.hpp"
#include "status/access.hpp"
#include "status/recorder.hpp"
#include "status/render.hpp"

namespace kalsrv::status {

class Store;

struct Options {
    std::filesystem::path state_file;  // empty: nothing kept across restarts
    bool state_file_chosen = false;    // named with --state, not the default
    std::string admin_token;
    std::vector<std::string> host_names;  // names besides addresses, localhost and the machine's own
    Settings settings;
    std::chrono::hours keep{24 * 90};  // runs older than this are pruned
    std::chrono::milliseconds flush_every{500};
    std::chrono::seconds limits_logged_every{60};
    // A store that follows the head office: more metrics from the snapshot,
    // and notices for the top of the page.
    std::function<std::string(const Snapshot&)> more_metrics;
    std::function<std::vector<std::string>()> notices;
    std::chrono::seconds history_cut_every{
        30};  // how often the state file drops runs past the history  // what the caps kept out, at most this often
};

// The routes Service::handle answers: method and path.
struct Route {
    const char* method;
    const char* path;
};
inline constexpr Route kRoutes[] = {{"GET", "/status"},          {"GET", "/status.json"}, {"GET", "/status.csv"},
                                    {"GET", "/status/register"}, {"GET", "/metrics"},     {"POST", "/status/login"},
                                    {"POST", "/status/logout"}};

class Service : public RequestObserver {
public:
    Service(Options options, Log& log, std::function<std::vector<ReleaseFile>()> release,
            std::function<std::string(std::string_view, std::string_view)> stamp_of = {});
    ~Service() override;

    void request_finished(const RequestRecord& record) noexcept override;
    HttpResponse handle(const HttpRequest& req);
    // Writes what is pending now (the writer does it every flush_every).
    void flush();

    Recorder& recorder() { return recorder_; }

private:
    void writer_loop();
    void prune();
    void log_limits();
    void open_store();
    void log_refusals();
    HttpResponse sign_in(const HttpRequest& req);

    Options options_;
    Log& log_;
    std::function<std::vector<ReleaseFile>()> release_;
    Recorder recorder_;
    Access access_;
    std::unique_ptr<Store> store_;
    std::string store_problem_;  // shown on the page
    std::mutex refusals_mutex_;  // refused sign-ins, logged at most every 10 s
    uint64_t refusals_ = 0;
    std::string last_refused_;
    std::chrono::steady_clock::time_point refusals_logged_{};
    std::mutex health_mutex_;
    Health health_;
    std::array<uint64_t, kLimits> pending_hits_{};  // counted, not logged yet; under health_mutex_
    std::mutex write_mutex_;                        // one writer of the store at a time
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point limits_logged_{};
    std::thread writer_;
};

}  // namespace kalsrv::status
