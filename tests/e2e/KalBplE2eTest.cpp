// KalBpl.exe under Wine: start-up, the log, the end of the program.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "Harness.h"
#include "LogLines.h"

namespace {

using namespace std::chrono_literals;
using e2e::Installation;
using testlog::operator+;

// The literal is cut in two because a hex escape takes every hex digit that follows it. In one
// piece, \xED followed by "da" would be read as the single escape \xEDda, which does not fit in a
// char.
const std::string kConcluida =
    "Atualiza\xE7\xE3o conclu\xED"
    "da";
const std::string kBanner = "---------------------LOG DE ATUALIZA\xC7\xC3O DE ARQUIVOS---------------------";

// Both the full run and the invalid-mode cases begin with these three lines. The argument is
// echoed as it was passed: "1_" gives "TrataParametros(1_) - Inicio" and then "stParametros: 1_".
std::vector<std::string> StartLines(const std::string& argument) {
    return {"Iniciando Execut\xE1vel", "TrataParametros(" + argument + ") - Inicio", "stParametros: " + argument};
}

// Uses the machine's local time zone, as the log's stamp is expected to. The text is always ten
// characters, day and month padded to two digits, so it fits the buffer with its terminating zero.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
    return buf;
}

// The three download phases with no server listening: each logs its banner
// and its connection failure, and the run goes on.
std::vector<std::string> DownloadPhasesWithoutServer() {
    const std::string sep(48, '=');
    // Shared by the first two phases. The third words its host and port lines differently and ends
    // with an exception line, so it is spelled out in full below.
    const std::vector<std::string> conexao = {"Conex\xE3o com a Qor.dll", "Endere\xE7o do servidor (Host) = 127.0.0.1",
                                              "Porta do servidor := 8090", "Falha na conex\xE3o com a  Qor.dll", sep};
    // The vector type is named before each list because a bare braced list cannot be an operand of
    // testlog's operator+.
    return std::vector<std::string>{
               " ", "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS EXECUTAVEIS---------------------",
               "-------- Download dos Executaveis --------"} +
           conexao +
           std::vector<std::string>{
               " ", "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS BPL---------------------",
               "-------- Atualiza\xE7\xE3o dos arquivos bpl - Inicio --------"} +
           conexao +
           // The peripheral phase logs its own failure, then the settings request fails.
           std::vector<std::string>{
               " ",
               "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS DLL---------------------",
               "Conex\xE3o com a Qor.dll",
               "netConnexString.Host := 127.0.0.1",
               "netConnexString.Port := 8090",
               "Falha na conex\xE3o com a  Qor.dll",
               sep,
               "Exception - AtualizaDll",
               " "};
}

// The homologated package's phase in a fresh installation without the archive.
std::vector<std::string> HomologatedPhaseWithoutArchive(const std::string& w) {
    // Here w must end in a backslash, since the names are appended to it directly: a w of "C:\x\"
    // gives "C:\x\Dados\TmpKAL\".
    return {" ",
            "--------------------- LOG DE ATUALIZA\xC7\xC3O ARQUIVOS HOMOLOGADOS ---------------------",
            "-------- BaixaHomologados --------",
            "ForceDirectories(" + w + "Dados\\TmpKAL\\)",
            "ForceDirectories(" + w + "Dados\\Arquivos\\)",
            "zpmTableData - Inicio",
            "zpmTableData - ZipFileName: " + w + "PKG_KALXXXXX.bpl",
            "zpmTableData - ExtrBaseDir: " + w + "Dados\\TmpKAL\\",
            "zpmTableData - Extract",
            "zpmTableData - Fim"};
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class KalBplE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing Wine prefix
        // shows as a failure with a hint and not as a silent skip.
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
    }
};

