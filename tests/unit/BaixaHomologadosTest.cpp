// The homologated package: the scratch folder emptied, PKG_KALXXXXX.bpl
// extracted into it, its executables and libraries copied into place.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "LogLines.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "updater/frmBaixaHomologado.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using testlog::Lines;
using testlog::operator+;

// Each expected log line starts with this stamp, apart from the single blank that opens a run.
// Tests compare whole lines, so a change in the stamp's layout fails them all.
const std::string T = doubles::kLogStamp;
const std::string kSistema = "C:\\Kal\\";
const std::string kTmp = "C:\\Kal\\Dados\\TmpKAL\\";
const std::string kArquivos = "C:\\Kal\\Dados\\Arquivos\\";
const std::string kPkg = "C:\\Kal\\PKG_KALXXXXX.bpl";

// The heading of one run. Its first entry is a lone space without a stamp, and the accented
// capitals are given as single Windows-1252 bytes, so the log must not come out as UTF-8.
const Lines kInicio = {" ",
                       T + "--------------------- LOG DE ATUALIZA\xC7\xC3O ARQUIVOS HOMOLOGADOS ---------------------",
                       T + "-------- BaixaHomologados --------"};
// Logged just for folders the run had to create, scratch folder first. A case whose setup already
// holds one of them must leave that line out, and one that holds both leaves out the whole
// constant.
const Lines kPastasCriadas = {T + "ForceDirectories(" + kTmp + ")", T + "ForceDirectories(" + kArquivos + ")"};
// These lines come before the archive is opened, so they are expected even when there is no
// archive or it turns out to be unreadable.
const Lines kExtracao = {T + "zpmTableData - Inicio", T + "zpmTableData - ZipFileName: " + kPkg,
                         T + "zpmTableData - ExtrBaseDir: " + kTmp};
const Lines kExtraido = {T + "zpmTableData - Extract", T + "zpmTableData - Fim"};
// Takes the place of kExtraido when extraction fails: the Extract line is missing, the closing Fim
// line is still there, and no copy line follows. The message spells the package name in lower case
// although kPkg is in upper case.
const Lines kErro = {T + "Erro para extrair os arquivos - pkg_kalxxxxx.bpl", T + "zpmTableData - Fim"};

// Builds the copy lines in the order given, which must be the order in which the log shows them.
// Names are spelled as in the archive, not as in an existing target.
Lines Copiando(std::initializer_list<const char*> nomes) {
    Lines l;
    for (const char* n : nomes) l.push_back(T + "Copiando arquivo: " + n);
    return l;
}

// Adds the members in list order. That order matters in the refusal cases, where a good member
// stands before the bad one.
std::string Pkg(std::initializer_list<std::pair<const char*, const char*>> membros) {
    doubles::ZipBuilder zip;
    for (const auto& [nome, dados] : membros) zip.Add(nome, dados);
    return zip.Bytes();
}

struct Case {
    const char* name;
    // Fills the in-memory file system before the phase runs; whatever it leaves out, folders
    // included, does not exist at the start.
    std::function<void(doubles::MemoryFileSystem&)> setup;
    Lines log;                                 // the whole phase's log
    std::map<std::string, std::string> files;  // path -> contents after the run
    std::vector<std::string> absent;           // paths that must not exist
};

// GoogleTest finds this overload by argument lookup and prints the case name in a failure; without
// it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BaixaHomologados : public ::testing::TestWithParam<Case> {};

