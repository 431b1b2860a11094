/*
 * Runs the rollout commands: reads the signed channel, works out a changed copy, signs and writes
 * it back, and logs the decision. A channel is an ordered list of rings that each name a release;
 * the first ring has the release being rolled out, and a promotion copies it to the next ring that
 * differs. The functions that work out a channel take and return values and write nothing, while
 * rollout_command() does the file work around them. A release must be at the origin before a
 * channel names it, so start checks its manifest and rollback republishes before it publishes the
 * channel.
 */
#include "chain/rollout.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "chain/publish.hpp"
#include "signing.hpp"
#include "util.hpp"

namespace kalsrv::chain {

namespace fs = std::filesystem;

// The defaults named in this text are set elsewhere, such as the 7 days and 95 % in
// rollout_command(), so a change there needs one here.
const char* const kRolloutUsage = R"(kalsrv rollout: the chain's channel, made and signed at the head office.

Usage:
  kalsrv rollout start    --www WWW --key KEY --release ID [--rings FILE] [--base ID]
  kalsrv rollout promote  --www WWW --key KEY --prometheus URL [--healthy-for MIN]
                          [--min-up-to-date PCT] [--force]
  kalsrv rollout halt     --www WWW --key KEY
  kalsrv rollout resume   --www WWW --key KEY
  kalsrv rollout rollback --www WWW --key KEY [--to ID] [--as NEWID]
  kalsrv rollout renew    --www WWW --key KEY
  kalsrv rollout show     --www WWW --key KEY

WWW is the origin's folder (what "kalsrv pack --id" wrote into); the channel
is WWW/channel.json with WWW/channel.json.sig. Every command but show signs a
new channel with a higher serial and an expiry --expires-in DAYS ahead
(default 7; renew does only that, so a channel stays fresh when nothing else
happens). Each decision is appended to --log FILE (default WWW.rollout.log,
beside WWW, not published).

start     release ID (packed with "kalsrv pack --id ID") on the first ring.
          --rings FILE sets the rings, one a line: "NAME CODE CODE ..." or
          "NAME *" for all other stores (last line only); needed the first
          time, afterwards the channel's rings are kept. With no channel yet
          the other rings take --base ID, or ID itself without it.
promote   moves the first ring's release on to the next ring, once every
          ring that has it is healthy in Prometheus at URL: at least PCT
          (default 95) % of its registers that are not silent up to date on
          the release and none failing, for the last MIN (default 30)
          minutes, and every store it names reporting. Otherwise it refuses
          and names the stores and registers holding it back. --force
          promotes anyway; the log keeps what was overridden.
halt      stores take no other release until start, resume or rollback.
rollback  publishes the earlier release (--to ID; by default the one the
          last ring not yet promoted still takes) again as release NEWID
          (default ID-rollbackN) with stamps later than every copy registers
          may hold, and points every ring on the current release at it.
show      checks and prints the channel.
)";

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Fatal("cannot read " + p.string() + ": " + std::strerror(errno));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Options {
    std::string command;
    std::map<std::string, std::string> values;
    bool force = false;
    bool has(const char* k) const { return values.count(k) != 0; }
    // A missing option and one given as an empty string both read as empty; has() tells them
    // apart.
    std::string get(const char* k) const {
        auto it = values.find(k);
        return it == values.end() ? std::string() : it->second;
    }
};

// args[0] is the word rollout and args[1] the command, so options start at 2. The list of known
// options is shared by the commands: one that a command does not use is accepted and has no
// effect.
Options parse_options(const std::vector<std::string>& args) {
    if (args.size() < 2) throw Fatal("rollout needs a command (see kalsrv rollout --help)");
    Options o;
    o.command = args[1];
    static const std::set<std::string> kKnown = {"--www",  "--key",        "--release",     "--rings",
                                                 "--base", "--prometheus", "--healthy-for", "--min-up-to-date",
                                                 "--to",   "--as",         "--expires-in",  "--log"};
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--force") {
            o.force = true;
            continue;
        }
        if (!kKnown.count(args[i])) throw Fatal("rollout " + o.command + ": unknown option " + args[i]);
        if (i + 1 >= args.size()) throw Fatal("option " + args[i] + " needs a value");
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // two dashes. An option given twice keeps its last value.
        o.values[args[i]] = args[i + 1];
        ++i;
    }
    return o;
}

