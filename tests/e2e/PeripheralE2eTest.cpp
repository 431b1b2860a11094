// KalBpl.exe under Wine against kalsrv: the peripheral phase of a register
// that takes peripheral updates installs and registers what is newer, leaves
// a file in use as it was, and a register whose switch is off touches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "DataSetFileWriter.h"
#include "Harness.h"
#include "LogLines.h"
#include "PeripheralTexts.h"
#include "Release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Installation;
using e2e::Kalsrv;
using e2e::Local;
using e2e::MTime;
using e2e::ReadFile;
using e2e::WriteFile;
using testlog::Lines;

const e2e::Moment kNew{2026, 11, 30, 14, 15, 17};  // an odd second, kept by peripheral dates
// Nearly two years before kNew, so the installed file is clearly the older one whatever the time
// zone.
const e2e::Moment kOld{2025, 1, 2, 3, 4, 6};
using namespace periphlog;

// The texts of the last run's peripheral phase, from its banner on, with the
// date-time that each report line carries of its own taken off.
Lines PeripheralPhase(const Installation& inst) {
    const Lines texts = inst.LogTexts();
    // Searches from the end because a second run in the same installation adds to the same log;
    // the first banner met this way belongs to the last run.
    const auto banner = std::find(texts.rbegin(), texts.rend(), kBanner);
    // The marker line matches no expected text, so the caller's checks fail and a printed phase
    // says why.
    if (banner == texts.rend()) return {"<no peripheral phase>"};
    Lines out;
    // The base of a reverse iterator points one element past the one found, so the phase starts
    // after its own banner. It ends at the next phase's banner or at the end of the log.
    for (auto it = banner.base(); it != texts.end() && it->rfind("---------------------LOG", 0) != 0; ++it) {
        const auto report = it->find(" - Arquivo: ");
        const auto summary = it->find("ATU_BAIX_PERIF_ERR");
        // Cuts off whatever stands before the marker: a line "<date-time> - Arquivo: X" is kept as
        // " - Arquivo: X". Lines without either marker are kept whole.
        out.push_back(report != std::string::npos    ? it->substr(report)
                      : summary != std::string::npos ? it->substr(summary)
                                                     : *it);
    }
    return out;
}
bool Has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// An empty result means that the phase logged no summary, which is what a run with nothing out of
// date is expected to give.
std::string Summary(const Lines& phase) {
    for (const auto& l : phase)
        if (l.rfind("ATU_BAIX_PERIF_ERR", 0) == 0) return l;
    return "";
}
// Sorted because directory_iterator gives no fixed order. It throws when the folder is missing, so
// comparing the result with an empty list also shows that the folder exists.
Lines FilesIn(const fs::path& dir) {
    Lines out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The value the test COM server left under its key, as reg.exe shows it; "" when none.
std::string ComServerValue(const Installation& inst, const std::string& value) {
    // The key carries the installation's folder name, so the values of one test are not mistaken
    // for those of another in the same Wine prefix.
    const auto r = e2e::RunCommand(
        {KALBPL_WINE, "reg", "query", "HKCU\\Software\\KalBplTests\\ComServer\\" + inst.FolderName(), "/v", value},
        60s);
    const auto at = r.output.find(value);
    if (r.status != 0 || at == std::string::npos) return "";
    std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    // The line holds name, type and data parted by blanks, so the text after the last blank is the
    // data: "Registered REG_DWORD 0x1" gives "0x1". A value with blanks in it would be cut.
    return line.substr(line.find_last_of(' ') + 1);
}

class PeripheralE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
    }
    // A register 0001/002, named by its cdsFilialCaixa.cds, of kalsrv's release,
    // with an older SWMFD.dll than the server's.
    void Prepare(Installation& inst, Kalsrv& srv, const std::string& serverDriver) {
        // The order matters. The server's file is in place before the server starts, and _dll.ini
        // comes after Start because the port is not known until the server has chosen one.
        WriteFile(srv.Peripherals() / "SWMFD.dll", serverDriver, kNew);
        WriteFile(fs::path(inst.UnixDir()) / "SWMFD.dll", "version 1", kOld);
        const int port = srv.Start();
        ASSERT_NE(port, 0);
        // The unnamed stream is closed at the end of its statement, so the settings are on disk
        // before the program is started.
        std::ofstream(inst.UnixDir() + "_dll.ini", std::ios::binary)
            << "[Servidor]\r\nHost=127.0.0.1\r\nPorta=" << port << "\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n"
            << "[Seguranca]\r\n"
            << srv.KeyLine() << "\r\n";
        std::ofstream(inst.UnixDir() + "cdsFilialCaixa.cds", std::ios::binary)
            << cdsfile::IdentityBinary("0001", "002");
    }
    void Run(const Installation& inst) {
        auto kal = inst.Start("1_");
        ASSERT_TRUE(kal->Wait(120s).has_value()) << "KalBpl.exe 1_ did not end by itself";
    }
};

