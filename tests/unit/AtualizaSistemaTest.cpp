// The full run: its banner, its order, its guard and its end.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestPlatform.h"
#include "updater/CreateMainWindow.h"
#include "updater/frmPrincipal.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
const std::string T = doubles::kLogStamp;

// Keeps the final texts, the timer and the close request in the order they were recorded, and
// drops the other window events, so a test can compare the end of a run without listing its
// progress.
std::vector<std::string> Finals(const doubles::RecordingWindow& w) {
    std::vector<std::string> out;
    for (const auto& e : w.events)
        if (e.rfind("final=", 0) == 0 || e == "timer" || e == "close") out.push_back(e);
    return out;
}

TEST(AtualizaSistemaTest, RunWithoutProgramLogsBannerAndEndAndStartsTheTimer) {
    UpdaterFixture f;
    // Mode one with nothing after the underscore is a full run that names no program.
    f.p.system.arguments = {"1_"};
    CreateMainWindow(*f.ctx);
    const auto lines = f.LogFileLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], T + "Iniciando Execut\xE1vel");
    // The banner, then the phase banners (each a bare blank line and a title),
    // then the end.
    const auto banner = std::find(lines.begin(), lines.end(),
                                  T + "---------------------LOG DE ATUALIZA\xC7\xC3O DE ARQUIVOS---------------------");
    ASSERT_NE(banner, lines.end());
    EXPECT_EQ(*(banner - 1), " ");
    // The word is split after \xED because "d" and "a" are hex digits and would be read as part of
    // the escape.
    EXPECT_EQ(lines.back(), T + "Atualiza\xE7\xE3o conclu\xED"
                                "da");
    // No "close" appears: a full run without an installation ends through the timer, which is
    // enabled after both final texts.
    EXPECT_EQ(Finals(f.p.window), (std::vector<std::string>{"final=Finalizado o download os arquivos",
                                                            "final=Arquivos atualizados", "timer"}));
    EXPECT_FALSE(f.ctx->frmAtualizaArqs) << "no program named: no installation phase";
    // The context creates a phase object when the phase runs, so these four show that the download
    // phases were reached.
    EXPECT_TRUE(f.ctx->frmBaixaExe && f.ctx->frmBaixaBpl && f.ctx->frmBaixaDll && f.ctx->frmBaixaHomologado);
}

// Two runs on the same object. The notes must directly follow the first banner and must not be
// repeated after the second.
TEST(AtualizaSistemaTest, SettingsThatCannotBeUsedAreLoggedOnceAfterTheBanner) {
    UpdaterFixture f;
    f.pacote.settingsNotes = {"C:\\Kal\\_dll.ini: Porta=x", "C:\\Kal\\_dll.ini: sem chave"};
    f.ctx->frmPrincipal->AtualizaSistema();
    f.ctx->frmPrincipal->AtualizaSistema();
    const auto lines = f.LogFileLines();
    const std::string banner = T + "---------------------LOG DE ATUALIZA\xC7\xC3O DE ARQUIVOS---------------------";
    const auto first = std::find(lines.begin(), lines.end(), banner);
    ASSERT_NE(first, lines.end());
    // Both notes are read through the iterator below, so two lines have to exist after the banner.
    ASSERT_LT(first + 2, lines.end());
    EXPECT_EQ(*(first + 1), T + "C:\\Kal\\_dll.ini: Porta=x");
    EXPECT_EQ(*(first + 2), T + "C:\\Kal\\_dll.ini: sem chave");
    // Two notes, each logged once, give 2; repeating them in the second run would give 4.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("_dll.ini") != std::string::npos; }),
              2);
}

TEST(AtualizaSistemaTest, ProgramNamedRunsTheInstallationPhase) {
    UpdaterFixture f;
    f.p.system.arguments = {"1_Kal.exe_"};
    CreateMainWindow(*f.ctx);
    EXPECT_TRUE(f.ctx->frmAtualizaArqs);
    // Nothing is staged, so the closing loop has made no pause and the last line still carries the
    // starting stamp.
    EXPECT_EQ(f.LogFileLines().back(), T + "Atualiza\xE7\xE3o conclu\xED"
                                           "da");
}

TEST(AtualizaSistemaTest, ModeTwoRunsOnlyTheInstallationPhase) {
    UpdaterFixture f;
    f.p.system.arguments = {"2_"};
    CreateMainWindow(*f.ctx);
    EXPECT_TRUE(f.ctx->frmAtualizaArqs);
    // In mode two the download objects are not created, and the timer stays off because it belongs
    // to the full run.
    EXPECT_FALSE(f.ctx->frmBaixaExe);
    EXPECT_FALSE(f.p.window.exitTimerEnabled);
}

TEST(AtualizaSistemaTest, LogWriteFailingInTheGuardsOwnHandlerLeavesTheRun) {
    UpdaterFixture f;
    // The run banner is the first log line of the run; making it fail once
    // (with the folder already there) raises inside the guard.
    f.p.fs.ForceDirectories(f.ctx->stDirBpl);
    // The log's name carries the month and year of the fake clock: June 2024 gives 0624.
    const std::string log = f.ctx->stDirBpl + "Log_Baixa0624.txt";
    f.p.fs.AddFile(log, "");
    f.p.fs.FailWriteCallsTo(log);
    // The handler logs the first error to the same file, so it fails as well, and that second
    // error reaches the caller.
    EXPECT_THROW(f.ctx->frmPrincipal->AtualizaSistema(), platform::IOError)
        << "a failing log write in the guard's own handler leaves the run";
    // The program still ends by itself instead of waiting behind the error box.
    EXPECT_TRUE(f.p.window.exitTimerEnabled);
}

TEST(AtualizaSistemaTest, TimerEventEndsTheApplication) {
    UpdaterFixture f;
    // Calls the timer's handler directly; the tests above only look at whether the timer was
    // enabled.
    f.ctx->frmPrincipal->timCloseKalBplTimer();
    EXPECT_TRUE(f.p.window.terminated);
}

}  // namespace