int whole_number(const Options& o, const char* name, int def, int lo, int hi) {
    if (!o.has(name)) return def;
    const std::string v = o.get(name);
    // The order of the tests matters: with one to six digits and nothing else, std::stoi can
    // neither throw nor overflow. Signs and spaces are refused, while leading zeros pass, so 007
    // reads as 7.
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < lo ||
        std::stoi(v) > hi)
        throw Fatal(std::string(name) + " wants a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    return std::stoi(v);
}

// The head office's record of its decisions, beside the origin's folder.
class History {
public:
    explicit History(fs::path file) : file_(std::move(file)) {}
    // The terminal gets the text without the time, the file gets it with the time. A log that
    // cannot be written is reported but does not fail the command, because by then a new channel
    // is already published.
    void line(const std::string& text) {
        const std::string l = utc_text(std::time(nullptr)) + " " + text;
        std::cerr << "kalsrv: " << text << "\n";
        std::ofstream out(file_, std::ios::app);
        out << l << "\n";
        if (!out) std::cerr << "kalsrv: cannot append to " << file_.string() << "\n";
    }

private:
    fs::path file_;
};

fs::path default_log(const fs::path& www) {
    fs::path dir = fs::absolute(www).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path() / (dir.filename().string() + ".rollout.log");
}

// No channel file gives nullopt, which start takes as a first rollout. A file that is there but
// does not verify or parse throws instead, so it is not mistaken for none and replaced.
std::optional<Channel> read_channel(const fs::path& www, const Verifier& verifier) {
    const fs::path file = www / "channel.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const std::string text = slurp(file);
    try {
        verify_document(verifier, text, slurp(file.string() + ".sig"));
        return parse_channel(text);
    } catch (const FormatError& e) {
        throw Fatal(file.string() + ": " + e.what());
    }
}

// Takes the channel by value and sets serial and expiry itself, so callers need not touch either.
// The current channel is passed along for the serial alone.
void publish_channel(const fs::path& www, Channel c, const std::optional<Channel>& current, const Signer& signer,
                     int expiry_days, std::time_t now) {
    c.serial = next_serial(current, now);
    // Widened before multiplying; 7 days of 86400 seconds put the expiry 604800 seconds ahead.
    c.expires = utc_text(now + std::time_t(expiry_days) * 86400);
    const std::string text = print_channel(c);
    parse_channel(text);  // never publish what a store would refuse
    std::error_code ec;
    fs::create_directories(www, ec);
    // The signature first: a store that reads the new channel then finds its
    // signature; one that read the old channel just before retries.
    write_atomically(www / "channel.json.sig", sign_document(signer, text));
    write_atomically(www / "channel.json", text);
}

std::string describe(const Channel& c) {
    std::string s =
        "serial " + std::to_string(c.serial) + ", expires " + c.expires + (c.halted ? ", HALTED" : "") + ":";
    for (const auto& r : c.rings) s += " " + r.name + "=" + r.release;
    return s;
}

}  // namespace

std::vector<RingSpec> parse_rings(std::string_view text) {
    std::vector<RingSpec> out;
    std::set<std::string> names, stores;
    std::istringstream in{std::string(text)};
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // A comment is cut off before the words are read, so a line with nothing else counts as
        // blank. Such lines are skipped but still counted, and the line numbers in errors match
        // the file.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        RingSpec r;
        if (!(words >> r.name)) continue;
        const std::string where = "rings line " + std::to_string(n) + ": ";
        // An empty store list stands for all other stores. A ring after it could get no store, so
        // the first named line that follows is refused.
        if (!out.empty() && out.back().stores.empty())
            throw Fatal(where + "ring " + out.back().name + " takes all other stores, so it must be the last");
        // Names must be unique because started() finds a ring's earlier release by its name.
        if (!names.insert(r.name).second) throw Fatal(where + "ring " + r.name + " twice");
        std::string w;
        bool all = false;
        while (words >> w) {
            if (w == "*") {
                all = true;
                continue;
            }
            if (auto p = store_code_problem(w); !p.empty()) throw Fatal(where + "store \"" + printable(w) + "\": " + p);
            if (!stores.insert(w).second) throw Fatal(where + "store " + w + " is in two rings");
            r.stores.push_back(w);
        }
        // Both are true for "rest *" and both false for "first 001 002", so those pass. "first"
        // alone has no stores and no star, and "first * 001" has both; there the two differ and
        // the line is refused.
        if (all != r.stores.empty())
            throw Fatal(where + "a ring names its stores, or is \"" + r.name + " *\" for all others");
        out.push_back(std::move(r));
    }
    if (out.empty()) throw Fatal("the rings file names no ring");
    return out;
}