// Compares the complete log with the expected sequence, so an extra, missing or reordered line
// fails the test. The program must also leave by its own timer, with exit code 0 and nobody
// closing the window.
TEST_F(KalBplE2e, FullRunLogsItsStepsAndEndsByItself) {
    Installation inst("full-run");
    auto kal = inst.Start("1_");
    const auto status = kal->Wait(60s);
    // An empty status means the time ran out. The assertion has to stop the test here, because the
    // next line dereferences the value.
    ASSERT_TRUE(status.has_value()) << "KalBpl.exe 1_ did not end by itself";
    EXPECT_EQ(*status, 0);
    // The exit timer runs five seconds after the end of the run.
    const double elapsed = Seconds(kal->Ended() - kal->Started());
    // The lower bound shows that the exit timer was really waited for, with a second of tolerance
    // on its five. The upper one leaves fifteen seconds for start-up under Wine and the failed
    // connections.
    EXPECT_GE(elapsed, 4.0);
    EXPECT_LE(elapsed, 20.0);

    const std::vector<std::string> expected =
        StartLines("1_") +
        std::vector<std::string>{
            "inParam: 1", "Reiniciar Sistema: ", "TrataParametros - Final", " ", kBanner,
            // no _dll.ini in this installation
            inst.WindowsDir() + "_dll.ini: sem [Seguranca] ChavePublica; nenhum arquivo ser\xE1 instalado"} +
        DownloadPhasesWithoutServer() + HomologatedPhaseWithoutArchive(inst.WindowsDir()) +
        std::vector<std::string>{kConcluida};
    EXPECT_EQ(inst.LogTexts(), expected);
    const auto lines = inst.LogLines();
    ASSERT_FALSE(lines.empty());
    // The stamp is the regional short date and long time of today.
    EXPECT_EQ(lines.front().substr(0, 11), Today() + " ");
    // Index 6 follows the expected list: 0 to 2 are the start lines, 3 to 5 run from "inParam: 1"
    // to "TrataParametros - Final", and 6 is the blank before the banner. The raw line is
    // compared, so a stamp in front of the blank would fail.
    EXPECT_EQ(lines[6], " ");  // the banner's separator, written bare
}

// The name serves as the installation's name and as the suffix of the test's name, where gtest
// accepts just letters, digits and underscores. The parse lines are those expected between the
// start lines and the final invalidLine.
struct InvalidCase {
    const char* name;
    std::string argument;
    std::vector<std::string> parse;
    std::string invalidLine;
};

// gtest finds this overload by argument lookup and prints the case's name; without it, a failure
// would show the struct as raw bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidMode : public KalBplE2e, public ::testing::WithParamInterface<InvalidCase> {};

// Waits for the last log line first, so that the eight seconds are counted from the end of the run
// and not from a slow start. After the window is closed the log must still end with that line.
TEST_P(InvalidMode, LeavesTheWindowOpenUntilItIsClosed) {
    const InvalidCase& c = GetParam();
    Installation inst(c.name);
    auto kal = inst.Start(c.argument);
    ASSERT_TRUE(inst.WaitForLastLine(c.invalidLine, 30s)) << "no invalid-mode line";
    // Well past the exit timer's five seconds, the window still waits for the user.
    EXPECT_FALSE(kal->Wait(8s).has_value()) << "the program ended by itself";

    const auto closed = inst.Tool("closewindow.exe", {"--timeout", "10", e2e::kCaptionUtf8}, 30s);
    EXPECT_EQ(closed.status, 0) << closed.output;
    const auto status = kal->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(inst.LogTexts(), StartLines(c.argument) + c.parse + std::vector<std::string>{c.invalidLine});
}

