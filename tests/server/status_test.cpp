// The fleet status from recorded request sequences: runs, states, the
// store across restarts, pruning, the access check and the renderers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "status/access.hpp"
#include "status/render.hpp"
#include "status/service.hpp"
#include "status/store.hpp"
#include "test_support.hpp"
#include "util.hpp"

using namespace kalsrv;
using namespace kalsrv::status;
using namespace std::chrono_literals;

namespace {

// The module matters to how runs are counted. A whole run checks this one twice, for programs and
// for packages, and kExport once, so a single simulated run gives three connection checks.
constexpr const char* kStructure = "qor.rdmAtualizaEstrutura";
constexpr const char* kExport = "qor.rdmExpDados";

// Requests as one register makes them, a few milliseconds apart.
struct Sim {
    std::string peer = "10.1.2.3";
    // The simulated clock. It starts an hour back and moves only with the requests, and run() adds
    // two hours, so it can pass the real time. Tests therefore take snapshots relative to this
    // clock or to the last request.
    TimePoint t = Clock::now() - 1h;
    // Requests in the order made. Nothing reaches a recorder or service until a test plays them,
    // and a test that plays in portions has to clear the list or remember where it stopped.
    std::vector<RequestRecord> out;

    // Each request begins where the one before ended and takes 5 ms. The returned reference lets
    // the caller change the record, but it points into out and holds only until the next add,
    // which may move the elements.
    RequestRecord& add(std::string method, std::string target, int status = 200) {
        RequestRecord r;
        r.peer_address = peer;
        r.start = t;
        t += 5ms;
        r.end = t;
        r.method = std::move(method);
        r.target = std::move(target);
        r.status = status;
        r.complete = true;
        out.push_back(std::move(r));
        return out.back();
    }
    void connect(const char* module) { add("GET", std::string("/rpc/") + module); }
    // Records a call that succeeded. A case about a failing call changes status, rpc_ok and
    // rpc_error through the returned reference.
    RequestRecord& call(const char* module, const char* method, nlohmann::json params, nlohmann::json result) {
        RequestRecord& r = add("POST", std::string("/rpc/") + module);
        r.rpc_module = module;
        r.rpc_method = method;
        r.rpc_params = std::move(params);
        r.rpc_ok = true;
        r.rpc_result = std::move(result);
        return r;
    }
    // A cut transfer sends half of what was expected: 5000 bytes give 2500, the figure the cases
    // look for in "cut short after 2500 bytes".
    void fetch(const std::string& name, uint64_t bytes = 1000, bool complete = true, int status = 200) {
        RequestRecord& r = add("GET", "/arquivos/programas/" + name, status);
        r.body_bytes_sent = complete ? bytes : bytes / 2;
        r.body_bytes_expected = bytes;
        r.complete = complete;
    }
    void sig(const std::string& name) { add("GET", "/arquivos/programas/" + name + ".sig"); }
    // A whole run: lists Kal.exe at stamp, fetches (archive and signature)
    // each name in fetched, names the register.
    void run(const std::vector<std::string>& fetched, const std::string& stamp = "20240617103000",
             const std::string& store = "0001", const std::string& caixa = "001") {
        // Programs, packages, peripherals, then the codes: seven requests, and two more for each
        // name in fetched. One archive makes nine, a number several tests count on.
        connect(kStructure);
        call(kStructure, "GetFileVersion", {"BPL&Kal.exe"},
             "http://h/arquivos/programas/\r\nKal.exe.zip=" + stamp + "\r\n_rtl.bpl.zip=20240102030405&0");
        for (const auto& f : fetched) {
            // The signature follows its archive at once. A run that goes on without asking for it
            // counts as failing.
            fetch(f);
            sig(f);
        }
        connect(kStructure);
        call(kStructure, "getVersaoBPL", {"BPL&Kal.exe"}, "http://h/arquivos/pacotes/\r\n&0");
        connect(kExport);
        call(kExport, "getConnexStr", nlohmann::json::array(), "http://h/arquivos/perifericos/");
        call(kExport, "getCxServidor", {store, caixa}, {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{"N"}}}});
        t += 2h;  // the next run comes later
    }
};

// Plays the whole simulation into a new recorder with default settings unless one is given. A
// second call with the same Sim therefore starts from nothing again and does not add to the first.
// now decides what depends on age, such as silence.
Snapshot replay(const Sim& sim, TimePoint now, Recorder* into = nullptr) {
    Recorder own{Settings{}};
    Recorder& r = into ? *into : own;
    for (const auto& rec : sim.out) r.record(rec);
    return r.snapshot(now);
}

// One row of the state table: requests fills a Sim, and the other members say what must come of
// it. runs has a default so that rows where the count does not matter can leave it out.
struct StateCase {
    const char* name;
    std::function<void(Sim&)> requests;
    State state;
    const char* detail;  // found in the stuck or problem lines; "" for none
    size_t runs = 0;     // runs of the register; 0: not checked
};

// GoogleTest finds this function through the argument's type and prints the case's name where it
// would otherwise print the bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// Joins the lines of a verdict into one text with the kind in front, so that a case can ask for
// "stuck: ..." in particular, and a verdict with nothing to report gives an empty text.
std::string details(const Verdict& v) {
    std::string s;
    for (const auto& x : v.stuck) s += "stuck: " + x + "\n";
    for (const auto& x : v.problems) s += "problem: " + x + "\n";
    return s;
}

// Runs the test below once for each entry of kStateCases, with a new Sim and recorder each time,
// so no case sees the requests of another.
class States : public testing::TestWithParam<StateCase> {};

TEST_P(States, FollowFromTheRuns) {
    const StateCase& c = GetParam();
    Sim sim;
    c.requests(sim);
    // One minute after the last request is soon enough that an open run still counts as in
    // progress. The clock of the Sim would not do here, since run() has already moved it two hours
    // on.
    Snapshot s = replay(sim, sim.out.back().end + 1min);
    ASSERT_EQ(s.registers.size(), 1u);
    const RegisterView& v = s.registers[0];
    EXPECT_EQ(state_key(v.verdict.state), state_key(c.state)) << details(v.verdict);
    std::string d = details(v.verdict);
    if (*c.detail) {
        EXPECT_NE(d.find(c.detail), std::string::npos) << d;
    } else {
        // An empty detail is a check of its own: the verdict must hold no stuck or problem line at
        // all.
        EXPECT_EQ(d, "");
    }
    if (c.runs) {
        EXPECT_EQ(v.runs_known, c.runs);
    }
}

// Neighbouring cases differ in one point to show where a state begins. The same stamp fetched in
// two runs is stuck, a new stamp is updating; an archive without its signature is failing once
// another request follows, but still updating while it is the last request.
const StateCase kStateCases[] = {
    {"FirstRunFetching", [](Sim& s) { s.run({"Kal.exe.zip"}); }, State::Updating, "", 1},
    {"SecondRunFetchingNothing",
     [](Sim& s) {
         // The first run fetches and the second finds nothing to fetch, which is taken as the sign
         // that the update was installed.
         s.run({"Kal.exe.zip"});
         s.run({});
     },
     State::UpToDate, "", 2},
    {"StuckPairNamesTheArchive",
     [](Sim& s) {
         s.run({"Kal.exe.zip"});
         s.run({"Kal.exe.zip"});
     },
     State::Stuck, "stuck: Kal.exe.zip of 2024-06-17 10:30:00 (2 runs in a row)", 2},
    {"StuckCountsTheStreak",
     [](Sim& s) {
         for (int i = 0; i < 3; ++i) s.run({"Kal.exe.zip"});
     },
     State::Stuck, "(3 runs in a row)", 3},
    {"NewStampIsNotStuck",
     [](Sim& s) {
         // The archive has the same name in both runs but another stamp, so the second fetch is a
         // new update and not a repeat.
         s.run({"Kal.exe.zip"}, "20240617103000");
         s.run({"Kal.exe.zip"}, "20240701080000");
     },
     State::Updating, ""},
    {"CutTransfer",
     [](Sim& s) {
         s.connect(kStructure);
         s.fetch("Kal.exe.zip", 5000, false);
         s.connect(kStructure);
     },
     State::Failing, "Kal.exe.zip cut short after 2500 bytes"},
    {"CutTransfersOnTwoRunsAreFailingNotStuck",
     [](Sim& s) {
         // The two hours make these separate runs. Neither transfer arrived whole, so the archive
         // does not count as fetched twice and the state stays with the failure.
         for (int i = 0; i < 2; ++i) {
             s.connect(kStructure);
             s.fetch("Kal.exe.zip", 5000, false);
             s.t += 2h;
         }
     },
     State::Failing, "cut short"},
    {"ArchiveWithoutItsSignature",
     [](Sim& s) {
         // The second check shows that the register went on without asking for the .sig file. The
         // next case is the same without that check.
         s.connect(kStructure);
         s.fetch("Kal.exe.zip");
         s.connect(kStructure);
     },
     State::Failing, "Kal.exe.zip fetched without its signature"},
    {"ArchiveJustFetchedAwaitsItsSignature",
     [](Sim& s) {
         s.connect(kStructure);
         s.fetch("Kal.exe.zip");
     },
     State::Updating, ""},
    {"RemoteCallAnsweredAnError",
     [](Sim& s) {
         s.connect(kStructure);
         // Recorded as a success first and then changed, before anything else is added. The
         // expected text has the method's name twice because the recorder puts it before an error
         // that already begins with it.
         RequestRecord& r = s.call(kStructure, "GetFileVersion", {"X&Kal.exe"}, nullptr);
         r.status = 400;
         r.rpc_ok = false;
         r.rpc_error = "GetFileVersion: unknown kind";
     },
     State::Failing, "GetFileVersion: GetFileVersion: unknown kind"},
    {"MissingArchive",
     [](Sim& s) {
         s.connect(kStructure);
         // The 404 answer itself arrived whole, so complete is true and the status alone makes
         // this a failure.
         s.fetch("Kal.exe.zip", 0, true, 404);
     },
     State::Failing, "archive Kal.exe.zip: status 404"},
    {"EarlierFailureIsHistory",
     [](Sim& s) {
         // The cut transfer lies two hours before a run that went through. It still counts as one
         // of the two runs, but only the latest run decides the state.
         s.connect(kStructure);
         s.fetch("Kal.exe.zip", 5000, false);
         s.t += 2h;
         s.run({});
     },
     State::UpToDate, "", 2},
};

