/*
 * Makes HTTP GETs with libcurl, into memory or into a file that is resumed where it ended, and
 * tries again after failures that may pass. Each try gets a fresh Sink; perform sets up the handle
 * and runs it, curl's callbacks fill the Sink as data arrives, and the loops in fetch and download
 * then judge the Sink and curl's code to return, throw or wait in wait_backoff. Cancelling sets
 * one shared flag that the callbacks, the backoff and the loops read, so a call under way in
 * another thread ends with an HttpError.
 */
#include "chain/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace kalsrv::chain {

namespace {

void global_init() {
    // call_once makes clients constructed in parallel wait until the first has finished curl's
    // global setup.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Server errors, a request timeout and too many requests may pass; another 4xx such as 404 is a
// final answer.
bool retried_status(long s) { return s >= 500 || s == 408 || s == 429; }

// Failures that another try cannot mend.
bool permanent(CURLcode c) {
    switch (c) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        // What curl reports when on_body returns 0, for a failed write or a body over the limit.
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_OUT_OF_MEMORY: return true;
        default: return false;
    }
}

// Where one try's body goes, and what its answer said.
struct Sink {
    CURL* handle = nullptr;
    // 0 until on_body sees the first body bytes, or until perform reads it after an answer without
    // a body.
    long status = 0;
    std::string content_range;  // of the final answer
    std::string* memory = nullptr;
    uint64_t limit = 0;
    bool over_limit = false;
    int fd = -1;
    uint64_t resume_from = 0;
    int write_errno = 0;
    // Body bytes taken in this try, without resumed ones or those of an error answer.
    uint64_t received = 0;
    std::string error_body;  // the start of a non-2xx answer, for the message
    uint64_t cap = 0;        // bytes per second, 0: none
    // Starts with the try, so time spent connecting counts towards the average.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    const std::atomic<bool>* cancelled = nullptr;
};

// Holds the transfer back until its average is within the cap. libcurl's own
// cap reads up to a hundred buffers before it first waits, so a link's queue
// would fill anyway; a callback that does not return stops the reading, and
// TCP stops the sender.
void keep_to_cap(const Sink& s) {
    if (!s.cap) return;
    // The moment from which this many bytes are within the cap: 500000 received at a cap of
    // 1000000 are due half a second after the start.
    const auto due = s.started + std::chrono::microseconds(s.received * 1000000 / s.cap);
    while (!s.cancelled->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
}

bool success(long s) { return s >= 200 && s < 300; }

size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto& s = *static_cast<Sink*>(p);
    const std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) s.content_range.clear();  // a new answer (after a redirect)
    constexpr std::string_view field = "content-range:";
    if (line.size() > field.size()) {
        std::string head(line.substr(0, field.size()));
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (head == field) {
            std::string v(line.substr(field.size()));
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
            v.erase(0, v.find_first_not_of(' '));
            s.content_range = v;
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto& s = *static_cast<Sink*>(p);
    const size_t len = size * n;
    if (s.status == 0) {
        // curl does not pass on the bodies of redirects it follows, so this is the final answer's
        // status.
        curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &s.status);
        // Asked for the rest, sent the whole: start the file again.
        if (s.fd >= 0 && s.status == 200 && s.resume_from > 0) {
            // The file is open with O_APPEND, so the next write lands at the new end, byte 0.
            if (::ftruncate(s.fd, 0) != 0) {
                s.write_errno = errno;
                return 0;
            }
            s.resume_from = 0;
        }
    }
    if (!success(s.status)) {
        // Keeps at most 512 bytes in all: with 500 held, 100 more add only 12. Returning len lets
        // the transfer end normally, so the caller judges the status and not a write error, and
        // nothing of an error page reaches the file.
        s.error_body.append(data, std::min(len, size_t{512} - std::min(size_t{512}, s.error_body.size())));
        return len;
    }
    if (s.memory) {
        if (s.memory->size() + len > s.limit) {
            s.over_limit = true;
            return 0;
        }
        s.memory->append(data, len);
    } else {
        // The limit is for the whole file, so resumed bytes count: 600 there, 300 received and a
        // chunk of 200 exceed 1000. For a file, a limit of 0 means none.
        if (s.limit && s.resume_from + s.received + len > s.limit) {
            s.over_limit = true;
            return 0;
        }
        for (size_t done = 0; done < len;) {
            // write may take only part of the chunk, hence the loop; an interrupting signal is no
            // failure.
            const ssize_t w = ::write(s.fd, data + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                s.write_errno = errno;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    }
    s.received += len;
    keep_to_cap(s);
    return len;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero makes curl abort the transfer, even while no data is coming in.
    return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0;
}

struct EasyCloser {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Try {
    CURLcode code = CURLE_OK;
    std::string error;  // curl's words for code
};

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { global_init(); }

void HttpClient::cancel() {
    {
        // The flag is atomic, yet set under the mutex: otherwise it could change between a
        // waiter's check and its sleep, and the notify would be lost.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

bool HttpClient::wait_backoff(int failures) {
    auto delay = options_.backoff;
    // Doubles once for each failure after the first: a base of 1000 and a ceiling of 5000 give
    // 1000, 2000, 4000, then 5000. A count of 0, as download passes after progress, gives the
    // base.
    for (int i = 1; i < failures && delay < options_.max_backoff; ++i) delay *= 2;
    delay = std::min(delay, options_.max_backoff);
    // Half of it at random: stores that failed together do not come back together.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long long> spread(delay.count() / 2, std::max<long long>(delay.count(), 1));
    std::unique_lock lock(mutex_);
    // True when the wait ran out, false when cancelled; a cancel made before the wait began is
    // seen at once.
    return !wake_.wait_for(lock, std::chrono::milliseconds(spread(random)), [this] { return cancelled_.load(); });
}

namespace {

// Sets the options again for each try because the handle is reused, which lets curl keep its
// connection. FAILONERROR stays unset, so an HTTP error status comes back as CURLE_OK and callers
// must look at sink.status.
Try perform(CURL* h, const HttpOptions& o, const std::string& url, Sink& sink, std::atomic<bool>& cancelled,
            const std::string& range) {
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
    // Less than 1 byte per second throughout stall_timeout ends the try. No total time is set, so
    // a slow but moving download goes on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Without this curl does not call on_progress.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled);
    // Null clears the range a previous try left on the handle, as when the file was emptied in
    // between.
    curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    sink.handle = h;
    sink.cap = o.max_bytes_per_second;
    sink.cancelled = &cancelled;
    Try t;
    t.code = curl_easy_perform(h);
    if (sink.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.status);
    t.error = error[0] ? error : curl_easy_strerror(t.code);
    return t;
}

std::string answer_text(const Sink& s) {
    std::string t = "HTTP " + std::to_string(s.status);
    std::string body = s.error_body;
    for (char& c : body)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (!body.empty()) t += ": " + body.substr(0, 200);
    return t;
}

}  // namespace

Fetched HttpClient::fetch(const std::string& url) {
    std::unique_ptr<CURL, EasyCloser> h(curl_easy_init());
    if (!h) throw HttpError("GET " + url + ": cannot start a transfer");
    for (int failures = 1;; ++failures) {
        if (cancelled_) throw HttpError("GET " + url + ": cancelled");
        Fetched out;
        // New for each try, like out: a partial body in memory is dropped, not resumed.
        Sink sink;
        sink.memory = &out.body;
        sink.limit = options_.max_body;
        const Try t = perform(h.get(), options_, url, sink, cancelled_, "");
        // A cancel that cut the transfer short is told as a cancel, not as the abort it caused.
        if (cancelled_) throw HttpError("GET " + url + ": cancelled");
        std::string why;
        // Asked before t.code, where on_body's refusal shows only as a write error.
        if (sink.over_limit)
            throw HttpError("GET " + url + ": the answer is larger than " + std::to_string(options_.max_body) +
                            " bytes");
        if (t.code == CURLE_OK) {
            out.status = sink.status;
            if (!success(sink.status)) out.body = sink.error_body;
            if (!retried_status(sink.status)) return out;
            why = answer_text(sink);
        } else {
            why = t.error;
            if (permanent(t.code)) throw HttpError("GET " + url + ": " + why, sink.status);
        }
        // The first try counts too: attempts of 3 means two retries.
        if (failures >= options_.attempts)
            throw HttpError("GET " + url + ": " + why + " (" + std::to_string(failures) + " tries)", sink.status);
        if (on_retry_) on_retry_("GET " + url + ": " + why + "; trying again");
        if (!wait_backoff(failures)) throw HttpError("GET " + url + ": cancelled");
    }
}

std::string HttpClient::get(const std::string& url) {
    Fetched f = fetch(url);
    if (!success(f.status)) {
        Sink s;
        s.status = f.status;
        s.error_body = f.body;
        throw HttpError("GET " + url + ": " + answer_text(s), f.status);
    }
    return std::move(f.body);
}

// Returns the bytes received by all tries of this call, not the file's size: resuming at 5000 of
// 8000 returns 3000. A file already there must be the start of the same body, since only offsets
// and sizes are compared. A cut transfer leaves its part in place for the next try or call to
// resume.
uint64_t HttpClient::download(const std::string& url, const std::filesystem::path& file, uint64_t max_size) {
    std::unique_ptr<CURL, EasyCloser> h(curl_easy_init());
    if (!h) throw HttpError("GET " + url + ": cannot start a transfer");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    uint64_t total = 0;
    for (int failures = 1;; ++failures) {
        if (cancelled_) throw HttpError("GET " + url + ": cancelled");
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw HttpError("cannot read " + file.string() + ": " + std::strerror(errno));
        Sink sink;
        sink.fd = fd;
        sink.resume_from = static_cast<uint64_t>(st.st_size);
        sink.limit = max_size;
        if (max_size && sink.resume_from > max_size) {
            if (::ftruncate(fd, 0) != 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
            sink.resume_from = 0;
        }
        const std::string range = sink.resume_from ? std::to_string(sink.resume_from) + "-" : "";
        const Try t = perform(h.get(), options_, url, sink, cancelled_, range);
        // A cancel that cut the transfer short is told as a cancel, not as the abort it caused.
        if (cancelled_) throw HttpError("GET " + url + ": cancelled");
        total += sink.received;
        downloaded_ += sink.received;
        if (sink.write_errno) throw HttpError("cannot write " + file.string() + ": " + std::strerror(sink.write_errno));
        if (sink.over_limit) {
            // Emptied, or the next call would try to resume a body known to be too large.
            if (::ftruncate(fd, 0) != 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
            throw HttpError("GET " + url + ": the body is larger than " + std::to_string(max_size) + " bytes");
        }
        std::string why;
        // With 5000 bytes there, the answer's range must begin with "bytes 5000-"; the dash keeps
        // 50001 from matching.
        if (t.code == CURLE_OK && sink.status == 206 &&
            sink.content_range.rfind("bytes " + std::to_string(sink.resume_from) + "-", 0) != 0) {
            // Some other part than the one asked for: not to be glued on.
            if (::ftruncate(fd, 0) != 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
            why = "the server sent the range " + sink.content_range + " when asked for " + range;
        } else if (t.code == CURLE_OK && success(sink.status)) {
            // Errors the kernel held back from write show up here, before the caller is told the
            // file is complete.
            if (::fsync(fd) != 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
            return total;
        } else if (t.code == CURLE_OK && sink.status == 416 && sink.resume_from) {
            // Nothing past what is there: whole already when the sizes agree.
            if (sink.content_range == "bytes */" + std::to_string(sink.resume_from)) return total;
            // The bytes there cannot be a start of the server's file, so the next try begins at 0
            // without a range.
            if (::ftruncate(fd, 0) != 0) throw HttpError("cannot write " + file.string() + ": " + std::strerror(errno));
            why = "the file is longer than the server's (" + sink.content_range + ")";
        } else if (t.code == CURLE_OK) {
            if (!retried_status(sink.status)) throw HttpError("GET " + url + ": " + answer_text(sink), sink.status);
            why = answer_text(sink);
        } else {
            why = t.error;
            if (permanent(t.code)) throw HttpError("GET " + url + ": " + why, sink.status);
        }
        // So attempts limits the tries in a row that bring nothing; the loop's increment makes the
        // count 1 for the next try.
        if (sink.received) failures = 0;  // a cut after progress is not a failing origin
        if (failures >= options_.attempts)
            throw HttpError("GET " + url + ": " + why + " (" + std::to_string(failures) + " tries)", sink.status);
        if (on_retry_) on_retry_("GET " + url + ": " + why + "; trying again");
        if (!wait_backoff(failures)) throw HttpError("GET " + url + ": cancelled");
    }
}

}  // namespace kalsrv::chain
