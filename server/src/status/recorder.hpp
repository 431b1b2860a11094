// Fleet status: what each register's runs did, told from the requests kalsrv
// served, and the state that follows from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "request_observer.hpp"

namespace kalsrv::status {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

enum class State { UpToDate, Updating, Stuck, Failing, Silent, Behind };
inline constexpr std::array<State, 6> kStates = {State::UpToDate, State::Updating, State::Stuck,
                                                 State::Failing,  State::Silent,   State::Behind};
// "up_to_date", ... for JSON and metrics; "up to date", ... for people.
std::string_view state_key(State s);
std::string_view state_text(State s);

struct Listed {
    std::string area;   // programas, pacotes, perifericos
    std::string name;   // as listed: "Kal.exe.zip", or a peripheral file name
    std::string stamp;  // 14 digits, or a peripheral's date text
};

struct Fetch {
    std::string area;
    std::string name;  // "Kal.exe.zip"
    std::string stamp;
    uint64_t bytes = 0;
    bool complete = false;   // answered 200 and sent in full
    bool signature = false;  // its .sig was then fetched in full
    uint64_t seq = 0;        // the run's request number of the fetch
};

// What one run may hold: whatever a client sends, a run stays this small.
inline constexpr size_t kMaxListed = 400;   // the last list of each folder
inline constexpr size_t kMaxFetches = 200;  // one entry per archive name
inline constexpr size_t kMaxErrors = 20;
inline constexpr size_t kMaxText = 200;  // names, stamps and messages are cut here

struct Run {
    int64_t id = 0;
    std::string peer;
    TimePoint start, end;
    uint64_t requests = 0;
    std::vector<Listed> listed;  // kept on a register's last run only
    size_t listed_count = 0;     // entries listed, also once they are dropped
    std::vector<Fetch> fetches;  // an archive fetched again replaces its entry
    std::vector<std::string> errors;
    uint64_t dropped = 0;           // entries past the caps above, counted only
    std::string peripheral_switch;  // "" not asked; the IDBAIXAPERIF answered; "none"
    int structure_checks = 0;       // connection checks of qor.rdmAtualizaEstrutura
    bool past_programs = false;     // the package or peripheral phase was seen
    std::string release;            // the release its lists named, when the store follows a channel
};

// Another address that claimed the register's codes while the register was
// heard from at its own.
struct Conflict {
    std::string address;
    TimePoint seen;
};

struct Register {
    std::string key;  // register_key(store, caixa); "address A" until the codes are known;
                      // "KEY @ A" for what another address claimed as KEY
    std::string store, caixa;
    std::string address;              // the last address seen
    std::deque<Run> runs;             // oldest first
    std::vector<Conflict> conflicts;  // at most kMaxConflicts
};
inline constexpr size_t kMaxConflicts = 4;
inline constexpr size_t kMaxCode = 32;  // bytes of a store or register code; longer ones are not taken

// Text from a register as it may be shown: control and bidirectional
// characters and bytes that are not UTF-8 written as escapes.
std::string visible(std::string_view s);
// "store/register", with "%" and "/" of the codes escaped, so no two pairs
// of codes share a key.
std::string register_key(std::string_view store, std::string_view caixa);

struct Settings {
    std::chrono::seconds run_gap{600};    // a quieter peer starts a new run
    std::chrono::seconds run_quiet{120};  // a run this quiet is over
    std::chrono::seconds silent_after{24 * 3600};
    size_t runs_in_memory = 20;          // per register
    size_t history_per_register = 50;    // runs per register in the state file
    size_t max_registers = 5000;         // in total; requests of others are counted only
    size_t runs_per_address_hour = 120;  // beyond, an address's requests join its open run
    size_t new_registers_per_address_hour = 8;
};

// Why something a client sent was not kept, for the log.
enum class Limit { Registers, RunsPerAddress, RegistersPerAddress, RunEntries, Codes };
inline constexpr size_t kLimits = 5;

struct Verdict {
    State state = State::UpToDate;
    bool in_progress = false;
    std::vector<std::string> stuck;     // "Kal.exe.zip of 2024-06-17 10:30:00 (3 runs in a row)"
    std::vector<std::string> behind;    // "Kal.exe.zip: listed 2024-06-17 10:30:00, now 2026-12-01 10:30:00"
    std::vector<std::string> problems;  // why failing
    std::optional<TimePoint> stuck_since, behind_since;
    std::string silent_reason;  // Silent: what its last run did
};

// What the release offers now: "programas/kal.exe" (folder, name without
// ".zip", lower case) -> stamp.
using Current = std::map<std::string, std::string>;
std::string current_key(std::string_view area, std::string_view name);
// "20240617103000" as "2024-06-17 10:30:00"; other text as it is.
std::string stamp_date(std::string_view stamp);

// The state of a register from its runs (runs must not be empty).
Verdict evaluate(const Register& reg, TimePoint now, const Settings& settings, const Current& current = {});

// Requests and bytes per kind of request, for the metrics.
inline constexpr std::array<double, 8> kDurationBuckets = {0.005, 0.025, 0.1, 0.25, 1, 5, 30, 120};  // seconds
struct Durations {
    std::array<uint64_t, kDurationBuckets.size()> at_most{};  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
};
struct Counters {
    std::map<std::pair<std::string, int>, uint64_t> requests;  // (kind, status)
    std::map<std::string, uint64_t> bytes;                     // kind
    std::map<std::string, Durations> durations;                // kind
};

// The service's own health, for the metrics.
struct Health {
    uint64_t sign_ins_ok = 0, sign_ins_refused = 0, sign_ins_waited = 0;
    bool store_ok = false;  // a state file is open and its last write went through
    uint64_t store_write_failures = 0;
    std::array<uint64_t, 5> limit_hits{};  // by Limit
};

struct RegisterView {
    Register reg;  // with its last run only
    Verdict verdict;
    size_t runs_known = 0;
};

struct Snapshot {
    TimePoint now;
    std::vector<RegisterView> registers;  // by key
    std::array<size_t, kStates.size()> counts{};
    Counters counters;
    std::string store_problem;         // what went wrong with the state file, for the page; "" when nothing
    std::vector<std::string> notices;  // what the page should say first (the release followed, ...)
    bool signed_in = false;            // the page was asked for with a session: it offers a sign-out
    Health health;
};

// A run as the store keeps it.
struct RunRow {
    int64_t id = 0;
    std::string key, store, caixa;
    std::string detail;  // JSON of the run
    TimePoint start, end;
};
std::string run_to_json(const Run& run);
Run run_from_json(const RunRow& row);

class Recorder {
public:
    // stamp_of gives the release's stamp of an archive no list of the run named
    // (area, archive name); may be empty.
    explicit Recorder(Settings settings, std::function<std::string(std::string_view, std::string_view)> stamp_of = {});