TEST_P(BaixaHomologados, InstallsWhatTheArchiveHolds) {
    const Case& c = GetParam();
    UpdaterFixture f;
    c.setup(f.p.fs);
    // Taken before the run because one case has no archive. The comparison at the end then proves
    // both that an archive stays and that none appears from nowhere.
    const bool hadArchive = f.p.fs.FileExists(kPkg);
    AtualizaHomologados(*f.ctx);

    EXPECT_EQ(f.LogFileLines(), c.log);
    for (const auto& [path, contents] : c.files) {
        // An assertion that stops the test, so that contents are not read from a path that does
        // not exist.
        ASSERT_TRUE(f.p.fs.FileExists(path)) << path;
        EXPECT_EQ(f.p.fs.Contents(path), contents) << path;
    }
    for (const auto& path : c.absent) EXPECT_FALSE(f.p.fs.EntryExists(path)) << path;
    // Holds for each case, the refused archives included: the folders are made before extraction
    // and stay afterwards.
    EXPECT_TRUE(f.p.fs.DirectoryExists(kTmp) && f.p.fs.DirectoryExists(kArquivos));
    EXPECT_EQ(f.p.fs.FileExists(kPkg), hadArchive) << "the archive is never removed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaixaHomologados,
    ::testing::Values(
        Case{"NoArchive", [](auto&) {}, kInicio + kPastasCriadas + kExtracao + kExtraido, {}, {}},
        Case{"ExeDllAndText",
             [](auto& fs) {
                 // The extension picks the target: KalNovo.exe goes to C:\Kal, balanca.dll to
                 // Dados\Arquivos, and leia.txt stays in the scratch folder. The absent list
                 // catches a file copied to both targets or to the wrong one.
                 fs.AddFile(kPkg, Pkg({{"KalNovo.exe", "exe"}, {"balanca.dll", "dll"}, {"leia.txt", "txt"}}));
             },
             kInicio + kPastasCriadas + kExtracao + kExtraido + Copiando({"KalNovo.exe", "balanca.dll"}),
             {{kSistema + "KalNovo.exe", "exe"}, {kArquivos + "balanca.dll", "dll"}, {kTmp + "leia.txt", "txt"}},
             {kSistema + "leia.txt", kArquivos + "leia.txt", kSistema + "balanca.dll", kArquivos + "KalNovo.exe"}},
        Case{"UpperCaseExtensionsAndExistingTargetsReplaced",
             [](auto& fs) {
                 // The extensions are matched without regard to case, and KALNOVO.EXE must replace
                 // the existing KalNovo.exe instead of landing beside it. The log keeps the
                 // archive's spelling.
                 fs.AddFile(kPkg, Pkg({{"KALNOVO.EXE", "new exe"}, {"Balanca.DLL", "new dll"}}));
                 fs.AddFile(kSistema + "KalNovo.exe", "old exe");
                 // With both folders already present, no ForceDirectories line may appear in the
                 // expected log.
                 fs.AddDirectory(kTmp);
                 fs.AddDirectory(kArquivos);
                 fs.AddFile(kArquivos + "balanca.dll", "old dll");
             },
             kInicio + kExtracao + kExtraido + Copiando({"KALNOVO.EXE", "Balanca.DLL"}),
             {{kSistema + "KalNovo.exe", "new exe"}, {kArquivos + "balanca.dll", "new dll"}},
             {}},
        Case{"SubfolderMembersStayInTheScratchFolder",
             [](auto& fs) {
                 // One member uses a slash and the other a backslash, and both must end in the
                 // drivers folder under the scratch folder. Only a.exe lies at the top level, so
                 // only a.exe is copied.
                 fs.AddFile(kPkg,
                            Pkg({{"drivers/pinpad.dll", "sub dll"}, {"drivers\\util.exe", "sub exe"}, {"a.exe", "a"}}));
                 // Adding this file also creates the scratch folder, which is why the log shows
                 // just kArquivos being created. The emptying does not reach into subfolders, so
                 // the file survives, and the copy step does not look there either.
                 fs.AddFile(kTmp + "antigo\\velho.dll", "from an earlier run");
             },
             kInicio + Lines{T + "ForceDirectories(" + kArquivos + ")"} + kExtracao + kExtraido + Copiando({"a.exe"}),
             {{kSistema + "a.exe", "a"},
              {kTmp + "drivers\\pinpad.dll", "sub dll"},
              {kTmp + "drivers\\util.exe", "sub exe"},
              {kTmp + "antigo\\velho.dll", "from an earlier run"}},
             {kArquivos + "pinpad.dll", kSistema + "util.exe", kArquivos + "velho.dll"}},
        Case{"FilesLeftInTheScratchFolderGoFirst",
             [](auto& fs) {
                 fs.AddFile(kPkg, Pkg({{"a.exe", "a"}}));
                 // Left in place, this program would be copied to C:\Kal together with the new
                 // package, although the package does not hold it.
                 fs.AddFile(kTmp + "velho.exe", "old");
                 // The hidden attribute checks that the emptying also finds hidden files; one that
                 // was passed over could be installed as a library.
                 fs.AddFile(kTmp + "oculto.dll", "hidden", std::nullopt, platform::kAttrHidden);
             },
             kInicio + Lines{T + "ForceDirectories(" + kArquivos + ")"} + kExtracao + kExtraido + Copiando({"a.exe"}),
             {{kSistema + "a.exe", "a"}},
             {kTmp + "velho.exe", kTmp + "oculto.dll", kSistema + "velho.exe", kArquivos + "oculto.dll"}},
        Case{
            "TraversalMemberRefusesTheWholeArchive",
            [](auto& fs) {
                // The good a.exe stands before the bad member, so an extraction that wrote members
                // as it met them would leave it behind. From the scratch folder, ../fora.exe would
                // resolve to C:\Kal\Dados\fora.exe; the folder above that is checked as well.
                fs.AddFile(kPkg, Pkg({{"a.exe", "a"}, {"../fora.exe", "evil"}, {"b.dll", "b"}}));
            },
            kInicio + kPastasCriadas + kExtracao + kErro,
            {},
            {kSistema + "a.exe", kTmp + "a.exe", "C:\\Kal\\Dados\\fora.exe", "C:\\Kal\\fora.exe", kArquivos + "b.dll"}},
        Case{"AbsoluteMemberRefused",
             [](auto& fs) {
                 // The member may neither be written to its own absolute path nor be cut down to
                 // x.dll inside the scratch folder.
                 fs.AddFile(kPkg, Pkg({{"C:\\Windows\\x.dll", "evil"}}));
             },
             kInicio + kPastasCriadas + kExtracao + kErro,
             {},
             {"C:\\Windows\\x.dll", kTmp + "x.dll"}},
        Case{"DamagedArchive",
             [](auto& fs) { fs.AddFile(kPkg, "not a zip archive at all, only text"); },
             kInicio + kPastasCriadas + kExtracao + kErro,
             {},
             {}},
        // One member that cannot be extracted keeps the others out too,
        // with the one error line and no copy.
        Case{"DamagedMemberInstallsNothing",
             [](auto& fs) {
                 doubles::BuiltZip z = doubles::ZipBuilder().Add("a.exe", "a", false).Add("b.dll", "b", false).Build();
                 // Changes the data of the second member, b.dll, after the archive is built. The
                 // directory and headers stay whole, so the damage shows only when the member's
                 // contents are checked against its CRC-32.
                 z.bytes[z.members[1].data] = 'x';
                 fs.AddFile(kPkg, z.bytes);
             },
             kInicio + kPastasCriadas + kExtracao + kErro,
             {},
             {kSistema + "a.exe", kTmp + "a.exe", kArquivos + "b.dll", kTmp + "b.dll"}},
        Case{"UnsupportedMemberInstallsNothing",
             [](auto& fs) {
                 doubles::ZipEntrySpec bzip2;
                 bzip2.name = "c.dll";
                 bzip2.data = "BZh91AY&SY";
                 // Method 12 is bzip2 in the ZIP format. The member comes last, so the two
                 // readable ones before it show that nothing is kept from a partly extracted
                 // archive.
                 bzip2.method = 12;
                 fs.AddFile(kPkg, doubles::ZipBuilder().Add("a.exe", "a").Add("b.dll", "b").Add(bzip2).Bytes());
             },
             kInicio + kPastasCriadas + kExtracao + kErro,
             {},
             {kSistema + "a.exe", kTmp + "a.exe", kArquivos + "b.dll", kTmp + "b.dll", kTmp + "c.dll"}},
        // Found by the fault campaign: a copy that failed left no trace in the log.
        Case{"TargetInUseIsLoggedAndPassedOver",
             [](auto& fs) {
                 fs.AddFile(kPkg, Pkg({{"Kal.exe", "new kal"}, {"KalSinc.exe", "new sinc"}}));
                 fs.AddFile(kSistema + "Kal.exe", "running kal");
                 // The copy line is logged before the attempt and the failure line after it. The
                 // old Kal.exe keeps its contents and the loop goes on to KalSinc.exe.
                 fs.FailWritesTo(kSistema + "Kal.exe");
             },
             kInicio + kPastasCriadas + kExtracao + kExtraido + Copiando({"Kal.exe"}) +
                 Lines{T + "Falha ao copiar o arquivo: Kal.exe"} + Copiando({"KalSinc.exe"}),
             {{kSistema + "Kal.exe", "running kal"}, {kSistema + "KalSinc.exe", "new sinc"}},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaixaHomologadosRuns, SecondRunInstallsTheSameFilesAgain) {
    UpdaterFixture f;
    f.p.fs.AddFile(kPkg, Pkg({{"a.exe", "a"}, {"b.dll", "b"}}));
    AtualizaHomologados(*f.ctx);
    // One installed file is altered and the other deleted, so the second run must copy again
    // without relying on what the first one did.
    f.p.fs.AddFile(kSistema + "a.exe", "changed since");
    f.p.fs.DeleteFile(kArquivos + "b.dll");
    AtualizaHomologados(*f.ctx);

    // Both runs share this part. The heading is repeated and the second run adds to the same log,
    // but kPastasCriadas appears once because the folders exist by then.
    const Lines run = kExtracao + kExtraido + Copiando({"a.exe", "b.dll"});
    EXPECT_EQ(f.LogFileLines(), kInicio + kPastasCriadas + run + kInicio + run);
    EXPECT_EQ(f.p.fs.Contents(kSistema + "a.exe"), "a");
    EXPECT_EQ(f.p.fs.Contents(kArquivos + "b.dll"), "b");
}

TEST(BaixaHomologadosRuns, ScratchFolderThatCannotBeCreatedInstallsNothing) {
    UpdaterFixture f;
    f.p.fs.AddFile(kPkg, Pkg({{"a.exe", "a"}}));
    // The scratch folder's name taken by a file: the emptying search finds
    // nothing, the extraction cannot create the folder and raises.
    f.p.fs.AddFile("C:\\Kal\\Dados\\TmpKAL", "a file");
    AtualizaHomologados(*f.ctx);
    const auto lines = f.LogFileLines();
    ASSERT_FALSE(lines.empty());
    // Only the two closing lines are compared: this case is about the extraction ending in kErro,
    // not about how the failed folder creation is logged.
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), kErro);
    EXPECT_FALSE(f.p.fs.FileExists(kSistema + "a.exe"));
}

}  // namespace