// The case's name becomes part of the test's name, so the names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Status, States, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Status, SilentMeansNoRunForLongerThanTheSetting) {
    Sim sim;
    sim.run({});
    // Silence is measured from the end of the last request; sim.t is already two hours further.
    // With default settings the limit lies between the 23 and 25 hours tried below.
    const TimePoint last = sim.out.back().end;
    Recorder rec{Settings{}};
    for (const auto& r : sim.out) rec.record(r);
    EXPECT_EQ(rec.snapshot(last + 23h).registers[0].verdict.state, State::UpToDate);
    EXPECT_EQ(rec.snapshot(last + 25h).registers[0].verdict.state, State::Silent);
}

TEST(Status, AddressAndCodesAreLinked) {
    Sim sim;
    // Before its codes are known the register goes by its address...
    sim.connect(kStructure);
    Snapshot before = replay(sim, sim.t);
    ASSERT_EQ(before.registers.size(), 1u);
    EXPECT_EQ(before.registers[0].reg.key, "address 10.1.2.3");

    // ...then getCxServidor names it: the earlier run joins the register, and
    // the next run from the address is that register's from its first request.
    sim.t += 2h;
    sim.run({"Kal.exe.zip"});
    // This check starts a third run that has sent no codes yet. It is credited to 0001/001 because
    // the run before it linked the address to that register.
    sim.connect(kStructure);
    Snapshot after = replay(sim, sim.t);
    ASSERT_EQ(after.registers.size(), 1u) << after.registers[0].reg.key;
    EXPECT_EQ(after.registers[0].reg.key, "0001/001");
    EXPECT_EQ(after.registers[0].reg.store, "0001");
    // The three are the lone check at the start, the whole run, and the run just begun.
    EXPECT_EQ(after.registers[0].runs_known, 3u);

    // Another register at the same address (a new address lease) takes only
    // its own run along.
    sim.run({}, "20240617103000", "0002", "009");
    Snapshot all = replay(sim, sim.t);
    ASSERT_EQ(all.registers.size(), 2u);
    EXPECT_EQ(all.registers[0].reg.key, "0001/001");
    // The count stays at three: new codes from the same address do not carry the earlier runs over
    // to the new register.
    EXPECT_EQ(all.registers[0].runs_known, 3u);
    EXPECT_EQ(all.registers[1].reg.key, "0002/009");
    EXPECT_EQ(all.registers[1].runs_known, 1u);
}

TEST(Status, PackagePhaseCheckStaysInTheRunAndRegistersKeepApart) {
    Sim a, b;
    b.peer = "10.1.2.4";
    // Both registers start at the same moment, so their runs overlap in time and only the
    // addresses tell the requests apart.
    b.t = a.t;
    a.run({"Kal.exe.zip"});
    b.run({}, "20240617103000", "0001", "002");
    Recorder rec{Settings{}};
    for (const auto& r : a.out) rec.record(r);
    for (const auto& r : b.out) rec.record(r);
    Snapshot s = rec.snapshot(a.t);
    ASSERT_EQ(s.registers.size(), 2u);
    EXPECT_EQ(s.registers[0].runs_known, 1u);
    EXPECT_EQ(s.registers[0].verdict.state, State::Updating);
    EXPECT_EQ(s.registers[1].verdict.state, State::UpToDate);
    EXPECT_EQ(s.counts[static_cast<size_t>(State::Updating)], 1u);
    // Seven requests of a run plus one archive and its signature. Had the package check opened a
    // run of its own, the last run would hold five.
    EXPECT_EQ(s.registers[0].reg.runs.back().requests, 9u);
}

// Options for a service that writes to the given file soon after a request. A test that has to
// decide when writing happens sets flush_every to an hour afterwards.
Options store_options(const fs::path& file) {
    Options o;
    o.state_file = file;
    o.state_file_chosen = true;
    o.flush_every = 10ms;
    return o;
}

TEST(Status, HistorySurvivesARestart) {
    kt::TempDir dir;
    Log log;
    Sim sim;
    // Two runs of two hours each fit into the five hours, so both lie in the past and within the
    // day that load_runs asks for at the end.
    sim.t = Clock::now() - 5h;
    sim.run({"Kal.exe.zip"});
    {
        Service first(store_options(dir / "state.db"), log, {});
        for (const auto& r : sim.out) first.request_finished(r);
    }  // written when it ends
    Service second(store_options(dir / "state.db"), log, {});
    // The second run fetching the same archive is stuck only if the first was
    // kept.
    const size_t from = sim.out.size();
    sim.run({"Kal.exe.zip"});
    for (size_t i = from; i < sim.out.size(); ++i) second.request_finished(sim.out[i]);
    Snapshot s = second.recorder().snapshot(sim.out.back().end + 1min);
    ASSERT_EQ(s.registers.size(), 1u);
    EXPECT_EQ(s.registers[0].verdict.state, State::Stuck) << details(s.registers[0].verdict);
    EXPECT_EQ(s.registers[0].reg.store, "0001");

    // Run ids go on after the stored ones: no run overwrote another.
    second.flush();
    Store store(dir / "state.db");
    EXPECT_EQ(store.load_runs(100, Clock::now() - 24h).size(), 2u);
}

TEST(Status, WritesAreBatchedOffTheRequestPath) {
    kt::TempDir dir;
    Log log;
    Options o = store_options(dir / "state.db");
    o.flush_every = 1h;  // only an explicit flush writes
    Service service(o, log, {});
    Sim sim;
    sim.run({"Kal.exe.zip"});
    for (const auto& r : sim.out) service.request_finished(r);
    // Opened before the flush and used after it, so the same reader has to find nothing at first
    // and then the row that the service wrote meanwhile.
    Store reader(dir / "state.db");
    EXPECT_TRUE(reader.load_runs(10, Clock::now() - 24h).empty());
    service.flush();
    EXPECT_EQ(reader.load_runs(10, Clock::now() - 24h).size(), 1u);
}

// Requests come from many network threads at once and are applied in
// batches: none is lost, and each address's requests keep their order.
TEST(Status, RequestsFromManyThreadsAreAllRecordedInOrder) {
    Recorder rec(Settings{});
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<Sim> sims(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        sims[i].peer = "10.9.0." + std::to_string(i + 1);
        for (int round = 0; round < kRounds; ++round) {
            // Each thread's register has an address and a register code of its own. With the hour
            // added below, one round starts three hours after the last.
            sims[i].run({"Kal.exe.zip"}, "20240617103000", "0001", std::to_string(i));
            sims[i].t += 1h;  // each round a run of its own
        }
    }
    std::vector<std::thread> threads;
    // One thread plays one Sim, so the requests of an address come in order from a single thread
    // while the addresses mix freely. The threads hold references into sims, which must not change
    // before they are joined.
    for (const auto& sim : sims)
        threads.emplace_back([&rec, &sim] {
            for (const auto& r : sim.out) rec.record(r);
        });
    // The snapshots are thrown away. They are taken while the threads write, so that reading has
    // to leave the counts below intact.
    for (int i = 0; i < 20; ++i) rec.snapshot(Clock::now());  // readers meanwhile
    for (auto& t : threads) t.join();

    const Snapshot s = rec.snapshot(Clock::now());
    uint64_t counted = 0;
    for (const auto& [key, n] : s.counters.requests) counted += n;
    // Forty rounds of nine requests are 360 for each address, so eight threads make 2880.
    EXPECT_EQ(counted, kThreads * sims[0].out.size());
    ASSERT_EQ(s.registers.size(), static_cast<size_t>(kThreads));
    for (const auto& v : s.registers) {
        // Of the 40 runs only as many are kept as the settings allow in memory, so the expected
        // count is the smaller of the two.
        EXPECT_EQ(v.runs_known, std::min<size_t>(kRounds, Settings{}.runs_in_memory)) << v.reg.key;
        // 360 requests over 40 rounds are nine: the last run is whole and took nothing from its
        // neighbours.
        EXPECT_EQ(v.reg.runs.back().requests, sims[0].out.size() / kRounds) << v.reg.key;
        EXPECT_EQ(v.reg.runs.back().fetches.size(), 1u) << v.reg.key;
    }
}