    // Thread-safe; cheap: no input or output, and no wait on the readers below.
    // Requests are queued and applied in order, a batch at a time; every
    // reader applies what is queued first.
    void record(const RequestRecord& r);

    Snapshot snapshot(TimePoint now, const Current& current = {});
    // One register with every run in memory, and its verdict; nullopt when unknown.
    std::optional<std::pair<Register, Verdict>> one(const std::string& key, TimePoint now, const Current& current = {});

    // For the store: runs and links changed since the last call.
    struct Changes {
        std::vector<RunRow> runs;
        std::vector<std::pair<std::string, std::string>> links;  // address, key
    };
    Changes take_changes();
    // Puts changes that could not be written back to be taken again.
    void return_changes(const Changes& c);
    // Runs and links as the store kept them (runs in any order).
    void load(const std::vector<RunRow>& runs, const std::vector<std::pair<std::string, std::string>>& links,
              int64_t next_id);
    // Forgets registers whose last run ended before the given time.
    void forget_before(TimePoint t);

    const Settings& settings() const { return settings_; }
    // How often each limit bit since the last call.
    std::array<uint64_t, kLimits> take_limit_hits();
    // Of the requests applied so far (the readers above apply the queued ones).
    size_t register_count() const;

    // Requests queued before one network thread applies them all under one lock.
    static constexpr size_t kBatch = 128;
    // Past this many, a request waits for the batch applied before to finish.
    static constexpr size_t kQueueMost = 1024;

private:
    void apply(const RequestRecord& r);
    // Under mutex_: applies the queue in the order it was filled. A request
    // that could not be applied is rethrown by the next record().
    void drain();
    Run* current_run(const std::string& peer, TimePoint at, bool starts_run);
    Register* register_for_peer(const std::string& peer);
    // The address's allowance for this hour; null when no more addresses fit.
    struct Allowance {
        TimePoint since;
        size_t runs = 0, registers = 0;
    };
    Allowance* allowance(const std::string& peer, TimePoint at);
    void hit(Limit l, uint64_t n = 1) { limit_hits_[static_cast<size_t>(l)] += n; }
    void name_register(const std::string& peer, Run*& run, const std::string& store, const std::string& caixa);
    void trim(Register& reg);
    Register* find_run(int64_t id, Run** run);

    Settings settings_;
    std::function<std::string(std::string_view, std::string_view)> stamp_of_;
    mutable std::mutex mutex_;
    std::map<std::string, Register> registers_;
    std::map<std::string, std::string> links_;  // address -> key
    std::map<std::string, int64_t> open_runs_;  // address -> run id
    std::map<int64_t, std::string> run_keys_;   // run id -> key, runs in memory
    std::set<int64_t> dirty_runs_;
    std::set<std::string> dirty_links_;
    int64_t next_id_ = 1;
    Counters counters_;
    std::map<std::string, Allowance> allowances_;
    std::array<uint64_t, kLimits> limit_hits_{};
    std::exception_ptr failed_;  // under mutex_

    std::mutex queue_mutex_;  // taken alone, or under mutex_; never the other way round
    std::vector<RequestRecord> queue_;
};

}  // namespace kalsrv::status
