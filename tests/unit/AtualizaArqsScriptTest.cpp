// del.bat: its exact bytes, the restart line's name check, the code page in
// which the command interpreter reads it, and its replacement.
#include <gtest/gtest.h>

#include <cstdio>

#include "TestPlatform.h"
#include "updater/frmAtualizaArqs.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;

const std::string kBpl = "C:\\Kal\\Dados\\Kal_Bpl\\";
// The fake clock stands at 10:05:33 when the phase begins, and the closing loop sleeps 13 times
// for one second, so the script step is stamped 10:05:46.
const std::string T13 = "17/06/2024 10:05:46 - ";  // after the 13 pauses

const std::string kHead =
    "ping -n 2 127.0.0.1 > NUL\r\n"
    "move \"C:\\Kal\\Dados\\Kal_Bpl\\*.bpl\" \"C:\\Kal\\\"\r\n"
    "move \"C:\\Kal\\Dados\\Kal_Bpl\\*.exe\" \"C:\\Kal\\\"\r\n"
    "ping -n 4 127.0.0.1 > NUL\r\n";
// The empty pair of quotes is the window title. Without it, start would take the quoted path as
// the title and run nothing.
const std::string kFid = "start \"\" \"C:\\Kal\\KalFid.exe\"\r\n";
// The script deletes itself in its last line. The interpreter reads a batch file as it goes, so a
// line placed after this one could not be relied on to run.
const std::string kTail = "del /S /F /Q \"C:\\Kal\\Dados\\Kal_Bpl\\del.bat\"\r\n";

// The phase's log from the script's banner on.
std::vector<std::string> ScriptLog(const std::vector<std::string>& lines) {
    // The phase logs a bare blank line just before the title, so the slice starts one line earlier
    // and relies on the title not being the first line.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == T13 + "Criando arquivo de atualiza\xE7\xE3o")
            return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(i) - 1, lines.end());
    // Without the title the result is empty, which cannot equal the expected log, so the
    // comparison fails.
    return {};
}

// The refusal, when there is one, stands between the title and the line saying that the script was
// created: a refused name is reported but does not stop the script.
std::vector<std::string> ExpectedScriptLog(const std::string& refusal) {
    std::vector<std::string> lines = {" ", T13 + "Criando arquivo de atualiza\xE7\xE3o"};
    if (!refusal.empty()) lines.push_back(T13 + refusal);
    lines.push_back(T13 + "Arquivo .bat criado para realizar a copia dos arquivos");
    lines.push_back(" ");
    lines.push_back(T13 + "Arquivo de atualiza\xE7\xE3o criado");
    lines.push_back(T13 + "Arquivo C:\\Kal\\Dados\\Kal_Bpl\\del.bat iniciado");
    return lines;
}

struct ScriptCase {
    std::string name;
    std::string stPrograma;
    std::string script;
    std::string refusal;  // the log line naming a refused program, or ""
};

class CriaArquivoAtualizacaoTest : public ::testing::TestWithParam<ScriptCase> {};

// Runs the whole phase instead of the script step alone. The closing loop then supplies both the
// KalFid line and the 13 seconds in the log stamps.
TEST_P(CriaArquivoAtualizacaoTest, WritesTheScriptBytes) {
    const ScriptCase& c = GetParam();
    UpdaterFixture f;
    // A staged program file is needed here, since with nothing pending the phase ends after the
    // check and writes no script.
    f.p.fs.AddFile(kBpl + "Kal.exe", "new");
    AtualizaArquivos(*f.ctx, c.stPrograma);
    EXPECT_EQ(f.p.fs.Contents(kBpl + "del.bat"), c.script);
    EXPECT_EQ(ScriptLog(f.LogFileLines()), ExpectedScriptLog(c.refusal));
    // This holds for refused names too: the script is still started once and the window is asked
    // to close, only without the restart line of the named program.
    EXPECT_EQ(f.p.shell.starts.size(), 1u);
    EXPECT_EQ(f.p.window.closeRequests, 1);
}

