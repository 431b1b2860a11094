// The installation phase: the pending check, the closing of the running
// programs and the whole sequence up to the close request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "TestPlatform.h"
#include "updater/CreateMainWindow.h"
#include "updater/frmAtualizaArqs.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using platform::ProcessEntry;

const std::string kBpl = "C:\\Kal\\Dados\\Kal_Bpl\\";

// The log prefix after `seconds` of pauses (the fake clock advances on Sleep).
std::string T(int seconds = 0) {
    char buf[40];
    // Seconds are counted from 10:05:33. T(13) gives 46 and so 10:05:46; T(30) gives 63, which
    // carries to 10:06:03. The hour is fixed, so the result holds up to 3266 seconds.
    std::snprintf(buf, sizeof buf, "17/06/2024 10:%02d:%02d - ", 5 + (33 + seconds) / 60, (33 + seconds) % 60);
    return buf;
}

// The check logs these lines whether or not something is pending. The " " entries are bare lines
// without a stamp.
const std::vector<std::string> kCheckLines = {
    " ",
    T() + "--------------------- LOG DA COPIA DE ARQUIVOS ---------------------",
    " ",
    T() + "Verifica se existem arquivos para serem atualizados",
    T() + "VerificaAtualizacao() - Final",
};

// The closing loop's lines: 13 entries, the updater left out, one second each.
std::vector<std::string> ClosingLines() {
    // The literal is split because a hex escape takes in all the hex digits that follow: \xF5
    // joined to the "e" of "es" would be read as \xF5e, which does not fit in a char.
    std::vector<std::string> lines = {" ", T() +
                                               "Finalizando aplica\xE7\xF5"
                                               "es que est\xE3o sendo executados"};
    // The order matters, as programs are closed in this order and each line's stamp depends on its
    // position. KalFid.exe is the entry that sets boReiniciaFid.
    const std::vector<std::string> names = {"Kal.exe",
                                            "KalSinc.exe",
                                            "KalImp.exe",
                                            "KalTab.exe",
                                            "KalExp.exe",
                                            "KalFid.exe",
                                            "KalExt.exe",
                                            "KalAut.exe",
                                            "Dov.exe",
                                            "Wmr.exe",
                                            "KalCat.exe",
                                            "KalInner.exe",
                                            "Altera_Permissoes_Quandor.EXE"};
    // Both lines of an entry carry the same second, so its pause comes after them. The first entry
    // is stamped 33 and the thirteenth 45; the last pause shows only in the 46 of the script
    // lines.
    for (std::size_t i = 0; i < names.size(); ++i) {
        lines.push_back(T(static_cast<int>(i)) + "Verifica se o " + names[i] + " esta sendo executado");
        lines.push_back(T(static_cast<int>(i)) + names[i] + " encerrado");
    }
    return lines;
}

// The first list is taken by value, so the shared constants passed here stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Creates the staging folder even when the list is empty. Names are relative to that folder and
// may include a subfolder, as in "sub\\Kal.exe".
void Files(doubles::MemoryFileSystem& fs, std::initializer_list<const char*> names) {
    fs.ForceDirectories(kBpl);
    for (const char* n : names) fs.AddFile(kBpl + n, "x");
}

// ---------------------------------------------------------------- pending check

struct CheckCase {
    const char* name;
    // A function instead of a list of names, so that a case can also leave the folder missing,
    // create a subfolder or set attributes.
    std::function<void(doubles::MemoryFileSystem&)> stage;
    bool pending;
};

class VerificaAtualizacaoTest : public ::testing::TestWithParam<CheckCase> {};

