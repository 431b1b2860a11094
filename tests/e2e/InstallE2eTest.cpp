// KalBpl.exe "2_..." under Wine: the running programs are closed, del.bat
// moves the staged program files into the installation folder, restarts
// the programs and deletes itself; with nothing staged only the check runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "LogLines.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::Installation;
using e2e::ReadFile;
using e2e::WaitFor;
using e2e::WriteFile;
using testlog::Lines;
using testlog::operator+;

Lines StartLines(const std::string& argument, const std::string& programa) {
    return {"Iniciando Execut\xE1vel",        "TrataParametros(" + argument + ") - Inicio",
            "stParametros: " + argument,      "inParam: 2",
            "Reiniciar Sistema: " + programa, "TrataParametros - Final"};
}

const Lines kCheckLines = {" ", "--------------------- LOG DA COPIA DE ARQUIVOS ---------------------", " ",
                           "Verifica se existem arquivos para serem atualizados", "VerificaAtualizacao() - Final"};

Lines ClosingLines() {
    Lines lines = {" ",
                   "Finalizando aplica\xE7\xF5"
                   "es que est\xE3o sendo executados"};
    for (const char* name :
         {"Kal.exe", "KalSinc.exe", "KalImp.exe", "KalTab.exe", "KalExp.exe", "KalFid.exe", "KalExt.exe", "KalAut.exe",
          "Dov.exe", "Wmr.exe", "KalCat.exe", "KalInner.exe", "Altera_Permissoes_Quandor.EXE"}) {
        lines.push_back(std::string("Verifica se o ") + name + " esta sendo executado");
        lines.push_back(std::string(name) + " encerrado");
    }
    return lines;
}

// The lines of started.txt: one per start of a dummy program, its file
// name and a tab before its (empty) arguments.
Lines Started(const Installation& inst) {
    const std::string text = ReadFile(inst.UnixDir() + "started.txt");
    Lines lines;
    std::size_t start = 0;
    for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(text.substr(start, p - start));
    return lines;
}

std::set<std::string> FileNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// hh:mm:ss of a log line as seconds of the day.
int SecondOfDay(const std::string& line) {
    return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 + std::stoi(line.substr(17, 2));
}

class InstallE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
        dummy_ = ReadFile(e2e::ToolFile("dummyprogram.exe"));
        ASSERT_FALSE(dummy_.empty()) << "no " << e2e::ToolFile("dummyprogram.exe");
    }

    // Copies the dummy program into the folder as name and starts it; waits
    // until it has recorded its start, so the starts come in a known order.
    std::unique_ptr<Child> StartDummy(const Installation& inst, const std::string& name) {
        WriteFile(inst.UnixDir() + name, dummy_);
        const std::size_t before = Started(inst).size();
        auto child = inst.Run(name, "");
        EXPECT_TRUE(WaitFor([&] { return Started(inst).size() > before; }, 30s)) << name << " did not start";
        return child;
    }

    std::string dummy_;
};

// A folder whose name holds "%" must reach the script as written: the
// interpreter expands "%PATH%" wherever it reads a command line.
class InstallFolderE2e : public InstallE2e, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Folders, InstallFolderE2e, ::testing::Values("install", "loja %PATH% 1"),
                         [](const auto& info) { return info.index == 0 ? "Plain" : "WithPercent"; });

