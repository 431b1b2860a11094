// Fleet status: what each register's runs did, told from the requests kalsrv
// served, and the state that follows from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

enum class State { UpToDate, Updating, Stuck, Failing, Silent };
inline constexpr std::array<State, 5> kStates = {State::UpToDate, State::Updating, State::Stuck, State::Failing,
                                                 State::Silent};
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

struct Run {
    int64_t id = 0;
    std::string peer;
    TimePoint start, end;
    uint64_t requests = 0;
    std::vector<Listed> listed;
    std::vector<Fetch> fetches;
    std::vector<std::string> errors;
    std::string peripheral_switch;  // "" not asked; the IDBAIXAPERIF answered; "none"
    int structure_checks = 0;       // connection checks of qor.rdmAtualizaEstrutura
    bool past_programs = false;     // the package or peripheral phase was seen
};

struct Register {
    std::string key;  // "store/register", or "address A" until the codes are known
    std::string store, caixa;
    std::string address;   // the last address seen
    std::deque<Run> runs;  // oldest first
};

struct Settings {
    std::chrono::seconds run_gap{600};  // a quieter peer starts a new run
    std::chrono::seconds silent_after{24 * 3600};
    size_t runs_in_memory = 20;  // per register; the store keeps more
};

struct Verdict {
    State state = State::UpToDate;
    bool in_progress = false;
    std::vector<std::string> stuck;     // "Kal.exe.zip 20240617103000 (3 runs in a row)"
    std::vector<std::string> problems;  // why failing
};

// The state of a register from its runs (runs must not be empty).
Verdict evaluate(const Register& reg, TimePoint now, const Settings& settings);

// Requests and bytes per kind of request, for the metrics.
struct Counters {
    std::map<std::pair<std::string, int>, uint64_t> requests;  // (kind, status)
    std::map<std::string, uint64_t> bytes;                     // kind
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

    // Thread-safe; cheap: no input or output.
    void record(const RequestRecord& r);

    Snapshot snapshot(TimePoint now) const;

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

private:
    Run* current_run(const std::string& peer, TimePoint at, bool starts_run);
    Register& register_for_peer(const std::string& peer);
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
};

}  // namespace kalsrv::status
