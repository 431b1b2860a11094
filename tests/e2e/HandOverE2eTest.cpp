// KalBpl.exe under Wine with the homologated package and with a waiting copy
// of itself: the package's files distributed, the real ChangeExe.exe
// replacing the updater, the next run clearing the marker and the copy, and
// the companion refusing what it must not install.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "LogLines.h"
#include "Release.h"
#include "ReleaseKey.h"
#include "ZipBuilder.h"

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

// The literal is split because a hex escape takes every hex digit after it: "\xEDda" would swallow
// the d and the a. The accented letters are single bytes, as the log has them.
const std::string kConcluida =
    "Atualiza\xE7\xE3o conclu\xED"
    "da";
// The ending shared by the companion's refusals, split for the same reason.
const std::string kNada =
    "; nada foi substitu\xED"
    "do";

// The log's lines from the first one equal to `from` up to the one before
// `to`. The copies' lines come in the folder's listing order, which the
// Linux file system under Wine does not sort: they are sorted here, the
// executables' before the libraries'.
Lines Between(const Lines& texts, const std::string& from, const std::string& to) {
    // A missing `from` gives an empty result. `to` is searched only from there on, and if it is
    // missing the result runs to the end of the log.
    const auto first = std::find(texts.begin(), texts.end(), from);
    const auto last = std::find(first, texts.end(), to);
    Lines out(first, last);
    // Everything from the first copy line on is sorted, so the range must hold nothing but copy
    // lines after that point.
    const auto copies =
        std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("Copiando", 0) == 0; });
    const auto library = [](const std::string& l) {
        // Shorter lines are taken whole, so the subtraction cannot wrap.
        std::string tail = l.substr(l.size() >= 4 ? l.size() - 4 : 0);
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return tail == ".dll";
    };
    // False sorts before true, which puts the libraries last. Within a group the text decides, so
    // "Falha ao copiar" follows all the "Copiando" lines of the executables and not the one it
    // belongs to.
    std::sort(copies, out.end(), [&](const std::string& a, const std::string& b) {
        return std::pair(library(a), a) < std::pair(library(b), b);
    });
    return out;
}

// Updater and companion write to the same log. The companion's lines keep their order, so index 0
// is its start line and index 1 its first finding.
Lines ChangeExeLines(const Lines& texts) {
    Lines out;
    for (const auto& t : texts)
        if (t.rfind("ChangeExe - ", 0) == 0) out.push_back(t);
    return out;
}

// Files of a folder whose names look like a temporary file of a copy.
std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // Matches the markers anywhere in the name, in this folder only and not in those below it.
        if (n.find(".tmp") != std::string::npos || n.find(".TMP") != std::string::npos ||
            n.find(".anterior") != std::string::npos)
            names.push_back(n);
    }
    return names;
}

// Each test gets its own key and its own reading of the built updater, whose bytes serve to tell
// whether the installed file was replaced.
class HandOverE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test's body from running.
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
        updater_ = ReadFile(fs::path(KALBPL_DIST_DIR) / "KalBpl.exe");
        ASSERT_FALSE(updater_.empty());
    }
    // Installs the built companion unless a test names another program for that place.
    void AddCompanion(const Installation& inst,
                      const std::string& file = std::string(KALBPL_DIST_DIR) + "/ChangeExe.exe") {
        fs::copy_file(file, fs::path(inst.UnixDir()) / "ChangeExe.exe", fs::copy_options::overwrite_existing);
    }
    // The installation's release key in _dll.ini, the installed updater of
    // an older date, and beside the waiting copy the signed archive that
    // holds it and its record, as a download leaves them.
    void Prove(const Installation& inst, const std::string& copy) {
        const fs::path dir = inst.UnixDir();
        WriteFile(dir / "_dll.ini", "[Seguranca]\r\nChavePublica=" + key_.PublicKeyBase64() + "\r\n");
        // The date lies before kSignedAt, so the signed copy counts as newer than the installed
        // one. This overwrites the installed updater, so a test that wants another program there
        // must write it afterwards.
        e2e::WriteFile(dir / "KalBpl.exe", updater_, e2e::Moment{2024, 1, 2, 8, 0, 0});
        // `copy` is what gets signed, not necessarily what waits: the waiting file is written by
        // the test itself, which lets a proof and a copy disagree.
        const std::string zip = doubles::ZipBuilder().Add("KalBpl.exe", copy).Bytes();
        WriteFile(dir / "Dados" / "Trabalho" / "KalBpl.exe.zip", zip);
        // The record is made over the archive's name, the moment and the archive's bytes, and lies
        // beside the archive under the same name with ".sig".
        WriteFile(dir / "Dados" / "Trabalho" / "KalBpl.exe.zip.sig",
                  key_.SignatureRecord("KalBpl.exe.zip", kSignedAt, zip));
    }
    // Year to second without separators: 2024-06-17 10:30:00, the file time expected of the
    // updater once it is installed.
    static constexpr const char* kSignedAt = "20240617103000";
    std::string updater_;
    doubles::ReleaseKey key_;
};