TEST(Status, OldRunsArePruned) {
    kt::TempDir dir;
    Log log;
    Sim old, recent;
    // Forty days old, against the thirty days the second service is told to keep; the other
    // register's run is two hours old.
    old.t = Clock::now() - 24h * 40;
    old.run({"Kal.exe.zip"});
    recent.peer = "10.9.9.9";
    recent.t = Clock::now() - 2h;
    recent.run({}, "20240617103000", "0001", "002");
    {
        Service s(store_options(dir / "state.db"), log, {});
        for (const auto& r : old.out) s.request_finished(r);
        for (const auto& r : recent.out) s.request_finished(r);
    }
    Options o = store_options(dir / "state.db");
    o.keep = 24h * 30;
    Service s(o, log, {});
    Snapshot snap = s.recorder().snapshot(Clock::now());
    ASSERT_EQ(snap.registers.size(), 1u);
    EXPECT_EQ(snap.registers[0].reg.key, "0001/002");
    Store store(dir / "state.db");
    // Read from the file with the earliest possible time, so no row is left out for its age: the
    // old run is gone from disk and not just from the page. The link of its address went with it,
    // which leaves one.
    EXPECT_EQ(store.load_runs(100, TimePoint{}).size(), 1u);
    EXPECT_EQ(store.load_links().size(), 1u);
}

// Serving never depends on the state file: a damaged one is moved aside, one
// that cannot be made leaves the status in memory; the page says which.
TEST(Status, UnusableStateFile) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // the state file in this folder
        bool moved_aside, kept;                         // a new file was started and keeps the runs
        const char* page;
    } cases[] = {
        {"garbage",
         [](const fs::path& d) {
             kt::write_file(d / "state.db", std::string(4096, 'x'));
             return d / "state.db";
         },
         true, true, "moved aside to"},
        {"damaged pages",
         [](const fs::path& d) {
             { Store s(d / "state.db"); }
             // The store made above is closed at the end of its block, so the file is complete
             // when read here. The first 100 bytes stay as they are, which lets the file still
             // begin like a good one while everything behind them is overwritten.
             std::string bytes = kt::read_file(d / "state.db");
             for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             kt::write_file(d / "state.db", bytes);
             return d / "state.db";
         },
         true, true, "moved aside to"},
        {"folder missing", [](const fs::path& d) { return d / "no-such-folder" / "state.db"; }, false, false,
         "kept in memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        Log log;
        log.open_file((dir / "log.txt").string());
        const fs::path file = c.make(dir.path());
        // The content before the service touches the file, kept to compare with the file moved
        // aside. It stays empty where the folder is missing.
        const std::string before = fs::exists(file) ? kt::read_file(file) : "";
        Sim sim;
        sim.t = Clock::now() - 1h;
        sim.run({});
        {
            Service s(store_options(file), log, {});
            for (const auto& r : sim.out) s.request_finished(r);
            HttpRequest page;
            page.method = "GET";
            // handle() is called directly with no network in between, so the test fills in the
            // fields it needs. The loopback address gives access, as no token is set.
            page.path = page.target = "/status";
            page.peer_address = "127.0.0.1";
            const HttpResponse res = s.handle(page);
            EXPECT_EQ(res.status, 200);
            EXPECT_NE(res.body.find(c.page), std::string::npos) << res.body.substr(0, 2000);
            EXPECT_NE(res.body.find(file.string()), std::string::npos);
        }
        log.flush();  // the log writes on a thread of its own
        const std::string text = kt::read_file(dir / "log.txt");
        EXPECT_NE(text.find(file.string()), std::string::npos) << text;
        std::vector<fs::path> aside;
        // rfind with position 0 matches only at the start of the name, so this collects the files
        // that were moved aside and passes over the log and the new state file.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("state.db.damaged-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
        if (c.moved_aside) {
            EXPECT_EQ(kt::read_file(aside[0]), before) << "the old file is kept as it was";
            EXPECT_NE(text.find(aside[0].string()), std::string::npos) << text;
        }
        // The service has ended and written by now, so the run must be found in the new file at
        // the old path.
        if (c.kept) {
            Store again(file);
            EXPECT_EQ(again.load_runs(10, TimePoint{}).size(), 1u);
        }
    }
}

TEST(Status, StateFileIsTheOwnersAlone) {
    kt::TempDir dir;
    Log log;
    // With this mask an ordinary new file gets mode 0644. The 0600 expected below must therefore
    // come from the program and not from the environment.
    const mode_t old = ::umask(022);
    {
        Service s(store_options(dir / "state.db"), log, {});
        Sim sim;
        sim.run({});
        for (const auto& r : sim.out) s.request_finished(r);
        s.flush();
    }
    ::umask(old);
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) {
        struct stat st {};
        if (::stat((dir / name).c_str(), &st) != 0) continue;  // the journal may be gone at close
        // The mask drops the bits for the file type and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct stat st {};
    // The loop passes over files that are missing, so this makes sure that at least the state file
    // was there to be checked.
    ASSERT_EQ(::stat((dir / "state.db").c_str(), &st), 0);
}

// A GET of /status as if it came from that address, with just the headers given. Tests that need
// another method, path or body change the result.
HttpRequest from(const std::string& address, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = "GET";
    r.path = r.target = "/status";
    r.peer_address = address;
    r.headers = std::move(headers);
    return r;
}

// It has 17 characters, which is enough: the access test shows that 15 bytes are refused and 16
// are taken.
constexpr const char* kToken = "s3cret-Token-0123";

TEST(Status, Access) {
    using D = Access::Decision;
    // Two servers' rules side by side: without a token, loopback addresses are let in and others
    // turned away whatever they send; with one, a visitor from elsewhere can prove himself.
    Access none(""), with(kToken);
    const std::string cookie = with.login(kToken).cookie;
    ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);
    // Everything up to the first semicolon is the name and value, the part a browser sends back.
    const std::string session = cookie.substr(0, cookie.find(';'));
    const std::string bearer = std::string("Bearer ") + kToken;
    struct Case {
        Access& access;
        HttpRequest req;
        D want;
    } cases[] = {
        {none, from("127.0.0.1"), D::Allowed},
        {none, from("127.45.0.9"), D::Allowed},
        {none, from("::1"), D::Allowed},
        {none, from("::ffff:127.0.0.1"), D::Allowed},
        {none, from("192.168.0.12"), D::LoopbackOnly},
        {none, from("::ffff:192.168.0.12"), D::LoopbackOnly},
        {none, from("128.0.0.1"), D::LoopbackOnly},
        {none, from("192.168.0.12", {{"Authorization", bearer}}), D::LoopbackOnly},
        {with, from("192.168.0.12"), D::NeedsToken},
        {with, from("192.168.0.12", {{"Authorization", bearer}}), D::Allowed},
        {with, from("192.168.0.12", {{"authorization", std::string("bearer ") + kToken}}), D::Allowed},
        {with, from("192.168.0.12", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}), D::NeedsToken},
        {with, from("192.168.0.12", {{"Authorization", bearer + "2"}}), D::NeedsToken},
        {with, from("192.168.0.12", {{"Authorization", kToken}}), D::NeedsToken},
        {with, from("192.168.0.12", {{"Cookie", "a=b; " + session}}), D::Allowed},
        {with, from("192.168.0.12", {{"Cookie", std::string("kalsrv_status=") + kToken}}), D::NeedsToken},
        {with, from("fe80::1"), D::NeedsToken},
    };
    // The decisions are cast to int so that a failure can print them.
    for (auto& c : cases)
        EXPECT_EQ(static_cast<int>(c.access.decide(c.req)), static_cast<int>(c.want))
            << c.req.peer_address << " " << (c.req.headers.empty() ? "" : c.req.headers[0].second);
    EXPECT_EQ(with.login("wrong").outcome, Access::Login::Wrong);
    EXPECT_EQ(with.login("").outcome, Access::Login::Wrong);
    // Where no token is set, an empty one must not pass as a match.
    EXPECT_EQ(none.login("").outcome, Access::Login::Wrong);
    // Each sign-in its own session; a new start knows none of the old ones.
    EXPECT_NE(with.login(kToken).cookie, cookie);
    // A second object with the same token does not know the session, so a cookie cannot be valid
    // through the token alone.
    EXPECT_EQ(Access(kToken).decide(from("192.168.0.12", {{"Cookie", session}})), D::NeedsToken);
    // A token too short to resist guessing is refused at start.
    EXPECT_THROW(Access("fifteen-bytes.."), Fatal);
    EXPECT_NO_THROW(Access("sixteen-bytes..."));
}

