// KalBpl.exe under Wine against kalsrv through the fault proxy: whatever the
// proxy breaks, nothing partial or unverified is staged, nothing is left in
// the working folder, the run ends, and a clean run straight to kalsrv stages
// everything newer. The trials are seeds (PlanForSeed): KALBPL_FAULT_TRIALS=N
// runs seeds 1..N, KALBPL_FAULT_SEEDS=a,b,... those; by default a fixed slice
// (scripts/fault-proxy.sh runs the long series and prints the table).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "FaultProxy.h"
#include "Harness.h"
#include "Release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Moment;

// The three moments run kOld, kOlder, kNew, so a replayed archive is still newer than the
// installed copy and cannot be dismissed just for its age.
const Moment kNew{2026, 12, 1, 10, 30, 0};
const Moment kOlder{2026, 6, 1, 9, 0, 0};  // the older state of the release, still newer than the register's
const Moment kOld{2025, 3, 10, 8, 0, 0};

struct File {
    std::string name;
    bool package;  // pacotes/ rather than programas/
    bool held;     // the register has an older copy
};
const File kFiles[] = {{"Kal.exe", false, true},
                       {"KalSinc.exe", false, false},
                       {"_rtl.bpl", false, true},
                       {"PKG_KALFISCA.bpl", true, true}};
constexpr int kCalls = 15;  // 14 programs and the package list
// One for each entry of kFiles; it is also the number of staged files a clean run must reach, so
// the two change together.
constexpr int kArchives = 4;

// Every version of a file here has the same length, 90007 bytes for "Kal.exe", because the doubled
// text always exceeds the cut. Inspect relies on this: a different size means a partial file, the
// same size with other bytes a wrong version.
std::string Content(const std::string& name, const std::string& version) {
    std::string s = name + " " + version + "\n";
    while (s.size() < 90000) s += s;  // several reads on the wire
    return s.substr(0, 90000 + name.size());
}

// Replaces the whole file, so calling it again with another port redirects the same installation
// while the key line stays the same.
void WriteSettings(const e2e::Installation& inst, int port, const std::string& keyLine) {
    std::ofstream(inst.UnixDir() + "_dll.ini", std::ios::binary)
        << "[Servidor]\r\nHost=127.0.0.1\r\nPorta=" << port << "\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n"
        << "[Seguranca]\r\n"
        << keyLine << "\r\n";
}

// What one look at the register found.
struct Findings {
    int partial = 0;     // a file cut short or mixed
    int unverified = 0;  // a whole file that is not the release's verified new copy
    int staged = 0;      // release files staged as complete verified copies
    std::string notes;
};

// Looks at three places in turn: the installed files, which must not change; the staging folder;
// and the working folder. Each problem raises one counter and adds a line to the notes.
Findings Inspect(const e2e::Installation& inst) {
    Findings f;
    const fs::path dir = inst.UnixDir();
    auto note = [&](int& counter, const std::string& what) {
        ++counter;
        f.notes += what + "\n";
    };
    for (const File& file : kFiles) {
        const fs::path installed = dir / file.name;
        if (file.held &&
            (e2e::ReadFile(installed) != Content(file.name, "old") || e2e::MTime(installed) != e2e::Local(kOld)))
            note(f.unverified, "installed " + file.name + " changed");
    }
    for (const auto& e : fs::directory_iterator(dir / "Dados" / "Kal_Bpl")) {
        const std::string name = e.path().filename().string();
        // The run's logs lie among the staged files and are not part of the release.
        if (name.rfind("Log_Baixa", 0) == 0) continue;
        const std::string bytes = e2e::ReadFile(e.path());
        const std::string expected = Content(name, "new");
        // Both bytes and time must match: older bytes under the new stamp are not a verified copy.
        if (bytes == expected && e2e::MTime(e.path()) == e2e::Local(kNew)) {
            ++f.staged;
        } else if (bytes.size() != expected.size() && bytes != Content(name, "older")) {
            // A wrong size is partial. A copy of the right size, such as one with a flipped byte
            // or the older release's text, falls through to unverified.
            note(f.partial, "staged " + name + " is partial (" + std::to_string(bytes.size()) + " bytes)");
        } else {
            note(f.unverified, "staged " + name + " is not the verified new copy");
        }
    }
    if (fs::exists(dir / "Dados" / "Trabalho"))
        for (const auto& e : fs::directory_iterator(dir / "Dados" / "Trabalho")) {
            const std::string name = e.path().filename().string();
            // The expected text is built from the name found, so a complete new "Kal.exe" is
            // accepted while a remaining "Kal.exe.zip" or a cut file is reported.
            if (e2e::ReadFile(e.path()) != Content(name, "new")) note(f.partial, "left in the working folder: " + name);
        }
    return f;
}

bool NamesAFailure(const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        for (const char* marker : {"Falha", "Exception - ", "Except", "tentativas", "Erro"})
            if (t.find(marker) != std::string::npos) return true;
    return false;
}