// Each member of the package takes another path: a program goes to the installation folder, a
// library to Dados\Arquivos, a text file and a library in a subfolder are only extracted, and a
// running program cannot be overwritten.
TEST_F(HandOverE2e, HomologatedPackageIsDistributedOnEveryFullRun) {
    Installation inst("homolog");
    const fs::path dir = inst.UnixDir();
    const std::string dummy = ReadFile(e2e::ToolFile("dummyprogram.exe"));
    // A zip archive despite its .bpl name.
    WriteFile(dir / "PKG_KALXXXXX.bpl", doubles::ZipBuilder()
                                            .Add("KalNovo.EXE", "homologated program")
                                            .Add("balanca.dll", "homologated library")
                                            .Add("leia.txt", "notes")
                                            .Add("drivers/pinpad.dll", "in a folder of the archive")
                                            .Add("KalRodando.exe", "newer, but the old one runs")
                                            .Bytes());
    // Already there with other content, so the test shows that the copy overwrites and does not
    // only add.
    WriteFile(dir / "Dados" / "Arquivos" / "balanca.dll", "older library");
    // A program of the package that is running: the copy over it is refused.
    WriteFile(dir / "KalRodando.exe", dummy);
    auto running = inst.Run("KalRodando.exe", "");
    // The file is in use only once the program has really started; an earlier run of the updater
    // could overwrite it.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "started.txt"); }, 30s)) << "the dummy program did not start";

    // The package does not change between the two runs, and the second must distribute it again
    // all the same.
    for (int run = 1; run <= 2; ++run) {
        auto kal = inst.Start("1_");
        ASSERT_TRUE(kal->Wait(60s).has_value()) << "run " << run << " did not end by itself";
    }

    const std::string w = inst.WindowsDir();
    const Lines phase = {" ",
                         "--------------------- LOG DE ATUALIZA\xC7\xC3O ARQUIVOS HOMOLOGADOS ---------------------",
                         "-------- BaixaHomologados --------"};
    // In the order Between produces: executables by text, with the failed copy after them, then
    // the library.
    const Lines extraction = {"zpmTableData - Inicio",
                              "zpmTableData - ZipFileName: " + w + "PKG_KALXXXXX.bpl",
                              "zpmTableData - ExtrBaseDir: " + w + "Dados\\TmpKAL\\",
                              "zpmTableData - Extract",
                              "zpmTableData - Fim",
                              "Copiando arquivo: KalNovo.EXE",
                              "Copiando arquivo: KalRodando.exe",
                              "Falha ao copiar o arquivo: KalRodando.exe",
                              "Copiando arquivo: balanca.dll"};
    const Lines texts = inst.LogTexts();
    // Starts one line in, to pass over the first run's own opening line; the match found splits
    // the log into the two runs.
    const auto second = std::find(texts.begin() + 1, texts.end(), "Iniciando Execut\xE1vel");
    ASSERT_NE(second, texts.end());
    // Only the first run creates the extraction folder and logs it. The comparison begins at
    // phase[1], so the blank line before it is left out.
    EXPECT_EQ(Between(Lines(texts.begin(), second), phase[1], kConcluida),
              Lines(phase.begin() + 1, phase.end()) + Lines{"ForceDirectories(" + w + "Dados\\TmpKAL\\)"} + extraction);
    EXPECT_EQ(Between(Lines(second, texts.end()), phase[1], kConcluida),
              Lines(phase.begin() + 1, phase.end()) + extraction);

    EXPECT_EQ(ReadFile(dir / "KalNovo.EXE"), "homologated program");
    EXPECT_EQ(ReadFile(dir / "Dados" / "Arquivos" / "balanca.dll"), "homologated library");
    EXPECT_EQ(ReadFile(dir / "KalRodando.exe"), dummy) << "a running program is passed over, and logged";
    // The extracted files stay in the folder; the next check shows that the one from a subfolder
    // was not distributed.
    EXPECT_EQ(ReadFile(dir / "Dados" / "TmpKAL" / "drivers" / "pinpad.dll"), "in a folder of the archive");
    EXPECT_FALSE(fs::exists(dir / "Dados" / "Arquivos" / "pinpad.dll"));
    EXPECT_FALSE(fs::exists(dir / "leia.txt"));
    // The package survives, as it must for the later runs to distribute it.
    EXPECT_TRUE(fs::exists(dir / "PKG_KALXXXXX.bpl"));
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(dir / "Dados" / "Arquivos"), std::vector<std::string>{});
}