std::vector<ScriptCase> ScriptCases() {
    // An empty name adds no line and is not logged as refused. Naming KalFid.exe gives its start
    // line twice, because the fixed KalFid line is added without comparing the two.
    std::vector<ScriptCase> cases = {
        {"noProgram", "", kHead + kFid + kTail, ""},
        {"named", "Kal.exe", kHead + "start \"\" \"C:\\Kal\\Kal.exe\"\r\n" + kFid + kTail, ""},
        {"everyAllowedCharacter", "Kal Teste (2)_v-1.0.exe",
         kHead + "start \"\" \"C:\\Kal\\Kal Teste (2)_v-1.0.exe\"\r\n" + kFid + kTail, ""},
        {"namedFid", "KalFid.exe", kHead + kFid + kFid + kTail, ""},
    };
    const std::string refused = "Programa a reiniciar recusado, nome inv\xE1lido: \"";
    // Every character that could quote, chain, redirect, expand or leave the folder,
    // and any other outside the plain set.
    const std::string forbidden = "\"&|<>^%\\/:*?!;,=+@#$~'`[]{}\t\xE7\xA0";
    // Each character sits inside a name that is otherwise allowed, so it alone can be the reason
    // for the refusal.
    for (const char ch : forbidden) {
        char hex[8];
        // Test names may hold only letters, digits and underscores, hence the hex form. The cast
        // keeps \xE7 at E7, where a signed char would be widened to FFFFFFE7.
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(ch));
        // A control character is shown as '?' so that the refusal stays one line.
        const char shown = static_cast<unsigned char>(ch) < 0x20 ? '?' : ch;
        // The tab gives refused_09 and is logged as Kal?.exe, while \xE7 gives refused_E7 and is
        // logged unchanged.
        cases.push_back({std::string("refused_") + hex, "Kal" + std::string(1, ch) + ".exe", kHead + kFid + kTail,
                         refused + "Kal" + std::string(1, shown) + ".exe\""});
    }
    // Written as it is, this name would close the quotes after Kal.exe and make calc a command of
    // its own in the script.
    cases.push_back(
        {"refusedCommand", "Kal.exe\" & calc & \"", kHead + kFid + kTail, refused + "Kal.exe\" & calc & \"\""});
    // Appended to C:\Kal\, this name would lead out of the program folder and into C:\Windows.
    cases.push_back(
        {"refusedParent", "..\\Windows\\calc.exe", kHead + kFid + kTail, refused + "..\\Windows\\calc.exe\""});
    // Dots and blanks are allowed within a name, as the everyAllowedCharacter case shows, so names
    // made only of them need a rule beyond the character set. C:\Kal\. is the folder itself.
    cases.push_back({"refusedDot", ".", kHead + kFid + kTail, refused + ".\""});
    cases.push_back({"refusedDotDot", "..", kHead + kFid + kTail, refused + "..\""});
    cases.push_back({"refusedBlanks", "  ", kHead + kFid + kTail, refused + "  \""});
    // A carriage return could break the script line and the log line in two. The log shows it as
    // '?', like the tab in the loop above.
    cases.push_back({"refusedCarriageReturn", "Kal\r.exe", kHead + kFid + kTail, refused + "Kal?.exe\""});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, CriaArquivoAtualizacaoTest, ::testing::ValuesIn(ScriptCases()),
                         [](const auto& info) { return info.param.name; });

// Calls the script step on a new object, so the closing loop has not run and boReiniciaFid is
// still unset. The named program gets its line all the same.
TEST(CriaArquivoAtualizacaoFlagTest, LeavesOutTheFidLineUntilTheLoopReachedIt) {
    struct Case {
        std::string stPrograma, script;
    };
    for (const Case& c :
         {Case{"", kHead + kTail}, Case{"Kal.exe", kHead + "start \"\" \"C:\\Kal\\Kal.exe\"\r\n" + kTail}}) {
        UpdaterFixture f;
        f.p.fs.ForceDirectories(kBpl);
        TfrmAtualizaArqs frm(*f.ctx);
        frm.CriaArquivoAtualizacao(c.stPrograma);
        EXPECT_EQ(f.p.fs.Contents(kBpl + "del.bat"), c.script) << c.stPrograma;
    }
}