TEST(Status, SessionsExpireAndSignOutEndsThem) {
    Access::Limits limits;
    limits.session_life = std::chrono::seconds(60);
    limits.sessions = 2;
    Access access(kToken, limits);
    // Times are handed to login and decide, so the test moves through minutes without waiting.
    const auto t0 = std::chrono::steady_clock::now();
    auto with_cookie = [](const std::string& set_cookie) {
        return from("192.168.0.12", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
    };
    const std::string a = access.login(kToken, "192.168.0.12", t0).cookie;
    EXPECT_NE(a.find("Max-Age=60"), std::string::npos) << a;
    EXPECT_EQ(access.decide(with_cookie(a), t0 + 59s), Access::Decision::Allowed);
    // The life ends exactly at 60 seconds: at 59 the session still counts, at 60 it does not.
    EXPECT_EQ(access.decide(with_cookie(a), t0 + 60s), Access::Decision::NeedsToken);

    // There is room for two sessions, so by the time d has signed in, b has lost its place while c
    // and d keep theirs.
    const std::string b = access.login(kToken, "192.168.0.12", t0).cookie;
    const std::string c = access.login(kToken, "192.168.0.13", t0 + 1s).cookie;
    const std::string d = access.login(kToken, "192.168.0.14", t0 + 2s).cookie;  // b, the oldest, goes
    EXPECT_EQ(access.decide(with_cookie(b), t0 + 3s), Access::Decision::NeedsToken);
    EXPECT_EQ(access.decide(with_cookie(c), t0 + 3s), Access::Decision::Allowed);
    // Signing out works on both ends: Max-Age=0 makes the browser drop the cookie, and the server
    // forgets the session, so a copy of the cookie is refused as well.
    const std::string cleared = access.logout(with_cookie(c));
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(access.decide(with_cookie(c), t0 + 3s), Access::Decision::NeedsToken);
    EXPECT_EQ(access.decide(with_cookie(d), t0 + 3s), Access::Decision::Allowed) << "other sessions stay";
}

TEST(Status, SignInsBackOffPerAddress) {
    Access::Limits limits;
    limits.free_attempts = 3;
    limits.first_wait = 2s;
    limits.longest_wait = 30s;
    limits.addresses = 4;
    Access access(kToken, limits);
    const auto t0 = std::chrono::steady_clock::now();
    using L = Access::Login;
    // The waits follow from the limits above. Three wrong tries are free; the fourth, at 0 s,
    // starts a wait of 2 s, so at 1 s there is 1 s left. The wrong try at 2 s doubles the wait to
    // 4 s, up to 6 s, so at 3 s there are 3 s left. A try during a wait is turned away even with
    // the right token.
    struct Step {
        const char* peer;
        const char* token;
        std::chrono::seconds at;
        L::Outcome want;
        long long retry = 0;
    } steps[] = {
        {"10.0.0.1", "x", 0s, L::Wrong},
        {"10.0.0.1", "x", 0s, L::Wrong},
        {"10.0.0.1", "x", 0s, L::Wrong},
        {"10.0.0.1", "x", 0s, L::Wrong},        // the 4th waits 2 s after it
        {"10.0.0.1", kToken, 1s, L::Wait, 1},   // not even compared
        {"10.0.0.2", kToken, 1s, L::SignedIn},  // another address is not held up
        {"10.0.0.1", "x", 2s, L::Wrong},
        {"10.0.0.1", "x", 3s, L::Wait, 3},      // then 4 s, 8 s, ...
        {"10.0.0.1", kToken, 6s, L::SignedIn},  // the right token clears the count
        {"10.0.0.1", "x", 6s, L::Wrong},
        // IPv6 hosts are counted by their /64.
        {"2001:db8::1", "x", 0s, L::Wrong},
        {"2001:db8::2", "x", 0s, L::Wrong},
        {"2001:db8::3", "x", 0s, L::Wrong},
        {"2001:db8::4", "x", 0s, L::Wrong},
        {"2001:db8::5", kToken, 0s, L::Wait, 2},
        {"2001:db8:0:1::5", kToken, 0s, L::SignedIn},
    };
    for (const auto& st : steps) {
        const L got = access.login(st.token, st.peer, t0 + st.at);
        EXPECT_EQ(got.outcome, st.want) << st.peer << " at " << st.at.count();
        // The time left is compared only for a Wait, as the other outcomes have none to announce.
        if (st.want == L::Wait) {
            EXPECT_EQ(got.retry_after.count(), st.retry) << st.peer;
        }
    }
    // Past the waiting addresses it can keep, new ones wait too.
    limits.free_attempts = 0;
    // With no free tries the first wrong token starts a wait, so two addresses are enough to fill
    // the table. A third must then wait although it has the right token, until the others' waits
    // are over.
    limits.addresses = 2;
    Access full(kToken, limits);
    EXPECT_EQ(full.login("x", "10.0.0.7", t0).outcome, L::Wrong);
    EXPECT_EQ(full.login("x", "10.0.0.8", t0).outcome, L::Wrong);
    EXPECT_EQ(full.login(kToken, "10.0.0.9", t0).outcome, L::Wait);
    EXPECT_EQ(full.login(kToken, "10.0.0.9", t0 + 40s).outcome, L::SignedIn) << "spent waits are swept";
}

TEST(Status, PagesAnswerToThisServersNamesOnly) {
    char own[256] = {};
    // One byte less than the buffer holds is offered, so the last zero stays in place even if the
    // name is cut.
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const std::vector<std::string> names = {"kalsrv.loja.lan"};
    // A numeric address is accepted whichever it is, but a name has to be localhost, the
    // computer's own or one from the list. It is compared whole, without port, letter case or
    // final dot, so a known name at the start of a longer one does not count.
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8090", true},
        {"192.168.0.5", true},
        {"[::1]:8090", true},
        {"[fe80::1]", true},
        {"localhost:8090", true},
        {"LOCALHOST.", true},
        {own, true},
        {"KALSRV.loja.lan:80", true},
        {"evil.example", false},
        {"127.0.0.1.evil.io", false},
        {"[not-an-address]", false},
        {"kalsrv.loja.lan.evil.io", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, names), c.allowed) << c.host;

    Log log;
    Service service(Options{}, log, {});
    // The request comes from loopback and would be let in by address, which leaves the Host header
    // as the reason for the 403. The same request with a numeric host then gets 200.
    HttpRequest req = from("127.0.0.1", {{"Host", "rebound.example:8090"}});
    HttpResponse r = service.handle(req);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("--status-host"), std::string::npos);
    req.headers = {{"Host", "127.0.0.1:8090"}};
    r = service.handle(req);
    EXPECT_EQ(r.status, 200);
    // Looking up a header that was not sent gives an empty text here, so a missing one fails its
    // check and does not stop the test.
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["X-Frame-Options"], "DENY");
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_NE(headers["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(headers["Cache-Control"], "no-store");
}

TEST(Status, RefusedSignInsAreLoggedAtABoundedRate) {
    kt::TempDir dir;
    Log log;
    log.open_file((dir / "log.txt").string());
    Options o;
    o.admin_token = kToken;
    // Long enough that the background writing cannot add to the log during the test; flush() below
    // is called by hand.
    o.flush_every = 1h;
    Service service(o, log, {});
    HttpRequest req = from("192.168.0.12");
    req.method = "POST";
    req.path = req.target = "/status/login";
    req.body = "token=wrong";
    std::map<int, int> statuses;
    // Counts the answers by status. 6 and 494 make up all 500, so no other status occurred.
    for (int i = 0; i < 500; ++i) ++statuses[service.handle(req).status];
    EXPECT_EQ(statuses[401], 6);  // five free, the sixth starts the wait
    EXPECT_EQ(statuses[429], 494);
    service.flush();  // within 10 s of the first line: nothing more
    log.flush();      // the log writes on a thread of its own
    const std::string text = kt::read_file(dir / "log.txt");
    // Newlines are counted over the whole log: 500 refusals leave one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("a sign-in from 192.168.0.12 was refused"), std::string::npos) << text;
}

TEST(Status, PageEscapesWhatRegistersSend) {
    Sim sim;
    // The store code is a script element, and the register code first closes an attribute and a
    // tag, so both places where a code can appear in the page are tried.
    sim.run({"Kal.exe.zip"}, "20240617103000", "<script>alert(1)</script>", "\"><img src=x>");
    Snapshot s = replay(sim, sim.t);
    const std::string html =
        render_html(s, {{"programas", "Kal.exe", "20240617103000", 10}}, SortBy::State, Settings{});
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // Outside assets would break on a store's closed network.
    EXPECT_EQ(html.find("src=\""), std::string::npos);
    EXPECT_EQ(html.find("href=\"http"), std::string::npos);

    auto doc = nlohmann::json::parse(render_json(s, {}, Settings{}));
    // JSON needs no HTML escaping, so here the code has to come back exactly as it was sent.
    EXPECT_EQ(doc["registers"][0]["store"], "<script>alert(1)</script>");
    EXPECT_EQ(doc["summary"]["updating"], 1);
}

TEST(Status, SortsByStateOrContact) {
    Sim a, b, c;
    b.peer = "10.0.0.2";
    c.peer = "10.0.0.3";
    a.run({});
    // The three follow one another in time: a first, then b's two runs, then c. By contact the
    // order is therefore c, b, a, which differs from the order by state.
    b.t = a.t;
    b.run({"Kal.exe.zip"}, "20240617103000", "0001", "002");
    b.run({"Kal.exe.zip"}, "20240617103000", "0001", "002");
    c.t = b.t;
    c.run({"Kal.exe.zip"}, "20240617103000", "0001", "003");
    Recorder rec{Settings{}};
    for (auto* sim : {&a, &b, &c})
        for (const auto& r : sim->out) rec.record(r);
    Snapshot s = rec.snapshot(c.t);
    auto order = [&](SortBy by) {
        std::string html = render_html(s, {}, by, Settings{}), keys;
        // The searched text has 10 characters, and the keys in this test have 8, as in 0001/002.
        for (size_t p = 0; (p = html.find("data-key=\"", p)) != std::string::npos; p += 10)
            keys += html.substr(p + 10, 8) + " ";
        return keys;
    };
    EXPECT_EQ(order(SortBy::State), "0001/002 0001/003 0001/001 ");  // stuck, updating, up to date
    EXPECT_EQ(order(SortBy::Contact), "0001/003 0001/002 0001/001 ");
    EXPECT_EQ(sort_from_query("a=1&sort=contact"), SortBy::Contact);
    // A sort name that is not known falls back to the order by state.
    EXPECT_EQ(sort_from_query("sort=bogus"), SortBy::State);
}

TEST(Status, MetricsCountStatesRequestsAndBytes) {
    Sim sim;
    sim.run({"Kal.exe.zip"});
    Snapshot s = replay(sim, sim.t);
    // Replaying requests involves no sign-ins and hits no limit on codes, so these two numbers are
    // set by hand to see them come out again.
    s.health.sign_ins_refused = 7;
    s.health.limit_hits[static_cast<size_t>(Limit::Codes)] = 2;
    const std::string m = render_metrics(
        s, {{"programas", "Kal.exe", "20240617103000", 10}, {"programas", "K2.exe", "20240101000000", 1}});
    // One run gives three connection checks and one archive of 1000 bytes. A bucket includes its
    // upper bound, so requests of exactly 5 ms belong in le="0.005". The newest stamp is the later
    // of the two files passed in.
    for (const char* line :
         {"kalsrv_registers{state=\"updating\"} 1\n", "kalsrv_registers{state=\"stuck\"} 0\n",
          "kalsrv_registers{state=\"behind\"} 0\n", "kalsrv_requests_total{kind=\"connect\",code=\"200\"} 3\n",
          "kalsrv_requests_total{kind=\"archive\",code=\"200\"} 1\n",
          "kalsrv_sent_bytes_total{kind=\"archive\"} 1000\n", "# TYPE kalsrv_requests_total counter\n",
          "kalsrv_build_info{version=\"", "kalsrv_release_files{folder=\"programas\"} 2\n",
          "kalsrv_release_newest_stamp{folder=\"programas\"} 20240617103000\n",
          // Every request took 5 ms in the simulation.
          "kalsrv_request_duration_seconds_bucket{kind=\"connect\",le=\"0.005\"} 3\n",
          "kalsrv_request_duration_seconds_bucket{kind=\"connect\",le=\"+Inf\"} 3\n",
          "kalsrv_request_duration_seconds_count{kind=\"archive\"} 1\n",
          "kalsrv_status_sign_ins_total{outcome=\"refused\"} 7\n", "kalsrv_status_store_ok 0\n",
          "kalsrv_status_limited_total{bound=\"codes\"} 2\n", "# TYPE process_resident_memory_bytes gauge\n",
          "process_open_fds ", "process_cpu_seconds_total "})
        EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
    // What Prometheus would refuse: a sample line without its family's TYPE.
    std::set<std::string> typed;
    std::istringstream lines(m);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("# TYPE ", 0) == 0) {
            // "# TYPE " has 7 characters, and the name runs from there to the next space. Names
            // are collected while reading, so a sample that comes before its TYPE line fails as
            // well.
            typed.insert(l.substr(7, l.find(' ', 7) - 7));
            continue;
        }
        if (l.empty() || l[0] == '#') continue;
        std::string name = l.substr(0, l.find_first_of("{ "));
        // The samples of a histogram carry these endings while its TYPE line has the bare name. An
        // ending is cut only when the full name has no TYPE line, so a metric whose own name ends
        // in _count keeps it.
        for (const char* tail : {"_bucket", "_sum", "_count"})
            if (!typed.count(name) && name.size() > strlen(tail) && name.ends_with(tail))
                name.resize(name.size() - strlen(tail));
        EXPECT_TRUE(typed.count(name)) << l;
    }
}

}  // namespace