TEST_F(HandOverE2e, WaitingCopyReplacesTheUpdaterThroughChangeExe) {
    Installation inst("handover");
    const fs::path dir = inst.UnixDir();
    const fs::path trabalho = dir / "Dados" / "Trabalho";
    AddCompanion(inst);
    // The same program with bytes of its own at the end: valid and told apart.
    const std::string newer = updater_ + "newer build of KalBpl.exe";
    WriteFile(trabalho / "KalBpl.exe", newer);
    Prove(inst, newer);

    auto kal = inst.Start("1_");
    ASSERT_TRUE(kal->Wait(60s).has_value()) << "the run did not end";
    // The marker names the waiting file and is there as soon as the updater has ended.
    EXPECT_EQ(ReadFile(trabalho / "atu_arquivs"), "KalBpl.exe\r\n");
    // The replacement is done by another process after the updater has ended, so it has to be
    // polled for.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "KalBpl.exe") == newer; }, 60s))
        << "ChangeExe.exe did not install the waiting copy";
    // The log is polled separately, because the new file can be in place before the companion's
    // last line is written.
    ASSERT_TRUE(WaitFor([&] { return ChangeExeLines(inst.LogTexts()).size() >= 4; }, 30s));

    const std::string w = inst.WindowsDir();
    const Lines companion = ChangeExeLines(inst.LogTexts());
    ASSERT_EQ(companion.size(), 4u);
    EXPECT_EQ(companion[0],
              "ChangeExe - Inicio: \"" + w + "KalBpl.exe\" \"" + w + "Dados\\Trabalho\\KalBpl.exe\" \"KalBpl.exe\"");
    EXPECT_EQ(
        companion[1],
        std::string("ChangeExe - C\xF3pia em espera provada pela chave de release: KalBpl.exe.zip de ") + kSignedAt);
    // Only the beginning is compared, since the time waited differs from run to run.
    EXPECT_EQ(companion[2].rfind("ChangeExe - Aguardou ", 0), 0u) << companion[2];
    EXPECT_EQ(e2e::MTime(dir / "KalBpl.exe"), e2e::Local({2024, 6, 17, 10, 30, 0})) << "the signed moment";
    EXPECT_EQ(companion[3], "ChangeExe - " + w +
                                "KalBpl.exe substitu\xED"
                                "do pela c\xF3pia em espera " +
                                w + "Dados\\Trabalho\\KalBpl.exe");
    EXPECT_EQ(ReadFile(trabalho / "KalBpl.exe"), newer) << "the waiting copy stays for the next run";
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    // Every phase ran after the hand-over.
    const Lines first = inst.LogTexts();
    EXPECT_NE(std::find(first.begin(), first.end(), "-------- BaixaHomologados --------"), first.end());
    EXPECT_EQ(std::count(first.begin(), first.end(), kConcluida), 1);

    // The next run, the new updater: the marker and the copy go, nothing is handed over.
    auto next = inst.Start("1_");
    ASSERT_TRUE(next->Wait(60s).has_value()) << "the next run did not end by itself";
    EXPECT_FALSE(fs::exists(trabalho / "atu_arquivs"));
    EXPECT_FALSE(fs::exists(trabalho / "KalBpl.exe"));
    EXPECT_EQ(ReadFile(dir / "KalBpl.exe"), newer);
    const Lines all = inst.LogTexts();
    ASSERT_GT(all.size(), first.size());
    const Lines after(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    // With the waiting copy installed there is nothing to hand over, so the companion must not
    // have been started again.
    EXPECT_EQ(ChangeExeLines(after), Lines{});
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), kConcluida);
}