// The two cases fail at different points. "3_" parses to the number 3, which is then refused;
// "Kal.exe" raises an exception while it is parsed, so "TrataParametros - Final" is missing and
// the final line names 0.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InvalidMode,
    ::testing::Values(InvalidCase{"mode3",
                                  "3_",
                                  {"inParam: 3", "Reiniciar Sistema: ", "TrataParametros - Final"},
                                  "Par\xE2metro 3 inv\xE1lido!"},
                      InvalidCase{"kalexe", "Kal.exe", {"Exception - TrataParametros"}, "Par\xE2metro 0 inv\xE1lido!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first instance uses the invalid mode because that one stays open until it is closed, which
// keeps it alive for the whole life of the second.
TEST_F(KalBplE2e, SecondInstanceWritesNothingAndEnds) {
    Installation inst("second");
    auto first = inst.Start("3_");
    ASSERT_TRUE(inst.WaitForLastLine("Par\xE2metro 3 inv\xE1lido!", 30s));
    const auto before = inst.LogLines();

    // Mode "1_" would log a full run if it were carried out, so an unchanged log shows that the
    // second instance stopped before its work.
    auto second = inst.Start("1_");
    const auto status = second->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "the second instance did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(inst.LogLines(), before);
    EXPECT_TRUE(first->Running());

    EXPECT_EQ(inst.Tool("closewindow.exe", {"--timeout", "10", e2e::kCaptionUtf8}, 30s).status, 0);
    EXPECT_TRUE(first->Wait(20s).has_value());
}

TEST_F(KalBplE2e, ScreenshotOfTheWindow) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no display";
    Installation inst("screenshot");
    auto kal = inst.Start("3_");
    ASSERT_TRUE(inst.WaitForLastLine("Par\xE2metro 3 inv\xE1lido!", 30s));
    const auto found = inst.Tool("closewindow.exe", {"--find", "--exact", "--timeout", "10", e2e::kCaptionUtf8}, 30s);
    ASSERT_EQ(found.status, 0) << "no window with the caption";
    EXPECT_EQ(found.output, std::string("found ") + e2e::kCaptionUtf8 + "\n");

    std::this_thread::sleep_for(500ms);  // let the last paint reach the X server
    std::filesystem::create_directories(e2e::ArtifactsDir());
    const std::string png = e2e::ArtifactsDir() + "/kalbpl-window.png";
    // Removes the picture of an earlier run, so that the check below can only pass on one taken
    // now.
    std::filesystem::remove(png);
    const auto shot = e2e::RunCommand({"import", "-window", "root", png}, 30s);
    EXPECT_EQ(shot.status, 0);
    // The existence test comes first because file_size throws when the file is missing.
    EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 0) << png;

    EXPECT_EQ(inst.Tool("closewindow.exe", {"--timeout", "10", e2e::kCaptionUtf8}, 30s).status, 0);
    EXPECT_TRUE(kal->Wait(20s).has_value());
}

TEST_F(KalBplE2e, FailingFirstLogWriteIsShownAndTheWindowStaysOpen) {
    Installation inst("logfails");
    // A folder where this month's log file should be: no file can be written there.
    const auto lines = inst.LogLines();
    ASSERT_TRUE(lines.empty());
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    // Month and two-digit year make the name: in March 2025 it is "Log_Baixa0325.txt". It must
    // match the program's own name for the log, or the folder would block nothing.
    std::strftime(name, sizeof name, "Log_Baixa%m%y.txt", &tm);
    std::filesystem::create_directories(inst.UnixDir() + "Dados/Kal_Bpl/" + name);

    auto kal = inst.Start("1_");
    const auto box =
        inst.Tool("clickbutton.exe", {"--timeout", "30", "--owner", e2e::kCaptionUtf8, "--button", "OK"}, 60s);
    ASSERT_EQ(box.status, 0) << box.output;
    EXPECT_NE(box.output.find("caption=KalBpl\n"), std::string::npos) << box.output;
    EXPECT_NE(box.output.find(std::string("text=")), std::string::npos) << box.output;
    // The message box has to name the log that could not be written, not merely report some
    // failure.
    EXPECT_NE(box.output.find(name), std::string::npos) << box.output;

    // Nothing further runs and the window waits for the user.
    EXPECT_FALSE(kal->Wait(8s).has_value()) << "the program ended by itself";
    EXPECT_EQ(inst.Tool("closewindow.exe", {"--timeout", "10", e2e::kCaptionUtf8}, 30s).status, 0);
    const auto status = kal->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

}  // namespace