namespace {

// What a client can make the recorder hold, counted, not timed.
struct BoundCase {
    const char* name;
    Settings settings;
    // Fills the Sim and plays it into the recorder. It must leave sim.t where the snapshot should
    // be taken.
    std::function<void(Recorder&, Sim&)> flood;
    // Gets three views of the same flood: the recorder for its totals, the snapshot for what is
    // shown, and the changes for what would be written to the file.
    std::function<void(const Recorder&, const Snapshot&, const Recorder::Changes&)> check;
    Limit limit;  // the limit that must have bitten
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// Limits low enough for a short loop to pass: 50 registers in all and, for one address within an
// hour, 30 runs and 3 new registers. Other settings keep their defaults.
Settings small_caps() {
    Settings s;
    s.max_registers = 50;
    s.runs_per_address_hour = 30;
    s.new_registers_per_address_hour = 3;
    return s;
}

// The latest run of the single register. EXPECT goes on after a failure, so at(0) is used to throw
// on an empty list. The reference points into the snapshot and must not outlive it.
const Run& only_run(const Snapshot& s) {
    EXPECT_EQ(s.registers.size(), 1u);
    return s.registers.at(0).reg.runs.back();
}

// Runs the same test for each entry of kBoundCases. What differs is the flood, the sizes that must
// hold after it, and the limit that has to be reached.
class Bounds : public testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, HoldWhateverAClientSends) {
    const BoundCase& c = GetParam();
    Recorder rec(c.settings);
    Sim sim;
    c.flood(rec, sim);
    const Snapshot snap = rec.snapshot(sim.t);
    const Recorder::Changes changes = rec.take_changes();
    c.check(rec, snap, changes);
    const auto hits = rec.take_limit_hits();
    // If the limit was not hit, the flood was too small and the sizes checked above would prove
    // nothing. The next line takes the hits again and must find zero, since taking them resets the
    // count.
    EXPECT_GT(hits[static_cast<size_t>(c.limit)], 0u);
    EXPECT_EQ(rec.take_limit_hits()[static_cast<size_t>(c.limit)], 0u) << "taken once";
}

const BoundCase kBoundCases[] = {
    {"RemoteCallsWithoutConnectionChecks", small_caps(),
     [](Recorder& rec, Sim& sim) {
         std::string list = "http://h/arquivos/programas/\r\n";
         for (int i = 0; i < 60; ++i) list += "F" + std::to_string(i) + ".exe.zip=20240617103000\r\n";
         // Three requests a round, a call, an archive and its signature, make the 9000 expected
         // below. There is no connection check among them, so they all land in one run.
         for (int i = 0; i < 3000; ++i) {
             RequestRecord& r = sim.call(kStructure, "GetFileVersion", {"BPL&Kal.exe"}, list + "&0");
             // Every second call fails with a text of 5000 characters. The record is changed
             // before the next add, which could move it.
             if (i % 2) {
                 r.rpc_ok = false;
                 r.rpc_error = std::string(5000, 'e');
             }
             RequestRecord& d = sim.add("GET", "/arquivos/pacotes/P" + std::to_string(i) + ".bpl.zip");
             d.body_bytes_sent = 10;
             sim.sig("P" + std::to_string(i) + ".bpl.zip");
         }
         for (const auto& r : sim.out) rec.record(r);
     },
     [](const Recorder&, const Snapshot& s, const Recorder::Changes& ch) {
         const Run& run = only_run(s);
         EXPECT_EQ(run.requests, 9000u);
         EXPECT_EQ(run.listed.size(), 60u) << "a new list replaces the folder's old one";
         EXPECT_EQ(run.fetches.size(), kMaxFetches);
         EXPECT_EQ(run.errors.size(), kMaxErrors);
         EXPECT_GT(run.dropped, 0u);
         // The text itself is cut to kMaxText; the 40 leaves room for what is put before it, such
         // as the method's name.
         for (const auto& e : run.errors) EXPECT_LE(e.size(), kMaxText + 40);
         ASSERT_EQ(ch.runs.size(), 1u);
         // The form written to the file has to stay small too, not just the lists in memory.
         EXPECT_LT(ch.runs[0].detail.size(), 60'000u);
     },
     Limit::RunEntries},
    {"OneArchiveFetchedOverAndOver", small_caps(),
     [](Recorder& rec, Sim& sim) {
         sim.connect(kStructure);
         // Every third attempt is cut, starting with the first. The last one, 4999, leaves a
         // remainder of 1 and is complete, which is why the entry has to end up complete.
         for (int i = 0; i < 5000; ++i) sim.fetch("Kal.exe.zip", 1000, i % 3 != 0);
         sim.sig("Kal.exe.zip");
         // A second archive with a name of 5000 characters, which must be kept as a separate entry
         // with its name cut to kMaxText.
         sim.add("GET", "/arquivos/programas/" + std::string(5000, 'n') + ".zip");
         for (const auto& r : sim.out) rec.record(r);
         // A new list of thousands of peripheral files keeps the cap too.
         nlohmann::json names = nlohmann::json::array(), dates = nlohmann::json::array();
         for (int i = 0; i < 5000; ++i) {
             names.push_back("Perif" + std::to_string(i) + ".dll");
             dates.push_back("01/01/2024");
         }
         // Recorded on its own, because the loop above has already played everything before it.
         rec.record(sim.call(kExport, "getDataArqs", {names}, dates));
     },
     [](const Recorder&, const Snapshot& s, const Recorder::Changes&) {
         const Run& run = only_run(s);
         ASSERT_EQ(run.fetches.size(), 2u) << "one entry per archive name";
         EXPECT_TRUE(run.fetches[0].complete) << "the last attempt counts";
         EXPECT_TRUE(run.fetches[0].signature);
         EXPECT_EQ(run.fetches[1].name.size(), kMaxText);
         EXPECT_EQ(run.listed.size(), kMaxListed);
     },
     Limit::RunEntries},
    {"ConnectionChecksStartingRunsFromOneAddress", small_caps(),
     [](Recorder& rec, Sim& sim) {
         // A run holds two checks of this module and a third in a row starts the next run, so
         // these 6000 checks go far beyond the 30 runs allowed in an hour.
         for (int i = 0; i < 2000; ++i) {
             sim.connect(kStructure);
             sim.connect(kStructure);
             sim.connect(kStructure);
         }
         for (const auto& r : sim.out) rec.record(r);
     },
     [](const Recorder&, const Snapshot& s, const Recorder::Changes& ch) {
         ASSERT_EQ(s.registers.size(), 1u);
         EXPECT_EQ(s.registers[0].runs_known, Settings{}.runs_in_memory);
         EXPECT_LE(ch.runs.size(), Settings{}.runs_in_memory) << "dropped runs are not written";
         // Thirty runs of two checks take 60 of the 6000. The last of them has its own 2 and the
         // 5940 that came after the limit, 5942 in all.
         EXPECT_EQ(s.registers[0].reg.runs.back().requests, 6000u - 2 * 30 + 2) << "the rest joined the last run";
     },
     Limit::RunsPerAddress},
    {"InventedCodesFromOneAddress", small_caps(),
     [](Recorder& rec, Sim& sim) {
         for (int i = 0; i < 300; ++i) {
             sim.run({}, "20240617103000", "9" + std::to_string(i), "1");
             // run() has just added two hours; taking back all but ten seconds puts the 300 runs
             // about 10 s apart, some 50 minutes in total. The limit of three new registers an
             // hour therefore applies to all of them.
             sim.t -= 2h - 10s;  // seconds apart, all within the hour
         }
         for (const auto& r : sim.out) rec.record(r);
     },
     [](const Recorder& rec, const Snapshot& s, const Recorder::Changes&) {
         EXPECT_EQ(rec.register_count(), 3u);
         EXPECT_EQ(s.registers.size(), 3u);
     },
     Limit::RegistersPerAddress},
    {"ManyAddresses", small_caps(),
     [](Recorder& rec, Sim& sim) {
         for (int i = 0; i < 500; ++i) {
             sim.peer = "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250);
             sim.run({}, "20240617103000", "0001", std::to_string(i));
         }
         for (const auto& r : sim.out) rec.record(r);
     },
     [](const Recorder& rec, const Snapshot& s, const Recorder::Changes&) {
         EXPECT_EQ(rec.register_count(), 50u);
         EXPECT_EQ(s.registers.size(), 50u);
     },
     Limit::Registers},
};

INSTANTIATE_TEST_SUITE_P(Status, Bounds, testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Status, StateFileKeepsABoundedHistoryPerRegister) {
    kt::TempDir dir;
    Log log;
    Options o = store_options(dir / "state.db");
    o.settings.history_per_register = 5;
    // Zero lets each flush cut the history, where a longer time would put the cut off beyond the
    // end of this test.
    o.history_cut_every = 0s;
    o.flush_every = 1h;
    Sim a, b;
    b.peer = "10.1.2.4";
    // Twelve runs two hours apart cover one day, so starting ten days back keeps them all in the
    // past.
    a.t = b.t = Clock::now() - 24h * 10;
    {
        Service s(o, log, {});
        for (int i = 0; i < 12; ++i) {
            a.run({"Kal.exe.zip"});
            b.run({}, "20240617103000", "0001", "002");
            for (auto* sim : {&a, &b}) {
                for (const auto& r : sim->out) s.request_finished(r);
                // Emptied after each round; otherwise the next one would hand in the earlier runs
                // again.
                sim->out.clear();
            }
            s.flush();  // a run a flush, as over a day
        }
    }
    Store store(dir / "state.db");
    const auto rows = store.load_runs(1000, TimePoint{});
    // Five runs for each of the two registers are left of the 24 that were made.
    EXPECT_EQ(rows.size(), 10u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const RunRow& r) { return r.key == "0001/001"; }), 5);
    // The newest were kept: the register is still stuck on its 12th run.
    Service again(o, log, {});
    const Snapshot snap = again.recorder().snapshot(a.t);
    ASSERT_EQ(snap.registers.size(), 2u);
    EXPECT_EQ(snap.registers[0].verdict.state, State::Stuck);
    // The streak is counted over the runs that were kept, so it says 5 although the archive was
    // fetched in 12 runs.
    EXPECT_NE(snap.registers[0].verdict.stuck.at(0).find("5 runs in a row"), std::string::npos);
}

