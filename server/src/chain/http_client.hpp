// The store's HTTP client towards the head office's origin (and whatever
// else kalsrv asks over HTTP): libcurl with TLS verification on, proxies
// from the environment (http_proxy, https_proxy, no_proxy), retries with
// back-off, downloads to a file that resume with Range after a cut, and an
// optional bandwidth cap for thin links.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kalsrv::chain {

// A transfer that failed for good: after its retries, or at once for an
// answer that retrying cannot change (404, a body over the limit, ...).
struct HttpError : std::runtime_error {
    HttpError(const std::string& what, long status_code = 0) : std::runtime_error(what), status(status_code) {}
    long status;  // the last HTTP status, 0 when there was no answer
};

struct HttpOptions {
    int attempts = 5;                        // tries in a row that gain nothing before giving up
    std::chrono::milliseconds backoff{500};  // wait after the first failed try, doubled after each
    std::chrono::milliseconds max_backoff{30000};
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds stall_timeout{30};  // a transfer that receives nothing this long is cut
    uint64_t max_bytes_per_second = 0;       // 0: no cap
    uint64_t max_body = 16 * 1024 * 1024;    // largest answer get() keeps in memory
    std::string ca_file;                     // trusted roots besides the system's; empty: the system's
    std::string user_agent = "kalsrv";
};

struct Fetched {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});

    // GET into memory. Answers 5xx, 408 and 429 and transport errors are
    // tried again; any other answer is returned as it is.
    Fetched fetch(const std::string& url);
    // The same, but only a 2xx answer is returned: others throw HttpError.
    std::string get(const std::string& url);

    // GET into file. A file already there is taken as the start of the body
    // and only the rest is asked for (Range); a server that answers with the
    // whole body instead has it written from the start. A body that would
    // grow the file past max_size (0: no limit) ends the transfer with
    // HttpError and the file emptied. Returns the bytes received over the
    // network by this call.
    uint64_t download(const std::string& url, const std::filesystem::path& file, uint64_t max_size = 0);

    // Body bytes download() received, over all its calls (also those that failed).
    uint64_t downloaded() const { return downloaded_; }

    // Makes transfers and waits in progress end at once with HttpError; for
    // a stopping server. No transfer starts afterwards.
    void cancel();

    // Called with a line for each try that failed and will be tried again.
    void on_retry(std::function<void(const std::string&)> f) { on_retry_ = std::move(f); }

private:
    bool wait_backoff(int failures);

    HttpOptions options_;
    std::atomic<bool> cancelled_{false};
    std::atomic<uint64_t> downloaded_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void(const std::string&)> on_retry_;
};

}  // namespace kalsrv::chain