// Runs the program twice on one installation. The first run must install and register the newer
// files; the second must find the same files current and leave the registration alone, which the
// unchanged "UR" history shows.
TEST_F(PeripheralE2e, InstallsAndRegistersWhatIsNewerThenFindsItUpToDate) {
    Kalsrv srv(false);
    // The register's own line says S and the catch-all says N, so the phase runs only if the
    // specific line wins.
    srv.SetRegisters("0001;002;S\n*;*;N\n");
    const std::string driver = "fiscal printer driver, version 2" + std::string(50000, 'd');
    // A real library, unlike the text used for SWMFD.dll, because registering it means loading it
    // and calling its code.
    const std::string comServer = ReadFile(e2e::ToolFile("Register.dll"));
    ASSERT_FALSE(comServer.empty());
    WriteFile(srv.Peripherals() / "Register.dll", comServer, kNew);
    Installation inst("peripheral");
    Prepare(inst, srv, driver);
    const fs::path dir = inst.UnixDir();

    Run(inst);
    const Lines first = PeripheralPhase(inst);
    EXPECT_TRUE(Has(first, Report("SWMFD.dll", kAtualizado))) << testing::PrintToString(first);
    EXPECT_TRUE(Has(first, Report("Register.dll", kRegistrado))) << testing::PrintToString(first);
    EXPECT_TRUE(Has(first, Report("RSA.BIN", kNaoEncontrado)));
    const std::string summary = Summary(first);
    // These libraries are not put in the release, so they head the summary of failures. The two
    // that were installed must not appear in it.
    EXPECT_EQ(summary.rfind("ATU_BAIX_PERIF_ERRborlndmm.dll - cp3240mt.dll - P05.dll - ", 0), 0u) << summary;
    EXPECT_EQ(summary.find("SWMFD.dll"), std::string::npos);
    EXPECT_EQ(summary.find("Register.dll"), std::string::npos);

    EXPECT_TRUE(ReadFile(dir / "SWMFD.dll") == driver);
    EXPECT_EQ(MTime(dir / "SWMFD.dll"), Local(kNew)) << "the server's date, to the second";
    EXPECT_TRUE(ReadFile(dir / "Register.dll") == comServer);
    EXPECT_EQ(MTime(dir / "Register.dll"), Local(kNew));
    EXPECT_EQ(ComServerValue(inst, "Registered"), "0x1");
    EXPECT_EQ(ComServerValue(inst, "History"), "UR") << "unregistered, then registered";
    EXPECT_EQ(FilesIn(dir / "Dados" / "Trabalho"), Lines{});
    const Lines staging = FilesIn(dir / "Dados" / "Kal_Bpl");
    // The log is the one file that may stay in this folder; a second entry would be a download
    // left behind.
    ASSERT_EQ(staging.size(), 1u) << testing::PrintToString(staging);
    EXPECT_EQ(staging[0].rfind("Log_Baixa", 0), 0u);

    Run(inst);
    const Lines second = PeripheralPhase(inst);
    EXPECT_TRUE(Has(second, Report("SWMFD.dll", kNaoPrecisa))) << testing::PrintToString(second);
    EXPECT_TRUE(Has(second, Report("Register.dll", kNaoPrecisa)));
    // Counts the report lines of the whole phase, so a file dropped from the list or reported
    // twice changes the 110.
    EXPECT_EQ(std::count_if(second.begin(), second.end(),
                            [](const std::string& l) { return l.find(" - Arquivo: ") != std::string::npos; }),
              110);
    EXPECT_EQ(Summary(second), "") << "nothing was out of date";
    EXPECT_EQ(ComServerValue(inst, "History"), "UR") << "nothing registered again";
}

