// The monthly update log: file lines, pane lines and their failures.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "updater/frmPrincipal.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using platform::DateTime;
// Prefix of a stamped line at the fixture's starting clock time. Tests that set the clock
// themselves spell the stamp out instead.
const std::string T = doubles::kLogStamp;

// One message and what it must leave behind. A carriage return splits the message into lines;
// fileBytes is the whole log file with its line ends, and paneLines holds the same lines without
// them.
struct LogCase {
    const char* name;
    std::string message;
    std::string fileBytes;
    std::vector<std::string> paneLines;
};

class GravaLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(GravaLogTest, WritesFileAndPaneLines) {
    const LogCase& c = GetParam();
    // A new fixture for each case, so the file and the pane start empty and can be compared whole.
    UpdaterFixture f;
    f.ctx->frmPrincipal->GravaLog(c.message);
    EXPECT_EQ(f.LogFile(), c.fileBytes);
    EXPECT_EQ(f.p.window.logLines, c.paneLines);
    // Holds for the empty message too: the folder is made even when no line is written.
    EXPECT_TRUE(f.p.fs.DirectoryExists("C:\\Kal\\Dados\\Kal_Bpl"));
}

// A line that is a single blank goes to the file without the stamp but to the pane with it,
// whether it comes first or last; two blanks are stamped in both. A closing carriage return adds
// no line, while an empty piece between two of them does. A line feed stays in the text, so
// "a\r\nb" gives a second line whose line feed follows the stamp.
INSTANTIATE_TEST_SUITE_P(
    Messages, GravaLogTest,
    ::testing::Values(LogCase{"plain", "Iniciando", T + "Iniciando\r\n", {T + "Iniciando"}},
                      LogCase{"empty", "", "", {}}, LogCase{"trailingCr", "abc\r", T + "abc\r\n", {T + "abc"}},
                      LogCase{"twoCrs", "a\r\rb", T + "a\r\n" + T + "\r\n" + T + "b\r\n", {T + "a", T, T + "b"}},
                      LogCase{"lineFeedIsNoSeparator", "a\r\nb", T + "a\r\n" + T + "\nb\r\n", {T + "a", T + "\nb"}},
                      LogCase{"banner", " \rTITLE", " \r\n" + T + "TITLE\r\n", {T + " ", T + "TITLE"}},
                      LogCase{"twoBlanksArePrefixed", "  \rX", T + "  \r\n" + T + "X\r\n", {T + "  ", T + "X"}},
                      LogCase{"blankRestIsWritten", "A\r ", T + "A\r\n \r\n", {T + "A", T + " "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GravaLogFileTest, AppendsToTheMonthsFileAndStartsANewOneAtMidnight) {
    UpdaterFixture f;
    // The file name carries month and year, so June 2024 goes to Log_Baixa0624.txt and one second
    // later the July file begins.
    f.p.clock.now = DateTime::Encode({2024, 6, 30, 23, 59, 59, 0});
    f.ctx->frmPrincipal->GravaLog("antes");
    f.ctx->frmPrincipal->GravaLog("antes 2");
    f.p.clock.now = DateTime::Encode({2024, 7, 1, 0, 0, 0, 0});
    f.ctx->frmPrincipal->GravaLog("depois");
    EXPECT_EQ(f.p.fs.Contents("C:\\Kal\\Dados\\Kal_Bpl\\Log_Baixa0624.txt"),
              "30/06/2024 23:59:59 - antes\r\n30/06/2024 23:59:59 - antes 2\r\n");
    // Exactly midnight: the time and its blank are left out.
    EXPECT_EQ(f.p.fs.Contents("C:\\Kal\\Dados\\Kal_Bpl\\Log_Baixa0724.txt"), "01/07/2024 - depois\r\n");
}

TEST(GravaLogFileTest, FailingWriteRaisesAndStopsTheMessage) {
    UpdaterFixture f;
    f.p.fs.ForceDirectories("C:\\Kal\\Dados\\Kal_Bpl");
    // One open succeeds and the next fails. Each line opens the file for itself, so "um" is
    // stored, "dois" raises and "tres" is not tried.
    f.p.fs.opensBeforeFailure = 1;
    EXPECT_THROW(f.ctx->frmPrincipal->GravaLog("um\rdois\rtres"), platform::IOError);
    EXPECT_EQ(f.LogFile(), T + "um\r\n");
    EXPECT_EQ(f.p.window.logLines, std::vector<std::string>{T + "um"});
}

TEST(GravaLogFileTest, FailingWriteCallRaisesAndKeepsThePaneUntouched) {
    UpdaterFixture f;
    f.p.fs.ForceDirectories("C:\\Kal\\Dados\\Kal_Bpl");
    // Here the write itself fails, not the open.
    f.p.fs.FailWriteCallsTo("C:\\Kal\\Dados\\Kal_Bpl\\Log_Baixa0624.txt");
    EXPECT_THROW(f.ctx->frmPrincipal->GravaLog("um"), platform::IOError);
    // The file is written before the pane, so a line that did not reach the file is not shown
    // either.
    EXPECT_TRUE(f.p.window.logLines.empty());
}

}  // namespace
