// The timing trace: time goes to the innermost open stage only, and the
// report's stages and "other" add up to its total.
#include <gtest/gtest.h>

#include "platform/Trace.h"

namespace {

using platform::trace::Recorder;
using platform::trace::Scope;
using platform::trace::Stage;

// Runs the recorder on a clock that moves only through Advance, so times are exact and no test
// sleeps. Installed makes a recorder current for its lifetime, and each Scope then charges its
// stage until it closes or an inner one opens.
std::uint64_t fakeNow = 0;
std::uint64_t FakeTicks() { return fakeNow; }
void Advance(std::uint64_t ms) { fakeNow += ms * 1000000; }

struct Installed {
    Recorder recorder{FakeTicks};
    Installed() { platform::trace::Install(&recorder); }
    // Uninstalling here keeps later scopes from writing to a destroyed recorder and lets the last
    // test find none active.
    ~Installed() { platform::trace::Install(nullptr); }
};

// Transfer gets 10 + 1 = 11 ms, without the 2 x 3 = 6 ms of the digests inside it. With 2 for the
// pane and 5 outside, the total is 24.
TEST(TraceTest, NestedStagesAreChargedOnceAndTheReportAddsUp) {
    Installed t;
    Advance(5);  // before any stage: other
    {
        Scope transfer(Stage::Transfer);
        Advance(10);
        for (int i = 0; i < 2; ++i) {
            Scope digest(Stage::Digest);
            Advance(3);
        }
        Advance(1);
    }
    {
        Scope pane(Stage::LogPane);
        Advance(2);
    }
    EXPECT_EQ(t.recorder.Nanoseconds(Stage::Transfer), 11000000u);
    EXPECT_EQ(t.recorder.Nanoseconds(Stage::Digest), 6000000u);
    EXPECT_EQ(t.recorder.Count(Stage::Digest), 2u);
    EXPECT_EQ(t.recorder.Count(Stage::Transfer), 1u);
    const std::string report = t.recorder.Report();
    EXPECT_NE(report.find("transfer\t1\t11.0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("digest\t2\t6.0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("log pane\t1\t2.0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("remote calls\t0\t0.0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("other\t0\t5.0\ntotal\t0\t24.0\n"), std::string::npos) << report;
}

TEST(TraceTest, RecordsNothingWhenOff) {
    Recorder idle(FakeTicks);
    {
        Scope s(Stage::Transfer);
        Advance(4);
    }
    EXPECT_EQ(platform::trace::Active(), nullptr);
    EXPECT_EQ(idle.Count(Stage::Transfer), 0u);
}

}  // namespace