TEST(CriaArquivoAtualizacaoFileTest, ReplacesAnOldScript) {
    UpdaterFixture f;
    f.p.fs.AddFile(kBpl + "Kal.exe", "new");
    // The old script is longer than the new one, so writing over it without cutting it off would
    // leave its last bytes behind, and the interpreter would run them.
    f.p.fs.AddFile(kBpl + "del.bat", std::string(500, 'x') + "\r\nstart evil.exe\r\n");
    AtualizaArquivos(*f.ctx, "Kal.exe");
    EXPECT_EQ(f.p.fs.Contents(kBpl + "del.bat"), kHead + "start \"\" \"C:\\Kal\\Kal.exe\"\r\n" + kFid + kTail);
}

// The same folder is expected in two encodings. The interpreter reads a batch file in the OEM code
// page, so the script holds 0xC6, while the log and the start directory keep the ANSI byte 0xE3.
TEST(CriaArquivoAtualizacaoFileTest, AccentedFolderIsWrittenInTheOemCodePageAndLoggedInAnsi) {
    UpdaterFixture f;
    f.p.system.executablePath = "C:\\Lojas\\S\xE3o Paulo\\Kal\\KalBpl.exe";
    // The context takes its folders from the executable path when it is built, so a changed path
    // needs a new context.
    f.ctx = std::make_unique<UpdaterContext>(f.p.os, f.pacote);
    const std::string bpl = "C:\\Lojas\\S\xE3o Paulo\\Kal\\Dados\\Kal_Bpl\\";
    f.p.fs.AddFile(bpl + "PKG_Vendas.bpl", "new");
    AtualizaArquivos(*f.ctx, "Kal.exe");

    // 0xC6 is the letter a with tilde in code page 850.
    EXPECT_EQ(f.p.fs.Contents(bpl + "del.bat"),
              "ping -n 2 127.0.0.1 > NUL\r\n"
              "move \"C:\\Lojas\\S\xC6o Paulo\\Kal\\Dados\\Kal_Bpl\\*.bpl\" \"C:\\Lojas\\S\xC6o Paulo\\Kal\\\"\r\n"
              "move \"C:\\Lojas\\S\xC6o Paulo\\Kal\\Dados\\Kal_Bpl\\*.exe\" \"C:\\Lojas\\S\xC6o Paulo\\Kal\\\"\r\n"
              "ping -n 4 127.0.0.1 > NUL\r\n"
              "start \"\" \"C:\\Lojas\\S\xC6o Paulo\\Kal\\Kal.exe\"\r\n"
              "start \"\" \"C:\\Lojas\\S\xC6o Paulo\\Kal\\KalFid.exe\"\r\n"
              "del /S /F /Q \"C:\\Lojas\\S\xC6o Paulo\\Kal\\Dados\\Kal_Bpl\\del.bat\"\r\n");
    // Ends the test here when nothing was started, since the next line reads the first element.
    ASSERT_EQ(f.p.shell.starts.size(), 1u);
    EXPECT_EQ(f.p.shell.starts[0].directory, bpl);
    const auto lines = f.LogFileLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), T13 + "Arquivo " + bpl + "del.bat iniciado");
}

}  // namespace