// Rings given anew keep, by name, the release they had. With first=R2 and rest=R1, starting R3 on
// the rings first, middle and rest gives R3, R1, R1: middle is new and takes what the last ring
// has. The rings passed in must not be empty, which parse_rings() ensures.
Channel started(const std::optional<Channel>& current, const std::vector<RingSpec>* rings, const std::string& release,
                const std::string& base) {
    Channel c;
    if (current) c = *current;
    if (rings) {
        std::map<std::string, std::string> before;
        for (const auto& r : c.rings) before[r.name] = r.release;
        // base counts only when there is no channel yet; otherwise a new ring gets the last ring's
        // release, the one that has waited longest for a promotion. This is read before the old
        // rings are cleared.
        const std::string fallback = current ? current->rings.back().release : (base.empty() ? release : base);
        c.rings.clear();
        for (const auto& wanted : *rings) {
            auto it = before.find(wanted.name);
            c.rings.push_back({wanted.name, wanted.stores, it != before.end() ? it->second : fallback});
        }
    } else if (!current) {
        throw Fatal("there is no channel yet: give the rings with --rings FILE");
    }
    // Set after the rings are rebuilt, as the first ring may just have been given its old release
    // again.
    c.rings.front().release = release;
    c.halted = false;
    return c;
}

// With R2, R2, R1 the result is 2. The rings before it all have the first ring's release, and
// promote() relies on that when it asks for their health. nullopt means that no ring is left to
// promote.
std::optional<size_t> next_ring(const Channel& c) {
    for (size_t i = 1; i < c.rings.size(); ++i)
        if (c.rings[i].release != c.rings.front().release) return i;
    return std::nullopt;
}

// Searched from the end, so with R3, R2, R1 the answer is R1, the release of the ring furthest
// behind, and not R2. A release named with --to is returned unchecked; republish_release() checks
// it later.
std::string rollback_target(const Channel& c, const std::string& to) {
    if (!to.empty()) return to;
    const std::string& bad = c.rings.front().release;
    for (auto it = c.rings.rbegin(); it != c.rings.rend(); ++it)
        if (it->release != bad) return it->release;
    throw Fatal("every ring takes release " + bad + ": name the release to go back to with --to ID");
}

// With R2, R2, R1 and R1 republished as R1-rollback1, the rings become R1-rollback1, R1-rollback1,
// R1. The last ring keeps its release, and as the ids differ, next_ring() will offer it for a
// later promotion.
Channel rolled_back(const Channel& c, const std::string& republished) {
    Channel out = c;
    const std::string bad = c.rings.front().release;
    for (auto& r : out.rings)
        if (r.release == bad) r.release = republished;
    out.halted = false;
    return out;
}

std::uint64_t next_serial(const std::optional<Channel>& current, std::time_t now) {
    // The clock, so a channel made again from nothing still passes stores
    // that remember a serial; never below the last one plus one.
    const std::uint64_t clock = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    // With the clock at 1000 and a last serial of 1200 the result is 1201, so setting the clock
    // back does not make serials fall.
    return std::max<std::uint64_t>(clock, current ? current->serial + 1 : 1);
}