// Runs the whole phase and reads the check's answer twice: from the flag, and from whether the
// later steps left traces.
TEST_P(VerificaAtualizacaoTest, FindsStagedProgramFilesOnly) {
    const CheckCase& c = GetParam();
    UpdaterFixture f;
    c.stage(f.p.fs);
    AtualizaArquivos(*f.ctx, "Kal.exe");

    // The phase object is dereferenced below, so the test must stop here if it was not created.
    ASSERT_TRUE(f.ctx->frmAtualizaArqs);
    EXPECT_EQ(f.ctx->frmAtualizaArqs->boExisteAtualizacao, c.pending);
    const auto lines = f.LogFileLines();
    if (!c.pending) {
        // Full equality, so a line logged after the check would fail the case. The checks that
        // follow show that no process was listed, no pause made and no script written or started.
        EXPECT_EQ(lines, kCheckLines);
        EXPECT_EQ(f.p.processes.snapshots, 0);
        EXPECT_TRUE(f.p.clock.sleeps.empty());
        EXPECT_TRUE(f.p.shell.starts.empty());
        EXPECT_EQ(f.p.window.closeRequests, 0);
        EXPECT_FALSE(f.p.fs.FileExists(kBpl + "del.bat"));
        // Only the closing loop sets this flag, and with nothing pending the loop is not reached.
        EXPECT_FALSE(f.ctx->frmAtualizaArqs->boReiniciaFid);
    } else {
        // Strictly greater: the later steps must have logged something, and the slice in the next
        // check then stays within the list.
        ASSERT_GT(lines.size(), kCheckLines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + kCheckLines.size()), kCheckLines);
        // The closing loop takes one process snapshot for each of its 13 entries, so this count
        // shows that it ran to its end.
        EXPECT_EQ(f.p.processes.snapshots, 13);
        EXPECT_EQ(f.p.shell.starts.size(), 1u);
        EXPECT_EQ(f.p.window.closeRequests, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Staging, VerificaAtualizacaoTest,
    ::testing::Values(
        // The banner's log write creates the folder, so a missing one ends up holding the log alone.
        CheckCase{"folderMissing", [](auto&) {}, false},
        CheckCase{"folderEmpty", [](auto& fs) { fs.ForceDirectories(kBpl); }, false},
        CheckCase{"onlyLogFiles",
                  [](auto& fs) {
                      // The log lives in the staging folder itself, so its files must not count as
                      // something to install.
                      Files(fs, {"Log_Baixa0424.txt", "Log_Baixa0524.txt"});
                  },
                  false},
        CheckCase{"exe", [](auto& fs) { Files(fs, {"Kal.exe"}); }, true},
        CheckCase{"bpl", [](auto& fs) { Files(fs, {"PKG_Vendas.bpl"}); }, true},
        CheckCase{"upperCaseExtension", [](auto& fs) { Files(fs, {"KAL.EXE"}); }, false},
        CheckCase{"mixedCaseExtension",
                  [](auto& fs) {
                      // The comparison of extensions is case sensitive, so neither .Exe nor .BPL
                      // counts. A .dll would not count in lower case either.
                      Files(fs, {"Kal.Exe", "_rtl.BPL", "x.Dll"});
                  },
                  false},
        CheckCase{"shortNames",
                  [](auto& fs) {
                      // All three names have three characters, one fewer than ".exe", so the check
                      // has to cope with names shorter than the ending it looks for. The bare word
                      // without its dot is no match.
                      Files(fs, {"exe", "bpl", "a.b"});
                  },
                  false},
        CheckCase{"extensionAlone", [](auto& fs) { Files(fs, {".bpl"}); }, true},
        CheckCase{"otherEndings",
                  [](auto& fs) {
                      // The ending must be the last part of the name and include the dot:
                      // "Kal.exe.txt" has it in the middle, "Kal.exe_" goes on after it, and
                      // "Kalexe" lacks the dot.
                      Files(fs, {"Kal.exe.txt", "leia.bat", "Kal.exe_", "Kalexe"});
                  },
                  false},
        CheckCase{"subfolderNamedBpl", [](auto& fs) { fs.ForceDirectories(kBpl + "x.bpl"); }, true},
        CheckCase{"fileInsideSubfolder", [](auto& fs) { Files(fs, {"sub\\Kal.exe"}); }, false},
        CheckCase{"hiddenSystemReadOnly",
                  [](auto& fs) {
                      // Files() sets no attributes, so this case adds its file directly. Hidden,
                      // system and read-only files have to be found like the others.
                      fs.ForceDirectories(kBpl);
                      fs.AddFile(kBpl + "KalSinc.exe", "x", std::nullopt,
                                 platform::kAttrHidden | platform::kAttrSystem | platform::kAttrReadOnly);
                  },
                  true},
        // del.bat moves no library: a leftover one must not close the programs on every run.
        CheckCase{"onlyDll",
                  [](auto& fs) {
                      Files(fs, {"bemafi64.dll", "clisitef.dll"});
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Found by the fault campaign: a search of the staging folder that fails
// looked like a folder with nothing staged, and the log said nothing.
TEST(VerificaAtualizacaoSearchTest, FailedSearchIsLoggedAndNothingIsClosed) {
    UpdaterFixture f;
    Files(f.p.fs, {"Kal.exe"});
    // Only the search fails. The other operations keep working, so the failure can still be
    // written to the log.
    f.p.fs.faultPlan = [](const std::string& op, const std::string&) {
        return op == "FindFiles" ? doubles::MemoryFileSystem::Fault::Fail : doubles::MemoryFileSystem::Fault::None;
    };
    AtualizaArquivos(*f.ctx, "Kal.exe");
    std::vector<std::string> expected = kCheckLines;
    // The failure line goes before the last line, because the check still logs its end after a
    // failed search. All the stamps stay at zero seconds, as nothing has paused.
    expected.insert(expected.end() - 1, T() + "Falha ao procurar os arquivos de " + kBpl);
    EXPECT_EQ(f.LogFileLines(), expected);
    // Kal.exe is staged, so a successful search would have led to 13 snapshots. A failed one is
    // treated as nothing pending.
    EXPECT_EQ(f.p.processes.snapshots, 0);
    EXPECT_TRUE(f.p.fs.FileExists(kBpl + "Kal.exe")) << "what is staged waits for the next run";
}

// Counts the entries that the search hands to the caller.
class CountingFs : public doubles::MemoryFileSystem {
public:
    int visited = 0;
    std::vector<std::string> patterns;
    std::vector<std::uint32_t> masks;
    // Records what was asked for and leaves the search itself to the base class. The caller's
    // result is passed back unchanged, so that the caller can still end the search early.
    platform::FindResult FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                   const std::function<bool(const platform::FileEntry&)>& visit) override {
        patterns.push_back(pattern);
        masks.push_back(attrMask);
        return MemoryFileSystem::FindFiles(pattern, attrMask, [&](const platform::FileEntry& e) {
            ++visited;
            return visit(e);
        });
    }
};

TEST(VerificaAtualizacaoSearchTest, StopsAtTheFirstMatchAndClearsTheFlagEachTime) {
    doubles::TestPlatform p;
    CountingFs fs;
    // The fixture brings its own file system, so the platform is put together by hand with the
    // counting one in the first place. The objects it refers to are declared earlier and therefore
    // outlive it.
    platform::Platform os{fs,      p.clock,  p.regional, p.system, p.codec,  p.processes,
                          p.shell, p.window, p.dialogs,  p.http,   p.crypto, p.profile};
    doubles::FakeRuntimePackage pacote{p};
    UpdaterContext ctx(os, pacote);
    // Listed in name order: ".", "..", "a.txt", "B.exe", the C files, then the log.
    fs.ForceDirectories(kBpl);
    fs.AddFile(kBpl + "a.txt");
    fs.AddFile(kBpl + "B.exe");
    // Fifty more matches behind B.exe, which would raise the count if the search went on after the
    // first one.
    for (int i = 0; i < 50; ++i) fs.AddFile(kBpl + "C" + std::to_string(i) + ".bpl");

    TfrmAtualizaArqs frm(ctx);
    frm.VerificaAtualizacao();
    EXPECT_TRUE(frm.boExisteAtualizacao);
    // The entries are ".", "..", "a.txt" and "B.exe". The listing ignores letter case; otherwise
    // B.exe would come before a.txt and the count would be 3.
    EXPECT_EQ(fs.visited, 4);
    // A single search over all names serves both extensions, instead of one search for each.
    EXPECT_EQ(fs.patterns, std::vector<std::string>{kBpl + "*"});
    EXPECT_EQ(fs.masks, std::vector<std::uint32_t>{63});

    // With B.exe and the .bpl files gone, only a.txt and the log remain. The same object is used
    // again while its flag is still true from the first check.
    fs.DeleteFile(kBpl + "B.exe");
    for (int i = 0; i < 50; ++i) fs.DeleteFile(kBpl + "C" + std::to_string(i) + ".bpl");
    frm.VerificaAtualizacao();
    EXPECT_FALSE(frm.boExisteAtualizacao) << "the flag is cleared at the start of every check";
}

// ---------------------------------------------------------------- closing

struct EncerraCase {
    const char* name;
    std::string stNome;
    std::vector<ProcessEntry> running;
    // Ids that the fake process list refuses to open, standing for processes that may not be
    // terminated.
    std::vector<std::uint32_t> unopenable;
    std::vector<std::uint32_t> terminated;
};

class EncerraProcessoTest : public ::testing::TestWithParam<EncerraCase> {};

// Each case gives one name to close and a list of processes, and expects the terminated ids in the
// order of that list.
TEST_P(EncerraProcessoTest, TerminatesEveryMatchWithExitCodeZero) {
    const EncerraCase& c = GetParam();
    UpdaterFixture f;
    f.p.processes.running = c.running;
    f.p.processes.unopenable = c.unopenable;
    TfrmAtualizaArqs frm(*f.ctx);
    frm.EncerraProcesso(c.stNome);
    EXPECT_EQ(f.p.processes.terminated, c.terminated);
    EXPECT_EQ(f.p.processes.exitCodes, std::vector<std::uint32_t>(c.terminated.size(), 0));
    // One snapshot is enough for all copies of a program.
    EXPECT_EQ(f.p.processes.snapshots, 1);
    // This method logs nothing, even for a process it could not open. The lines about each program
    // come from the loop that calls it.
    EXPECT_TRUE(f.LogFileLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, EncerraProcessoTest,
    ::testing::Values(
        EncerraCase{
            "twoCopies", "KalSinc.exe", {{7, "explorer.exe"}, {10, "KalSinc.exe"}, {11, "KalSinc.exe"}}, {}, {10, 11}},
        EncerraCase{"otherLetterCase", "KalSinc.exe", {{12, "kalsinc.exe"}, {13, "KALSINC.EXE"}}, {}, {12, 13}},
        EncerraCase{"fullPathImage",
                    "KalSinc.exe",
                    {{14, "C:\\Kal\\KalSinc.exe"}, {15, "C:/Kal/KalSinc.exe"}, {16, "D:KalSinc.exe"}},
                    {},
                    {14, 15, 16}},
        EncerraCase{"similarNamesDoNotMatch",
                    "KalSinc.exe",
                    {{20, "XKalSinc.exe"}, {21, "KalSinc.exe2"}, {22, "KalSinc"}, {23, "C:\\KalSinc.exe\\x.exe"}},
                    {},
                    {}},
        EncerraCase{"fullPathNameMatchesOnlyThatPath",
                    "C:\\Kal\\KalSinc.exe",
                    {{30, "KalSinc.exe"}, {31, "c:\\kal\\kalsinc.exe"}, {32, "D:\\Kal\\KalSinc.exe"}},
                    {},
                    {31}},
        EncerraCase{"onlyAsciiLettersFold", "\xC7upom.exe", {{40, "\xE7upom.exe"}, {41, "\xC7UPOM.EXE"}}, {}, {41}},
        EncerraCase{"unopenablePassedOver", "Kal.exe", {{50, "Kal.exe"}, {51, "Kal.exe"}}, {50}, {51}},
        EncerraCase{"noneRunning", "Kal.exe", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed snapshot raises nothing and is not tried again, so the loop can go on to its next
// entry.
TEST(EncerraProcessoSnapshotTest, FailedSnapshotTerminatesNothing) {
    UpdaterFixture f;
    f.p.processes.running = {{10, "Kal.exe"}};
    f.p.processes.snapshotFails = true;
    TfrmAtualizaArqs frm(*f.ctx);
    frm.EncerraProcesso("Kal.exe");
    EXPECT_TRUE(f.p.processes.terminated.empty());
    EXPECT_EQ(f.p.processes.snapshots, 1);
}

struct LoopCase {
    const char* name;
    std::vector<ProcessEntry> running;
    std::vector<std::uint32_t> unopenable;
    bool snapshotFails;
    std::vector<std::uint32_t> terminated;  // in order
    std::vector<std::uint32_t> leftRunning;
};

const std::vector<ProcessEntry> kRegister = {
    {4, "System"},
    {100, "KalBpl.exe"},
    {101, "KALBPL.EXE"},
    {102, "C:\\Kal\\KalBpl.exe"},
    {10, "KalSinc.exe"},
    {15, "Kal.exe"},
    {11, "KalSinc.exe"},
    {14, "C:\\Kal\\Kal.exe"},
    {12, "kalsinc.exe"},
    {16, "KalFid.exe"},
    {17, "ALTERA_PERMISSOES_QUANDOR.exe"},
    {18, "explorer.exe"},
    {19, "Wmr.exe"},
};

class FinalizaAplicacoesTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FinalizaAplicacoesTest, ClosesTheProductButTheUpdaterLoggingEveryEntry) {
    const LoopCase& c = GetParam();
    UpdaterFixture f;
    f.p.processes.running = c.running;
    f.p.processes.unopenable = c.unopenable;
    f.p.processes.snapshotFails = c.snapshotFails;
    TfrmAtualizaArqs frm(*f.ctx);
    frm.FinalizaAplicacoes();

    // The same lines are expected in all the cases: the log does not depend on what was running,
    // could be opened or was listed.
    EXPECT_EQ(f.LogFileLines(), ClosingLines());
    // The pause follows the last entry too, which is why the next step is stamped 13 seconds after
    // the start and not 12.
    EXPECT_EQ(f.p.clock.sleeps, std::vector<std::uint32_t>(13, 1000));
    // A new snapshot for each entry, not one shared by the loop, so a program started meanwhile
    // can still be seen when its name comes up.
    EXPECT_EQ(f.p.processes.snapshots, 13);
    EXPECT_EQ(f.p.processes.terminated, c.terminated);
    // The fake list drops what was terminated, so what remains is compared as well, in its
    // original order.
    std::vector<std::uint32_t> left;
    for (const auto& e : f.p.processes.running) left.push_back(e.id);
    EXPECT_EQ(left, c.leftRunning);
    EXPECT_TRUE(frm.boReiniciaFid) << "set on reaching the position, running or not";
}

// In "register", 15 cannot be opened, so Kal.exe yields only 14. KalSinc.exe then yields 10, 11
// and 12, KalFid.exe 16, Wmr.exe 19 and the last entry 17, although 17 is listed before 19. With
// failing snapshots the 13 processes are left as they were.
INSTANTIATE_TEST_SUITE_P(
    Registers, FinalizaAplicacoesTest,
    ::testing::Values(
        LoopCase{"register", kRegister, {15}, false, {14, 10, 11, 12, 16, 19, 17}, {4, 100, 101, 102, 15, 18}},
        LoopCase{"nothingRunning", {}, {}, false, {}, {}},
        LoopCase{"snapshotFails", kRegister, {}, true, {}, {4, 100, 101, 102, 10, 15, 11, 14, 12, 16, 17, 18, 19}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- whole sequence

const std::vector<std::string> kScriptLines = {
    " ",
    T(13) + "Criando arquivo de atualiza\xE7\xE3o",
    T(13) + "Arquivo .bat criado para realizar a copia dos arquivos",
    " ",
    T(13) + "Arquivo de atualiza\xE7\xE3o criado",
    T(13) + "Arquivo C:\\Kal\\Dados\\Kal_Bpl\\del.bat iniciado",
};

// Follows the phase from end to end. The order check, closing, script matters, since the script's
// moves need the programs to have let go of their files.
TEST(AtualizaArquivosTest, StagedFilesCloseTheProductWriteAndStartTheScriptThenClose) {
    UpdaterFixture f;
    Files(f.p.fs, {"KalSinc.exe"});
    f.p.processes.running = kRegister;
    AtualizaArquivos(*f.ctx, "Kal.exe");

    EXPECT_EQ(f.LogFileLines(), Concat(Concat(kCheckLines, ClosingLines()), kScriptLines));
    // Here 15 can be opened, so it comes first: Kal.exe heads the list of names, and 15 stands
    // before 14 among the processes.
    EXPECT_EQ(f.p.processes.terminated, (std::vector<std::uint32_t>{15, 14, 10, 11, 12, 16, 19, 17}));
    EXPECT_TRUE(f.p.fs.FileExists(kBpl + "del.bat"));
    ASSERT_EQ(f.p.shell.starts.size(), 1u);
    const auto& call = f.p.shell.starts[0];
    // From the staging folder, so that no part of its path is on a command line.
    EXPECT_EQ(call.program, "C:\\windows\\system32\\cmd.exe");
    // The script is named relative to the start directory checked below. If that directory were
    // wrong, .\del.bat would not be found.
    EXPECT_EQ(call.commandLine, "\"C:\\windows\\system32\\cmd.exe\" /c .\\del.bat");
    EXPECT_EQ(call.directory, kBpl);
    EXPECT_EQ(call.show, platform::kSwHide);
    EXPECT_EQ(f.p.window.closeRequests, 1);
    EXPECT_TRUE(f.p.fs.FileExists(kBpl + "KalSinc.exe")) << "the script moves the files, not the updater";
}

// The closing loop runs before the script is written, so a failed write finds the programs already
// terminated. The error is caught and logged within the phase, and the call returns normally.
TEST(AtualizaArquivosTest, ScriptThatCannotBeWrittenLeavesTheProgramsClosedAndStartsNothing) {
    UpdaterFixture f;
    Files(f.p.fs, {"Kal.exe"});
    f.p.fs.FailWritesTo(kBpl + "del.bat");
    f.p.processes.running = {{10, "Kal.exe"}, {11, "KalFid.exe"}};
    AtualizaArquivos(*f.ctx, "Kal.exe");

    // The log stops right after the title, with the handler's line in place of those that tell of
    // the script being created and started.
    const std::vector<std::string> failure = {" ", T(13) + "Criando arquivo de atualiza\xE7\xE3o",
                                              T(13) + "Except - AtualizaArquivos"};
    EXPECT_EQ(f.LogFileLines(), Concat(Concat(kCheckLines, ClosingLines()), failure));
    EXPECT_EQ(f.p.processes.terminated, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_TRUE(f.p.shell.starts.empty());
    // Without a script nothing would move the files or restart the programs, so the updater's
    // window is not asked to close.
    EXPECT_EQ(f.p.window.closeRequests, 0);
}

TEST(AtualizaArquivosTest, PhaseObjectIsCreatedOnceAndKept) {
    UpdaterFixture f;
    AtualizaArquivos(*f.ctx, "");
    // A plain pointer kept for comparison only; the context still owns the object.
    TfrmAtualizaArqs* first = f.ctx->frmAtualizaArqs.get();
    ASSERT_NE(first, nullptr);
    // Nothing is staged, so the phase does not set this flag itself, and it can serve as a mark on
    // the object.
    first->boReiniciaFid = true;
    AtualizaArquivos(*f.ctx, "");
    EXPECT_EQ(f.ctx->frmAtualizaArqs.get(), first);
    // A new object could be given the address of a freed one, so equal pointers alone would not
    // prove that the first was kept. The mark also shows that a new run does not clear the flag.
    EXPECT_TRUE(f.ctx->frmAtualizaArqs->boReiniciaFid);
}

struct ModeCase {
    const char* name;
    std::string argument;
    bool staged;
    // Also used as the expected number of script starts, since the two go together in these cases.
    int closeRequests;
    bool timer;
};

class InstallRunModeTest : public ::testing::TestWithParam<ModeCase> {};

// Goes in through the program's argument, which holds the mode, an underscore and then optionally
// the program name with another underscore.
TEST_P(InstallRunModeTest, RunModesReachTheInstallation) {
    const ModeCase& c = GetParam();
    UpdaterFixture f;
    // The arguments must be in place before CreateMainWindow, which reads them and starts the run.
    f.p.system.arguments = {c.argument};
    if (c.staged) Files(f.p.fs, {"Kal.exe"});
    CreateMainWindow(*f.ctx);
    EXPECT_EQ(f.p.window.closeRequests, c.closeRequests);
    EXPECT_EQ(f.p.shell.starts.size(), static_cast<std::size_t>(c.closeRequests));
    EXPECT_EQ(f.p.window.exitTimerEnabled, c.timer);
    const auto lines = f.LogFileLines();
    const auto banner = std::find(lines.begin(), lines.end(),
                                  T() + "--------------------- LOG DA COPIA DE ARQUIVOS ---------------------");
    // The search must succeed before the iterator is used. The line before the banner is the blank
    // one that opens the check's log.
    ASSERT_NE(banner, lines.end());
    // Only mode two with nothing staged ends on the check's last line; a full run logs its own end
    // after it.
    if (!c.staged && !c.timer) {
        EXPECT_EQ(std::vector<std::string>(banner - 1, lines.end()), kCheckLines)
            << "the window stays open with only the check's lines";
    }
}

// The timer belongs to the full run alone, and the close request depends only on whether something
// is staged. "fullRunStaged" therefore has both, and "modeTwoNothingStaged" neither.
INSTANTIATE_TEST_SUITE_P(Modes, InstallRunModeTest,
                         ::testing::Values(ModeCase{"modeTwoStaged", "2_Kal.exe_", true, 1, false},
                                           ModeCase{"modeTwoNoProgramStaged", "2_", true, 1, false},
                                           ModeCase{"modeTwoNothingStaged", "2_", false, 0, false},
                                           ModeCase{"fullRunStaged", "1_Kal.exe_", true, 1, true},
                                           ModeCase{"fullRunNothingStaged", "1_Kal.exe_", false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