// Another process holds SWMFD.dll open during the run. The replacement must fail as a whole: old
// content, old date, a report line that says so, and no leftovers in the work folders.
TEST_F(PeripheralE2e, AFileInUseIsNotCopiedAndStaysAsItWas) {
    Kalsrv srv(false);
    srv.SetRegisters("0001;002;S\n");
    Installation inst("peripheral-in-use");
    Prepare(inst, srv, "version 2");
    const fs::path dir = inst.UnixDir();
    e2e::Child holder({KALBPL_WINE, e2e::ToolFile("holdfile.exe"), inst.WindowsDir() + "SWMFD.dll", "100"},
                      inst.UnixDir());
    // The run may not start before the holder has the file open, or the copy could succeed. The
    // ".held" file is the holder's signal for that.
    ASSERT_TRUE(e2e::WaitFor([&] { return fs::exists(dir / "SWMFD.dll.held"); }, 30s))
        << "holdfile did not open the file";

    Run(inst);
    EXPECT_TRUE(Has(PeripheralPhase(inst), Report("SWMFD.dll", kNaoCopiado)))
        << testing::PrintToString(PeripheralPhase(inst));
    EXPECT_EQ(ReadFile(dir / "SWMFD.dll"), "version 1");
    EXPECT_EQ(MTime(dir / "SWMFD.dll"), Local(kOld));
    EXPECT_EQ(FilesIn(dir / "Dados" / "Trabalho"), Lines{});
    EXPECT_EQ(FilesIn(dir / "Dados" / "Kal_Bpl").size(), 1u) << "the log alone";
    // No temporary file of the replacement stays beside the library.
    for (const auto& name : FilesIn(dir)) {
        EXPECT_NE(name.rfind("~kb", 0), 0u) << name;
        EXPECT_NE(name.rfind("~kalbpl", 0), 0u) << name;
    }
}

TEST_F(PeripheralE2e, ARegisterWhoseSwitchIsOffTouchesNothing) {
    Kalsrv srv(false);
    // The reverse of the first test's setting: the register's own N must win over a catch-all S.
    srv.SetRegisters("0001;002;N\n*;*;S\n");
    Installation inst("peripheral-off");
    Prepare(inst, srv, "version 2");
    const fs::path dir = inst.UnixDir();

    Run(inst);
    const Lines phase = PeripheralPhase(inst);
    // Guards the two indexes below, which would otherwise read past the end of a short phase.
    ASSERT_GE(phase.size(), 6u);
    // Counted from the line after the banner, index 4 is the separator that closes the connection
    // lines and index 5 the notice that the switch is off.
    EXPECT_EQ(phase[4], std::string(48, '=')) << testing::PrintToString(phase);
    EXPECT_EQ(phase[5], kParametroN) << testing::PrintToString(phase);
    for (const auto& l : phase) EXPECT_EQ(l.find(" - Arquivo: "), std::string::npos) << l;
    EXPECT_EQ(ReadFile(dir / "SWMFD.dll"), "version 1");
    EXPECT_EQ(MTime(dir / "SWMFD.dll"), Local(kOld));
    EXPECT_FALSE(fs::exists(dir / "Dados" / "Kal_Atu"));
}

}  // namespace