TEST_F(HandOverE2e, WaitingCopyThatIsNoProgramIsRefused) {
    Installation inst("notexe");
    const fs::path dir = inst.UnixDir();
    AddCompanion(inst);
    // Begins with the two letters that open a Windows executable, so a check of these alone would
    // accept it. No proof is written either, and yet the refusal names the file's form, which
    // shows that this is tested before the proof.
    WriteFile(dir / "Dados" / "Trabalho" / "KalBpl.exe", "MZ, and then a page of text");

    auto kal = inst.Start("1_");
    ASSERT_TRUE(kal->Wait(60s).has_value());
    ASSERT_TRUE(WaitFor([&] { return ChangeExeLines(inst.LogTexts()).size() >= 2; }, 30s));
    const std::string w = inst.WindowsDir();
    EXPECT_EQ(ChangeExeLines(inst.LogTexts())[1],
              "ChangeExe - A c\xF3pia em espera n\xE3o \xE9 um execut\xE1vel completo do Windows: " + w +
                  "Dados\\Trabalho\\KalBpl.exe" + kNada);
    EXPECT_EQ(ReadFile(dir / "KalBpl.exe"), updater_);
}

// Anyone who can write the working folder can drop a copy there: without a
// proof from the release key, or with a genuine proof of other bytes, it is
// not installed.
TEST_F(HandOverE2e, DroppedCopyWithoutAProofIsRefused) {
    // `why` is a piece of text the refusal must contain, so that each case is refused for its own
    // reason: the missing archive by its name, the swapped copy by the word for differing.
    const struct {
        const char* name;
        bool proof;
        std::string why;
    } cases[] = {
        {"unsigned", false, "KalBpl.exe.zip"},
        {"swapped", true, "difere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst(std::string("dropped-") + c.name);
        const fs::path dir = inst.UnixDir();
        AddCompanion(inst);
        const std::string crafted = updater_ + "crafted by whoever writes the working folder";
        if (c.proof) {
            // A genuine proof, but for a build with other bytes than the copy that waits.
            Prove(inst, updater_ + "the release's own build");
        } else {
            // Called for the key in the settings and the dated updater; removing the archive and
            // its record then leaves the proof as the only thing missing.
            Prove(inst, crafted);
            fs::remove(dir / "Dados" / "Trabalho" / "KalBpl.exe.zip");
            fs::remove(dir / "Dados" / "Trabalho" / "KalBpl.exe.zip.sig");
        }
        WriteFile(dir / "Dados" / "Trabalho" / "KalBpl.exe", crafted);

        auto kal = inst.Start("1_");
        ASSERT_TRUE(kal->Wait(60s).has_value());
        ASSERT_TRUE(WaitFor([&] { return ChangeExeLines(inst.LogTexts()).size() >= 2; }, 60s));
        const std::string line = ChangeExeLines(inst.LogTexts())[1];
        EXPECT_EQ(line.rfind("ChangeExe - A c\xF3pia em espera n\xE3o foi provada pela chave de release: ", 0), 0u)
            << line;
        EXPECT_NE(line.find(c.why), std::string::npos) << line;
        EXPECT_EQ(ReadFile(dir / "KalBpl.exe"), updater_);
        EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    }
}

// The two ways an updater can block its own replacement: by holding its mutex, or by its file
// being in use.
struct Holder {
    const char* name;
    bool realUpdater;  // else a program without the mutex runs the executable's file
};

// Lets GoogleTest print a parameter by name in its messages instead of as raw bytes.
void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }

