// The hand-over of the updater's own executable: the marker file, the
// companion started with its three quoted arguments, the clean-up of the
// next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "TestPlatform.h"
#include "updater/frmPrincipal.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;

// Checks how the updater replaces its own executable, which it cannot do while running. Without a
// marker, a copy in this folder makes VerificaTrocaExecutavel write the marker, start the
// companion and ask the window to close; with a marker, it deletes the copy and the marker and
// starts nothing. The table lays out files in memory, makes that one call and compares marker,
// files and shell start. The two tests at the end go through AtualizaSistema to show what the
// hand-over does to the rest of the run.
const std::string kTrabalho = "C:\\Kal\\Dados\\Trabalho\\";
// Its presence alone selects the clean-up; one case fills it with arbitrary text and gets the same
// result.
const std::string kMarcador = kTrabalho + "atu_arquivs";
// Looked for beside the running updater, so the case at the drive root expects another path.
const std::string kChangeExe = "C:\\Kal\\ChangeExe.exe";

struct Started {
    std::string file, parameters, directory;
};

struct Case {
    const char* name;
    std::string executable;  // the running updater's path
    // Runs after the executable and the working folder exist, so a case adds just what sets it
    // apart.
    std::function<void(doubles::MemoryFileSystem&)> setup;
    std::optional<std::string> marker;  // the marker's contents after the call, or none
    // Checked as entries of either kind, file or folder. An empty list checks nothing, so a case
    // names the paths it cares about.
    std::vector<std::string> present, absent;
    std::optional<Started> started;  // the companion's start, when there is one
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VerificaTrocaExecutavel : public ::testing::TestWithParam<Case> {};

TEST_P(VerificaTrocaExecutavel, HandsOverOrCleansUp) {
    const Case& c = GetParam();
    UpdaterFixture f;
    f.p.system.executablePath = c.executable;
    f.p.fs.AddFile(c.executable, "running updater");
    f.p.fs.ForceDirectories(kTrabalho);
    c.setup(f.p.fs);

    f.ctx->frmPrincipal->VerificaTrocaExecutavel();

    if (c.marker) {
        ASSERT_TRUE(f.p.fs.FileExists(kMarcador));
        EXPECT_EQ(f.p.fs.Contents(kMarcador), *c.marker);
    } else {
        // EntryExists is stricter than FileExists here: a folder of that name would fail too.
        EXPECT_FALSE(f.p.fs.EntryExists(kMarcador));
    }
    for (const auto& path : c.present) EXPECT_TRUE(f.p.fs.EntryExists(path)) << path;
    for (const auto& path : c.absent) EXPECT_FALSE(f.p.fs.EntryExists(path)) << path;

    const auto& calls = f.p.shell.shellExecutes;
    // Without a started companion nobody would bring the updater back, so no close request may be
    // posted either.
    if (!c.started) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(f.p.window.closeRequests, 0);
        return;
    }
    // Stops the test here if the count is wrong, since calls[0] below needs an entry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ownerIsApplication);
    EXPECT_EQ(calls[0].verb, "");
    EXPECT_EQ(calls[0].file, c.started->file);
    EXPECT_EQ(calls[0].parameters, c.started->parameters);
    EXPECT_EQ(calls[0].directory, c.started->directory);
    EXPECT_EQ(calls[0].show, 1);
    EXPECT_EQ(f.p.window.events, std::vector<std::string>{"close"}) << "the close request follows the start";
}

