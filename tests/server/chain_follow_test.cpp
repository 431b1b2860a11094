// A store following the head office: the channel's refusals, fetch and
// verify, the atomic switch, the cache's bounds, and a run that keeps the
// release it began on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "chain/follow_status.hpp"
#include "chain/follower.hpp"
#include "chain/formats.hpp"
#include "chain/release_cache.hpp"
#include "origin.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "util.hpp"

using namespace kalsrv::chain;

namespace {

// Plays a head office that signs releases and channels into a folder, serves that folder from a
// local HTTP origin, and follows it with a Follower that fills a ReleaseCache, or with a whole
// kalsrv process. In the Follower cases nothing moves until poll() is called, so a test publishes,
// polls, and then reads the follower's state and the cache. Channels carry a serial that a test
// has to raise with each new one, since an older serial, or the same one with other text, is
// refused. The later cases check the pins that hold a register's run to one release, first with
// invented times and then over HTTP, and last the options that go with following.
struct File {
    std::string folder, name, content, stamp;
};

// The head office's side: releases and channels written into an origin
// folder, signed with the test key (or another).
class HeadOffice {
public:
    explicit HeadOffice(fs::path www) : www_(std::move(www)), key_(kalsrv::Signer::load(kt::test_key().pem)) {}

    // Writes each archive with its .sig, then the manifest and its signature. The content goes out
    // as the archive's bytes without being zipped, so "scale" counts as a 5-byte archive in the
    // totals below. Calling this again with the same id writes the same paths anew, which is how a
    // spoiled release is mended.
    Manifest release(const std::string& id, const std::vector<File>& files) {
        Manifest m{id, "2026-12-19T08:00:00Z", {}};
        const fs::path dir = www_ / "releases" / id;
        for (const auto& f : files) {
            const std::string name = f.name + ".zip";
            const std::string sha = kt::sha256_hex(f.content);
            kt::write_file(dir / f.folder / name, f.content);
            kt::write_file(
                dir / f.folder / (name + ".sig"),
                kalsrv::signature_json(name, f.stamp, sha, key_.sign(kalsrv::signed_statement(name, f.stamp, sha))));
            m.files.push_back({f.folder, name, f.stamp, f.content.size(), sha});
        }
        // The text goes through the parser once before it is signed, so the signed text is what
        // print_manifest gives for a parsed manifest. The value returned is parsed from that same
        // text.
        const std::string text = print_manifest(parse_manifest(print_manifest(m)));
        kt::write_file(dir / "manifest.json", text);
        kt::write_file(dir / "manifest.json.sig", sign_document(key_, text));
        return parse_manifest(text);
    }

    // Store 0001, the default in options(), is in the ring canary, so release is what the
    // followers here are told to take. The ring rest names no stores and stays on A.
    Channel channel(uint64_t serial, const std::string& release, const std::string& expires = "2099-01-01T00:00:00Z",
                    bool halted = false) {
        Channel c{serial, expires, halted, {{"canary", {"0001"}, release}, {"rest", {}, "A"}}};
        publish(print_channel(c));
        return c;
    }
    // The text published as it is, signed by key (the test key when null).
    void publish(const std::string& text, const kalsrv::Signer* key = nullptr) {
        kt::write_file(www_ / "channel.json", text);
        kt::write_file(www_ / "channel.json.sig", sign_document(key ? *key : key_, text));
    }
    const fs::path& www() const { return www_; }

private:
    fs::path www_;
    kalsrv::Signer key_;
};

// The sizes matter: 50000 + 3000 + 5 = 53005 bytes is the cost of fetching A, which the byte
// counts below rely on.
const std::vector<File> kReleaseA = {
    {"programas", "Kal.exe", kt::pseudo_random(50000, 1), "20261201100000"},
    {"pacotes", "KalCmdPkg001.bpl", kt::pseudo_random(3000, 2), "20261201100000"},
    {"perifericos", "Balanca.dll", "scale", "20261201100001"},
};
// B comes to 403005 bytes, of which the 3005 of the package and the scale driver are the same as
// in A.
std::vector<File> release_b() {
    auto b = kReleaseA;
    b[0].content = kt::pseudo_random(400000, 11);  // a new program; the others as in A
    b[0].stamp = "20261219080000";
    return b;
}

FollowOptions options(const std::string& origin, const std::string& store = "0001") {
    FollowOptions o;
    o.origin = origin + "/";
    o.store = store;
    // Two attempts with a wait of at most 10 ms make a failing fetch give up quickly.
    // ACutDownloadResumesOnTheNextPoll relies on the second attempt being the last one of its
    // poll.
    o.http.attempts = 2;
    o.http.backoff = o.http.max_backoff = std::chrono::milliseconds(10);
    o.http.stall_timeout = std::chrono::seconds(5);
    return o;
}

class ChainFollow : public ::testing::Test {
protected:
    ChainFollow() : office_(dir_ / "www"), verifier_(kalsrv::Verifier::from_base64(kt::test_key().public_b64)) {
        log_.open_file((dir_ / "log.txt").string());
    }
    // Each call opens a new ReleaseCache on the same folder, so a second call stands for a
    // restarted kalsrv.
    std::unique_ptr<ReleaseCache> cache(KeepLimits keep = {}) {
        return std::make_unique<ReleaseCache>(dir_ / "cache", dir_ / "caixas.csv", verifier_, keep, log_);
    }
    std::string log_text() {
        // Flushed first, so that the lines logged up to now are in the file when it is read.
        log_.flush();
        return kt::read_file(dir_ / "log.txt");
    }

