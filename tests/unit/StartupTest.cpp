// Start-up, the command line and the dispatch by run mode.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "updater/CreateMainWindow.h"
#include "updater/frmPrincipal.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
// Drives start-up on a fixture of platform doubles, either through TrataParametros alone or
// through CreateMainWindow, which goes from the instance guard and the command line to the run
// itself. Results are read from the log file, the window and the error box. Arguments, the mutex
// result and file failures must be set on the fixture before the call, because the start-up is
// over when it returns. T is the stamp in front of a log line, which lets whole lines be compared.
const std::string T = doubles::kLogStamp;

struct ParseCase {
    std::string argument;
    bool parses;
    int inParam;
    std::string stPrograma;
};

class TrataParametrosTest : public ::testing::TestWithParam<ParseCase> {};

// A parse failure does not reach the caller: it leaves mode 0 and an empty program, and one
// exception line takes the place of the last three. The whole log is compared, so an extra line
// fails too.
TEST_P(TrataParametrosTest, FillsModeAndProgramAndLogsEachStep) {
    const ParseCase& c = GetParam();
    UpdaterFixture f;
    TfrmPrincipal& frm = *f.ctx->frmPrincipal;
    frm.TrataParametros(c.argument);

    EXPECT_EQ(frm.inParam, c.inParam);
    EXPECT_EQ(frm.stPrograma, c.stPrograma);
    std::vector<std::string> expected = {T + "TrataParametros(" + c.argument + ") - Inicio",
                                         T + "stParametros: " + c.argument};
    if (c.parses) {
        expected.push_back(T + "inParam: " + std::to_string(c.inParam));
        expected.push_back(T + "Reiniciar Sistema: " + c.stPrograma);
        expected.push_back(T + "TrataParametros - Final");
    } else {
        expected.push_back(T + "Exception - TrataParametros");
    }
    EXPECT_EQ(f.LogFileLines(), expected);
}

// Each piece must end in an underscore, so 2_Kal.exe fails and leaves mode 0 although its 2 was
// complete. A blank argument means mode 1, yet a blank before the digit is refused. The parser
// takes 3 and -1, as judging the mode is left to start-up. The last two rows mark the limit: ten
// pieces pass, eleven fail.
INSTANTIATE_TEST_SUITE_P(Arguments, TrataParametrosTest,
                         ::testing::Values(ParseCase{"", true, 1, ""}, ParseCase{"   ", true, 1, ""},
                                           ParseCase{"1_", true, 1, ""}, ParseCase{"1_Kal.exe_", true, 1, "Kal.exe"},
                                           ParseCase{"2_Kal.exe_", true, 2, "Kal.exe"}, ParseCase{"2_", true, 2, ""},
                                           ParseCase{"2_Kal.exe", false, 0, ""}, ParseCase{"Kal.exe", false, 0, ""},
                                           ParseCase{"Kal.exe_", false, 0, ""}, ParseCase{"_Kal.exe_", false, 0, ""},
                                           ParseCase{"3_", true, 3, ""}, ParseCase{"-1_", true, -1, ""},
                                           ParseCase{"+2_", true, 2, ""}, ParseCase{" 1_", false, 0, ""},
                                           ParseCase{"0x1_", false, 0, ""}, ParseCase{"99999999999_", false, 0, ""},
                                           ParseCase{"1_Kal.exe_a_b_c_d_e_f_g_h_", true, 1, "Kal.exe"},
                                           ParseCase{"1_Kal.exe_a_b_c_d_e_f_g_h_i_", false, 0, ""}));

// The two arguments reach the same end by different ways: 3_ parses to an unknown mode, while
// Kal.exe fails to parse and leaves 0.
TEST(StartupTest, InvalidModeLineEndsTheRunAndLeavesTheWindowOpen) {
    for (const auto& [arg, mode] : std::vector<std::pair<std::string, std::string>>{{"3_", "3"}, {"Kal.exe", "0"}}) {
        UpdaterFixture f;
        f.p.system.arguments = {arg};
        CreateMainWindow(*f.ctx);
        const auto lines = f.LogFileLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), T + "Iniciando Execut\xE1vel");
        EXPECT_EQ(lines.back(), T + "Par\xE2metro " + mode + " inv\xE1lido!") << arg;
        EXPECT_FALSE(f.p.window.exitTimerEnabled);
        EXPECT_EQ(f.p.window.closeRequests, 0);
        EXPECT_TRUE(f.p.dialogs.errors.empty());
    }
}

// The guard comes before the first log line, so a second instance leaves the log file empty and
// just asks its window to close.
TEST(StartupTest, SecondInstanceWritesNothingAndPostsTheCloseRequest) {
    UpdaterFixture f;
    f.p.system.arguments = {"1_"};
    f.p.system.mutexResult = platform::MutexResult::AlreadyExists;
    CreateMainWindow(*f.ctx);
    EXPECT_EQ(f.p.system.mutexesCreated, std::vector<std::string>{"KALBPL"});
    EXPECT_EQ(f.LogFile(), "");
    EXPECT_TRUE(f.p.window.logLines.empty());
    EXPECT_EQ(f.p.window.closeRequests, 1);
    EXPECT_TRUE(f.p.dialogs.errors.empty());
}

// A failed creation is not taken for a running instance: the run goes on to its closing line.
TEST(StartupTest, MutexThatCannotBeCreatedSkipsTheGuard) {
    UpdaterFixture f;
    f.p.system.arguments = {"1_"};
    f.p.system.mutexResult = platform::MutexResult::Failed;
    CreateMainWindow(*f.ctx);
    EXPECT_EQ(f.LogFileLines().back(), T + "Atualiza\xE7\xE3o conclu\xED"
                                           "da");
}

TEST(StartupTest, FailingFirstLogWriteIsShownInTheErrorBox) {
    UpdaterFixture f;
    f.p.system.arguments = {"1_"};
    // With 0 the very first open fails, before any line is written.
    f.p.fs.opensBeforeFailure = 0;
    CreateMainWindow(*f.ctx);
    ASSERT_EQ(f.p.dialogs.errors.size(), 1u);
    EXPECT_NE(f.p.dialogs.errors[0].find("Access denied"), std::string::npos);
    EXPECT_TRUE(f.p.window.shown);
    EXPECT_FALSE(f.p.window.exitTimerEnabled);
    EXPECT_TRUE(f.p.window.logLines.empty());
}

TEST(StartupTest, LogWriteFailingInsideTheParserGuardMakesAFullRun) {
    UpdaterFixture f;
    f.p.system.arguments = {"2_"};
    // "Iniciando" and the parser's first line succeed, the second fails, and
    // so does the guard's own line: the error leaves the parser.
    f.p.fs.opensBeforeFailure = 2;
    CreateMainWindow(*f.ctx);
    // The argument asked for 2, but the failure came before that mode took effect, and start-up
    // went on with 1.
    EXPECT_EQ(f.ctx->frmPrincipal->inParam, 1);
    // The full run then tries to log its banner and fails too; that error
    // reaches the error box.
    EXPECT_EQ(f.p.dialogs.errors.size(), 1u);
}

}  // namespace
