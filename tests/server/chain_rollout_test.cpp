// The head office: releases packed under an id, their stamps across
// releases and rollbacks as registers in two zones see them, the channel's
// steps and the promote decision against stubbed Prometheus answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/formats.hpp"
#include "chain/health.hpp"
#include "chain/http_client.hpp"
#include "chain/publish.hpp"
#include "chain/rollout.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "util.hpp"

namespace {

using namespace kalsrv::chain;

// Sets TZ for a scope.
class Zone {
public:
    // Keeps the earlier value before overwriting it. The change holds for the whole process, so
    // nested zones must end in reverse order, as scopes do.
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (saved_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_.c_str(), 1);
        tzset();
    }

private:
    // A copy, not the pointer from getenv, which the constructor's own setenv may invalidate.
    std::string saved_;
};

// The key is loaded on first use and then shared by the tests. The reference stays valid until the
// program ends.
const kalsrv::Signer& signer() {
    static const kalsrv::Signer s = kalsrv::Signer::load(kt::test_key().pem);
    return s;
}
// Built from the public half of the key that signer() loads, so whatever one signs the other
// accepts.
const kalsrv::Verifier& verifier() {
    static const kalsrv::Verifier v = kalsrv::Verifier::from_base64(kt::test_key().public_b64);
    return v;
}

// Matches the exact name in whatever folder comes first. The result refers into m, which must
// outlive it. A missing name throws, and gtest reports that as a failure of the calling test.
const ManifestFile& entry(const Manifest& m, const std::string& name) {
    for (const auto& f : m.files)
        if (f.name == name) return f;
    throw std::runtime_error("no " + name + " in release " + m.release);
}