// The running updater, the new copy and the marker's text, each in quotes. The third keeps the
// marker's line break, so CR LF stands before its closing quote.
const std::string kParametros = "\"C:\\Kal\\KalBpl.exe\" \"C:\\Kal\\Dados\\Trabalho\\KalBpl.exe\" \"KalBpl.exe\r\n\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, VerificaTrocaExecutavel,
    ::testing::Values(
        Case{"NoMarkerNoCopy",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) { fs.AddFile(kChangeExe, "companion"); },
             std::nullopt,
             {kChangeExe},
             {},
             std::nullopt},
        Case{"CopyAndCompanion",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) {
                 fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
                 fs.AddFile(kChangeExe, "companion");
             },
             "KalBpl.exe\r\n",
             {kTrabalho + "KalBpl.exe"},
             {},
             Started{kChangeExe, kParametros, "C:\\Kal"}},
        Case{"HiddenCopyInAnyLetterCase",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) {
                 // The copy is found although it is hidden and in capitals, but the marker is
                 // still written with the fixed spelling KalBpl.exe.
                 fs.AddFile(kTrabalho + "KALBPL.EXE", "new updater", std::nullopt, platform::kAttrHidden);
                 fs.AddFile(kChangeExe, "companion");
             },
             "KalBpl.exe\r\n",
             {},
             {},
             Started{kChangeExe, kParametros, "C:\\Kal"}},
        Case{"FolderNamedLikeTheCopy",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) {
                 // A folder of that name counts as the copy, unlike a folder named like the
                 // companion, which does not count as one.
                 fs.AddDirectory(kTrabalho + "KalBpl.exe");
                 fs.AddFile(kChangeExe, "companion");
             },
             "KalBpl.exe\r\n",
             {},
             {},
             Started{kChangeExe, kParametros, "C:\\Kal"}},
        Case{"CopyWithoutCompanion",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) { fs.AddFile(kTrabalho + "KalBpl.exe", "new updater"); },
             "KalBpl.exe\r\n",
             {kTrabalho + "KalBpl.exe"},
             {},
             std::nullopt},
        Case{"CompanionNameTakenByAFolder",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) {
                 fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
                 // The marker is written all the same, as in the case with no companion, but
                 // nothing is started.
                 fs.AddDirectory(kChangeExe);
             },
             "KalBpl.exe\r\n",
             {},
             {},
             std::nullopt},
        Case{"MarkerPresent",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) {
                 // The marker decides before the copy and the companion are looked at: both are
                 // there, yet the copy is deleted and nothing starts. Otherwise each new run would
                 // hand over again.
                 fs.AddFile(kMarcador, "KalBpl.exe\r\n");
                 fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
                 fs.AddFile(kChangeExe, "companion");
             },
             std::nullopt,
             {"C:\\Kal\\KalBpl.exe"},
             {kTrabalho + "KalBpl.exe"},
             std::nullopt},
        Case{"MarkerPresentWithoutCopy",
             "C:\\Kal\\KalBpl.exe",
             [](auto& fs) { fs.AddFile(kMarcador, "anything"); },
             std::nullopt,
             {},
             {},
             std::nullopt},
        Case{
            "OtherOwnNameHandsOverItsOwnName",
            "C:\\Kal\\KalBpl2.exe",
            [](auto& fs) {
                // The copy is looked for under the fixed name KalBpl.exe, which also fills the
                // marker. The first two arguments are built from the running updater's own name,
                // here KalBpl2.exe.
                fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
                fs.AddFile(kChangeExe, "companion");
            },
            "KalBpl.exe\r\n",
            {},
            {},
            Started{kChangeExe, "\"C:\\Kal\\KalBpl2.exe\" \"C:\\Kal\\Dados\\Trabalho\\KalBpl2.exe\" \"KalBpl.exe\r\n\"",
                    "C:\\Kal"}},
        Case{"OtherOwnNameWithoutKalBplCopy",
             "C:\\Kal\\KalBpl2.exe",
             [](auto& fs) { fs.AddFile(kTrabalho + "KalBpl2.exe", "a copy of its own name only"); },
             std::nullopt,
             {kTrabalho + "KalBpl2.exe"},
             {},
             std::nullopt},
        Case{"OtherOwnNameMarkerDeletesItsOwnName",
             "C:\\Kal\\KalBpl2.exe",
             [](auto& fs) {
                 // The clean-up goes by the running updater's own name, so KalBpl2.exe goes and
                 // KalBpl.exe stays.
                 fs.AddFile(kMarcador, "KalBpl.exe\r\n");
                 fs.AddFile(kTrabalho + "KalBpl.exe", "kept");
                 fs.AddFile(kTrabalho + "KalBpl2.exe", "deleted");
             },
             std::nullopt,
             {kTrabalho + "KalBpl.exe"},
             {kTrabalho + "KalBpl2.exe"},
             std::nullopt},
        Case{"UpdaterAtTheDriveRoot",
             "C:\\KalBpl.exe",
             [](auto& fs) {
                 fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
                 // At the root the start folder keeps its backslash, "C:\", where a subfolder is
                 // passed as "C:\Kal" without one. The working folder does not move with the
                 // executable.
                 fs.AddFile("C:\\ChangeExe.exe", "companion");
             },
             "KalBpl.exe\r\n",
             {},
             {},
             Started{"C:\\ChangeExe.exe",
                     "\"C:\\KalBpl.exe\" \"C:\\Kal\\Dados\\Trabalho\\KalBpl.exe\" \"KalBpl.exe\r\n\"", "C:\\"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The error leaves VerificaTrocaExecutavel before the first phase, so frmBaixaExe is not created.
// AtualizaSistema logs it, still writes its closing line and starts the exit timer, so the window
// does not stay open.
TEST(VerificaTrocaExecutavelRun, MarkerThatCannotBeWrittenSkipsEveryPhase) {
    UpdaterFixture f;
    f.p.fs.ForceDirectories(kTrabalho);
    f.p.fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
    f.p.fs.FailWritesTo(kMarcador);
    f.ctx->frmPrincipal->AtualizaSistema();
    const auto lines = f.LogFileLines();
    EXPECT_EQ(lines, (std::vector<std::string>{doubles::kLogStamp + "Exception - Baixa de arquivos finalizada",
                                               doubles::kLogStamp + "Atualiza\xE7\xE3o conclu\xED"
                                                                    "da"}));
    EXPECT_FALSE(f.ctx->frmBaixaExe);
    EXPECT_TRUE(f.p.window.exitTimerEnabled);
}

// The close request does not cut the run short: the four phase forms are created after it and the
// closing line is still logged.
TEST(VerificaTrocaExecutavelRun, AfterTheHandOverEveryPhaseStillRuns) {
    UpdaterFixture f;
    f.p.fs.ForceDirectories(kTrabalho);
    f.p.fs.AddFile(kTrabalho + "KalBpl.exe", "new updater");
    f.p.fs.AddFile(kChangeExe, "companion");
    f.ctx->frmPrincipal->AtualizaSistema();
    EXPECT_EQ(f.p.shell.shellExecutes.size(), 1u);
    EXPECT_TRUE(f.ctx->frmBaixaExe && f.ctx->frmBaixaBpl && f.ctx->frmBaixaDll && f.ctx->frmBaixaHomologado);
    const auto& e = f.p.window.events;
    const auto close = std::find(e.begin(), e.end(), "close");
    ASSERT_NE(close, e.end());
    // Compares the positions of the first "close" and the first "timer" in the window's event
    // list.
    EXPECT_LT(close - e.begin(), std::find(e.begin(), e.end(), "timer") - e.begin())
        << "the close request comes first, the exit timer last";
    EXPECT_EQ(f.LogFileLines().back(), doubles::kLogStamp +
                                           "Atualiza\xE7\xE3o conclu\xED"
                                           "da");
}

}  // namespace