TEST_P(InstallFolderE2e, StagedProgramFilesAreInstalledAndTheProgramsRestarted) {
    Installation inst(GetParam());
    const fs::path dir = inst.UnixDir();
    const fs::path staging = dir / "Dados" / "Kal_Bpl";
    // The newer Kal.exe is the same program with bytes of its own at the end.
    const std::string newKal = dummy_ + "newer build of Kal.exe";
    WriteFile(staging / "Kal.exe", newKal);
    WriteFile(staging / "PKG_Vendas.bpl", "package, new");
    WriteFile(staging / "bemafi64.dll", "peripheral driver");
    WriteFile(dir / "PKG_Vendas.bpl", "package, old");

    std::vector<std::unique_ptr<Child>> dummies;
    for (const char* name : {"KalSinc.exe", "Kal.exe", "KalFid.exe"}) dummies.push_back(StartDummy(inst, name));
    ASSERT_EQ(Started(inst), (Lines{"KalSinc.exe\t", "Kal.exe\t", "KalFid.exe\t"}));

    auto kal = inst.Start("2_Kal.exe_");
    const auto status = kal->Wait(90s);
    ASSERT_TRUE(status.has_value()) << "KalBpl.exe 2_Kal.exe_ did not end after starting the script";
    EXPECT_EQ(*status, 0);
    for (std::size_t i = 0; i < dummies.size(); ++i)
        EXPECT_TRUE(dummies[i]->Wait(10s).has_value()) << "dummy " << i << " was not terminated";

    // The script pauses, moves, pauses again, starts the two programs and deletes itself.
    const bool scriptDone = WaitFor([&] { return Started(inst).size() >= 5 && !fs::exists(staging / "del.bat"); }, 60s);
    EXPECT_TRUE(scriptDone) << "started.txt:\n" << ReadFile(dir / "started.txt");

    const Lines started = Started(inst);
    ASSERT_EQ(started.size(), 5u);
    // The two restarts race for the file; each comes once.
    EXPECT_EQ(std::multiset<std::string>(started.begin() + 3, started.end()),
              (std::multiset<std::string>{"Kal.exe\t", "KalFid.exe\t"}));
    EXPECT_EQ(ReadFile(dir / "Kal.exe"), newKal);
    EXPECT_EQ(ReadFile(dir / "PKG_Vendas.bpl"), "package, new");
    EXPECT_FALSE(fs::exists(dir / "bemafi64.dll"));
    EXPECT_EQ(ReadFile(staging / "bemafi64.dll"), "peripheral driver");
    const auto log = inst.LogLines();
    ASSERT_FALSE(log.empty());
    std::set<std::string> left = FileNames(staging);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("bemafi64.dll"), 1u);
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("Log_Baixa", 0) == 0; }), 1);

    const Lines expected = StartLines("2_Kal.exe_", "Kal.exe") + kCheckLines + ClosingLines() +
                           Lines{" ",
                                 "Criando arquivo de atualiza\xE7\xE3o",
                                 "Arquivo .bat criado para realizar a copia dos arquivos",
                                 " ",
                                 "Arquivo de atualiza\xE7\xE3o criado",
                                 "Arquivo " + inst.WindowsDir() + "Dados\\Kal_Bpl\\del.bat iniciado"};
    EXPECT_EQ(inst.LogTexts(), expected);

    // Thirteen pauses of a second lie between the first closing line and the script's banner.
    const auto first = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find(" - Verifica se o Kal.exe esta sendo executado") != std::string::npos;
    });
    const auto script = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find(" - Criando arquivo de atualiza\xE7\xE3o") != std::string::npos;
    });
    ASSERT_TRUE(first != log.end() && script != log.end());
    EXPECT_GE((SecondOfDay(*script) - SecondOfDay(*first) + 86400) % 86400, 12);

    // The restarted programs were left running by the script, which is gone.
    EXPECT_GE(inst.KillProcesses(), 2);
}

TEST_F(InstallE2e, NothingStagedRunsOnlyTheCheckAndLeavesTheWindowOpen) {
    Installation inst("nostage");
    const fs::path staging = fs::path(inst.UnixDir()) / "Dados" / "Kal_Bpl";
    // An old month's log and other files are no program files to install.
    WriteFile(staging / "Log_Baixa0199.txt", "old log\r\n");
    WriteFile(staging / "leia.txt", "x");
    auto running = StartDummy(inst, "Kal.exe");

    auto kal = inst.Start("2_");
    ASSERT_TRUE(inst.WaitForLastLine("VerificaAtualizacao() - Final", 30s)) << "no end of the check";
    EXPECT_FALSE(kal->Wait(8s).has_value()) << "the program ended by itself";
    EXPECT_TRUE(running->Running()) << "a program was closed with nothing to install";

    const auto closed = inst.Tool("closewindow.exe", {"--timeout", "10", e2e::kCaptionUtf8}, 30s);
    EXPECT_EQ(closed.status, 0) << closed.output;
    const auto status = kal->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(inst.LogTexts(), StartLines("2_", "") + kCheckLines);
    EXPECT_FALSE(fs::exists(staging / "del.bat"));
    EXPECT_EQ(Started(inst), Lines{"Kal.exe\t"});
}

}  // namespace