namespace {

using doubles::UpdaterFixture;

// Here sis must end with a backslash, because the program name is appended directly. Call this
// before the phase runs, since it replaces the fixture's context.
void InFolder(UpdaterFixture& f, const std::string& sis) {
    f.p.system.executablePath = sis + "KalBpl.exe";
    f.ctx = std::make_unique<UpdaterContext>(f.p.os, f.pacote);
}

// Within a batch file %PATH% is expanded even between quotes, and a doubled percent sign stands
// for a single one. Only the script's text is doubled; the real folder keeps its name.
TEST(CriaArquivoAtualizacaoFolderTest, PercentInTheFolderIsDoubled) {
    const std::string sis = "C:\\Loja %PATH%\\";
    UpdaterFixture f;
    InFolder(f, sis);
    f.p.fs.AddFile(sis + "Dados\\Kal_Bpl\\Kal.exe", "new");
    AtualizaArquivos(*f.ctx, "Kal.exe");
    EXPECT_EQ(f.p.fs.Contents(sis + "Dados\\Kal_Bpl\\del.bat"),
              "ping -n 2 127.0.0.1 > NUL\r\n"
              "move \"C:\\Loja %%PATH%%\\Dados\\Kal_Bpl\\*.bpl\" \"C:\\Loja %%PATH%%\\\"\r\n"
              "move \"C:\\Loja %%PATH%%\\Dados\\Kal_Bpl\\*.exe\" \"C:\\Loja %%PATH%%\\\"\r\n"
              "ping -n 4 127.0.0.1 > NUL\r\n"
              "start \"\" \"C:\\Loja %%PATH%%\\Kal.exe\"\r\n"
              "start \"\" \"C:\\Loja %%PATH%%\\KalFid.exe\"\r\n"
              "del /S /F /Q \"C:\\Loja %%PATH%%\\Dados\\Kal_Bpl\\del.bat\"\r\n");
    // Nothing of the folder on the command line that starts it.
    ASSERT_EQ(f.p.shell.starts.size(), 1u);
    // Doubling has no such effect on a cmd /c command line, so the folder is passed as the start
    // directory, with its percent signs as they are.
    EXPECT_EQ(f.p.shell.starts[0].commandLine.find('%'), std::string::npos);
    EXPECT_EQ(f.p.shell.starts[0].directory, sis + "Dados\\Kal_Bpl\\");
}

// A folder that the script cannot name safely: nothing is closed, no script
// is written or started, one line says why, the staged files wait.
TEST(CriaArquivoAtualizacaoFolderTest, UnsafeFolderWritesNoScript) {
    const std::string unsafe[] = {
        "C:\\Loja\" & calc & \"\\",     // a quote would end the quoting
        "C:\\Loja \x93x\x94 & calc\\",  // typographic quotes: no OEM equivalent, best-fit would give '"'
        "C:\\Loja \x80\\",              // the euro sign: nothing in the OEM page
        "C:\\Loj?\\",                   // what a letter without an ANSI equivalent became
    };
    for (const std::string& sis : unsafe) {
        UpdaterFixture f;
        InFolder(f, sis);
        const std::string bpl = sis + "Dados\\Kal_Bpl\\";
        f.p.fs.AddFile(bpl + "Kal.exe", "new");
        // This program would be terminated if the closing loop ran, so its survival shows that the
        // folder is judged before anything is closed.
        f.p.processes.running = {{10, "Kal.exe"}};
        AtualizaArquivos(*f.ctx, "Kal.exe");
        EXPECT_FALSE(f.p.fs.FileExists(bpl + "del.bat")) << sis;
        EXPECT_EQ(f.p.fs.Contents(bpl + "Kal.exe"), "new") << sis;
        EXPECT_TRUE(f.p.shell.starts.empty()) << sis;
        EXPECT_EQ(f.p.window.closeRequests, 0) << sis;
        EXPECT_TRUE(f.p.processes.terminated.empty()) << sis;
        const auto lines = f.LogFileLines();
        ASSERT_FALSE(lines.empty());
        // The stamp "17/06/2024 10:05:46 - " is 22 characters long. It is cut off because no pause
        // has taken place here, so T13 would not match.
        EXPECT_EQ(lines.back().substr(22),
                  "Arquivo de atualiza\xE7\xE3o n\xE3o criado, pasta com caractere inseguro: " + sis +
                      " - os arquivos ficam em " + bpl + " para a pr\xF3xima atualiza\xE7\xE3o")
            << sis;
    }
}

}  // namespace
