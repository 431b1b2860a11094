// The state rules of the fleet status: what a register's runs say about it.
#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include "status/recorder.hpp"
#include "util.hpp"

namespace kalsrv::status {

namespace {

// "Kal.exe.zip" and "Kal.exe" name the same file.
std::string_view without_zip(std::string_view name) {
    // The length test comes first because substr would throw if the start wrapped round on a name
    // under four characters. Case is ignored, so "KAL.ZIP" gives "KAL".
    return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".zip") ? name.substr(0, name.size() - 4)
                                                                                   : name;
}

// "programas/kal.exe.zip 2024...": an archive fetched in full, for the streak.
std::string fetch_key(const Fetch& f) {
    // The stamp is part of the key, so a newly published archive of the same name starts a new
    // streak. The ".zip" ending stays, unlike in current_key, since these keys are compared only
    // with each other.
    std::string k = f.area + "/";
    for (char c : f.name) k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return k + " " + f.stamp;
}

}  // namespace

// Whoever fills the Current map that evaluate searches must build its keys this way. Only the name
// is lowered and stripped; the area is used as given: "programas" with "Kal.exe.zip" gives
// "programas/kal.exe".
std::string current_key(std::string_view area, std::string_view name) {
    std::string k = std::string(area) + "/";
    for (char c : without_zip(name)) k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return k;
}

// Turns "20240305142200" into "2024-03-05 14:22:00". Anything but exactly 14 digits comes back
// unchanged, so an odd or empty stamp still shows as it was received.
std::string stamp_date(std::string_view st) {
    if (st.size() != 14 || st.find_first_not_of("0123456789") != std::string_view::npos) return std::string(st);
    return std::string(st.substr(0, 4)) + "-" + std::string(st.substr(4, 2)) + "-" + std::string(st.substr(6, 2)) +
           " " + std::string(st.substr(8, 2)) + ":" + std::string(st.substr(10, 2)) + ":" +
           std::string(st.substr(12, 2));
}

namespace {

// A stamp is the server's local time of the file.
std::optional<TimePoint> stamp_time(std::string_view st) {
    // With only digits let through, the stoi calls below cannot meet text they would throw on.
    if (st.size() != 14 || st.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto num = [&](size_t at, size_t n) { return std::stoi(std::string(st.substr(at, n))); };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    // A negative value makes mktime work out whether summer time applied on that date; zero would
    // shift summer stamps by an hour.
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return Clock::from_time_t(t);
}

}  // namespace

// Needs at least one run, with the newest at the back. All findings are gathered first and the
// state is chosen at the end, so a Silent or Failing register still carries its stuck and behind
// lists.
Verdict evaluate(const Register& reg, TimePoint now, const Settings& settings, const Current& current) {
    Verdict v;
    const Run& last = reg.runs.back();
    v.in_progress = now - last.end <= settings.run_quiet;
    for (const Fetch& f : last.fetches) {
        // A missing signature counts only once a later request has arrived or the run has gone
        // quiet. If the archive is request 7 of 7 in a running run, its signature may still be on
        // the way.
        if (!f.complete)
            v.problems.push_back(f.name + " cut short after " + std::to_string(f.bytes) + " bytes");
        else if (!f.signature && (f.seq < last.requests || !v.in_progress))
            v.problems.push_back(f.name + " fetched without its signature");
    }
    for (const auto& e : last.errors) v.problems.push_back(e);
    // A quiet run with no peripheral switch recorded is taken as unfinished. While it is in
    // progress this is not yet a problem.
    if (!v.in_progress && last.peripheral_switch.empty())
        v.problems.push_back(std::string("the run stopped half way, in the ") +
                             (last.past_programs ? "package or peripheral" : "program") + " phase, after " +
                             std::to_string(last.requests) + (last.requests == 1 ? " request" : " requests"));
    // A conflict stops counting once it is silent_after old, so an old clash does not keep the
    // register failing.
    for (const auto& c : reg.conflicts)
        if (now - c.seen < settings.silent_after)
            v.problems.push_back("its codes were also sent from " + c.address + ": two registers claim to be " +
                                 reg.store + "/" + reg.caixa);

    // The same archive, completely fetched, on this run and the ones before it.
    std::vector<std::vector<std::string>> complete(reg.runs.size());
    for (size_t i = 0; i < reg.runs.size(); ++i) {
        for (const Fetch& f : reg.runs[i].fetches)
            if (f.complete) complete[i].push_back(fetch_key(f));
        // The binary_search below needs each list sorted.
        std::sort(complete[i].begin(), complete[i].end());
    }
    for (const Fetch& f : last.fetches) {
        if (!f.complete) continue;
        const std::string key = fetch_key(f);
        // Walks back while the run before also fetched this key in full. With five runs and the
        // key in runs 2, 3 and 4, first goes from 4 to 2 and the streak is 5 - 2 = 3; one run
        // without it ends the walk.
        size_t first = reg.runs.size() - 1;
        while (first > 0 && std::binary_search(complete[first - 1].begin(), complete[first - 1].end(), key)) --first;
        const size_t streak = reg.runs.size() - first;
        if (streak >= 2) {
            std::string s = f.name + (f.stamp.empty() ? "" : " of " + stamp_date(f.stamp)) + " (" +
                            std::to_string(streak) + " runs in a row)";
            // An archive fetched twice in the last run would otherwise be listed twice.
            if (std::find(v.stuck.begin(), v.stuck.end(), s) == v.stuck.end()) v.stuck.push_back(s);
            if (!v.stuck_since || reg.runs[first].start < *v.stuck_since) v.stuck_since = reg.runs[first].start;
        }
    }

    // What the last run was offered, beside what the release offers now.
    if (!current.empty() && !last.listed.empty()) {
        std::optional<TimePoint> newest;
        for (const Listed& l : last.listed) {
            if (l.area != "programas" && l.area != "pacotes") continue;
            auto c = current.find(current_key(l.area, l.name));
            // Any difference in stamp counts as behind, not only an older one. A file the release
            // no longer has is passed over.
            if (c == current.end() || c->second == l.stamp) continue;
            v.behind.push_back(l.name + ": listed " + stamp_date(l.stamp) + ", now " + stamp_date(c->second));
            if (auto t = stamp_time(c->second); t && (!newest || *t > *newest)) newest = t;
        }
        // The register is behind since the newest of the stamps it lacks. If none of them can be
        // read as a time, the end of its last run stands in.
        if (!v.behind.empty()) v.behind_since = newest ? *newest : last.end;
    }

    // The order of these tests is the priority: silence hides problems, problems hide a stuck
    // archive, and that hides being behind. The hours are cut, not rounded, so 49 h 50 min reads
    // "49 h".
    if (now - last.end > settings.silent_after) {
        v.state = State::Silent;
        v.silent_reason = "no request for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::hours>(now - last.end).count()) +
                          " h; its last run " +
                          (v.problems.empty() ? std::string(v.stuck.empty() ? "went through" : "was stuck")
                                              : "failed: " + v.problems.front());
    } else if (!v.problems.empty()) {
        v.state = State::Failing;
    } else if (!v.stuck.empty()) {
        v.state = State::Stuck;
    } else if (!v.behind.empty()) {
        v.state = State::Behind;
    } else if (!last.fetches.empty()) {
        v.state = State::Updating;
    } else {
        v.state = State::UpToDate;
    }
    return v;
}

}  // namespace kalsrv::status
