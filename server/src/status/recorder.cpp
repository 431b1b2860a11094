/*
 * Turns finished HTTP requests into a history of update runs for each register. record() queues a
 * copy; drain(), called with mutex_ held, applies the queue in order: classify() sorts the request
 * by its target, current_run() joins or opens a run for the peer, and apply() files the details
 * there. Runs start under the bare address, and name_register() moves them to a store and caixa
 * key once a call names one. run_keys_, open_runs_ and the dirty sets refer to runs by id, so they
 * must change together with the runs. take_changes() hands out what changed as rows, and load()
 * rebuilds the same state from such rows.
 */
#include "status/recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "util.hpp"

namespace kalsrv::status {

using nlohmann::json;

std::string_view state_key(State s) {
    switch (s) {
        case State::UpToDate: return "up_to_date";
        case State::Updating: return "updating";
        case State::Stuck: return "stuck";
        case State::Failing: return "failing";
        case State::Silent: return "silent";
        case State::Behind: return "behind";
    }
    // Reached for a value outside the enumerators. With no default in the switch, a compiler that
    // warns of unhandled enumerators points here when State gains one.
    return "";
}

std::string_view state_text(State s) {
    switch (s) {
        case State::UpToDate: return "up to date";
        case State::Updating: return "updating";
        case State::Stuck: return "stuck";
        case State::Failing: return "failing";
        case State::Silent: return "silent";
        case State::Behind: return "behind";
    }
    return "";
}

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [&](unsigned v, int digits, const char* prefix) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, v);
        out += buf;
    };
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                hex(c, 2, "\\x");
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte gives the length. 0x80 to 0xc1 get 0: continuation bytes cannot lead, and
        // 0xc0 and 0xc1 could begin only overlong forms.
        const size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The lead's low bits come first, then six bits from each following byte. C3 A9: 0xC3 &
        // 0x1f is 3, and 3 << 6 | 0x29 gives U+00E9.
        uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, values past U+10FFFF and surrogates. Two-byte forms need no
        // check, since a lead of 0xc2 or more already gives at least 0x80.
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff);
        // One byte is escaped and the scan resumes at the next, so a good character after a broken
        // one survives: the bytes C3 41 become "\xC3A".
        if (!ok) {
            hex(c, 2, "\\x");
            ++i;
            continue;
        }
        // ASCII was dealt with above, so cp < 0xa0 means the controls U+0080 to U+009F. The others
        // are direction marks and the byte order mark, which could reorder or hide the text around
        // them.
        const bool hidden = cp < 0xa0 || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
                            (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
        if (hidden)
            hex(cp, 4, "\\u");
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Escapes the slash within each part, so the one between them is the only one: "a/b" with "1"
// gives "a%2Fb/1", while "a" with "b/1" gives "a/b%2F1". The percent sign is escaped too, or a
// code holding a literal "%2F" would collide with one holding a slash.
std::string register_key(std::string_view store, std::string_view caixa) {
    auto part = [](std::string_view p) {
        std::string o;
        for (char c : p) o += c == '%' ? "%25" : c == '/' ? "%2F" : std::string(1, c);
        return o;
    };
    return part(store) + "/" + part(caixa);
}

namespace {

constexpr std::string_view kStructure = "qor.rdmAtualizaEstrutura";
constexpr std::string_view kExport = "qor.rdmExpDados";

// Cut first so that long input costs little, and again because an escape is longer than the byte
// it replaces. The result is at most kMaxText bytes.
std::string clip(std::string_view s) { return visible(s.substr(0, kMaxText)).substr(0, kMaxText); }

// What a request was, from its target.
struct Target {
    enum Kind { Connect, Rpc, Archive, Signature, Status, Other } kind = Other;
    std::string module;  // Connect, Rpc
    std::string area;    // Archive, Signature
    std::string name;    // archive name, ".sig" taken off
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, so "%2541" gives "%41". A percent sign without two hex digits after it is copied
// as it stands, and "+" stays "+".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && iequals_ascii(s.substr(s.size() - tail.size()), tail);
}

// "Kal.exe.zip" and "Kal.exe" name the same file.
std::string_view without_zip(std::string_view name) {
    return ends_with_ci(name, ".zip") ? name.substr(0, name.size() - 4) : name;
}

// What is not recognised stays Other, which apply() counts but files under no run. module, area or
// name may already be filled then, so look at kind first.
Target classify(const RequestRecord& r) {
    Target t;
    std::string_view path = r.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == "/status" || path == "/status.json" || path == "/status.csv" || path == "/metrics" ||
        path.rfind("/status/", 0) == 0) {
        t.kind = Target::Status;
        return t;
    }
    // The 5 is the length of "/rpc/": the module must be the last segment. An encoded slash passes
    // this test, but the decoded name then matches neither module.
    if (path.rfind("/rpc/", 0) == 0 && path.find('/', 5) == std::string_view::npos) {
        t.module = percent_decode(path.substr(5));
        if (!iequals_ascii(t.module, kStructure) && !iequals_ascii(t.module, kExport)) return t;
        // GET is the connection check and POST a call; other methods leave the kind at Other.
        if (r.method == "GET")
            t.kind = Target::Connect;
        else if (r.method == "POST")
            t.kind = Target::Rpc;
        return t;
    }
    if (path.rfind("/arquivos/", 0) == 0 && r.method == "GET") {
        std::string_view rest = path.substr(10);
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return t;
        std::string_view area = rest.substr(0, slash), name = rest.substr(slash + 1);
        // A store that follows the head office names the release first: /arquivos/<release>/<folder>/<name>
        if (area != "programas" && area != "pacotes" && area != "perifericos" &&
            (slash = name.find('/')) != std::string_view::npos) {
            // For "/arquivos/R1/pacotes/a.zip" the first split gives area "R1" and name
            // "pacotes/a.zip"; this one gives "pacotes" and "a.zip". area has to be taken before
            // name is shortened.
            area = name.substr(0, slash);
            name = name.substr(slash + 1);
        }
        if (area != "programas" && area != "pacotes" && area != "perifericos") return t;
        if (name.empty() || name.find('/') != std::string_view::npos) return t;
        t.area = std::string(area);
        t.name = percent_decode(name);
        if (ends_with_ci(t.name, ".zip.sig")) {
            t.kind = Target::Signature;
            // "a.zip.sig" becomes "a.zip", the name its archive was filed under, so that apply()
            // can match the two.
            t.name.resize(t.name.size() - 4);
        } else if (ends_with_ci(t.name, ".zip")) {
            t.kind = Target::Archive;
        }
        // Clipped after the endings were tested, so a long name is still sorted by its real
        // ending. Archive and signature names go through the same cut and still match.
        t.name = clip(t.name);
    }
    return t;
}

// The labels under which apply() keeps its request, byte and duration counters.
const char* kind_name(Target::Kind k) {
    switch (k) {
        case Target::Connect: return "connect";
        case Target::Rpc: return "rpc";
        case Target::Archive: return "archive";
        case Target::Signature: return "signature";
        case Target::Status: return "status";
        case Target::Other: return "other";
    }
    return "other";
}

// The first kMaxErrors are kept and later ones only counted. apply() compares dropped before and
// after a request to report what was lost.
void add_error(Run& run, std::string e) {
    if (run.errors.size() < kMaxErrors)
        run.errors.push_back(std::move(e));
    else
        ++run.dropped;
}

// The entries of a file-list reply: after the first CR LF, up to "&". A
// folder's new list replaces its old one.
void add_listed(Run& run, const std::string& area, const std::string& reply) {
    size_t from = reply.find("\r\n");
    if (from == std::string::npos) return;
    from += 2;
    // Done only once the CR LF is found, so a reply without a list leaves the folder's old entries
    // alone.
    std::erase_if(run.listed, [&](const Listed& l) { return l.area == area; });
    size_t amp = reply.find('&', from);
    std::string_view list(reply.data() + from, (amp == std::string::npos ? reply.size() : amp) - from);
    while (!list.empty()) {
        // Splits at CR or LF, so CR LF leaves an empty line between them, which the test for "="
        // skips. "head", CR LF, "A.exe=1", CR LF, "B.exe=2&x" gives A.exe with stamp 1 and B.exe
        // with stamp 2.
        size_t eol = list.find_first_of("\r\n");
        std::string_view line = list.substr(0, eol);
        list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Counted before the cap is tested, so listed_count can be larger than listed.size().
        ++run.listed_count;
        if (run.listed.size() >= kMaxListed) {
            ++run.dropped;
            continue;
        }
        run.listed.push_back({area, clip(line.substr(0, eq)), clip(line.substr(eq + 1))});
    }
}

// The release a list's first line names, ".../arquivos/<release>/programas/";
// "" when it names none.
std::string release_named(std::string_view reply) {
    // Without a CR LF the whole reply is the first line. "x/arquivos/R7/programas/" gives "R7";
    // "x/arquivos/programas/" gives "", because nothing follows the slash after "programas". The
    // folder must end the line.
    const std::string_view first = reply.substr(0, reply.find("\r\n"));
    const size_t at = first.find("/arquivos/");
    if (at == std::string_view::npos) return {};
    std::string_view rest = first.substr(at + 10);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view area = rest.substr(slash + 1);
    if (area != "programas/" && area != "pacotes/" && area != "perifericos/") return {};
    return clip(rest.substr(0, slash));
}

// At most 200 bytes of the printable text, plus "..." when some was cut, so one long reply cannot
// swell a run.
std::string short_text(std::string_view s) {
    std::string p = printable(s);
    if (p.size() > 200) p = p.substr(0, 200) + "...";
    return p;
}

}  // namespace