// A release packed under an id is whole: every archive and signature, a
// manifest that verifies and names each archive's size and digest.
TEST(ChainPack, ReleaseFolderWithSignedManifest) {
    kt::TempDir dir;
    kt::write_file(dir / "rel/programas/Kal.exe", "program one");
    kt::write_file(dir / "rel/pacotes/KalCmdPkg001.bpl", "package");
    kt::write_file(dir / "rel/perifericos/Balanca.dll", "driver");
    // Only this file gets a fixed date, so only its stamp is compared with a literal below. The
    // other two keep the time at which they were written.
    kt::set_mtime(dir / "rel/programas/Kal.exe", 1797667201);  // 2026-12-19T08:00:01Z
    const auto r = kt::run_kalsrv({"pack", "--release", (dir / "rel").string(), "--key", kt::test_key().pem.string(),
                                   "--out", (dir / "www").string(), "--id", "B"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Manifest m = read_manifest(dir / "www", "B", verifier());
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(entry(m, "Kal.exe.zip").stamp, "20261219080000");  // UTC, odd second lowered
    for (const auto& f : m.files) {
        const auto zip = dir / ("www/releases/B/" + f.folder + "/" + f.name);
        // Size and digest are worked out again from the archive's bytes, so the manifest is
        // checked against what a register would download and not against itself.
        const std::string bytes = kt::read_file(zip);
        const auto digest = kalsrv::sha256(bytes);
        EXPECT_EQ(kalsrv::to_hex(digest.data(), digest.size()), f.sha256) << f.name;
        EXPECT_EQ(bytes.size(), f.size) << f.name;
        const auto sig = nlohmann::json::parse(kt::read_file(zip.string() + ".sig")).at("signature").get<std::string>();
        // The archive's signature covers its name, stamp and digest together. Changing the stamp
        // in the manifest alone would therefore make this check fail.
        EXPECT_TRUE(verifier().verify(kalsrv::signed_statement(f.name, f.stamp, f.sha256), sig)) << f.name;
    }
    // The flat layout is not written, and an id is packed once only.
    EXPECT_FALSE(std::filesystem::exists(dir / "www/programas"));
    const auto again = kt::run_kalsrv({"pack", "--release", (dir / "rel").string(), "--key",
                                       kt::test_key().pem.string(), "--out", (dir / "www").string(), "--id", "B"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already at the origin"), std::string::npos) << again.err;
    // An id becomes a folder name under releases, so one that climbs out of that folder must be
    // refused.
    const auto bad = kt::run_kalsrv({"pack", "--release", (dir / "rel").string(), "--key", kt::test_key().pem.string(),
                                     "--out", (dir / "www").string(), "--id", "../x"});
    EXPECT_EQ(bad.exit_code, 1);
    // Still one entry: neither the repeated pack nor the one with the bad id left a folder behind,
    // not even a partial one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "www/releases"), {}), 1);

    // A stamp planted in a manifest at the origin is never signed into a
    // later release.
    std::string text = kt::read_file(dir / "www/releases/B/manifest.json");
    // Overwrites just the year, turning 2026 into 2100. Stamps must not go backwards for a file,
    // so a later release that believed this one would have to carry a date in the far future.
    text.replace(text.find("20261219080000"), 4, "2100");
    kt::write_file(dir / "www/releases/B/manifest.json", text);
    // Packing C needs the earlier manifests for their stamps. It has to stop at B, whose text no
    // longer fits its signature file, and must not pass over B and carry on.
    const auto planted = kt::run_kalsrv({"pack", "--release", (dir / "rel").string(), "--key",
                                         kt::test_key().pem.string(), "--out", (dir / "www").string(), "--id", "C"});
    EXPECT_EQ(planted.exit_code, 1);
    EXPECT_NE(planted.err.find("SHA-256 differs"), std::string::npos) << planted.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "www/releases/C"));
}

// A register as the updater behaves: it fetches an entry whose stamp, read
// as its own local wall-clock time, is later than its file's local date (two-
// second steps), and dates what it fetched by that stamp.
struct Register {
    std::map<std::string, time_t> files;  // name -> last-write time
    // Archive name to the digest last fetched, used at the end to check that each register really
    // holds the final release.
    std::map<std::string, std::string> content;
    int runs_fetching = 0;

    // Cuts the fixed-width stamp into its parts. For 20261219080000 tm_year is 126 and tm_mon is
    // 11, as C counts years from 1900 and months from 0. The result depends on the TZ in force, so
    // a Zone must be alive around each run.
    static time_t local(const std::string& stamp) {
        std::tm tm{};
        tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
        tm.tm_mday = std::stoi(stamp.substr(6, 2));
        tm.tm_hour = std::stoi(stamp.substr(8, 2));
        tm.tm_min = std::stoi(stamp.substr(10, 2));
        tm.tm_sec = std::stoi(stamp.substr(12, 2));
        // A negative value lets mktime work out whether summer time applies, instead of being
        // told.
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    // Names fetched by one run on release m.
    std::vector<std::string> run(const Manifest& m) {
        std::vector<std::string> fetched;
        for (const auto& f : m.files) {
            const time_t server = local(f.stamp);
            auto it = files.find(f.name);
            // Clearing the lowest bit rounds the held date down to an even second. An equal even
            // stamp is then not later, and nothing is fetched. A stamp ending in 01 would be
            // compared with its own date lowered to 00 and fetched again on every run.
            if (it == files.end() || server > (it->second & ~time_t(1))) {
                // The file is dated by the stamp and not by the time of the fetch. This is what
                // lets the next run on the same release see equal dates.
                files[f.name] = server;
                content[f.name] = f.sha256;
                fetched.push_back(f.name);
            }
        }
        return fetched;
    }
};

using Names = std::vector<std::string>;

// Releases A, B (Kal.exe changed), C (KalSinc.exe changed), a rollback of C
// to A, then D (the package changed). Packed once at the head office; a
// canary register follows every release, a register of the last ring takes
// A then D. In both zones each run fetches exactly the files that differ
// from what the register holds, the only repeat being the rolled-back files
// on the register that never left A, once; a second run fetches nothing.
TEST(ChainStamps, RegistersInTwoZonesFetchWhatIsNewerAndNothingTwice) {
    kt::TempDir dir;
    const auto rel = dir / "rel", www = dir / "www";
    const time_t t0 = 1797667200;  // 2026-12-19T08:00:00Z
    // The date is set after writing, since writing would move it to the present.
    auto put = [&](const std::string& path, const std::string& text, time_t t) {
        kt::write_file(rel / path, text);
        kt::set_mtime(rel / path, t);
    };
    std::map<std::string, Manifest> r;
    {
        // Limited to this block, so the head office's zone is gone before the stores' zones are
        // set.
        Zone head_office("America/Sao_Paulo");
        put("programas/Kal.exe", "kal 1", t0 - 86400);
        put("programas/KalSinc.exe", "sinc 1", t0 - 86400);
        put("pacotes/KalCmdPkg001.bpl", "pkg 1", t0 - 86400);
        r["A"] = pack_release(rel, signer(), www, "A", t0);
        // Only this file changes for B, and it is dated at the hour of packing. The other two
        // should keep their stamps from A.
        put("programas/Kal.exe", "kal 2", t0 + 3600);
        r["B"] = pack_release(rel, signer(), www, "B", t0 + 3600);
        put("programas/KalSinc.exe", "sinc 2", t0 + 7200);
        r["C"] = pack_release(rel, signer(), www, "C", t0 + 7200);
        // Rolled back ten minutes after C: before the clock has passed any
        // stamp of C by much.
        r["A2"] = republish_release(signer(), www, "A", "A2", t0 + 7800);
        // The head office reverts its folder to A's files and changes the package.
        put("programas/Kal.exe", "kal 1", t0 - 86400);
        // Text and date are both put back to what they were for A. The date is now older than
        // stamps already handed out, so D must take its stamps for these files from the history
        // rather than from the disk.
        put("programas/KalSinc.exe", "sinc 1", t0 - 86400);
        put("pacotes/KalCmdPkg001.bpl", "pkg 2", t0 + 86400);
        r["D"] = pack_release(rel, signer(), www, "D", t0 + 86400);
    }
    // The rollback's stamps are later than any the files had; unchanged
    // files keep theirs.
    for (const char* name : {"Kal.exe.zip", "KalSinc.exe.zip"}) {
        // Stamps are fourteen digits from year down to second, so comparing them as text gives
        // their order in time.
        EXPECT_GT(entry(r["A2"], name).stamp, entry(r["C"], name).stamp) << name;
        EXPECT_EQ(entry(r["A2"], name).sha256, entry(r["A"], name).sha256) << name;
        // A register that followed the rollback already holds these copies. Had D given them new
        // stamps, it would fetch them once more.
        EXPECT_EQ(entry(r["D"], name).stamp, entry(r["A2"], name).stamp) << name;
    }
    // The package was the same in A, B and C, so the rollback has no reason to move its stamp.
    EXPECT_EQ(entry(r["A2"], "KalCmdPkg001.bpl.zip").stamp, entry(r["A"], "KalCmdPkg001.bpl.zip").stamp);
    EXPECT_EQ(entry(r["B"], "KalSinc.exe.zip").stamp, entry(r["A"], "KalSinc.exe.zip").stamp);
    // Registers compare against dates lowered to even seconds. An odd stamp would look newer than
    // the file it had just dated and be fetched without end.
    for (const auto& [id, m] : r)
        for (const auto& f : m.files) EXPECT_EQ((f.stamp.back() - '0') % 2, 0) << id << " " << f.name;

    const Names all = {"Kal.exe.zip", "KalSinc.exe.zip", "KalCmdPkg001.bpl.zip"};
    // The second zone is two hours behind the first, so the same stamp means a different instant
    // in each while the fetches have to be the same.
    for (const char* zone : {"America/Sao_Paulo", "America/Rio_Branco"}) {
        Zone store(zone);
        // Fresh registers for each zone, because dates worked out in one zone mean nothing in the
        // other.
        Register canary, rest;
        // The steps run in this order and each builds on what the register already holds. On its
        // way to D the last-ring register fetches Kal.exe.zip and KalSinc.exe.zip again although
        // their digests are those of A, because the rollback gave them later stamps. That is the
        // one accepted repeat.
        const struct {
            Register* reg;
            const char* release;
            Names fetched;
        } steps[] = {
            {&canary, "A", all},
            {&rest, "A", all},
            {&canary, "B", {"Kal.exe.zip"}},
            {&canary, "C", {"KalSinc.exe.zip"}},
            {&canary, "A2", {"Kal.exe.zip", "KalSinc.exe.zip"}},
            {&canary, "D", {"KalCmdPkg001.bpl.zip"}},
            {&rest, "D", {"Kal.exe.zip", "KalSinc.exe.zip", "KalCmdPkg001.bpl.zip"}},
        };
        for (const auto& s : steps) {
            // A run lists names in manifest order, so both lists are sorted and only the set of
            // names counts.
            Names got = s.reg->run(r[s.release]);
            std::sort(got.begin(), got.end());
            Names want = s.fetched;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << zone << ", release " << s.release;
            // The first run has dated its files by the stamps of this very release, so a second
            // one must find nothing later.
            EXPECT_TRUE(s.reg->run(r[s.release]).empty()) << zone << ", second run on " << s.release;
        }
        // Whatever path they took, both registers must end with the bytes of D, including the
        // files fetched by neither in the last step.
        for (const auto& f : r["D"].files) {
            EXPECT_EQ(canary.content[f.name], f.sha256) << zone << " " << f.name;
            EXPECT_EQ(rest.content[f.name], f.sha256) << zone << " " << f.name;
        }
    }
}

TEST(ChainStamps, AssignRules) {
    StampHistory h;
    const std::string x(64, 'a'), y(64, 'b');
    h.add({"A", "2026-12-19T08:00:00Z", {{"programas", "Kal.exe.zip", "20261219080000", 1, x}}});
    // The name is spelt in capitals here but continues the history of Kal.exe.zip. Without that,
    // the cases below would see only the copy from A.
    h.add({"B", "2026-12-19T09:00:00Z", {{"programas", "KAL.EXE.zip", "20261219090000", 1, y}}});
    // The late date is odd on purpose, to show both directions of rounding. Up to 000002 is needed
    // where a stamp must not fall before its date, and down to 000000 is used for a file with no
    // history.
    const time_t early = chain_stamp_time("20261201000000"), late = chain_stamp_time("20261220000001");
    // The latest known stamp is 09:00:00 with digest y. Digest y therefore keeps it, while digest
    // x with an early date gets the next even second, 09:00:02. The late date is already past it
    // and is used after rounding.
    const struct {
        std::string name, sha;
        time_t t;
        std::string want;
    } cases[] = {
        {"Kal.exe.zip", y, late, "20261219090000"},      // the latest copy: its stamp, whatever the date
        {"kal.exe.zip", x, early, "20261219090002"},     // an older copy again: after the latest
        {"Kal.exe.zip", x, late, "20261220000002"},      // a later date wins, rounded up to even
        {"KalSinc.exe.zip", x, late, "20261220000000"},  // new file: its date, rounded down
    };
    for (const auto& c : cases) EXPECT_EQ(h.assign("programas", c.name, c.sha, c.t), c.want) << c.name;
    // The same name in another folder has no history, so its early date is taken as it is,
    // although programas already has later stamps.
    EXPECT_EQ(h.assign("pacotes", "Kal.exe.zip", x, early), "20261201000000");  // folders apart
}

TEST(ChainRollout, RingsFile) {
    // One ring to a line, its name first and its stores after it. Blank lines and anything after #
    // are skipped. A star gives an empty store list, which a channel reads as all other stores.
    const auto rings = parse_rings("# rings\ncanary 0001 0002\nwave1 0100   # big stores\n\nrest *\n");
    ASSERT_EQ(rings.size(), 3u);
    EXPECT_EQ(rings[0].stores, (std::vector<std::string>{"0001", "0002"}));
    EXPECT_TRUE(rings[2].stores.empty());
    // A line with a name alone is refused and not read as a ring for all other stores: that must
    // be said with a star. The star cannot stand beside store codes either.
    const struct {
        const char* text;
        const char* expected;
    } bad[] = {{"", "names no ring"},        {"rest *\ncanary 1", "must be the last"},
               {"a 1\na 2", "ring a twice"}, {"a 1\nb 1", "store 1 is in two rings"},
               {"a", "names its stores"},    {"a 1 *", "names its stores"},
               {"a 0/1", "store \"0/1\""}};
    for (const auto& b : bad) {
        try {
            parse_rings(b.text);
            ADD_FAILURE() << "accepted " << b.text;
        } catch (const kalsrv::Fatal& e) {
            EXPECT_NE(std::string(e.what()).find(b.expected), std::string::npos) << e.what();
        }
    }
}

TEST(ChainRollout, ChannelSteps) {
    const auto rings = parse_rings("canary 0001\nwave 0100\nrest *\n");
    // With no channel before it, the first ring gets the new release and the later rings get the
    // base.
    Channel c = started(std::nullopt, &rings, "B", "A");
    EXPECT_EQ(c.rings[0].release, "B");
    EXPECT_EQ(c.rings[1].release, "A");
    EXPECT_EQ(c.rings[2].release, "A");
    EXPECT_EQ(next_ring(c), 1u);
    // With no name given, the target is the release the later rings still run. A given name is
    // used as it stands, and Z is not looked up at this level.
    EXPECT_EQ(rollback_target(c, ""), "A");
    EXPECT_EQ(rollback_target(c, "Z"), "Z");
    c.halted = true;
    // Only the ring on the bad release moves to the republished copy. The second ring never left
    // A, so it stays there and has nothing to fetch. The rollback also lifts the halt.
    const Channel back = rolled_back(c, "A-rollback1");
    EXPECT_FALSE(back.halted);
    EXPECT_EQ(back.rings[0].release, "A-rollback1");
    EXPECT_EQ(back.rings[1].release, "A");

    // A first release with no base goes everywhere; rings given again keep
    // each ring's release by name, a new ring takes the last ring's.
    const Channel first = started(std::nullopt, &rings, "A", "");
    // The result is optional and is tested here for being empty, not for being index 0: with A on
    // each ring there is no next step.
    EXPECT_FALSE(next_ring(first));
    // With one release everywhere there is no earlier one to infer, so the target has to be named.
    EXPECT_THROW(rollback_target(first, ""), kalsrv::Fatal);
    const auto more = parse_rings("canary 0001\nwave 0100\nwave2 0200\nrest *\n");
    // The starting point is a halted channel with canary on B, wave moved to B as well, and rest
    // on A. Starting C puts canary on C, keeps wave on B, gives the new wave2 the A of the last
    // ring, leaves rest on A and clears the halt.
    Channel regrouped = c;
    regrouped.rings[1].release = "B";
    regrouped = started(regrouped, &more, "C", "");
    EXPECT_EQ(regrouped.rings[0].release, "C");
    EXPECT_EQ(regrouped.rings[1].release, "B");
    EXPECT_EQ(regrouped.rings[2].release, "A");
    EXPECT_EQ(regrouped.rings[3].release, "A");
    EXPECT_FALSE(regrouped.halted);
    // Neither an earlier channel nor a rings list was given, so there is nothing to build the
    // rings from.
    EXPECT_THROW(started(std::nullopt, nullptr, "A", ""), kalsrv::Fatal);

    // Serials only grow, and a channel made again from nothing starts at the clock.
    EXPECT_EQ(next_serial(std::nullopt, 1797667200), 1797667200u);
    Channel high = c;
    // The serial is 50 ahead of the clock. The next one is then the old serial plus one,
    // 1797667251, and not the clock, which would be a step back.
    high.serial = 1797667200 + 50;
    EXPECT_EQ(next_serial(high, 1797667200), 1797667251u);
}

// Prometheus answers by query: the first pattern found in the query.
class StubPrometheus : public PrometheusApi {
public:
    // Order matters twice: the first pattern found in a query wins, and the promote cases change
    // answers by position. An empty pattern is found in any query.
    std::vector<std::pair<std::string, std::string>> answers;
    // Kept so that a test can show that no query was sent at all.
    std::vector<std::string> asked;
    std::string query(const std::string& promql) override {
        asked.push_back(promql);
        for (const auto& [pattern, body] : answers)
            if (promql.find(pattern) != std::string::npos) return body;
        // A query that no pattern fits gets a successful answer without samples, just as
        // Prometheus answers when no series matches.
        return vector_of({});
    }
    // Builds an instant-query answer from labels written as name=value with commas between them.
    // Label values cannot hold a comma, since the text is split there first.
    static std::string vector_of(const std::vector<std::pair<std::string, double>>& samples) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& [labels, v] : samples) {
            nlohmann::json metric = nlohmann::json::object();
            std::string rest = labels;
            while (!rest.empty()) {
                // For store=0001,release=B the first pass takes store=0001 and leaves release=B.
                // The second finds no comma, so substr runs to the end and the empty rest stops
                // the loop.
                auto comma = rest.find(',');
                std::string kv = rest.substr(0, comma);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
                metric[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
            }
            // Pairs that start with a string become JSON object fields. The inner pair starts with
            // a number and so stays an array of time and value, with the value as text, which is
            // the shape Prometheus sends.
            result.push_back({{"metric", metric}, {"value", {1797667200.0, std::to_string(v)}}});
        }
        return nlohmann::json{{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", result}}}}.dump();
    }
};

TEST(ChainPromote, DecisionAgainstPrometheusAnswers) {
    const auto rings = parse_rings("canary 0001 0002\nrest *\n");
    // Canary runs B and rest runs A, so the step being decided is B to the last ring.
    const Channel c = started(std::nullopt, &rings, "B", "A");
    // Fragments that tell the rule's queries apart: the lowest share up to date, the same ring's
    // state 30 minutes ago, the failing count, what each store serves, and the registers by state.
    const std::string ratio = "min_over_time(kalsrv:ring_up_to_date:ratio", failing = "kalsrv:ring_failing:sum",
                      at_start = "} offset 30m", serving = "max by (store, release) (kalsrv_chain_release_served",
                      registers = "sum by (store, release, state)";
    const std::string both_serving =
        StubPrometheus::vector_of({{"store=0001,release=B", 1}, {"store=0002,release=B", 1}});
    // Returns a new stub each time, so a change made for one case cannot leak into the next. The
    // share 30 minutes ago is only 0.5 and still passes: that answer shows the release was already
    // reported then, while the threshold applies to the lowest share, 0.97 here.
    auto healthy = [&] {
        StubPrometheus p;
        p.answers = {{ratio, StubPrometheus::vector_of({{"ring=canary,release=B", 0.97}})},
                     {at_start, StubPrometheus::vector_of({{"ring=canary,release=B", 0.5}})},
                     {failing, StubPrometheus::vector_of({{"ring=canary,release=B", 0}})},
                     {registers, StubPrometheus::vector_of({{"store=0001,release=B,state=up_to_date", 20},
                                                            {"store=0002,release=B,state=up_to_date", 19},
                                                            {"store=0002,release=A,state=updating", 1}})},
                     {serving, both_serving}};
        return p;
    };
    const struct {
        const char* what;
        std::function<void(StubPrometheus&)> change;
        bool promoted;
        std::vector<std::string> said;
    } cases[] = {
        {"healthy",
         [](StubPrometheus&) {},
         true,
         {"promoted release B to ring rest", "store 0002: 1 register updating on release A"}},
        {"too few up to date",
         [&](StubPrometheus& p) {
             // Position 0 is the lowest share. At 0.9 it is under the required 95 %, and the
             // message must give both figures.
             p.answers[0].second = StubPrometheus::vector_of({{"ring=canary,release=B", 0.9}});
         },
         false,
         {"ring canary: 90 % of its registers up to date on B at the lowest in the last 30 min, below 95 %",
          "refused"}},
        {"one failing",
         [&](StubPrometheus& p) {
             // Position 2 is the failing count. A single failing register is enough to refuse,
             // even though the share up to date is still 0.97.
             p.answers[2].second = StubPrometheus::vector_of({{"ring=canary,release=B", 1}});
         },
         false,
         {"ring canary: up to 1 registers failing on B"}},
        {"no data",
         [&](StubPrometheus& p) { p.answers.clear(); },
         false,
         {"ring canary: no register reports release B up to date", "store 0001: reports nothing",
          "store 0002: reports nothing"}},
        {"too recent",
         [&](StubPrometheus& p) { p.answers[1].second = StubPrometheus::vector_of({}); },
         false,
         {"has been reported for less than 30 min"}},
        {"a store silent",
         [&](StubPrometheus& p) {
             // Position 4 says what the stores serve. The ring-wide figures stay good, so only the
             // check of each store can notice that 0002 is silent.
             p.answers[4].second = StubPrometheus::vector_of({{"store=0001,release=B", 1}});
         },
         false,
         {"store 0002: reports nothing (down, not following, or not scraped)"}},
    };
    for (const auto& t : cases) {
        StubPrometheus p = healthy();
        t.change(p);
        // The decision comes back with a channel of its own and c is const, so each case starts
        // from the same rings.
        const PromoteResult r = promote(c, &p, HealthRule{}, false);
        EXPECT_EQ(r.promoted, t.promoted) << t.what;
        std::string all;
        for (const auto& m : r.messages) all += m + "\n";
        for (const auto& s : t.said)
            EXPECT_NE(all.find(s), std::string::npos) << t.what << ": no \"" << s << "\" in\n" << all;
        if (r.promoted) {
            EXPECT_EQ(r.channel.rings[1].release, "B");
        }
        // The answers behind the decision are kept for the log.
        EXPECT_NE(all.find("asked min_over_time("), std::string::npos) << t.what;
    }

    // Forced over a bad answer: promoted, and what was overridden is said.
    StubPrometheus bad = healthy();
    // Three failing registers, a reason that would refuse the step without force.
    bad.answers[2].second = StubPrometheus::vector_of({{"ring=canary,release=B", 3}});
    const PromoteResult forced = promote(c, &bad, HealthRule{}, true);
    EXPECT_TRUE(forced.promoted);
    // The overridden reasons go into the last message. The bracket is left open in the expected
    // text because further reasons may follow the first.
    EXPECT_NE(forced.messages.back().find("FORCED over: [ring canary: up to 3 registers failing on B"),
              std::string::npos)
        << forced.messages.back();

    // Halted, or nothing left to promote, or no Prometheus: refused.
    Channel halted = c;
    halted.halted = true;
    StubPrometheus p = healthy();
    EXPECT_FALSE(promote(halted, &p, HealthRule{}, false).promoted);
    // A halt is decided before anything is asked, so a halted channel is refused whatever
    // Prometheus would have answered.
    EXPECT_TRUE(p.asked.empty());
    // The forced result already has B on both rings, so even healthy answers leave no ring to
    // promote to.
    EXPECT_FALSE(promote(forced.channel, &p, HealthRule{}, false).promoted);
    EXPECT_FALSE(promote(c, nullptr, HealthRule{}, false).promoted);

    // An error answer is an error, not a verdict.
    StubPrometheus broken;
    // The empty pattern makes this the answer to each query.
    broken.answers = {{"", R"({"status":"error","errorType":"bad_data","error":"parse error"})"}};
    try {
        // It must throw and not return a refusal, so that the caller can tell a failed question
        // from an unhealthy ring.
        promote(c, &broken, HealthRule{}, false);
        ADD_FAILURE() << "an error answer was taken as a verdict";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
}

// The promote decision's queries as a real Prometheus reads them: every one
// parses, and an empty Prometheus is no proof of health.
TEST(ChainPromote, RealPrometheusTakesEveryQuery) {
    // Skipped, not failed, where the program is not installed, so the other tests can still pass
    // on such a machine.
    if (kt::run_shell("command -v prometheus").exit_code != 0) GTEST_SKIP() << "prometheus is not installed";
    kt::TempDir dir;
    int port = 0;
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one.
        // getsockname then tells which it chose, and the socket is closed so that Prometheus can
        // listen there.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        ::close(s);
    }
    // No scrape targets are configured, so the server runs but holds none of the chain's series.
    kt::write_file(dir / "prometheus.yml", "global:\n  scrape_interval: 15s\n");
    const std::string config = "--config.file=" + (dir / "prometheus.yml").string();
    const std::string storage = "--storage.tsdb.path=" + (dir / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string log = "--log.level=error";
    // The array points into the strings above, so they must stay alive until the spawn. It has to
    // end with a null pointer.
    std::vector<char*> argv = {const_cast<char*>("prometheus"),    const_cast<char*>(config.c_str()),
                               const_cast<char*>(storage.c_str()), const_cast<char*>(listen.c_str()),
                               const_cast<char*>(log.c_str()),     nullptr};
    pid_t pid = 0;
    // posix_spawnp looks along PATH and returns an error number rather than setting errno, so 0 is
    // the only success.
    ASSERT_EQ(posix_spawnp(&pid, "prometheus", nullptr, nullptr, argv.data(), environ), 0);
    // Stops the server and waits for it however the test ends, including an early return from a
    // failed ASSERT. It is declared after dir and so is destroyed first, which means the process
    // is gone before its data folder is cleaned up.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    HttpOptions o;
    // One attempt per fetch, because the loop below does its own waiting and repeating.
    o.attempts = 1;
    HttpClient client(o);
    bool ready = false;
    // At most 100 pauses of 200 ms, some 20 seconds plus the requests themselves. Until the server
    // listens, a fetch throws, and that counts as not ready yet.
    for (int i = 0; i < 100 && !ready; ++i) {
        try {
            ready = client.fetch(url + "-/ready").status == 200;
        } catch (const std::exception&) {}
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(ready) << "prometheus did not start on " << url;

    const auto prometheus = prometheus_at(url);
    const auto rings = parse_rings("canary 0001\nrest *\n");
    const PromoteResult r = promote(started(std::nullopt, &rings, "B", "A"), prometheus.get(), HealthRule{}, false);
    // Getting a verdict at all shows that the queries parsed, since a rejected query would have
    // come out of promote as an exception.
    EXPECT_FALSE(r.promoted);
    std::string all;
    for (const auto& m : r.messages) all += m + "\n";
    for (const char* said :
         {"ring canary: no register reports release B up to date", "store 0001: reports nothing", "refused"})
        EXPECT_NE(all.find(said), std::string::npos) << said << " not in\n" << all;
    try {
        // The closing bracket is left out to provoke a syntax error from the server itself. It
        // must surface as a refused query and not as an empty result.
        parse_vector(prometheus->query("sum(kalsrv_chain_registers"));
        ADD_FAILURE() << "a bad query was answered";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("refused the query"), std::string::npos) << e.what();
    }
}

// The commands as the head office runs them, without Prometheus (forced).
TEST(ChainRollout, CommandsSignAChannelThatOnlyMovesForward) {
    kt::TempDir dir;
    const auto rel = dir / "rel", www = dir / "www";
    const std::string key = kt::test_key().pem.string();
    kt::write_file(rel / "programas/Kal.exe", "kal 1");
    kt::set_mtime(rel / "programas/Kal.exe", 1797667200 - 86400);
    // Adds the folder and key that each rollout command here needs. pack is called directly
    // because it names its folder with --out.
    auto kalsrv = [&](std::vector<std::string> args) {
        for (const char* a : {"--www", "--key"}) {
            args.push_back(a);
            args.push_back(std::string(a) == "--www" ? www.string() : key);
        }
        return kt::run_kalsrv(args);
    };
    ASSERT_EQ(
        kt::run_kalsrv({"pack", "--release", rel.string(), "--key", key, "--out", www.string(), "--id", "A"}).exit_code,
        0);
    // New text means a new digest, so B is a real change to the same archive.
    kt::write_file(rel / "programas/Kal.exe", "kal 2");
    ASSERT_EQ(
        kt::run_kalsrv({"pack", "--release", rel.string(), "--key", key, "--out", www.string(), "--id", "B"}).exit_code,
        0);
    kt::write_file(dir / "rings.txt", "canary 0001\nrest *\n");
    EXPECT_EQ(kalsrv({"rollout", "start", "--release", "B"}).exit_code, 1);  // no rings yet
    // Rings are given this time, but Q was never packed. A channel must not send stores to a
    // release the origin does not have.
    EXPECT_EQ(kalsrv({"rollout", "start", "--release", "Q", "--rings", (dir / "rings.txt").string()}).exit_code, 1);
    auto r = kalsrv({"rollout", "start", "--release", "B", "--base", "A", "--rings", (dir / "rings.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Checks the signature on each read and throws if it fails, so the comparisons below also
    // prove that each command signed what it wrote.
    auto channel = [&] {
        const std::string text = kt::read_file(www / "channel.json");
        verify_document(verifier(), text, kt::read_file(www / "channel.json.sig"));
        return parse_channel(text);
    };
    const Channel c1 = channel();
    EXPECT_EQ(c1.rings[0].release, "B");
    EXPECT_EQ(c1.rings[1].release, "A");
    // The expiry must lie more than six days ahead, which leaves a store several days to go on if
    // the head office publishes nothing new.
    EXPECT_GT(parse_utc_text(c1.expires), std::time(nullptr) + 6 * 86400);

    r = kalsrv({"rollout", "promote"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--prometheus"), std::string::npos) << r.err;
    // The refused promotion must leave the channel as it was, serial and expiry included.
    EXPECT_EQ(channel(), c1);

    ASSERT_EQ(kalsrv({"rollout", "halt"}).exit_code, 0);
    const Channel c2 = channel();
    EXPECT_TRUE(c2.halted);
    // Halting is published as a new channel. Without a higher serial it could not be told from the
    // one before it.
    EXPECT_GT(c2.serial, c1.serial);

    r = kalsrv({"rollout", "rollback"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Channel c3 = channel();
    EXPECT_GT(c3.serial, c2.serial);
    EXPECT_FALSE(c3.halted);
    // A comes back under a new id, not its own, because its stamps are older than those of B and
    // registers that took B would ignore it.
    EXPECT_EQ(c3.rings[0].release, "A-rollback1");
    EXPECT_EQ(c3.rings[1].release, "A");
    const Manifest a = read_manifest(www, "A", verifier()), back = read_manifest(www, "A-rollback1", verifier()),
                   b = read_manifest(www, "B", verifier());
    EXPECT_EQ(back.files[0].sha256, a.files[0].sha256);
    // The same bytes as A under a stamp later than that of B: both are needed for a register on B
    // to fetch the old program again.
    EXPECT_GT(back.files[0].stamp, b.files[0].stamp);

    // Without Prometheus only force gets through. The last ring moves from A to the republished
    // copy, so both rings end on one id.
    r = kalsrv({"rollout", "promote", "--force"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(channel().rings[1].release, "A-rollback1");
    // The log beside the origin's folder keeps each decision, the forcing too.
    const std::string log = kt::read_file(dir / "www.rollout.log");
    for (const char* said : {"started release B on ring canary", "halted", "rolled back release B to A",
                             "promoted release A-rollback1 to ring rest FORCED over: [Prometheus not asked]",
                             "promote: no Prometheus to ask"})
        EXPECT_NE(log.find(said), std::string::npos) << said << " not in\n" << log;

    // A channel tampered with at the origin is refused by the next command.
    std::string text = kt::read_file(www / "channel.json");
    // The result is still a well-formed channel, with canary on B, so only the check against the
    // signature file can catch the edit.
    text.replace(text.find("A-rollback1"), 11, "B");
    kt::write_file(www / "channel.json", text);
    // Even a command that only displays the channel checks it first, and so does not show rings
    // nobody signed.
    r = kalsrv({"rollout", "show"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SHA-256 differs"), std::string::npos) << r.err;
}

}  // namespace