TEST(Status, LimitsAreLoggedAtABoundedRate) {
    kt::TempDir dir;
    Log log;
    log.open_file((dir / "log.txt").string());
    Options o;
    o.settings = small_caps();
    o.flush_every = 1h;
    Service s(o, log, {});
    Sim sim;
    // Each call sends 300 checks. The first time, 60 of them fill the 30 runs allowed, and each of
    // the other 240 would have started a run, which gives the number in the log line.
    auto flood = [&] {
        for (int i = 0; i < 100; ++i) {
            sim.connect(kStructure);
            sim.connect(kStructure);
            sim.connect(kStructure);
        }
        for (const auto& r : sim.out) s.request_finished(r);
        sim.out.clear();
        s.flush();
    };
    flood();
    flood();      // within the minute: counted, not logged
    log.flush();  // the log writes on a thread of its own
    const std::string text = kt::read_file(dir / "log.txt");
    size_t lines = 0;
    // Moves on by one after each match to count the occurrences, so a second line about the same
    // limit would be noticed.
    for (size_t p = 0; (p = text.find("runs joined their address's open run", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("fleet status: 240 runs joined"), std::string::npos) << text;
}

TEST(Status, JsonComesInPages) {
    Recorder rec(Settings{});
    Sim sim;
    // Two full pages and seven more, so there are three pages and the last holds 7 rows.
    const size_t n = kPerPage * 2 + 7;
    const TimePoint start = sim.t;
    for (size_t i = 0; i < n; ++i) {
        // The clock is set back for each register, so their runs all lie in the same two hours and
        // none has gone silent by the time of the snapshot.
        sim.t = start;
        sim.peer = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        sim.run({}, "20240617103000", "0001", std::to_string(1000 + i));
        for (const auto& r : sim.out) rec.record(r);
        sim.out.clear();
    }
    const Snapshot snap = rec.snapshot(sim.t);
    // Both ends are covered: page 4 is past the end and gives an empty list without an error, and
    // page 0 is treated as the first. "next" is a text only while another page follows.
    struct Case {
        size_t page, rows;
        bool next;
    } cases[] = {{1, kPerPage, true}, {3, 7, false}, {4, 0, false}, {0, kPerPage, true}};
    for (const auto& c : cases) {
        auto doc = nlohmann::json::parse(render_json(snap, {}, Settings{}, c.page));
        EXPECT_EQ(doc["registers"].size(), c.rows) << c.page;
        EXPECT_EQ(doc["registers_total"], n);
        EXPECT_EQ(doc["pages"], 3);
        EXPECT_EQ(doc["summary"]["up_to_date"], n) << "the summary counts every page";
        EXPECT_EQ(doc["next"].is_string(), c.next) << c.page;
    }
    const std::string html = render_html(snap, {}, SortBy::Register, Settings{}, 3);
    size_t rows = 0;
    for (size_t p = 0; (p = html.find("<tr data-key=", p)) != std::string::npos; ++p) ++rows;
    EXPECT_EQ(rows, 7u);
    EXPECT_NE(html.find("Page 3 of 3"), std::string::npos);
}

}  // namespace

namespace {

// Registers cannot prove their codes: what one sends is shown as sent, never
// hides another register.
TEST(Status, CodesAreShownAsSentAndKeepRegistersApart) {
    // The key joins the two codes with a slash, so a slash inside a code becomes %2F. Without
    // that, store 0098 with register 1/2 and store 0098/1 with register 2 would both be 0098/1/2.
    // Control characters and bytes that are not UTF-8 are written out as visible escapes.
    struct Case {
        const char* name;
        std::string store, caixa;
        const char* key;  // "" when the codes are not taken
    } cases[] = {
        {"plain", "0001", "005", "0001/005"},
        {"slash in the register", "0098", "1/2", "0098/1%2F2"},
        {"slash in the store", "0098/1", "2", "0098%2F1/2"},
        {"right-to-left override", "00\u202e10", "1", "00\\u202E10/1"},
        {"NUL and a newline", std::string("0\0\n9", 4), "1", "0\\x00\\x0A9/1"},
        {"not UTF-8", "\xff\xfe", "1", "\\xFF\\xFE/1"},
        {"too long", std::string(3000, '7'), "1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        sim.run({}, "20240617103000", c.store, c.caixa);
        Recorder rec{Settings{}};
        for (const auto& r : sim.out) rec.record(r);
        const Snapshot s = rec.snapshot(sim.t);
        ASSERT_EQ(s.registers.size(), 1u);
        // Codes that are not taken leave the register under its address, so its runs are still
        // shown.
        EXPECT_EQ(s.registers[0].reg.key, *c.key ? std::string(c.key) : "address 10.1.2.3");
        const std::string html = render_html(s, {}, SortBy::State, Settings{});
        EXPECT_EQ(html.find('\0'), std::string::npos);
        EXPECT_EQ(html.find("\u202e"), std::string::npos);
        // A hundred of the 3000 digits are looked for, so even part of the long code would be
        // found.
        EXPECT_EQ(html.find(std::string(100, '7')), std::string::npos);
        if (!*c.key) {
            EXPECT_GT(rec.take_limit_hits()[static_cast<size_t>(Limit::Codes)], 0u);
        }
    }
}

TEST(Status, ASecondAddressClaimingARegisterIsAConflict) {
    Sim real, other;
    other.peer = "10.6.6.6";
    real.run({"Kal.exe.zip"}, "20240617103000", "0001", "005");
    real.run({"Kal.exe.zip"}, "20240617103000", "0001", "005");  // stuck
    // real.t is two hours past that register's last request, so this run comes about an hour after
    // it. The first register is not silent yet, and its codes count as still in use.
    other.t = real.t - 1h;
    other.run({}, "20240617103000", "0001", "005");  // would look up to date
    Recorder rec{Settings{}};
    // The first address is played first and so holds the codes when the second one sends them.
    for (const auto& r : real.out) rec.record(r);
    for (const auto& r : other.out) rec.record(r);
    Snapshot s = rec.snapshot(real.t);
    ASSERT_EQ(s.registers.size(), 2u);
    const RegisterView &mine = s.registers[0], &claim = s.registers[1];
    EXPECT_EQ(mine.reg.key, "0001/005");
    EXPECT_EQ(claim.reg.key, "0001/005 @ 10.6.6.6");
    EXPECT_EQ(mine.runs_known, 2u) << "its runs stay its own";
    // The conflict decides the state although the register is also stuck; the stuck line has to
    // stay beside it.
    EXPECT_EQ(mine.verdict.state, State::Failing) << details(mine.verdict);
    EXPECT_NE(details(mine.verdict).find("also sent from 10.6.6.6"), std::string::npos);
    EXPECT_FALSE(mine.verdict.stuck.empty()) << "still shown stuck";
    EXPECT_NE(details(claim.verdict).find("also sent from 10.1.2.3"), std::string::npos) << details(claim.verdict);

    // A register that moved: the old address went silent, the new one takes over.
    Sim moved;
    moved.peer = "10.1.9.9";
    // More than a day after the old address was last heard, so it is silent and the codes may pass
    // to the new one.
    moved.t = real.t + 30h;
    moved.run({}, "20240617103000", "0001", "005");
    for (const auto& r : moved.out) rec.record(r);
    s = rec.snapshot(moved.t);
    const auto it = std::find_if(s.registers.begin(), s.registers.end(),
                                 [](const RegisterView& v) { return v.reg.key == "0001/005"; });
    ASSERT_NE(it, s.registers.end());
    // The two runs from the old address and the one from the new: the history stays with the
    // register when it moves.
    EXPECT_EQ(it->runs_known, 3u);
    EXPECT_EQ(it->reg.address, "10.1.9.9");
}

}  // namespace

namespace {

// The states beside the release the server offers now.
TEST(Status, StatesFollowTheCurrentRelease) {
    // Keys are the folder and the name in lower case without .zip, while the lists say
    // Kal.exe.zip, so the comparison has to bridge both differences. The stamps are those that
    // Sim::run lists.
    const Current was = {{"programas/kal.exe", "20240617103000"}, {"programas/_rtl.bpl", "20240102030405"}};
    Current now_offered = was;
    // Only this stamp changes, so the program is the only thing a register can be behind on.
    now_offered["programas/kal.exe"] = "20261201103000";
    struct Case {
        const char* name;
        std::function<void(Sim&)> requests;
        const Current& current;
        std::chrono::minutes after;  // evaluated this long after the last request
        State state;
        const char* detail;
    } cases[] = {
        {"listed the current release", [](Sim& s) { s.run({}); }, was, 5min, State::UpToDate, ""},
        {"a new stamp published since", [](Sim& s) { s.run({}); }, now_offered, 5min, State::Behind,
         "behind: Kal.exe.zip: listed 2024-06-17 10:30:00, now 2026-12-01 10:30:00"},
        {"fetched the current stamp", [](Sim& s) { s.run({"Kal.exe.zip"}); }, was, 5min, State::Updating, ""},
        {"a small archive cut short",
         [](Sim& s) {
             // complete stays true as add() set it, so the cut can be seen only from the byte
             // counts, 2000 of 244000.
             s.connect(kStructure);
             RequestRecord& r = s.add("GET", "/arquivos/programas/Kal.exe.zip");
             r.body_bytes_sent = 2000;  // the connection said it was complete
             r.body_bytes_expected = 244000;
             s.sig("Kal.exe.zip");
         },
         was, 1min, State::Failing, "Kal.exe.zip cut short after 2000 bytes"},
        {"a run in progress is not judged unfinished",
         [](Sim& s) {
             s.connect(kStructure);
             s.call(kStructure, "GetFileVersion", {"BPL&Kal.exe"}, "http://h/arquivos/programas/\r\n&0");
         },
         was, 1min, State::UpToDate, ""},
        {"a run that stopped half way",
         [](Sim& s) {
             // The same two requests as in the case before. Only the time that has passed, five
             // minutes where it was one, turns a run in progress into one that stopped.
             s.connect(kStructure);
             s.call(kStructure, "GetFileVersion", {"BPL&Kal.exe"}, "http://h/arquivos/programas/\r\n&0");
         },
         was, 5min, State::Failing, "the run stopped half way, in the program phase, after 2 requests"},
        {"silent says why", [](Sim& s) { s.run({"Kal.exe.zip"}); }, was, 30h, State::Silent,
         "silent: no request for 30 h; its last run went through"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        c.requests(sim);
        Recorder rec{Settings{}};
        for (const auto& r : sim.out) rec.record(r);
        const Snapshot s = rec.snapshot(sim.out.back().end + c.after, c.current);
        ASSERT_EQ(s.registers.size(), 1u);
        const Verdict& v = s.registers[0].verdict;
        std::string d = details(v);
        // details() covers the stuck and problem lines; the other two kinds are added here so that
        // an empty expectation rules them out as well.
        for (const auto& b : v.behind) d += "behind: " + b + "\n";
        if (!v.silent_reason.empty()) d += "silent: " + v.silent_reason + "\n";
        EXPECT_EQ(state_key(v.state), state_key(c.state)) << d;
        if (*c.detail)
            EXPECT_NE(d.find(c.detail), std::string::npos) << d;
        else
            EXPECT_EQ(d, "");
        if (c.state == State::Behind) {
            // A register is behind since the time in the new stamp, 20261201103000. It is read
            // back as local time, the way stamps are meant, so the hour is 10 in whatever zone the
            // test runs.
            ASSERT_TRUE(v.behind_since.has_value());
            const time_t t = Clock::to_time_t(*v.behind_since);
            std::tm tm{};
            localtime_r(&t, &tm);
            EXPECT_EQ(tm.tm_year + 1900, 2026);
            EXPECT_EQ(tm.tm_hour, 10);
        }
    }
}

TEST(Status, StuckSaysSinceWhen) {
    Sim sim;
    sim.run({"Kal.exe.zip"});
    // The start of the first of the three runs. The time must go back to where the streak began,
    // not to the second run, where the repeat could first be noticed.
    const TimePoint first = sim.out.front().start;
    sim.run({"Kal.exe.zip"});
    sim.run({"Kal.exe.zip"});
    const Snapshot s = replay(sim, sim.t);
    const Verdict& v = s.registers.at(0).verdict;
    ASSERT_EQ(v.state, State::Stuck);
    ASSERT_TRUE(v.stuck_since.has_value());
    EXPECT_EQ(*v.stuck_since, first);
}

}  // namespace

namespace {

// Four registers in two stores, one of each of four states.
Snapshot fleet() {
    // The recorder lasts from one call to the next, and made keeps a later call from recording the
    // same runs again, which would change counts and states.
    static Recorder rec{Settings{}};
    static bool made = false;
    Sim base;
    const TimePoint t0 = base.t;
    if (!made) {
        // Plays the runs of one register, an inner list for each run with the archives it fetched.
        // {{}} is therefore one run that fetched nothing; a plain {} would be no run.
        auto one = [&](const char* peer, const char* store, const char* caixa,
                       std::vector<std::vector<std::string>> runs) {
            Sim s;
            s.peer = peer;
            s.t = t0;
            for (const auto& fetched : runs) s.run(fetched, "20240617103000", store, caixa);
            for (const auto& r : s.out) rec.record(r);
        };
        one("10.0.0.1", "0001", "001", {{}});                                // up to date
        one("10.0.0.2", "0001", "002", {{"Kal.exe.zip"}, {"Kal.exe.zip"}});  // stuck
        one("10.0.0.3", "0003", "001", {{"Kal.exe.zip"}});                   // updating
        one("10.0.0.4", "=cmd", "1", {{}});                                  // up to date, a hostile store code
        made = true;
    }
    // The longest history here is two runs, four hours, so at five hours every register has
    // finished and none is silent.
    return rec.snapshot(t0 + 5h);
}

// The searched text has 14 characters, and the key goes up to the next quote, so keys of different
// lengths work. They are joined in page order, each with a space after it.
std::string keys_of(const std::string& html) {
    std::string keys;
    for (size_t p = 0; (p = html.find("<tr data-key=\"", p)) != std::string::npos; p += 14)
        keys += html.substr(p + 14, html.find('"', p + 14) - p - 14) + " ";
    return keys;
}

TEST(Status, FiltersSortsAndSearchWithoutScript) {
    const Snapshot s = fleet();
    // Without a query the rows are sorted by state, worst first. An unknown state filters nothing.
    // In the search, + is a space and parts two words that must both match, and %2F is a slash.
    // The = sign sorts after the digits, which puts =cmd last by store.
    struct Case {
        const char* query;
        const char* keys;
    } cases[] = {
        {"", "0001/002 0003/001 0001/001 =cmd/1 "},
        {"state=stuck", "0001/002 "},
        {"state=bogus", "0001/002 0003/001 0001/001 =cmd/1 "},
        {"store=0003", "0003/001 "},
        {"store=0001&state=up_to_date", "0001/001 "},
        {"q=10.0.0.3", "0003/001 "},
        {"q=0001+002", "0001/002 "},
        {"q=0001%2F00", "0001/002 0001/001 "},
        {"sort=register", "0001/001 0001/002 0003/001 =cmd/1 "},
        {"sort=register&dir=desc", "=cmd/1 0003/001 0001/002 0001/001 "},
        {"sort=store", "0001/001 0001/002 0003/001 =cmd/1 "},
        {"sort=state&dir=desc", "=cmd/1 0001/001 0003/001 0001/002 "},
    };
    for (const auto& c : cases) {
        const std::string html = render_html(s, {}, page_query(c.query), Settings{});
        EXPECT_EQ(keys_of(html), c.keys) << c.query;
    }
    const std::string html = render_html(s, {}, page_query("state=stuck&q=%3Cb%3E"), Settings{});
    EXPECT_NE(html.find("value=\"&lt;b&gt;\""), std::string::npos) << "the search is shown back, escaped";
    EXPECT_NE(html.find("<option value=\"stuck\" selected>"), std::string::npos);
    EXPECT_NE(html.find("0 of 4 registers shown"), std::string::npos);
    EXPECT_NE(html.find("What the states mean"), std::string::npos);
    // The stores, worst first; the store links keep to the page.
    const std::string all = render_html(s, {}, page_query(""), Settings{});
    // The search for the stores begins at this table, so the same attribute elsewhere on the page
    // does not count.
    const size_t stores = all.find("<table id=\"stores\">");
    ASSERT_NE(stores, std::string::npos);
    const size_t s1 = all.find("data-store=\"0001\"", stores), s3 = all.find("data-store=\"0003\"", stores);
    EXPECT_LT(s1, s3) << "the store with a stuck register first";
    EXPECT_NE(all.find("href=\"?sort=state&amp;store=0001\""), std::string::npos);
}

TEST(Status, CsvHasEveryRegisterTheQuerySelects) {
    const Snapshot s = fleet();
    const std::string csv = render_csv(s, page_query(""));
    EXPECT_EQ(csv.rfind("key,store,register,address,state,", 0), 0u);
    // A heading line and one line for each of the four registers.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
    EXPECT_NE(csv.find("\"0001/002\",\"0001\",\"002\",\"10.0.0.2\",\"stuck\""), std::string::npos) << csv;
    // An apostrophe is put before a code that starts with =, which makes a spreadsheet read it as
    // text.
    EXPECT_NE(csv.find("\"'=cmd/1\",\"'=cmd\""), std::string::npos) << "no formula runs in a spreadsheet";
    const std::string one_store = render_csv(s, page_query("store=0001"));
    // The heading and the two registers of store 0001.
    EXPECT_EQ(std::count(one_store.begin(), one_store.end(), '\n'), 3);
}

}  // namespace

namespace {

TEST(Status, EachRegisterHasAPageOfItsRuns) {
    Log log;
    Service service(Options{}, log, {});
    Sim sim;
    sim.run({"Kal.exe.zip"});
    sim.run({"Kal.exe.zip"});
    // Two whole runs come before; this check opens a third whose archive is cut after half of its
    // 5000 bytes, so the page has a finished and an unfinished run to describe.
    sim.connect(kStructure);
    sim.fetch("Kal.exe.zip", 5000, false);
    for (const auto& r : sim.out) service.request_finished(r);
    HttpRequest req = from("127.0.0.1");
    req.path = "/status/register";
    // The key is found whether its slash is encoded or not. A key that names no register and a
    // missing key both give 404.
    struct Case {
        const char* query;
        int status;
        std::vector<const char*> found;
    } cases[] = {
        {"key=0001%2F001",
         200,
         {"store 0001, register 001", "cut short after 2500 bytes", "10.1.2.3 (last seen",
          "fetched Kal.exe.zip of 2024-06-17 10:30:00, 1000 B, complete and signed",
          "did not reach the peripheral phase", "completed: peripherals N"}},
        {"key=0001/001", 200, {"store 0001, register 001"}},
        {"key=0009%2F001", 404, {"no such register"}},
        {"", 404, {}},
    };
    for (const auto& c : cases) {
        req.query = c.query;
        const HttpResponse r = service.handle(req);
        EXPECT_EQ(r.status, c.status) << c.query;
        for (const char* f : c.found) EXPECT_NE(r.body.find(f), std::string::npos) << c.query << ": " << f;
        if (c.status == 200) {
            size_t runs = 0;
            for (size_t p = 0; (p = r.body.find("<li class=\"run\">", p)) != std::string::npos; ++p) ++runs;
            // Two whole runs and the cut one, each with an entry of its own.
            EXPECT_EQ(runs, 3u);
        }
    }
    // The main page links to it.
    req.path = "/status";
    req.query = "";
    // The slash in the key is written as %2F in the link, the form the first case above asks for.
    EXPECT_NE(service.handle(req).body.find("href=\"/status/register?key=0001%2F001\""), std::string::npos);
}

}  // namespace