// Moves one ring at most per call and leaves c as it is; the result goes into r.channel. Messages
// that start with two spaces are details for the terminal, the others are for the log, and after a
// promotion the last one is the line to log. rollout_command() depends on both.
PromoteResult promote(const Channel& c, PrometheusApi* prometheus, const HealthRule& rule, bool force) {
    PromoteResult r;
    r.channel = c;
    const std::string& release = c.rings.front().release;
    if (c.halted && !force) {
        r.messages.push_back("the channel is halted: roll back, resume or start a release first");
        return r;
    }
    const auto next = next_ring(c);
    if (!next) {
        r.messages.push_back("release " + release + " is on every ring already");
        return r;
    }
    // Reasons against the promotion. One is enough to refuse it without force; with force they are
    // written into the log line.
    std::vector<std::string> against;
    if (prometheus) {
        for (size_t i = 0; i < *next; ++i) {
            const HealthVerdict v = ring_health(*prometheus, c.rings[i], release, rule);
            for (const auto& e : v.evidence) r.messages.push_back("  asked " + e);
            r.messages.push_back("ring " + c.rings[i].name + (v.healthy ? " is healthy" : " is not healthy") + " on " +
                                 release);
            // The reasons decide, while v.healthy only words the message above. The lines in
            // v.holding are shown but do not refuse the promotion by themselves.
            for (const auto& why : v.reasons) {
                r.messages.push_back("  " + why);
                against.push_back(why);
            }
            for (const auto& h : v.holding) r.messages.push_back("  " + h);
        }
    } else if (!force) {
        r.messages.push_back("no Prometheus to ask: give --prometheus URL");
        return r;
    } else {
        against.push_back("Prometheus not asked");
    }
    // Reached with a halted channel only under force, as the first test returned otherwise. The
    // promotion below also ends the halt, and this keeps it on record.
    if (c.halted) against.push_back("the channel was halted");
    const std::string target = c.rings[*next].name;
    if (!against.empty() && !force) {
        r.messages.push_back("promotion of " + release + " to ring " + target + " refused");
        return r;
    }
    r.channel.rings[*next].release = release;
    r.channel.halted = false;
    r.promoted = true;
    std::string line = "promoted release " + release + " to ring " + target;
    // A forced line reads like: promoted release R2 to ring middle FORCED over: [Prometheus not
    // asked].
    if (!against.empty()) {
        line += " FORCED over:";
        for (const auto& a : against) line += " [" + a + "]";
    }
    r.messages.push_back(line);
    return r;
}

// Exceptions from loading the key or packing go on to the caller; there is no handler here as
// there is in rollout_command().
int pack_command(const fs::path& release, const fs::path& key, const fs::path& www, const std::string& id) {
    const Signer signer = Signer::load(key);
    const Manifest m = pack_release(release, signer, www, id, std::time(nullptr));
    uint64_t bytes = 0;
    for (const auto& f : m.files) bytes += f.size;
    std::cerr << "kalsrv: packed release " << id << ": " << m.files.size() << " archives, " << bytes << " bytes, into "
              << release_dir(www, id).string() << "\n";
    return 0;
}

