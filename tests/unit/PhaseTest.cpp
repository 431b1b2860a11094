// The shape every phase entry shares: one phase object for the process, the
// banner, the work, and one fixed line for whatever escapes it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestPlatform.h"
#include "updater/Phase.h"
#include "updater/UpdaterContext.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using Fault = doubles::MemoryFileSystem::Fault;
// Stamp before each logged line at the fixture's starting clock time.
const std::string T = doubles::kLogStamp;

// Stands in for a real phase: it counts how many objects were made and how often the work ran on
// one of them.
struct CountingPhase {
    // Shared by every CountingPhase of the process, so a test that reads it must set it to zero
    // first.
    static inline int made = 0;
    explicit CountingPhase(UpdaterContext&) { ++made; }
    int runs = 0;
};

TEST(RunPhaseTest, MakesThePhaseOnceAndKeepsItForLaterCalls) {
    UpdaterFixture f;
    PhaseSlot<CountingPhase> slot;
    CountingPhase::made = 0;
    const PhaseTexts texts{"Banner", "Exception - Fase"};
    // The first call finds the slot empty and makes the phase; the second must reuse that object,
    // so made stays at 1 while runs reaches 2.
    RunPhase(*f.ctx, slot, texts, [](CountingPhase& phase) { ++phase.runs; });
    CountingPhase* first = slot.get();
    RunPhase(*f.ctx, slot, texts, [](CountingPhase& phase) { ++phase.runs; });
    EXPECT_EQ(CountingPhase::made, 1);
    // The same address shows that the object was kept and not replaced by an equal one.
    EXPECT_EQ(slot.get(), first);
    EXPECT_EQ(slot->runs, 2);
}

// One way through RunPhase. The expected log is the same for both banner positions, because here
// the banner itself is written without trouble.
struct GuardCase {
    const char* name;
    bool bannerInsideGuard;
    bool workThrows;
    std::vector<std::string> log;
};

class RunPhaseGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(RunPhaseGuardTest, LogsTheBannerAndTheFailureLineForAnythingThatEscapes) {
    const GuardCase& c = GetParam();
    UpdaterFixture f;
    PhaseSlot<CountingPhase> slot;
    // The work counts its run and logs before it may throw, so the log shows the failure line
    // coming after what the work had already written.
    RunPhase(*f.ctx, slot, PhaseTexts{"Banner", "Exception - Fase", c.bannerInsideGuard}, [&](CountingPhase& phase) {
        ++phase.runs;
        f.ctx->GravaLog("trabalho");
        if (c.workThrows) throw std::runtime_error("falhou");
    });
    // Had the exception escaped RunPhase, the test would end before this line; reaching it shows
    // that it was turned into the log line.
    EXPECT_EQ(f.LogFileLines(), c.log);
    // A failure does not make the phase run its work again.
    EXPECT_EQ(slot->runs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RunPhaseGuardTest,
    ::testing::Values(GuardCase{"ends", false, false, {T + "Banner", T + "trabalho"}},
                      GuardCase{"throws", false, true, {T + "Banner", T + "trabalho", T + "Exception - Fase"}},
                      GuardCase{"endsInside", true, false, {T + "Banner", T + "trabalho"}},
                      GuardCase{"throwsInside", true, true, {T + "Banner", T + "trabalho", T + "Exception - Fase"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A banner that cannot be logged: inside the guard it is the phase's failure
// and the work does not run; outside it, the failure reaches the caller.
TEST(RunPhaseTest, FailingBannerWriteIsThePhasesFailureOnlyInsideTheGuard) {
    // Both positions of the banner get a fresh fixture, since the fault plan and the log belong to
    // the fixture.
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "inside" : "outside");
        UpdaterFixture f;
        bool failed = false;
        f.p.fs.faultPlan = [&](const std::string& operation, const std::string&) {
            // Fails the first write and lets later ones pass. The banner is the first thing
            // written, so it is the one lost, and the failure line that follows can still be
            // stored.
            if (operation != "Write" || failed) return Fault::None;
            failed = true;
            return Fault::Fail;
        };
        PhaseSlot<CountingPhase> slot;
        bool ran = false;
        const auto run = [&] {
            RunPhase(*f.ctx, slot, PhaseTexts{"Banner", "Exception - Fase", inside},
                     [&](CountingPhase&) { ran = true; });
        };
        // Inside the guard the call returns normally and the log holds the failure line alone,
        // without the banner.
        if (inside) {
            run();
            EXPECT_EQ(f.LogFileLines(), std::vector<std::string>{T + "Exception - Fase"});
        } else {
            // Outside the guard nothing catches the error of the log file, so the caller receives
            // it unchanged.
            EXPECT_THROW(run(), platform::IOError);
        }
        // True of both positions: without its banner the work does not start.
        EXPECT_FALSE(ran);
    }
}

}  // namespace