// id, start and end are left out because the row carries them. run_from_json() reads these same
// key names and the order area, name, stamp within a listed entry; changing either side alone
// loses the data of stored rows.
std::string run_to_json(const Run& run) {
    json listed = json::array(), fetches = json::array();
    for (const auto& l : run.listed) listed.push_back({l.area, l.name, l.stamp});
    for (const auto& f : run.fetches)
        fetches.push_back({{"area", f.area},
                           {"name", f.name},
                           {"stamp", f.stamp},
                           {"bytes", f.bytes},
                           {"complete", f.complete},
                           {"signature", f.signature},
                           {"seq", f.seq}});
    json j{{"peer", run.peer},
           {"requests", run.requests},
           {"listed_count", run.listed_count},
           {"dropped", run.dropped},
           {"listed", listed},
           {"fetches", fetches},
           {"errors", run.errors},
           {"switch", run.peripheral_switch},
           {"structure_checks", run.structure_checks},
           {"past_programs", run.past_programs},
           {"release", run.release}};
    // By default dump() throws on invalid UTF-8, which clip() can leave where it cuts through a
    // character. Such bytes are replaced here instead.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// id and times come from the row itself, so a run survives even when its detail cannot be parsed.
// The caps are applied again, so a row cannot fill a run beyond what recording allows.
Run run_from_json(const RunRow& row) {
    Run run;
    run.id = row.id;
    run.start = row.start;
    run.end = row.end;
    // With exceptions off, a parse failure gives a discarded value, which is not an object.
    // Further down, value() still throws when a key is present with the wrong type.
    json j = json::parse(row.detail, nullptr, false);
    if (!j.is_object()) return run;
    try {
        run.peer = j.value("peer", "");
        run.requests = j.value("requests", uint64_t{0});
        run.dropped = j.value("dropped", uint64_t{0});
        for (const auto& l : j.value("listed", json::array()))
            if (l.is_array() && l.size() == 3 && l[0].is_string() && l[1].is_string() && l[2].is_string() &&
                run.listed.size() < kMaxListed)
                run.listed.push_back({l[0].get<std::string>(), l[1].get<std::string>(), l[2].get<std::string>()});
        // The stored count may exceed the entries, as listed is capped and is cleared for older
        // runs; it must not be less than what was read.
        run.listed_count = std::max(j.value("listed_count", size_t{0}), run.listed.size());
        for (const auto& f : j.value("fetches", json::array())) {
            if (!f.is_object() || run.fetches.size() >= kMaxFetches) continue;
            run.fetches.push_back({f.value("area", ""), f.value("name", ""), f.value("stamp", ""),
                                   f.value("bytes", uint64_t{0}), f.value("complete", false),
                                   f.value("signature", false), f.value("seq", uint64_t{0})});
        }
        for (const auto& e : j.value("errors", json::array()))
            if (e.is_string() && run.errors.size() < kMaxErrors) run.errors.push_back(e.get<std::string>());
        run.peripheral_switch = j.value("switch", "");
        run.structure_checks = j.value("structure_checks", 0);
        run.past_programs = j.value("past_programs", false);
        run.release = j.value("release", "");
    } catch (const json::exception&) {
        // A row of the wrong shape: what was read so far stands.
    }
    return run;
}

// stamp_of may be empty. It is called from apply() with mutex_ held, so a slow one holds up
// readers too.
Recorder::Recorder(Settings settings, std::function<std::string(std::string_view, std::string_view)> stamp_of)
    : settings_(settings), stamp_of_(std::move(stamp_of)) {}

// Gives the register the peer is linked to, or a placeholder keyed "address " plus the peer,
// created on first use. name_register() recognises the placeholder by that same key, so both must
// spell it alike. Null when the table is full.
Register* Recorder::register_for_peer(const std::string& peer) {
    auto link = links_.find(peer);
    std::string key = link != links_.end() ? link->second : "address " + peer;
    auto it = registers_.find(key);
    if (it == registers_.end()) {
        if (registers_.size() >= settings_.max_registers) {
            hit(Limit::Registers);
            return nullptr;
        }
        it = registers_.emplace(key, Register{}).first;
        it->second.key = key;
    }
    it->second.address = peer;
    return &it->second;
}

// The hour is counted from the first use and does not slide: begun at 10:00, it serves until 10:59
// and is replaced whole at 11:00. Null means the table is full even after the sweep.
Recorder::Allowance* Recorder::allowance(const std::string& peer, TimePoint at) {
    auto it = allowances_.find(peer);
    if (it == allowances_.end()) {
        // Sweep the spent hours; an address more than that would hold cannot
        // start a run.
        if (allowances_.size() >= 2 * settings_.max_registers)
            std::erase_if(allowances_, [&](const auto& a) { return at - a.second.since >= std::chrono::hours(1); });
        if (allowances_.size() >= 2 * settings_.max_registers) return nullptr;
        it = allowances_.emplace(peer, Allowance{at}).first;
    } else if (at - it->second.since >= std::chrono::hours(1)) {
        it->second = Allowance{at};
    }
    return &it->second;
}

// Joins the peer's open run unless a new one is asked for or the pause since its end exceeds
// run_gap. Null means that no run could be opened and none was there to join.
Run* Recorder::current_run(const std::string& peer, TimePoint at, bool starts_run) {
    Run* open = nullptr;
    if (auto o = open_runs_.find(peer); o != open_runs_.end()) find_run(o->second, &open);
    if (open && !starts_run && at - open->end <= settings_.run_gap) return open;
    Allowance* allow = allowance(peer, at);
    if (!allow || allow->runs >= settings_.runs_per_address_hour) {
        hit(Limit::RunsPerAddress);
        return open;  // joins the open run, which stays small
    }
    Register* reg = register_for_peer(peer);
    if (!reg) return nullptr;
    // Charged once the register is certain, so a run refused for want of one costs the address
    // nothing.
    ++allow->runs;
    // The register's older runs are needed for their fetches only.
    if (!reg->runs.empty()) {
        Run& prev = reg->runs.back();
        // The count is saved before the entries go, so the run still tells how many files it was
        // offered.
        prev.listed_count = std::max(prev.listed_count, prev.listed.size());
        prev.listed.clear();
        prev.listed.shrink_to_fit();
    }
    Run run;
    run.id = next_id_++;
    run.peer = peer;
    run.start = run.end = at;
    reg->runs.push_back(std::move(run));
    // Both indexes are set before trim(), which cleans them as it drops runs. It takes from the
    // front, so the new run at the back stays as long as runs_in_memory is at least one.
    open_runs_[peer] = reg->runs.back().id;
    run_keys_[reg->runs.back().id] = reg->key;
    trim(*reg);
    return &reg->runs.back();
}

// Goes from id to key to register, then searches from the newest run back. When nothing is found
// *run is left untouched, so callers set it to null first.
Register* Recorder::find_run(int64_t id, Run** run) {
    auto k = run_keys_.find(id);
    if (k == run_keys_.end()) return nullptr;
    auto r = registers_.find(k->second);
    if (r == registers_.end()) return nullptr;
    for (auto it = r->second.runs.rbegin(); it != r->second.runs.rend(); ++it)
        if (it->id == id) {
            *run = &*it;
            return &r->second;
        }
    return nullptr;
}

// Removes the oldest runs together with their index entries, or find_run() would be sent after
// runs that are gone. The peer's open run is forgotten only if it is this one, since a newer one
// may have replaced it. gone refers to the front element, so pop_front() comes last.
void Recorder::trim(Register& reg) {
    while (reg.runs.size() > settings_.runs_in_memory) {
        const Run& gone = reg.runs.front();
        run_keys_.erase(gone.id);
        dirty_runs_.erase(gone.id);
        if (auto o = open_runs_.find(gone.peer); o != open_runs_.end() && o->second == gone.id) open_runs_.erase(o);
        reg.runs.pop_front();
    }
}

// getCxServidor named the register at this address: the run belongs to it,
// and so does everything recorded under the bare address before.
void Recorder::name_register(const std::string& peer, Run*& run, const std::string& store_sent,
                             const std::string& caixa_sent) {
    // One empty code is accepted; with both empty there is nothing to name, and the run stays
    // where it is.
    if (store_sent.empty() && caixa_sent.empty()) return;
    if (store_sent.size() > kMaxCode || caixa_sent.size() > kMaxCode) {
        hit(Limit::Codes);
        return;
    }
    const std::string store = visible(store_sent), caixa = visible(caixa_sent);
    std::string key = register_key(store, caixa);
    const std::string from = run_keys_[run->id];
    auto existing = registers_.find(key);
    const TimePoint at = run->start;
    // Refreshes the time of an address already noted, or adds it while there is room. Past
    // kMaxConflicts new addresses are not noted.
    auto note = [&](Register& reg, const std::string& address) {
        auto c = std::find_if(reg.conflicts.begin(), reg.conflicts.end(),
                              [&](const Conflict& x) { return x.address == address; });
        if (c != reg.conflicts.end())
            c->seen = at;
        else if (reg.conflicts.size() < kMaxConflicts)
            reg.conflicts.push_back({address, at});
    };
    // Codes are taken on trust: a second address claiming a register heard
    // from lately at its own gets a row of its own, and both show it.
    std::string conflict_with;
    // Say A holds "S/1" and was heard from lately when B claims it: B gets "S/1 @ B", and each
    // register notes the other's address. Had A been quiet for silent_after or longer, B would
    // take over "S/1" itself.
    if (existing != registers_.end() && existing->second.address != peer && from != key &&
        !existing->second.runs.empty() && at - existing->second.runs.back().end < settings_.silent_after) {
        note(existing->second, peer);
        conflict_with = existing->second.address;
        key += " @ " + peer;
        existing = registers_.find(key);
        if (existing != registers_.end()) note(existing->second, conflict_with);
    }
    // The run is already in the right place, as when a register names itself again within a run.
    // The conflict times above have been refreshed by then.
    if (from == key) return;
    if (existing == registers_.end()) {
        // The address's own register makes room for the one it names.
        const bool frees = from == "address " + peer;
        Allowance* allow = allowance(peer, run->start);
        if (!allow || allow->registers >= settings_.new_registers_per_address_hour) {
            hit(Limit::RegistersPerAddress);
            return;
        }
        // With a limit of 100 and 100 registers, one of them this placeholder, the test is 100 >=
        // 101 and the new one is let in. The placeholder is erased below once its runs have moved,
        // which brings the total back to 100.
        if (registers_.size() >= settings_.max_registers + (frees ? 1 : 0)) {
            hit(Limit::Registers);
            return;
        }
        ++allow->registers;
    }
    if (!links_.count(peer) && links_.size() >= 2 * settings_.max_registers) {
        hit(Limit::Registers);
        return;
    }
    links_[peer] = key;
    dirty_links_.insert(peer);
    Register& to = registers_[key];
    to.key = key;
    to.store = store;
    to.caixa = caixa;
    to.address = peer;
    if (!conflict_with.empty()) note(to, conflict_with);
    // Kept because run points into the old register, whose runs are about to be moved away.
    const int64_t id = run->id;
    Register& old = registers_[from];
    std::vector<Run> moving;
    const bool whole = from == "address " + peer;
    for (auto it = old.runs.begin(); it != old.runs.end();) {
        // A placeholder gives up all its runs. A named register gives up this one alone, as its
        // older runs were made under its own name.
        if (whole || it->id == id) {
            moving.push_back(std::move(*it));
            it = old.runs.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& m : moving) {
        run_keys_[m.id] = key;
        dirty_runs_.insert(m.id);
        // Keeps the runs in order of start, with equal starts placed after those already there.
        // Other methods take back() as the latest run and trim() takes front() as the oldest.
        auto pos = std::upper_bound(to.runs.begin(), to.runs.end(), m.start,
                                    [](TimePoint t, const Run& r) { return t < r.start; });
        to.runs.insert(pos, std::move(m));
    }
    // old must not be used after this.
    if (old.runs.empty()) registers_.erase(from);
    // As in current_run(), only the latest run keeps its list. Writing i + 1 < size avoids an
    // unsigned underflow when there are no runs.
    for (size_t i = 0; i + 1 < to.runs.size(); ++i) {
        to.runs[i].listed_count = std::max(to.runs[i].listed_count, to.runs[i].listed.size());
        to.runs[i].listed.clear();
    }
    trim(to);
    Run* moved = nullptr;
    // The run now lives in another register, so the caller's pointer is looked up again. It
    // becomes null when trim() dropped the run as one of the oldest, and apply() checks for that.
    find_run(id, &moved);
    run = moved;
}

std::array<uint64_t, kLimits> Recorder::take_limit_hits() {
    std::lock_guard lock(mutex_);
    // Applies queued requests first so that their hits are in the result. The counts are then
    // reset, so a hit is handed out once.
    drain();
    auto hits = limit_hits_;
    limit_hits_ = {};
    return hits;
}

size_t Recorder::register_count() const {
    // Does not drain, so requests still in the queue are not reflected.
    std::lock_guard lock(mutex_);
    return registers_.size();
}

// Most calls just append to the queue; one that finds kBatch or more waiting tries to apply them.
// queue_mutex_ is released before mutex_ is taken, because drain() locks them in the opposite
// order and holding both here could deadlock.
void Recorder::record(const RequestRecord& r) {
    RequestRecord copy = r;  // made before any lock is taken
    size_t queued = 0;
    {
        std::lock_guard queue(queue_mutex_);
        queue_.push_back(std::move(copy));
        queued = queue_.size();
    }
    if (queued < kBatch) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is applying a batch; it or the next one takes these too.
        if (queued < kQueueMost) return;
        // With kQueueMost waiting the caller blocks until it can drain, which keeps the queue from
        // growing without end.
        lock.lock();
    }
    drain();
    // The failure may come from another thread's request or from a drain made by a reader. It is
    // thrown once and cleared.
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

// The caller must hold mutex_. It is held from the swap to the last apply(), so batches cannot
// overtake each other. queue_mutex_ is held for the swap and the reserve alone, so request threads
// can go on appending while the batch is applied.
void Recorder::drain() {
    std::vector<RequestRecord> batch;
    {
        std::lock_guard queue(queue_mutex_);
        batch.swap(queue_);
        queue_.reserve(kBatch);
    }
    for (const auto& r : batch) {
        try {
            apply(r);
        } catch (...) {
            // One failing request must not cost the rest of the batch. The first failure is kept
            // for record() to throw.
            if (!failed_) failed_ = std::current_exception();
        }
    }
}

void Recorder::apply(const RequestRecord& r) {
    const Target t = classify(r);
    const char* kind = kind_name(t.kind);
    // Counted before anything is filtered, so status pages and unknown targets are in the totals
    // too.
    ++counters_.requests[{kind, r.status}];
    counters_.bytes[kind] += r.body_bytes_sent;
    {
        const double secs = std::max(0.0, std::chrono::duration<double>(r.end - r.start).count());
        Durations& d = counters_.durations[kind];
        ++d.count;
        d.sum += secs;
        // Counts in the first bucket that fits and stops. With bounds 0.1 and 1, a request of 0.4
        // seconds counts in the second alone, so cumulative figures need a sum over the buckets.
        // One slower than the last bound is in count and sum only.
        for (size_t i = 0; i < kDurationBuckets.size(); ++i)
            if (secs <= kDurationBuckets[i]) {
                ++d.at_most[i];
                break;
            }
    }
    // An empty peer would put unrelated requests together under one placeholder.
    if (t.kind == Target::Status || t.kind == Target::Other || r.peer_address.empty()) return;

    bool starts_run = false;
    if (t.kind == Target::Connect && iequals_ascii(t.module, kStructure)) {
        auto open = open_runs_.find(r.peer_address);
        // Filled by find_run() in the condition below, whose order ensures prev is read only when
        // a run was found. In a run opened by such a check, the second check joins it and a third
        // starts the next, as structure_checks is 2 by then.
        Run* prev = nullptr;
        // The executable phase opens a run; the package phase checks the same
        // module again within it.
        starts_run = open == open_runs_.end() || !find_run(open->second, &prev) || prev->structure_checks >= 2 ||
                     prev->past_programs;
    }
    Run* run = current_run(r.peer_address, r.start, starts_run);
    if (!run) return;
    const uint64_t dropped_before = run->dropped;
    ++run->requests;
    // Does not move back when a request that ended earlier is applied later.
    run->end = std::max(run->end, r.end);

    if (t.kind == Target::Connect) {
        if (iequals_ascii(t.module, kStructure))
            ++run->structure_checks;
        else
            run->past_programs = true;
        if (r.status != 200)
            add_error(*run, "connection check of " + short_text(t.module) + ": status " + std::to_string(r.status));
    } else if (t.kind == Target::Rpc) {
        const std::string method = short_text(r.rpc_method);
        if (iequals_ascii(t.module, kExport) || iequals_ascii(r.rpc_method, "getVersaoBPL")) run->past_programs = true;
        const bool text_result = r.rpc_ok && r.rpc_result.is_string();
        if (text_result && r.status == 200)
            if (auto release = release_named(r.rpc_result.get_ref<const std::string&>()); !release.empty())
                run->release = release;
        if (r.status != 200 || !r.rpc_ok) {
            add_error(*run, (method.empty() ? "remote call" : method) + ": " +
                                short_text(r.rpc_error.empty() ? "status " + std::to_string(r.status) : r.rpc_error));
        } else if (text_result && r.rpc_result.get_ref<const std::string&>().rfind("EXCEPT", 0) == 0) {
            // A call that succeeded can still carry an error as its text. This is tested before
            // the list methods, so that such a text is not read as a file list.
            add_error(*run, method + ": " + short_text(r.rpc_result.get_ref<const std::string&>()));
        } else if (iequals_ascii(r.rpc_method, "GetFileVersion") && text_result) {
            add_listed(*run, "programas", r.rpc_result.get<std::string>());
        } else if (iequals_ascii(r.rpc_method, "getVersaoBPL") && text_result) {
            add_listed(*run, "pacotes", r.rpc_result.get<std::string>());
        } else if (iequals_ascii(r.rpc_method, "getDataArqs") && r.rpc_result.is_array() && r.rpc_params.is_array() &&
                   !r.rpc_params.empty() && r.rpc_params[0].is_array()) {
            const auto& names = r.rpc_params[0];
            // Names and results pair up by position: names a and b with results "5" and "-1" list
            // a with stamp 5 and leave b out. Unlike add_listed(), this merges by name, so several
            // calls build up one list.
            for (size_t i = 0; i < names.size() && i < r.rpc_result.size() && i < kMaxListed; ++i) {
                if (!names[i].is_string() || !r.rpc_result[i].is_string() || r.rpc_result[i] == "-1") continue;
                const std::string name = clip(names[i].get_ref<const std::string&>());
                const std::string stamp = clip(r.rpc_result[i].get_ref<const std::string&>());
                auto same = std::find_if(run->listed.begin(), run->listed.end(),
                                         [&](const Listed& l) { return l.area == "perifericos" && l.name == name; });
                if (same != run->listed.end()) {
                    same->stamp = stamp;
                } else if (run->listed.size() < kMaxListed) {
                    run->listed.push_back({"perifericos", name, stamp});
                    ++run->listed_count;
                } else {
                    ++run->dropped;
                }
            }
            // The loop stops at kMaxListed, so names beyond it are counted here.
            if (names.size() > kMaxListed) run->dropped += names.size() - kMaxListed;
        } else if (iequals_ascii(r.rpc_method, "getCxServidor")) {
            const auto& rows = r.rpc_result.is_object() ? r.rpc_result.value("rows", json::array()) : json::array();
            // Stays "none" unless the first cell of the first row is text.
            run->peripheral_switch = "none";
            if (!rows.empty() && rows[0].is_array() && !rows[0].empty() && rows[0][0].is_string())
                run->peripheral_switch = short_text(rows[0][0].get<std::string>());
            if (r.rpc_params.is_array() && r.rpc_params.size() == 2 && r.rpc_params[0].is_string() &&
                r.rpc_params[1].is_string())
                name_register(r.peer_address, run, r.rpc_params[0].get<std::string>(),
                              r.rpc_params[1].get<std::string>());
            // name_register() may have moved the run and trimmed it away.
            if (!run) return;
        }
    } else if (t.kind == Target::Archive) {
        if (r.status == 200 || r.status == 206) {
            // An archive fetched again replaces its earlier entry, whose fields do not carry over.
            // A full list therefore refuses new names but still updates known ones.
            auto same = std::find_if(run->fetches.begin(), run->fetches.end(),
                                     [&](const Fetch& f) { return f.area == t.area && iequals_ascii(f.name, t.name); });
            if (same == run->fetches.end() && run->fetches.size() >= kMaxFetches) {
                ++run->dropped;
            } else {
                Fetch f;
                f.area = t.area;
                f.name = t.name;
                // The stamp is the one this run was told in a list, the latest entry first;
                // stamp_of_ is asked only when no list gave one.
                for (auto it = run->listed.rbegin(); it != run->listed.rend(); ++it)
                    if (it->area == t.area && iequals_ascii(without_zip(it->name), without_zip(t.name))) {
                        f.stamp = it->stamp;
                        break;
                    }
                if (f.stamp.empty() && stamp_of_) f.stamp = clip(stamp_of_(t.area, t.name));
                f.bytes = r.body_bytes_sent;
                // Counted by the bytes that left, whatever the connection said.
                f.complete = r.status == 200 && r.complete && r.body_bytes_sent >= r.body_bytes_expected;
                // The request's number within the run, which gives the order of fetches even when
                // a repeated one keeps its old place in the list.
                f.seq = run->requests;
                if (same != run->fetches.end())
                    *same = std::move(f);
                else
                    run->fetches.push_back(std::move(f));
            }
        } else {
            add_error(*run, "archive " + short_text(t.name) + ": status " + std::to_string(r.status));
        }
    } else if (t.kind == Target::Signature) {
        if (r.status == 200 && r.complete) {
            // Marks the latest matching archive that has no signature yet. A signature without an
            // earlier fetch in this run changes nothing.
            for (auto it = run->fetches.rbegin(); it != run->fetches.rend(); ++it)
                if (it->area == t.area && iequals_ascii(it->name, t.name) && !it->signature) {
                    it->signature = true;
                    break;
                }
        } else {
            add_error(*run, "signature " + short_text(t.name) + ".sig: status " + std::to_string(r.status));
        }
    }
    if (run->dropped != dropped_before) hit(Limit::RunEntries, run->dropped - dropped_before);
    dirty_runs_.insert(run->id);
}

// Judges each register on all its runs but copies only the latest into the view, which keeps the
// copy small. Registers without runs are left out.
Snapshot Recorder::snapshot(TimePoint now, const Current& current) {
    Snapshot s;
    s.now = now;
    std::lock_guard lock(mutex_);
    drain();
    s.counters = counters_;
    for (const auto& [key, reg] : registers_) {
        if (reg.runs.empty()) continue;
        RegisterView v;
        v.reg.key = reg.key;
        v.reg.store = reg.store;
        v.reg.caixa = reg.caixa;
        v.reg.address = reg.address;
        v.reg.conflicts = reg.conflicts;
        v.reg.runs.push_back(reg.runs.back());
        v.verdict = evaluate(reg, now, settings_, current);
        v.runs_known = reg.runs.size();
        // Uses the state's value as an index, so the enumerators must count up from zero and fit
        // the array.
        ++s.counts[static_cast<size_t>(v.verdict.state)];
        s.registers.push_back(std::move(v));
    }
    return s;
}

std::optional<std::pair<Register, Verdict>> Recorder::one(const std::string& key, TimePoint now,
                                                          const Current& current) {
    std::lock_guard lock(mutex_);
    drain();
    auto it = registers_.find(key);
    if (it == registers_.end() || it->second.runs.empty()) return std::nullopt;
    // A full copy with all the runs in memory, which the caller can use after the lock is gone.
    return std::pair{it->second, evaluate(it->second, now, settings_, current)};
}

// Taking the changes clears the dirty marks, so a caller that cannot store them has to give them
// back through return_changes().
Recorder::Changes Recorder::take_changes() {
    Changes c;
    std::vector<Run> copies;  // turned into JSON after the lock, so requests never wait on it
    {
        std::lock_guard lock(mutex_);
        drain();
        for (int64_t id : dirty_runs_) {
            Run* run = nullptr;
            Register* reg = find_run(id, &run);
            if (!reg) continue;
            // Rows and copies are added in pairs, so index i means the same run in both when the
            // detail is filled in below.
            c.runs.push_back({id, reg->key, reg->store, reg->caixa, {}, run->start, run->end});
            copies.push_back(*run);
        }
        for (const auto& a : dirty_links_)
            if (auto l = links_.find(a); l != links_.end()) c.links.emplace_back(a, l->second);
        dirty_runs_.clear();
        dirty_links_.clear();
    }
    for (size_t i = 0; i < copies.size(); ++i) c.runs[i].detail = run_to_json(copies[i]);
    return c;
}

// Marks the ids again but does not put back the old contents: the next take_changes() reads each
// run as it is then, newer changes included, and skips runs that are gone.
void Recorder::return_changes(const Changes& c) {
    std::lock_guard lock(mutex_);
    for (const auto& r : c.runs) dirty_runs_.insert(r.id);
    for (const auto& l : c.links) dirty_links_.insert(l.first);
}

void Recorder::load(const std::vector<RunRow>& rows, const std::vector<std::pair<std::string, std::string>>& links,
                    int64_t next_id) {
    std::lock_guard lock(mutex_);
    for (const auto& [addr, key] : links) links_[addr] = key;
    std::vector<const RunRow*> sorted;
    for (const auto& r : rows) sorted.push_back(&r);
    // Oldest first, so that for each register and peer the newest row has the last word on codes,
    // address and open run, and ends up at back().
    std::sort(sorted.begin(), sorted.end(), [](const RunRow* a, const RunRow* b) { return a->start < b->start; });
    for (const RunRow* row : sorted) {
        // Raised before the limit is tested, so the id of a skipped row is not given out again.
        next_id_ = std::max(next_id_, row->id + 1);
        auto it = registers_.find(row->key);
        if (it == registers_.end()) {
            if (registers_.size() >= settings_.max_registers) {
                hit(Limit::Registers);
                continue;
            }
            it = registers_.emplace(row->key, Register{}).first;
            it->second.key = row->key;
        }
        Register& reg = it->second;
        // A row without codes does not wipe those an earlier row gave.
        if (!row->store.empty() || !row->caixa.empty()) {
            reg.store = row->store;
            reg.caixa = row->caixa;
        }
        Run run = run_from_json(*row);
        reg.address = run.peer;
        run_keys_[run.id] = reg.key;
        // Lets a peer's next request join its loaded run if it comes within run_gap.
        open_runs_[run.peer] = run.id;
        if (!reg.runs.empty()) {
            Run& prev = reg.runs.back();
            prev.listed_count = std::max(prev.listed_count, prev.listed.size());
            prev.listed.clear();
            prev.listed.shrink_to_fit();
        }
        reg.runs.push_back(std::move(run));
        trim(reg);
    }
    next_id_ = std::max(next_id_, next_id);
}

// Drops whole registers, judged by their latest run: one that ended at t or later keeps the older
// runs too. Queued requests are applied first, so a register just heard from is not dropped.
void Recorder::forget_before(TimePoint t) {
    std::lock_guard lock(mutex_);
    drain();
    for (auto it = registers_.begin(); it != registers_.end();) {
        if (!it->second.runs.empty() && it->second.runs.back().end >= t) {
            ++it;
            continue;
        }
        for (const auto& run : it->second.runs) {
            run_keys_.erase(run.id);
            dirty_runs_.erase(run.id);
            if (auto o = open_runs_.find(run.peer); o != open_runs_.end() && o->second == run.id) open_runs_.erase(o);
        }
        it = registers_.erase(it);
    }
    // A link left behind would have register_for_peer() recreate the register under its old key
    // but without its codes. Without the link, the address starts again as a placeholder.
    std::erase_if(links_, [&](const auto& l) { return !registers_.count(l.second); });
}

}  // namespace kalsrv::status