int rollout_command(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
        (args.size() < 2 ? std::cerr : std::cout) << kRolloutUsage;
        return args.size() < 2 ? 2 : 0;
    }
    // Errors below end as one line on standard error and status 1, the same status a refused
    // promotion returns.
    try {
        const Options o = parse_options(args);
        const fs::path www = o.get("--www"), key = o.get("--key");
        if (www.empty() || key.empty()) throw Fatal("rollout " + o.command + " needs --www WWW --key KEY");
        const Signer signer = Signer::load(key);
        // The public key comes from the signing key, so a channel or manifest signed with another
        // key is refused before anything is built on it.
        const Verifier verifier = Verifier::from_base64(signer.public_key_b64());
        const int expiry_days = whole_number(o, "--expires-in", 7, 1, 365);
        History history(o.has("--log") ? fs::path(o.get("--log")) : default_log(www));
        const std::time_t now = std::time(nullptr);
        const std::optional<Channel> current = read_channel(www, verifier);
        auto need_channel = [&]() -> const Channel& {
            if (!current)
                throw Fatal("there is no channel at " + (www / "channel.json").string() + ": rollout start first");
            return *current;
        };
        auto publish = [&](const Channel& c, const std::string& what) {
            publish_channel(www, c, current, signer, expiry_days, now);
            // Read back from disk, so the log describes the channel as it was written, with its
            // new serial and expiry, and a file that does not verify is noticed at once.
            const auto written = read_channel(www, verifier);
            history.line(what + "; channel " + describe(*written));
        };

        if (o.command == "show") {
            std::cout << print_channel(need_channel());
            return 0;
        }
        if (o.command == "start") {
            const std::string release = o.get("--release");
            if (release.empty()) throw Fatal("rollout start needs --release ID");
            // Called for its checks alone: it throws when the release is not at the origin or its
            // manifest does not verify, before a channel could send stores to it. The base release
            // below gets the same check.
            read_manifest(www, release, verifier);
            std::optional<std::vector<RingSpec>> rings;
            if (o.has("--rings")) rings = parse_rings(slurp(o.get("--rings")));
            const std::string base = o.get("--base");
            if (!base.empty()) read_manifest(www, base, verifier);
            // A null pointer means that no rings were given, and the channel's own are kept.
            const Channel c = started(current, rings ? &*rings : nullptr, release, base);
            publish(c, "started release " + release + " on ring " + c.rings.front().name);
            return 0;
        }
        if (o.command == "promote") {
            const Channel& c = need_channel();
            HealthRule rule;
            rule.minutes = whole_number(o, "--healthy-for", rule.minutes, 1, 10080);
            // The option is a percentage and the rule wants a fraction: 95 becomes 0.95.
            rule.min_up_to_date = whole_number(o, "--min-up-to-date", 95, 0, 100) / 100.0;
            std::unique_ptr<PrometheusApi> prometheus;
            if (o.has("--prometheus")) prometheus = prometheus_at(o.get("--prometheus"));
            PromoteResult r;
            try {
                r = promote(c, prometheus.get(), rule, o.force);
            } catch (const std::exception& e) {
                // If Prometheus fails to answer, the promotion stops here unless forced. With
                // force it is worked out again without asking, and the log line then says that
                // Prometheus was not asked.
                if (!o.force) throw Fatal(std::string("cannot tell the ring's health: ") + e.what());
                r = promote(c, nullptr, rule, true);
                // Put in front, because the last message must remain the line that is logged.
                r.messages.insert(r.messages.begin(), std::string("Prometheus could not answer: ") + e.what());
            }
            for (const auto& m : r.messages)
                if (m.rfind("  ", 0) == 0) std::cout << m << "\n";
            if (!r.promoted) {
                std::string why;
                for (const auto& m : r.messages)
                    if (m.rfind("  ", 0) != 0) why += (why.empty() ? "" : "; ") + m;
                history.line("promote: " + why);
                return 1;
            }
            // Reached only after a promotion, so the last message is the promoted line, with what
            // was overridden if it was forced.
            publish(r.channel, r.messages.back());
            return 0;
        }
        if (o.command == "halt" || o.command == "resume") {
            Channel c = need_channel();
            // Rings and releases stay as they are. The channel is signed again even if it was
            // halted or running already, which also renews its expiry.
            c.halted = o.command == "halt";
            publish(c, o.command == "halt" ? "halted" : "resumed");
            return 0;
        }
        if (o.command == "renew") {
            publish(need_channel(), "renewed");
            return 0;
        }
        if (o.command == "rollback") {
            const Channel& c = need_channel();
            const std::string bad = c.rings.front().release;
            const std::string to = rollback_target(c, o.get("--to"));
            // Can happen only with --to, since the default target differs from the first ring's
            // release by its search.
            if (to == bad) throw Fatal("release " + bad + " is the one being rolled back");
            std::string as = o.get("--as");
            // Takes the first free number: if R1-rollback1 is at the origin, R1-rollback2 is used.
            // An id given with --as skips the loop, and republish_release() refuses it if it is
            // taken.
            for (int n = 1; as.empty(); ++n) {
                const std::string candidate = to + "-rollback" + std::to_string(n);
                if (!fs::exists(release_dir(www, candidate))) as = candidate;
            }
            // The archives are in place before the channel names them. If this throws, the channel
            // still stands as it was, with the rings on the release that was to be rolled back.
            const Manifest m = republish_release(signer, www, to, as, now);
            publish(rolled_back(c, as), "rolled back release " + bad + " to " + to + ", republished as " + as + " (" +
                                            std::to_string(m.files.size()) + " archives)");
            return 0;
        }
        throw Fatal("unknown rollout command " + o.command + " (see kalsrv rollout --help)");
    } catch (const std::exception& e) {
        std::cerr << "kalsrv: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kalsrv::chain