class UpdaterThatDoesNotEnd : public HandOverE2e, public ::testing::WithParamInterface<Holder> {};

TEST_P(UpdaterThatDoesNotEnd, LeavesTheOldUpdaterInPlace) {
    Installation inst(GetParam().name);
    const fs::path dir = inst.UnixDir();
    // Another build of the companion, whose wait is set through the environment below, so the test
    // does not sit through a full one.
    AddCompanion(inst, e2e::ToolFile("changeexe_espera.exe"));
    const std::string newer = updater_ + "newer build of KalBpl.exe";
    WriteFile(dir / "Dados" / "Trabalho" / "KalBpl.exe", newer);
    Prove(inst, newer);

    std::unique_ptr<Child> holder;
    if (GetParam().realUpdater) {
        holder = inst.Start("3_");  // an invalid mode: the window stays open, the mutex held
        ASSERT_TRUE(inst.WaitForLastLine("Par\xE2metro 3 inv\xE1lido!", 30s));
    } else {
        // Takes the place of the updater that Prove has just written, with the same old date, so
        // the waiting copy is still the newer one.
        e2e::WriteFile(dir / "KalBpl.exe", ReadFile(e2e::ToolFile("dummyprogram.exe")),
                       e2e::Moment{2024, 1, 2, 8, 0, 0});
        holder = inst.Run("KalBpl.exe", "");
        ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "started.txt"); }, 30s));
    }
    // Read after the holder has started, since the installed program differs between the two
    // cases.
    const std::string installed = ReadFile(dir / "KalBpl.exe");

    const std::string w = inst.WindowsDir();
    // Set before the companion starts, which inherits it, and removed right after so that later
    // tests in this process do not.
    setenv("CHANGEEXE_ESPERA_MS", "2000", 1);
    // The same three arguments the updater passes in a real hand-over: the installed file, the
    // waiting copy and the program's name.
    Child companion(
        {KALBPL_WINE, w + "ChangeExe.exe", w + "KalBpl.exe", w + "Dados\\Trabalho\\KalBpl.exe", "KalBpl.exe"},
        inst.UnixDir());
    unsetenv("CHANGEEXE_ESPERA_MS");
    const auto status = companion.Wait(60s);
    ASSERT_TRUE(status.has_value()) << "ChangeExe.exe did not give up";
    EXPECT_EQ(*status, 3);
    // The companion must give up and not end the program that blocks it.
    EXPECT_TRUE(holder->Running());
    EXPECT_EQ(ReadFile(dir / "KalBpl.exe"), installed);
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    const Lines lines = ChangeExeLines(inst.LogTexts());
    // The start line and the refusal, nothing in between.
    ASSERT_EQ(lines.size(), 2u);
    // The wait of 2000 ms is reported in seconds with a decimal comma; the prefix fixes the 2 and
    // leaves the fraction open, as it varies.
    const std::string prefix = "ChangeExe - O KalBpl.exe n\xE3o terminou em 2,";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - kNada.size()), kNada) << lines[1];
}

// The parameter's name becomes the end of the test's name, so it may hold only letters, digits and
// underscores; the test also passes it to Installation.
INSTANTIATE_TEST_SUITE_P(Holders, UpdaterThatDoesNotEnd,
                         ::testing::Values(Holder{"mutex", true}, Holder{"image", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