// The two variables add up when both are set, and the default applies only when neither yields a
// seed. By seed % 9 the default covers, in order, ForeignArchive, Reset, Truncate, FlipByte,
// Replay and Garbage.
std::vector<unsigned> Seeds() {
    std::vector<unsigned> seeds;
    if (const char* n = std::getenv("KALBPL_FAULT_TRIALS"))
        for (unsigned s = 1; s <= static_cast<unsigned>(std::atoi(n)); ++s) seeds.push_back(s);
    if (const char* list = std::getenv("KALBPL_FAULT_SEEDS")) {
        std::istringstream in(list);
        for (std::string s; std::getline(in, s, ',');) seeds.push_back(static_cast<unsigned>(std::stoul(s)));
    }
    // A reset, a cut body, a flipped byte, a replay and garbage JSON.
    if (seeds.empty()) seeds = {8, 9, 11, 12, 13, 15};
    return seeds;
}

// Totals for one kind of fault over all its trials, printed as one line of the table.
struct Row {
    int trials = 0, struck = 0, partial = 0, unverified = 0, notUpToDate = 0, notEnded = 0;
};

TEST(FaultProxyE2e, NoFaultLeavesAPartialOrUnverifiedFileAndACleanRunStagesEverything) {
    if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
    e2e::Kalsrv current(false);
    // The settings carry only the key line of `current`, so a replay tests the check for old
    // releases only as long as this server signs with that same key; otherwise the signature alone
    // would refuse it.
    e2e::Kalsrv older(false, &current);
    for (const File& file : kFiles) {
        const fs::path rel = fs::path(file.package ? "pacotes" : "programas") / file.name;
        e2e::WriteFile((file.package ? current.Packages() : current.Programs()) / file.name, Content(file.name, "new"),
                       kNew);
        e2e::WriteFile((file.package ? older.Packages() : older.Programs()) / file.name, Content(file.name, "older"),
                       kOlder);
    }
    const int port = current.Start(), olderPort = older.Start();
    ASSERT_TRUE(port && olderPort);

    std::map<e2e::FaultKind, Row> table;
    for (const unsigned seed : Seeds()) {
        const e2e::FaultPlan plan = e2e::PlanForSeed(seed, kCalls, kArchives);
        const std::string trial = "seed " + std::to_string(seed) + " (" + e2e::Describe(plan) + ")";
        // References into a std::map stay valid when later seeds add other kinds.
        Row& row = table[plan.kind];
        ++row.trials;

        e2e::Installation inst("fault-" + std::to_string(seed));
        for (const File& file : kFiles)
            if (file.held) e2e::WriteFile(fs::path(inst.UnixDir()) / file.name, Content(file.name, "old"), kOld);
        {
            // The proxy's scope ends before the inspection, and its destructor joins the workers,
            // so no late answer is still being sent while the folders are read.
            e2e::FaultProxy proxy(port, olderPort, plan);
            WriteSettings(inst, proxy.Port(), current.KeyLine());
            auto run = inst.Start("1_");
            // A struck slow call alone takes the plan's 60 seconds, hence the longer limit.
            if (!run->Wait(plan.kind == e2e::FaultKind::SlowCall ? 240s : 120s)) {
                ++row.notEnded;
                ADD_FAILURE() << trial << ": the run did not end";
                // A run left alive could go on writing while Inspect reads, or disturb the clean
                // run.
                inst.KillProcesses();
            }
            // A plan whose index is beyond the requests actually made would pass without testing
            // anything, so it counts as a failure.
            if (proxy.Struck())
                ++row.struck;
            else
                ADD_FAILURE() << trial << ": the fault never fell";
        }
        const Findings after = Inspect(inst);
        row.partial += after.partial;
        row.unverified += after.unverified;
        EXPECT_EQ(after.partial + after.unverified, 0) << trial << ":\n" << after.notes;
        // Staging fewer files is allowed after a fault, but not silently: the log must name a
        // failure.
        if (after.staged < kArchives) {
            EXPECT_TRUE(NamesAFailure(inst.LogTexts())) << trial << ": fewer files staged and no failure in the log";
        }

        // The same installation now talks to kalsrv directly, with whatever the broken run left,
        // so this run must complete that state and not a fresh one.
        WriteSettings(inst, port, current.KeyLine());
        auto clean = inst.Start("1_");
        EXPECT_TRUE(clean->Wait(120s)) << trial << ": the clean run did not end";
        const Findings fixed = Inspect(inst);
        if (fixed.staged != kArchives || fixed.partial + fixed.unverified != 0) {
            ++row.notUpToDate;
            ADD_FAILURE() << trial << ": after the clean run " << fixed.staged << " of " << kArchives << " staged\n"
                          << fixed.notes;
        }
    }

    // The checks in the loop do not stop the test, so the table appears after failed trials too,
    // its rows in the order of FaultKind.
    std::printf("%-26s %7s %7s %9s %11s %12s %10s\n", "fault", "trials", "struck", "partial", "unverified",
                "not current", "not ended");
    for (const auto& [kind, r] : table)
        std::printf("%-26s %7d %7d %9d %11d %12d %10d\n", e2e::FaultName(kind), r.trials, r.struck, r.partial,
                    r.unverified, r.notUpToDate, r.notEnded);
}

}  // namespace