    // dir_ must stay first: members are built in the order of their declaration, and office_
    // already takes its path from it.
    kt::TempDir dir_;
    HeadOffice office_;
    kalsrv::Verifier verifier_;
    kalsrv::Log log_;
};

TEST_F(ChainFollow, FetchesTheRingsReleaseOnceAndSwitchesToIt) {
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    office_.channel(1, "A");
    kt::Origin origin(office_.www());
    auto c = cache();
    Follower f(options(origin.url()), *c, verifier_, log_);
    f.poll();
    ASSERT_TRUE(c->current());
    EXPECT_EQ(c->current()->id(), "A");
    // Only archive bytes are counted: the channel, the manifest and the .sig files are fetched
    // too, but the total is exactly that of the three archives.
    EXPECT_EQ(f.state().origin_bytes, 50000u + 3000u + 5u);
    EXPECT_EQ(kt::read_file(dir_ / "cache/releases/A/programas/Kal.exe.zip"), kReleaseA[0].content);
    f.poll();  // nothing new: nothing fetched
    EXPECT_EQ(f.state().origin_bytes, 53005u);

    office_.channel(2, "B");
    f.poll();
    EXPECT_EQ(c->current()->id(), "B");
    EXPECT_EQ(f.state().served, "B");
    EXPECT_EQ(f.state().origin_bytes, 53005u + 400000u);  // the archives B shares with A are not fetched again
    // The link's own text is compared: it is relative to the cache folder.
    EXPECT_EQ(fs::read_symlink(dir_ / "cache/current"), fs::path("releases/B"));
    // The lookup takes the release file's name without .zip and in any case: "kal.exe" finds the
    // entry for Kal.exe.zip. The stamp is B's, so the index changed together with the link.
    EXPECT_EQ(c->current()->find(kalsrv::Area::Programs, "kal.exe")->stamp, "20261219080000");
    EXPECT_NE(log_text().find("now serving release B (ring canary, channel serial 2; was A)"), std::string::npos);

    // Another run of kalsrv takes up the same cache and serves B at once.
    auto again = cache();
    ASSERT_TRUE(again->current());
    EXPECT_EQ(again->current()->id(), "B");
    // The served release comes first, then the one served before it.
    EXPECT_EQ(again->kept_ids(), (std::vector<std::string>{"B", "A"}));
}

// In each case a store takes serial 4 with release A, is restarted, and then meets one bad
// channel. It must count a single refusal, under the right reason, and keep both the serial and
// the release.
TEST_F(ChainFollow, RefusesABadChannelAndGoesOnServing) {
    kt::TempDir other_dir;
    ASSERT_EQ(kt::run_kalsrv({"keygen", "--out", other_dir.path().string()}).exit_code, 0);
    const kalsrv::Signer other = kalsrv::Signer::load(other_dir / "release-key.pem");
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    // Serial 5 is newer than the 4 already taken, so a channel made from this text can be turned
    // down for its signature but not for its age.
    const std::string b5 = print_channel({5, "2099-01-01T00:00:00Z", false, {{"all", {}, "B"}}});
    // reason is the key under which FollowState counts the refusal; told is a piece of the text
    // that explains it in problem.
    struct Case {
        const char* name;
        std::function<void()> publish;
        const char* reason;
        const char* told;
    } cases[] = {
        {"signed by another key", [&] { office_.publish(b5, &other); }, "signature", "signature"},
        {"no signature",
         [&] {
             office_.publish(b5);
             fs::remove(office_.www() / "channel.json.sig");
         },
         "signature", "no signature"},
        {"changed after signing",
         [&] {
             office_.publish(b5);
             // A single added space is enough: the signature covers the bytes of the file, not the
             // JSON they stand for, which would still parse to the same channel.
             kt::write_file(office_.www() / "channel.json", b5 + " ");
         },
         "signature", "channel.json"},
        {"signed but not a channel", [&] { office_.publish(R"({"serial":5})"); }, "malformed", "missing"},
        {"an older serial", [&] { office_.channel(3, "B"); }, "serial", "older than 4"},
        {"the same serial, changed", [&] { office_.channel(4, "B"); }, "serial", "kept the serial 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A store of its own per case, so that the remembered serial and the refusal counts do not
        // carry over. The head office folder is shared.
        kt::TempDir store;
        kalsrv::Log log;
        log.open_file((store / "log.txt").string());
        ReleaseCache rc(store / "cache", store / "caixas.csv", verifier_, {}, log);
        kt::Origin origin(office_.www());
        {
            Follower first(options(origin.url()), rc, verifier_, log);
            // Also puts a valid channel.json and .sig back over whatever the case before left in
            // the shared folder.
            office_.channel(4, "A", "2099-01-01T00:00:00Z");
            first.poll();
            ASSERT_EQ(first.state().served, "A");
        }
        // A restart in between: the serial taken is remembered.
        Follower f(options(origin.url()), rc, verifier_, log);
        c.publish();
        f.poll();
        const FollowState st = f.state();
        EXPECT_EQ(st.refused.at(c.reason), 1u);
        // The refusal must be counted under one reason only, even where a channel could be faulted
        // on several.
        EXPECT_EQ(st.refused.size(), 1u);
        EXPECT_EQ(st.serial, 4u);
        EXPECT_EQ(rc.current()->id(), "A");
        EXPECT_NE(st.problem.find(c.told), std::string::npos) << st.problem;
        log.flush();
        EXPECT_NE(kt::read_file(store / "log.txt").find("channel refused: "), std::string::npos);
        EXPECT_NE(kt::read_file(store / "log.txt").find("still serving release A"), std::string::npos);
    }
}

// These channels are properly signed and raise the serial to 2, so nothing is refused as forged or
// old. What they say is what keeps the store on A, and both the status page and the metrics have
// to tell why.
TEST_F(ChainFollow, AChannelThatSaysNotToSwitchKeepsTheReleaseAndSaysSo) {
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    struct Case {
        const char* name;
        std::function<void()> publish;
        const char* notice;  // on the status page
        const char* metric;
    } cases[] = {
        {"expired", [&] { office_.channel(2, "B", "2020-01-01T00:00:00Z"); }, "The channel expired at 2020-01-01",
         "kalsrv_chain_channel_expired 1\n"},
        {"halted", [&] { office_.channel(2, "B", "2099-01-01T00:00:00Z", true); }, "The channel is halted",
         "kalsrv_chain_channel_halted 1\n"},
        {"no ring for the store",
         [&] {
             office_.publish(print_channel({2, "2099-01-01T00:00:00Z", false, {{"c", {"0002"}, "B"}}}));
         },
         "no ring of the channel names the store 0001", "kalsrv_chain_following_ok 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir store;
        ReleaseCache rc(store / "cache", store / "caixas.csv", verifier_, {}, log_);
        kt::Origin origin(office_.www());
        Follower f(options(origin.url()), rc, verifier_, log_);
        office_.channel(1, "A");
        f.poll();
        c.publish();
        f.poll();
        EXPECT_EQ(rc.current()->id(), "A");
        const auto notices = follow_notices(f.state());
        std::string all;
        // Joined into one text, since the test asks only that a notice is there, not where in the
        // list it stands.
        for (const auto& n : notices) all += n + "\n";
        EXPECT_NE(all.find("Release A served"), std::string::npos) << all;
        EXPECT_NE(all.find(c.notice), std::string::npos) << all;
        const std::string metrics = follow_metrics(f.state(), rc, "0001", {});
        EXPECT_NE(metrics.find(c.metric), std::string::npos) << metrics;
        EXPECT_NE(metrics.find("kalsrv_chain_release_served{release=\"A\"} 1\n"), std::string::npos);
    }
}

// Each case publishes a sound B, spoils one thing in it, and moves a store from A to B. The store
// must stay on A until B is mended.
TEST_F(ChainFollow, ACorruptReleaseIsNeverServed) {
    office_.release("A", kReleaseA);
    kt::TempDir other_dir;
    ASSERT_EQ(kt::run_kalsrv({"keygen", "--out", other_dir.path().string()}).exit_code, 0);
    struct Case {
        const char* name;
        std::function<void()> spoil;  // release B at the origin
        const char* told;
    } cases[] = {
        {"an archive's bytes changed",
         [&] { kt::write_file(office_.www() / "releases/B/programas/Kal.exe.zip", kt::pseudo_random(400000, 99)); },
         "programas/Kal.exe.zip is not the archive of the manifest"},
        {"an archive cut short",
         [&] {
             // The 1000 bytes are a true beginning of the archive, so nothing in them is wrong
             // except that 399000 are missing.
             kt::write_file(office_.www() / "releases/B/programas/Kal.exe.zip", release_b()[0].content.substr(0, 1000));
         },
         "programas/Kal.exe.zip is not the archive of the manifest"},
        {"an archive's .sig by another key",
         [&] {
             // The name, stamp and digest are the right ones, and the archive itself is untouched;
             // only the key is foreign.
             const auto other = kalsrv::Signer::load(other_dir / "release-key.pem");
             const auto b = release_b();
             const auto& f = b[0];
             const std::string sha = kt::sha256_hex(f.content);
             kt::write_file(office_.www() / "releases/B/programas/Kal.exe.zip.sig",
                            kalsrv::signature_json("Kal.exe.zip", f.stamp, sha,
                                                   other.sign(kalsrv::signed_statement("Kal.exe.zip", f.stamp, sha))));
         },
         "the signature does not verify"},
        {"the manifest changed after signing",
         [&] {
             const auto p = office_.www() / "releases/B/manifest.json";
             // A trailing newline leaves the JSON readable with the same meaning, so this fails
             // only if the signature is checked over the manifest's exact text.
             kt::write_file(p, kt::read_file(p) + "\n");
         },
         "release B not taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the whole of B, which clears the damage done by the case before.
        office_.release("B", release_b());
        c.spoil();
        kt::TempDir store;
        ReleaseCache rc(store / "cache", store / "caixas.csv", verifier_, {}, log_);
        kt::Origin origin(office_.www());
        Follower f(options(origin.url()), rc, verifier_, log_);
        office_.channel(1, "A");
        f.poll();
        office_.channel(2, "B");
        f.poll();
        EXPECT_EQ(rc.current()->id(), "A");
        EXPECT_EQ(rc.kept_ids(), std::vector<std::string>{"A"});
        // B must not lie among the finished releases either, where it could be taken for one that
        // was verified.
        EXPECT_FALSE(fs::exists(store / "cache/releases/B"));
        EXPECT_NE(f.state().problem.find(c.told), std::string::npos) << f.state().problem;
        // Mended at the origin: taken on the next poll.
        office_.release("B", release_b());
        // The channel is still serial 2 with the same text. A follower that skipped a channel it
        // had already seen would stay on A for good.
        f.poll();
        EXPECT_EQ(rc.current()->id(), "B");
    }
}

TEST_F(ChainFollow, ACutDownloadResumesOnTheNextPoll) {
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    kt::Origin origin(office_.www());
    bool origin_down = true;
    // nth counts the requests for a path from 0. The first request for B's program breaks off
    // after 150000 bytes and the next gets 503, which ends the poll. Once origin_down is false, a
    // later request can fetch the remaining 250000.
    origin.set_rule([&](const std::string& path, int nth) {
        kt::OriginRule r;
        if (path == "/releases/B/programas/Kal.exe.zip" && nth == 0) r.cut_after = 150000;
        if (path == "/releases/B/programas/Kal.exe.zip" && nth > 0 && origin_down) r.status = 503;
        return r;
    });
    auto c = cache();
    Follower f(options(origin.url()), *c, verifier_, log_);
    office_.channel(1, "A");
    f.poll();
    office_.channel(2, "B");
    f.poll();  // cut, then the origin fails: B is not taken
    EXPECT_EQ(c->current()->id(), "A");
    EXPECT_NE(f.state().problem.find("release B not taken"), std::string::npos) << f.state().problem;
    origin_down = false;
    f.poll();
    EXPECT_EQ(c->current()->id(), "B");
    EXPECT_EQ(kt::read_file(dir_ / "cache/releases/B/programas/Kal.exe.zip"), release_b()[0].content);
    std::vector<std::string> ranges;
    for (const auto& r : origin.requests())
        if (r.path == "/releases/B/programas/Kal.exe.zip") ranges.push_back(r.range);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), "");
    // The first request asked for the whole archive; the last one goes on from the 150000 bytes
    // kept from the earlier poll.
    EXPECT_EQ(ranges.back(), "bytes=150000-");
    // Starting over would have counted the first 150000 bytes twice and given 603005 in place of
    // 453005.
    EXPECT_EQ(f.state().origin_bytes, 53005u + 400000u);  // every byte once
}

TEST_F(ChainFollow, KeepsTheLastReleasesWithinTheBoundsAndRollsBackToOneKept) {
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    // C is B with another package of the same size, so it differs from B in 3000 bytes.
    auto c_files = release_b();
    c_files[1].content = kt::pseudo_random(3000, 77);
    office_.release("C", c_files);
    kt::Origin origin(office_.www());
    KeepLimits keep;
    // The served release counts as one of the two, so taking C leaves room for B and pushes A out,
    // folder included.
    keep.releases = 2;
    auto c = cache(keep);
    Follower f(options(origin.url()), *c, verifier_, log_);
    office_.channel(1, "A");
    f.poll();
    office_.channel(2, "B");
    f.poll();
    office_.channel(3, "C");
    f.poll();
    EXPECT_EQ(c->kept_ids(), (std::vector<std::string>{"C", "B"}));
    EXPECT_FALSE(fs::exists(dir_ / "cache/releases/A"));
    const uint64_t fetched = f.state().origin_bytes;
    office_.channel(4, "B");  // back to one kept: nothing fetched
    f.poll();
    EXPECT_EQ(c->current()->id(), "B");
    EXPECT_EQ(f.state().origin_bytes, fetched);

    // The disk bound: the served release always stays, others only within it.
    kt::TempDir small;
    KeepLimits tight;
    // Three releases never reach this limit, so the bound on bytes alone decides what goes.
    tight.releases = 5;
    tight.bytes = 100000;
    ReleaseCache rc(small / "cache", small / "caixas.csv", verifier_, tight, log_);
    Follower g(options(origin.url()), rc, verifier_, log_);
    office_.channel(5, "A");
    g.poll();
    office_.channel(6, "B");
    g.poll();
    // The served release does not count against the 100000 bytes. If it did, B alone would be over
    // and A would have to go; as it is, A's 53005 fit.
    EXPECT_EQ(rc.kept_ids(), (std::vector<std::string>{"B", "A"}));  // 403 kB served + 53 kB
    office_.channel(7, "C");
    g.poll();
    // A goes too, although its 53005 bytes alone would fit: an older release is not kept once a
    // newer one before it has been dropped.
    EXPECT_EQ(rc.kept_ids(), std::vector<std::string>{"C"});  // B's 403 kB is past the bound
}

TEST(ChainPins, ARunKeepsItsReleaseUntilItGoesQuiet) {
    // A pin lapses after 120 seconds without use, and at most 3 are held. The times are passed in,
    // so the test runs through minutes without sleeping.
    RunPins pins(std::chrono::seconds(120), 3);
    const auto t0 = RunPins::Clock::now();
    using std::chrono::seconds;
    EXPECT_EQ(pins.pin("10.0.0.1", "A", t0), "A");
    EXPECT_EQ(pins.pin("10.0.0.1", "B", t0 + seconds(60)), "A");  // the store switched mid-run
    // Each use renews the pin. This touch comes 110 s after the call at 60, and the next call 110
    // s after the touch, both under 120. Without the touch the gap would be 220 s and the run
    // would count as over.
    pins.touch("10.0.0.1", t0 + seconds(170));                    // fetching an archive of A
    EXPECT_EQ(pins.pin("10.0.0.1", "B", t0 + seconds(280)), "A");
    EXPECT_EQ(pins.pin("10.0.0.2", "B", t0 + seconds(280)), "B");  // another register starts on B
    // 220 s after the last use at 280, so the pin on A has lapsed and the register gets the
    // release of the moment.
    EXPECT_EQ(pins.pin("10.0.0.1", "B", t0 + seconds(500)), "B");  // a new run
    // Runs told apart by their connection checks, however close together.
    pins.check("10.0.0.2", "B", t0 + seconds(300));  // the package phase's check: the same run
    EXPECT_EQ(pins.pin("10.0.0.2", "C", t0 + seconds(301)), "B");
    // Tells that the run has left its program phase, so the next check can only open a new run.
    // That is why the check at 320 moves the register to C although its pin was used 19 s before.
    pins.past_programs("10.0.0.2");
    pins.check("10.0.0.2", "C", t0 + seconds(320));  // the next run's first check
    EXPECT_EQ(pins.pin("10.0.0.2", "C", t0 + seconds(321)), "C");
    pins.check("10.0.0.2", "D", t0 + seconds(330));  // the package phase's check
    // The check at 320 opened the run and the one at 330 was its second. A run has no third, so
    // this one, a second later, begins another on E.
    pins.check("10.0.0.2", "E", t0 + seconds(331));  // a third: a new run
    EXPECT_EQ(pins.pin("10.0.0.2", "E", t0 + seconds(333)), "E");
    // A flood of addresses: no more pins than allowed, the newest served the release of the moment.
    EXPECT_EQ(pins.pin("10.0.0.3", "B", t0 + seconds(500)), "B");
    EXPECT_EQ(pins.pin("10.0.0.4", "C", t0 + seconds(501)), "C");  // takes the place of 10.0.0.2, quiet
    EXPECT_EQ(pins.pin("10.0.0.4", "D", t0 + seconds(502)), "C");
    // All three pins were used within the last 2 s, so none gives way. The register is answered
    // without a pin, and its call a second later gets E and not D.
    EXPECT_EQ(pins.pin("10.0.0.5", "D", t0 + seconds(502)), "D");  // no place left
    EXPECT_EQ(pins.pin("10.0.0.5", "E", t0 + seconds(503)), "E");
}

}  // namespace

namespace {

using nlohmann::json;

std::string call_body(const std::string& method, const json& params) {
    return json{{"method", method}, {"params", params}}.dump();
}

// The result of a remote call made from a loopback address of its own, as
// another register would.
json call_from(const std::string& source, int port, const std::string& module, const std::string& body) {
    const std::string req = "POST /rpc/" + module +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::string reply = kt::raw_exchange("127.0.0.1", port, req, source);
    const size_t at = reply.find("\r\n\r\n");
    // The body begins after the blank line, hence at + 4. A reply without one gives a null value,
    // which then fails the caller's comparison.
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false)["result"];
}

// Looks every 50 ms, up to 200 times, so it gives up after about ten seconds. It is for the kalsrv
// process, which polls the origin in its own time.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(ChainFollow, AStoreGivesARunTheReleaseItBeganOnAndTellsTheChain) {
    office_.release("A", kReleaseA);
    office_.release("B", release_b());
    office_.channel(1, "A");
    kt::Origin origin(office_.www());
    kt::write_file(dir_ / "pub.txt", "ChavePublica=" + kt::test_key().public_b64 + "\n");
    // The row behind the getCxServidor answer below: store 0001, * for the register and S for the
    // switch, so register 002 gets S.
    kt::write_file(dir_ / "caixas.csv", "0001;*;S\n");
    // No --key here: a following store holds only the public key, so it can check signatures but
    // not make them.
    kt::Kalsrv srv({"--follow", origin.url(), "--store", "0001", "--pubkey", (dir_ / "pub.txt").string(), "--cache",
                    (dir_ / "cache").string(), "--caixas", (dir_ / "caixas.csv").string(), "--poll", "1", "--state",
                    (dir_ / "state.db").string()});
    auto get = [&](const std::string& path) {
        auto r = srv.client().Get(path);
        return r ? r->body : std::string();
    };
    // Asks the server's own metrics which release it serves, since the test cannot call poll() in
    // another process.
    auto serving = [&](const std::string& id) {
        return get("/metrics").find("kalsrv_chain_release_served{release=\"" + id + "\"} 1\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return serving("A"); })) << srv.log();

    // When following, the release id is part of an archive's address. A list given to a run
    // therefore leads to that release's files, whatever is served by the time they are fetched.
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port()) + "/arquivos/";
    const std::string structure = "qor.rdmAtualizaEstrutura";
    auto programs = call_from("127.0.0.3", srv.port(), structure, call_body("GetFileVersion", {"&Kal.exe"}));
    EXPECT_EQ(programs, base + "A/programas/\r\nKal.exe.zip=20261201100000&0");

    office_.channel(2, "B");
    ASSERT_TRUE(eventually([&] { return serving("B"); })) << srv.log();
    // The run that began on A goes on with A's lists and archives.
    EXPECT_EQ(call_from("127.0.0.3", srv.port(), structure, call_body("getVersaoBPL", {"KALBPL"})),
              base + "A/pacotes/\r\nKalCmdPkg001.bpl.zip=20261201100000&0");
    EXPECT_EQ(get("/arquivos/A/programas/Kal.exe.zip"), kReleaseA[0].content);
    // The .sig is the head office's own file, passed on byte for byte.
    EXPECT_EQ(get("/arquivos/A/programas/Kal.exe.zip.sig"),
              kt::read_file(office_.www() / "releases/A/programas/Kal.exe.zip.sig"));
    auto part = srv.client().Get("/arquivos/B/programas/Kal.exe.zip", {{"Range", "bytes=1000-"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, release_b()[0].content.substr(1000));
    EXPECT_EQ(srv.client().Get("/arquivos/Z/programas/Kal.exe.zip")->status, 404);
    // A register starting now gets B; the peripheral switch is the store's own.
    EXPECT_EQ(call_from("127.0.0.4", srv.port(), structure, call_body("GetFileVersion", {"&Kal.exe"})),
              base + "B/programas/\r\nKal.exe.zip=20261219080000&0");
    EXPECT_EQ(
        call_from("127.0.0.4", srv.port(), "qor.rdmExpDados", call_body("getCxServidor", {"0001", "002"}))["rows"],
        json::parse(R"([["S"]])"));
    // The date is the stamp 20261201100001 written day first, with its last second kept.
    EXPECT_EQ(call_from("127.0.0.4", srv.port(), "qor.rdmExpDados",
                        call_body("getDataArqs", {json::array({"Balanca.dll"}), "0"})),
              json::parse(R"(["01/12/2026 10:00:01"])"));

    const std::string metrics = get("/metrics");
    for (const char* line : {"kalsrv_chain_info{store=\"0001\",ring=\"canary\"} 1\n", "kalsrv_chain_channel_serial 2\n",
                             "kalsrv_chain_channel_expired 0\n", "kalsrv_chain_releases_kept 2\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // Each register counted on the release its run was given, never a label of its own: the
    // run on A lists files older than B's now.
    EXPECT_NE(metrics.find("kalsrv_chain_registers{release=\"A\",state=\"behind\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kalsrv_chain_registers{release=\"B\",state=\"up_to_date\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(get("/status").find("Release B served (ring canary, channel serial 2)."), std::string::npos);
}

}  // namespace

namespace {

// Each row leaves out one needed option, spoils one value or adds an option that does not belong.
// The process must end by itself with code 1 and name the trouble on its error output; message is
// a piece of that text.
TEST(ChainOptions, FollowingRefusesWhatDoesNotGoWithIt) {
    const std::string key = kt::test_key().pem.string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--follow", "http://o/", "--pubkey", key}, "--follow needs --store CODE"},
        {{"--follow", "http://o/", "--store", "0001"}, "--follow needs --pubkey FILE"},
        {{"--follow", "ftp://o/", "--store", "0001", "--pubkey", key}, "--follow must start with http://"},
        {{"--follow", "http://o/", "--store", "00 1", "--pubkey", key}, "--store: "},
        {{"--follow", "http://o/", "--store", "0001", "--pubkey", key, "--release", "/tmp"}, "--follow replaces"},
        {{"--follow", "http://o/", "--store", "0001", "--pubkey", key, "--keep", "1"}, "--keep wants a whole number"},
        {{"--release", "/tmp", "--key", key, "--store", "0001"}, "go with --follow URL"},
    };
    for (const auto& c : cases) {
        const auto r = kt::run_kalsrv(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
