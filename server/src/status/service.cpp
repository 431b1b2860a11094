/*
 * Records finished requests in memory, saves them in the background and answers the status pages
 * from that memory. A writer thread wakes at intervals, logs counts that piled up and moves the
 * recorder's changes into the store; a batch that cannot be saved goes back to the recorder. Page
 * requests pass the Host and access checks first, then get a snapshot of the recorder completed
 * with health, notices and session state. The store is opened before the thread starts and may be
 * absent, in which case the status runs from memory alone. Separate mutexes guard the health
 * counters, the refused sign-ins, the store writes and the stop flag.
 */
#include "status/service.hpp"

#include <ctime>

#include "status/store.hpp"
#include "util.hpp"

namespace kalsrv::status {

namespace fs = std::filesystem;

namespace {

// Returns the decoded value of the first pair called name, or "" when there is none. Names are
// compared as sent, without decoding; with "a=1&token=x%2By" the token comes out as "x+y".
std::string form_value(std::string_view body, std::string_view name) {
    for (std::string_view q = body; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string out;
        std::string_view v = pair.substr(eq + 1);
        for (size_t i = 0; i < v.size(); ++i) {
            // A "%" without two hex digits after it is kept as it stands, so "5%" stays "5%" and
            // stoi only ever sees valid hex.
            if (v[i] == '+') {
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return {};
}

// Each answer in this file is built here, redirects and errors included, so they share these
// headers; callers append their own afterwards.
HttpResponse text(int status, std::string content_type, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    // Not to be framed, sniffed into another type or given scripts.
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // default-src 'none' also blocks inline scripts, so a script added to a page would not run.
    // form-action, frame-ancestors and base-uri do not fall back to default-src and have to be
    // named.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; form-action 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

constexpr const char* kHtml = "text/html; charset=utf-8";

}  // namespace

// The recorder and the access check read options_, the member, because the parameter has already
// been moved from.
Service::Service(Options options, Log& log, std::function<std::vector<ReleaseFile>()> release,
                 std::function<std::string(std::string_view, std::string_view)> stamp_of)
    : options_(std::move(options)),
      log_(log),
      release_(std::move(release)),
      recorder_(options_.settings, std::move(stamp_of)),
      access_(options_.admin_token) {
    // Must come before the thread: store_ and store_problem_ are set here only and later read
    // without a lock.
    if (!options_.state_file.empty()) open_store();
    writer_ = std::thread([this] { writer_loop(); });
}

// Serving registers never depends on the state file: one that cannot be
// used is moved aside and a new one started; failing that, the status lives
// in memory.
void Service::open_store() {
    const fs::path& file = options_.state_file;
    const std::string named = options_.state_file_chosen ? " (--state)" : "";
    auto load = [&] {
        store_ = std::make_unique<Store>(file, options_.settings.history_per_register, options_.history_cut_every);
        // One cutoff serves both the pruning and the loading, so the two agree on what is too old.
        const TimePoint since = Clock::now() - options_.keep;
        store_->prune(since);
        recorder_.load(store_->load_runs(options_.settings.runs_in_memory, since), store_->load_links(),
                       store_->next_run_id());
    };
    std::string why;
    try {
        load();
        return;
    } catch (const std::exception& e) {
        // Lets go of the file before it is renamed. A null store_ is also what flush and prune
        // take as memory only, so a half-loaded store must not stay.
        store_.reset();
        why = e.what();
    }
    std::error_code ec;
    // A missing file or a folder has nothing to move aside and goes straight to the memory-only
    // case below.
    if (fs::is_regular_file(file, ec)) {
        const fs::path aside = file.string() + ".damaged-" + exact_stamp14(std::time(nullptr));
        fs::rename(file, aside, ec);
        if (!ec) {
            // These side files belong to the database by name; left behind, they would sit beside
            // the new file and be taken for its own.
            for (const char* tail : {"-wal", "-shm"})
                if (fs::exists(file.string() + tail)) fs::rename(file.string() + tail, aside.string() + tail, ec);
            try {
                load();
                store_problem_ = "The state file " + file.string() + " could not be used (" + why +
                                 "); it was moved aside to " + aside.string() +
                                 " and a new one started: the history before " + local_text(Clock::now()) +
                                 " is in the old file.";
                log_.warn("fleet status: " + why + "; moved it aside to " + aside.string() +
                          " and started a new state file" + named + "; registers are served as before");
                return;
            } catch (const std::exception& e) {
                store_.reset();
                why = e.what();
            }
        }
    }
    store_problem_ = "The state file " + file.string() + " cannot be used (" + why +
                     "): the status is kept in memory and lost when kalsrv stops. Make its folder writable by "
                     "kalsrv, or give another file with --state.";
    log_.warn("fleet status: " + why + "; the status is kept in memory only: make the folder of " + file.string() +
              " writable by kalsrv or give another file with --state FILE" + named);
}

// The flag is set under the mutex so the writer cannot miss it between its test and its sleep. The
// last flush comes after the join and picks up what was recorded since the writer's final round.
Service::~Service() {
    {
        std::lock_guard lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    flush();
}

// Recording is secondary to serving: an exception from the recorder costs one record and a
// warning, not the request.
void Service::request_finished(const RequestRecord& record) noexcept {
    try {
        recorder_.record(record);
    } catch (const std::exception& e) {
        log_.warn_once("status-record", std::string("fleet status: a request was not recorded: ") + e.what());
    }
}

// Adds the recorder's new hits to two counts: health_ keeps the running total for the pages,
// pending_hits_ only what has not been logged yet.
void Service::log_limits() {
    const auto now = std::chrono::steady_clock::now();
    const auto taken = recorder_.take_limit_hits();
    std::lock_guard lock(health_mutex_);
    for (size_t i = 0; i < kLimits; ++i) {
        health_.limit_hits[i] += taken[i];
        pending_hits_[i] += taken[i];
    }
    // Returning here keeps pending_hits_. With an interval of 60 s, hits found 20 s after a
    // warning wait and are summed into the next one. A zero limits_logged_ means nothing was
    // logged yet, so the first hits are reported at once.
    if (limits_logged_ != std::chrono::steady_clock::time_point{} &&
        now - limits_logged_ < options_.limits_logged_every)
        return;
    const auto hits = pending_hits_;
    pending_hits_ = {};
    const Settings& st = options_.settings;
    // Paired with hits by index, so the order must follow the recorder's order of limits.
    const std::string why[kLimits] = {
        "requests not recorded: " + std::to_string(st.max_registers) + " registers are kept already",
        "runs joined their address's open run: more than " + std::to_string(st.runs_per_address_hour) +
            " runs an hour from one address",
        "register codes not taken: more than " + std::to_string(st.new_registers_per_address_hour) +
            " new registers an hour from one address",
        "entries of a run not kept: a run keeps " + std::to_string(kMaxListed) + " listed files, " +
            std::to_string(kMaxFetches) + " archives and " + std::to_string(kMaxErrors) + " errors",
        "register codes not taken: longer than " + std::to_string(kMaxCode) + " bytes",
    };
    bool any = false;
    for (size_t i = 0; i < kLimits; ++i)
        if (hits[i]) {
            log_.warn("fleet status: " + std::to_string(hits[i]) + " " + why[i]);
            any = true;
        }
    // A round without hits leaves the time alone, so the first hit after a quiet stretch is not
    // held back.
    if (any) limits_logged_ = now;
}

// Called by the writer thread each round and once more by the destructor.
void Service::flush() {
    log_limits();
    log_refusals();
    if (!store_) {
        // Taken and dropped, or the changes would pile up with no store to receive them.
        recorder_.take_changes();
        return;
    }
    // Held from taking the changes until they are saved, so batches reach the store in the order
    // they were taken and no prune runs in between.
    std::lock_guard lock(write_mutex_);
    auto changes = recorder_.take_changes();
    if (changes.runs.empty() && changes.links.empty()) return;
    try {
        store_->save(changes);
        std::lock_guard health(health_mutex_);
        health_.store_ok = true;
    } catch (const std::exception& e) {
        {
            std::lock_guard health(health_mutex_);
            health_.store_ok = false;
            ++health_.store_write_failures;
        }
        // Puts the batch back so that the next flush tries it again.
        recorder_.return_changes(changes);
        log_.warn_once("status-save", std::string(e.what()) + " (retried)");
    }
}

// Memory is trimmed even without a store. When the store's part fails, the next hourly run tries
// again with a later cutoff.
void Service::prune() {
    const TimePoint before = Clock::now() - options_.keep;
    recorder_.forget_before(before);
    if (!store_) return;
    std::lock_guard lock(write_mutex_);
    try {
        store_->prune(before);
    } catch (const std::exception& e) {
        log_.warn_once("status-prune", e.what());
    }
}

// The mutex is held while stopping_ is tested and released during flush and prune, so a slow disk
// does not block whoever sets the flag.
void Service::writer_loop() {
    auto next_prune = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, options_.flush_every, [this] { return stopping_; });
        lock.unlock();
        flush();
        if (std::chrono::steady_clock::now() >= next_prune) {
            prune();
            next_prune = std::chrono::steady_clock::now() + std::chrono::hours(1);
        }
        lock.lock();
    }
}

// Reports refusals that sign_in only counted, for when no later attempt comes to carry the count
// into the log.
void Service::log_refusals() {
    std::lock_guard lock(refusals_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (refusals_ == 0 || now - refusals_logged_ < std::chrono::seconds(10)) return;
    log_.warn("fleet status: " + std::to_string(refusals_) + " more sign-ins refused, the last from " +
              printable(last_refused_));
    refusals_ = 0;
    refusals_logged_ = now;
}

HttpResponse Service::sign_in(const HttpRequest& req) {
    const auto now = std::chrono::steady_clock::now();
    const Access::Login login = access_.login(form_value(req.body, "token"), req.peer_address, now);
    {
        std::lock_guard lock(health_mutex_);
        // The conditional picks one of three counters as an lvalue, and the increment applies to
        // that one.
        ++(login.outcome == Access::Login::SignedIn ? health_.sign_ins_ok
           : login.outcome == Access::Login::Wait   ? health_.sign_ins_waited
                                                    : health_.sign_ins_refused);
    }
    if (login.outcome == Access::Login::SignedIn) {
        // 303 makes the browser fetch /status with GET, so a reload does not send the token again.
        HttpResponse r = text(303, "text/plain; charset=utf-8", "signed in\n");
        r.headers.emplace_back("Set-Cookie", login.cookie);
        r.headers.emplace_back("Location", "/status");
        return r;
    }
    {
        std::lock_guard lock(refusals_mutex_);
        // At most one line in ten seconds, however many attempts come. After a line at second 0,
        // refusals at 3 and 7 are only counted; one at 12 is logged with "and 2 more before it",
        // unless log_refusals reported them first. Attempts told to wait count here too.
        if (now - refusals_logged_ >= std::chrono::seconds(10)) {
            log_.warn("fleet status: a sign-in from " + printable(req.peer_address) + " was refused" +
                      (refusals_ ? " (and " + std::to_string(refusals_) + " more before it)" : ""));
            refusals_ = 0;
            refusals_logged_ = now;
        } else {
            ++refusals_;
            last_refused_ = req.peer_address;
        }
    }
    if (login.outcome == Access::Login::Wait) {
        HttpResponse r = text(429, kHtml, render_login(true, login.retry_after.count()));
        r.headers.emplace_back("Retry-After", std::to_string(login.retry_after.count()));
        return r;
    }
    return text(401, kHtml, render_login(true));
}

// The order matters: Host first, for sign-ins as well, then login and logout, then access, and
// only then any fleet data.
HttpResponse Service::handle(const HttpRequest& req) {
    const std::string host = req.header("Host");
    if (!host.empty() && !host_allowed(host, options_.host_names))
        return text(403, "text/plain; charset=utf-8",
                    "the fleet status answers to this server's address or name only; to reach it as " +
                        printable(host.substr(0, 100)) + ", start kalsrv with --status-host NAME\n");
    // Ahead of the access decision, since a browser without a session could otherwise never get
    // one.
    if (req.path == "/status/login" && req.method == "POST") return sign_in(req);
    if (req.path == "/status/logout" && req.method == "POST") {
        HttpResponse r = text(303, "text/plain; charset=utf-8", "signed out\n");
        r.headers.emplace_back("Set-Cookie", access_.logout(req));
        r.headers.emplace_back("Location", "/status");
        return r;
    }
    switch (access_.decide(req)) {
        case Access::Decision::Allowed: break;
        case Access::Decision::LoopbackOnly:
            return text(403, "text/plain; charset=utf-8",
                        "the fleet status is served to this computer only; start kalsrv with "
                        "--admin-token-file to let other computers in\n");
        case Access::Decision::NeedsToken: {
            // Only /status answers with the form; the other paths are mostly read by programs and
            // get plain text.
            HttpResponse r = req.path == "/status" ? text(401, kHtml, render_login(false))
                                                   : text(401, "text/plain; charset=utf-8", "admin token needed\n");
            r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kalsrv\"");
            return r;
        }
    }
    const std::vector<ReleaseFile> files = release_ ? release_() : std::vector<ReleaseFile>{};
    Current current;
    for (const auto& f : files) current[current_key(f.area, f.name)] = f.stamp;
    Snapshot snap = recorder_.snapshot(Clock::now(), current);
    snap.store_problem = store_problem_;
    snap.signed_in = access_.has_session(req, std::chrono::steady_clock::now());
    {
        std::lock_guard lock(health_mutex_);
        snap.health = health_;
        // False without a store. With one, it is true until the first failed write; after that
        // only a successful save makes it true again.
        snap.health.store_ok = store_ && (health_.store_ok || health_.store_write_failures == 0);
    }
    if (options_.notices) snap.notices = options_.notices();
    if (req.path == "/metrics")
        return text(200, "text/plain; version=0.0.4; charset=utf-8",
                    render_metrics(snap, files) + (options_.more_metrics ? options_.more_metrics(snap) : ""));
    if (req.path == "/status/register") {
        // query_value returns the raw text, so the key is decoded before the lookup.
        const std::string key = form_decode(query_value(req.query, "key"));
        auto one = recorder_.one(key, Clock::now(), current);
        if (!one) return text(404, "text/plain; charset=utf-8", "no such register\n");
        return text(200, kHtml, render_register(one->first, one->second, Clock::now()));
    }
    const PageQuery query = page_query(req.query);
    if (req.path == "/status.json")
        return text(200, "application/json; charset=utf-8", render_json(snap, files, options_.settings, query.page));
    if (req.path == "/status.csv") {
        HttpResponse r = text(200, "text/csv; charset=utf-8", render_csv(snap, query));
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"registers.csv\"");
        return r;
    }
    // Any other path that passed the checks gets the fleet page as well.
    return text(200, kHtml, render_html(snap, files, query, options_.settings));
}

}  // namespace kalsrv::status
