// KalBpl.exe under Wine against kalsrv: the executable and package phases
// stage exactly what is newer, ask when the server wants confirmation, and
// report a server that fails every call.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "HeadlessChromium.h"
#include "LogLines.h"
#include "Release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Installation;
using e2e::Kalsrv;
using e2e::Moment;
using e2e::MTime;
using e2e::ReadFile;
using e2e::WriteFile;
using testlog::Lines;
using testlog::operator+;

// The parentheses matter: with braces this would be a list of two characters, code 48 and the
// equals sign, giving "0=".
const std::string SEP(48, '=');
const std::string I = " ----         : ";
// The log is compared as the single-byte Windows text that the program writes, so accented letters
// are one escaped byte here, unlike the UTF-8 captions given to clickbutton.exe.
const std::string kExeBanner =
    "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS EXECUTAVEIS---------------------";
const std::string kBplBanner = "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS BPL---------------------";
const std::string kBplFinal = "-------- Atualiza\xE7\xE3o dos arquivos bpl - Final --------";
// Split in two because d and a are hex digits and would otherwise be read as part of the escape.
const std::string kConcluida =
    "Atualiza\xE7\xE3o conclu\xED"
    "da";
// The order is that of the searches in the log, and the tests depend on it: the first two entries
// are written out by hand and the loops begin at the third. A program added here also changes the
// number of calls in the last test.
const char* const kPrograms[] = {"Kal.exe",      "KalSinc.exe",
                                 "KalImp.exe",   "KalTab.exe",
                                 "KalExp.exe",   "KalBpl.exe",
                                 "KalFid.exe",   "KalExt.exe",
                                 "KalAut.exe",   "Dov.exe",
                                 "Wmr.exe",      "KalCat.exe",
                                 "KalInner.exe", "Altera_Permissoes_Quandor.EXE"};

// kNew and kOld are the two ages the tests work with. The texts below are the same moments as the
// log writes them: 1 December 2026, 10:30 is 01/12/2026 10:30:00 in the executable phase and
// 20261201103000 in the package list. They must change together.
const Moment kNew{2026, 12, 1, 10, 30, 0};
const Moment kOld{2025, 3, 10, 8, 0, 0};
const std::string kNewText = "01/12/2026 10:30:00";
const std::string kNewStamp = "20261201103000";
const std::string kOldStamp = "20250310080000";

// The tag, then 70000 bytes whose value is the tag's length: "Kal 2" gives 70005 bytes filled with
// the value 5. Versions 1 and 2 of a file are equally long and differ only in the tag, so a
// comparison by size would not tell them apart.
std::string Bytes(const std::string& tag) { return tag + std::string(70000, static_cast<char>(tag.size())); }

// A server that accepts the connection (GET /rpc/M answers 200) and fails
// every remote call.
class FailingServer {
public:
    FailingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is listening and the port is known, because Serve uses fd_
        // at once.
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters. stop_ is set first, so that Serve finds it true when accept4 fails.
    // shutdown then wakes a blocked accept4 on Linux, which close alone would not do, and join
    // waits for the thread before the members go away.
    ~FailingServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }
    // Read by the test while the server's thread may be counting, hence the atomic.
    int Calls() const { return calls_; }

private:
    // Takes one connection at a time; later clients wait in the listen queue. A failed accept ends
    // the loop only when the destructor has set stop_.
    void Serve() {
        while (!stop_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            Answer(c);
            close(c);
        }
    }
    // Reads one whole request, headers and then body, before it answers. A client that closes or
    // fails midway gets no answer and is not counted.
    void Answer(int c) {
        std::string req;
        char buf[4096];
        std::size_t headerEnd = std::string::npos;
        // A request may arrive in pieces, so it is collected until the blank line that ends the
        // headers.
        while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::istringstream headers(req.substr(0, headerEnd));
        for (std::string h; std::getline(headers, h);) {
            // Header names may come in either case, so the line is lowered before the comparison.
            for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The name and its colon are 15 characters. From "content-length: 42" stoul gets "
            // 42", skips the space and stops at a carriage return. Without the header the length
            // stays 0 and no body is awaited.
            if (h.rfind("content-length:", 0) == 0) length = std::stoul(h.substr(15));
        }
        // The 4 is the blank line's own "\r\n\r\n". The body is read to its end because closing a
        // socket with unread data can reset the connection and lose the answer.
        while (req.size() < headerEnd + 4 + length) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        std::string status = "200 OK", body = "{}";
        // Only POST requests fail and are counted; the GET that tests the connection gets an empty
        // object with status 200. The message in the error is the one the last test looks for in
        // the alert.
        if (req.rfind("POST ", 0) == 0) {
            ++calls_;
            status = "500 Internal Server Error";
            body = R"({"error": {"message": "Banco de dados fora do ar"}})";
        }
        const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process
        // with SIGPIPE.
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    // Declared last, so the flags and the socket exist before the thread can use them.
    std::thread thread_;
};

// Must run before the program starts. keyLine is a whole line with its key name, as kalsrv's
// KeyLine gives it, and not only the value.
void WriteSettings(const Installation& inst, int port, const std::string& keyLine) {
    std::ofstream(inst.UnixDir() + "_dll.ini", std::ios::binary)
        << "[Servidor]\r\nHost=127.0.0.1\r\nPorta=" << port << "\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n"
        << "[Seguranca]\r\n"
        << keyLine << "\r\n";
}

// The log of the two download phases: from the executable phase's banner
// (and the blank line before it) to the package phase's last line.
Lines DownloadPhases(const Lines& texts, std::size_t from = 0) {
    // from skips the lines of earlier runs: the log keeps growing, so the second run is found by
    // passing the size of the first.
    const auto begin = std::find(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end(), kExeBanner);
    // The result starts one line before the banner, so there has to be one. The placeholder lines
    // returned here and below make the caller's comparison fail with a readable reason instead of
    // reading past the ends.
    if (begin == texts.end() || begin == texts.begin()) return {"<no executable phase>"};
    const auto bpl = std::find(begin, texts.end(), kBplBanner);
    if (bpl == texts.end()) return {"<no package phase>"};
    // Goes on to the phase's closing line or to the line of its exception, whichever comes first,
    // and the step after the loop takes that line in. With neither, the result runs to the end of
    // the log.
    auto end = bpl;
    while (end != texts.end() && *end != kBplFinal && *end != "Exception - AtualizaBpl") ++end;
    if (end != texts.end()) ++end;
    return Lines(begin - 1, end);
}

// The lines are compared byte for byte, trailing spaces included, so they must stay exactly as the
// program writes them.
Lines ExeHeader(int port) {
    return {" ",
            kExeBanner,
            "-------- Download dos Executaveis --------",
            "Conex\xE3o com a Qor.dll",
            "Endere\xE7o do servidor (Host) = 127.0.0.1",
            "Porta do servidor := " + std::to_string(port),
            "Conex\xE3o com a Qor.dll realizada com sucesso! ",
            SEP};
}
// Close to ExeHeader but not the same: beyond the titles, the success line here has no exclamation
// mark.
Lines BplHeader(int port) {
    return {" ",
            kBplBanner,
            "-------- Atualiza\xE7\xE3o dos arquivos bpl - Inicio --------",
            "Conex\xE3o com a Qor.dll",
            "Endere\xE7o do servidor (Host) = 127.0.0.1",
            "Porta do servidor := " + std::to_string(port),
            "Conex\xE3o com a Qor.dll realizada com sucesso ",
            SEP};
}
std::string Busca(const std::string& programa) { return "Busca vers\xE3o do arquivo: " + programa; }
// The block for a program that the server does not have.
Lines NaoEncontrado(const std::string& programa) {
    return {Busca(programa), "Arquivo nao encontrado no servidor", SEP, " "};
}
// The date is that of the server's file, not the installed one's: KalSinc.exe is installed with
// kOld and expected here with kNewText. The package phase writes its date without the space after
// the colon and as a stamp, so the tests spell out those lines themselves.
Lines Analisando(const std::string& path, const std::string& data) {
    return {"Analisando arquivo:", " ---- Nome : " + path, " ---- Data arquivo: " + data};
}
// For executables only; the package phase ends the same sentence with "atualizada".
const Lines kNaoPrecisa = {" ---- Situacao: Nao precisa ser atualizado", SEP};

// Leaves out the download logs, which share the folder. Directory order is not defined, so the
// names are sorted by byte value, which puts _vcl.bpl after the names in capitals.
Lines StagedFiles(const Installation& inst) {
    Lines out;
    for (const auto& e : fs::directory_iterator(inst.UnixDir() + "Dados/Kal_Bpl"))
        if (e.path().filename().string().rfind("Log_Baixa", 0) != 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// kalsrv's fleet status document, as store IT would fetch it.
std::string StatusJson(int port) {
    return e2e::RunCommand({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/status.json"}, 30s).output;
}
bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DownloadE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
    }
};

TEST_F(DownloadE2e, StagesExactlyWhatIsNewerThenNothingOnceInstalled) {
    // Nobody clicks in this test, so the server is made without the confirmation that the next
    // test turns on.
    Kalsrv srv(false);
    WriteFile(srv.Programs() / "Kal.exe", Bytes("Kal 2"), kNew);
    WriteFile(srv.Programs() / "KalSinc.exe", Bytes("KalSinc 2"), kNew);
    WriteFile(srv.Programs() / "_rtl.bpl", Bytes("rtl 2"), kNew);
    WriteFile(srv.Programs() / "_vcl.bpl", Bytes("vcl 2"), kNew);
    WriteFile(srv.Packages() / "PKG_KALVENDA.bpl", Bytes("venda 2"), kNew);
    // Old, but of the same date as the installed copy below, so age alone must not cause a
    // download.
    WriteFile(srv.Packages() / "PKG_TEFPINPD.bpl", Bytes("pinpad 1"), kOld);
    const int port = srv.Start();
    ASSERT_NE(port, 0);

    Installation inst("download");
    WriteSettings(inst, port, srv.KeyLine());
    const fs::path dir = inst.UnixDir();
    WriteFile(dir / "Kal.exe", Bytes("Kal 2"), kNew);          // up to date
    WriteFile(dir / "KalSinc.exe", Bytes("KalSinc 1"), kOld);  // older
    WriteFile(dir / "_rtl.bpl", Bytes("rtl 2"), kNew);         // up to date; _vcl.bpl is missing
    // The one package that is older than the server's, and so the only one to be staged.
    WriteFile(dir / "PKG_KALVENDA.bpl", Bytes("venda 1"), kOld);
    WriteFile(dir / "PKG_TEFPINPD.bpl", Bytes("pinpad 1"), kOld);

    auto kal = inst.Start("1_");
    ASSERT_TRUE(kal->Wait(120s).has_value()) << "KalBpl.exe 1_ did not end by itself";

    const std::string& w = inst.WindowsDir();
    const std::string staging = w + "Dados\\Kal_Bpl\\";
    // The expected log in the order of the work. The two libraries are checked between Kal.exe and
    // KalSinc.exe, even though Kal.exe itself is up to date. Only the missing _vcl.bpl and the
    // older KalSinc.exe have download lines, and their wording differs.
    Lines exe = ExeHeader(port) + Lines{Busca("Kal.exe")} + Analisando(w + "Kal.exe", kNewText) + kNaoPrecisa +
                Analisando(w + "_rtl.bpl", kNewText) + kNaoPrecisa + Analisando(w + "_vcl.bpl", kNewText) +
                Lines{I + "Arquivo ser\xE1 baixado",
                      SEP,
                      " ",
                      I + "Realizando o download do arquivo: " + w + "_vcl.bpl, _vcl.bpl.zip, " + kNewText + ")",
                      I + "Download realizado com sucesso",
                      SEP,
                      " ",
                      Busca("KalSinc.exe")} +
                Analisando(w + "KalSinc.exe", kNewText) +
                Lines{" ---- Situacao: Ser\xE1 realizado o download do Arquivo",
                      SEP,
                      " ",
                      I + "Realizando o download do arquivo: KalSinc.exeData do Arquivo: " + kNewText,
                      I + "Download realizado com sucesso)",
                      "Copiando arquivo para a pasta " + staging,
                      " ",
                      " "};
    // Starts at 2 because Kal.exe and KalSinc.exe are covered above; the other twelve are not on
    // the server.
    for (std::size_t i = 2; i < std::size(kPrograms); ++i) exe = exe + NaoEncontrado(kPrograms[i]);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/arquivos/pacotes/";
    // The package phase asks with Kal.exe's name and gets a list. The newline at the head of its
    // entries is part of the logged text, and "&0" stands after the last entry only.
    const Lines bpl = BplHeader(port) + Lines{Busca("Kal.exe"),
                                              "Teste: " + base,
                                              "\nPKG_KALVENDA.bpl.zip=" + kNewStamp,
                                              "\nPKG_TEFPINPD.bpl.zip=" + kOldStamp + "&0",
                                              "Encerra conex\xE3o com Qor.dll",
                                              "Analisando arquivo:",
                                              " ---- Nome : " + w + "PKG_KALVENDA.bpl",
                                              " ---- Data arquivo:" + kNewStamp,
                                              "Realizando o download do arquivo: " + w + "PKG_KALVENDA.bpl",
                                              "Data do arquivo: " + kNewText,
                                              " ---- Situacao: Realizado download do Arquivo",
                                              "",
                                              SEP,
                                              "Analisando arquivo:",
                                              " ---- Nome : " + w + "PKG_TEFPINPD.bpl",
                                              " ---- Data arquivo:" + kOldStamp,
                                              " ---- Situacao: Nao precisa ser atualizada",
                                              "",
                                              SEP,
                                              "finally",
                                              kBplFinal};
    const Lines first = inst.LogTexts();
    EXPECT_EQ(DownloadPhases(first), exe + bpl);
    EXPECT_EQ(first.back(), kConcluida);

    // An exact comparison, so an up-to-date file that was staged as well would fail it. The names
    // must stand in the sorted order of StagedFiles.
    ASSERT_EQ(StagedFiles(inst), (Lines{"KalSinc.exe", "PKG_KALVENDA.bpl", "_vcl.bpl"}));
    for (const auto& [staged, release] :
         {std::pair{"KalSinc.exe", srv.Programs() / "KalSinc.exe"}, std::pair{"_vcl.bpl", srv.Programs() / "_vcl.bpl"},
          std::pair{"PKG_KALVENDA.bpl", srv.Packages() / "PKG_KALVENDA.bpl"}}) {
        const fs::path p = dir / "Dados" / "Kal_Bpl" / staged;
        EXPECT_EQ(ReadFile(p), ReadFile(release)) << staged;
        // The rename below keeps this date, so the second run meets the installed files with the
        // server's own date.
        EXPECT_EQ(MTime(p), e2e::Local(kNew)) << staged << " carries the server's date";
    }
    EXPECT_EQ(ReadFile(dir / "KalSinc.exe"), Bytes("KalSinc 1")) << "installed only by the installation script";
    // The run shows on kalsrv's status page as a browser renders it: one
    // register, updating, with what it fetched.
    const std::string page =
        e2e::RunCommand({"sh", "-c",
                         testbrowser::HeadlessChromium(srv.Dir()) +
                             " --dump-dom http://127.0.0.1:" + std::to_string(port) + "/status 2>/dev/null"},
                        120s)
            .output;
    // The page lists the files under their archive names, with .zip added, and writes the date
    // year first.
    EXPECT_TRUE(Holds(page, "1 register: 0 up to date, 1 updating,") && Holds(page, "data-state=\"updating\"") &&
                Holds(page, "<li>KalSinc.exe.zip of 2026-12-01 10:30:00") &&
                Holds(page, "<li>PKG_KALVENDA.bpl.zip of 2026-12-01 10:30:00"))
        << page;

    // What the installation script does: the staged files replace the installed ones.
    for (const auto& name : StagedFiles(inst)) fs::rename(dir / "Dados" / "Kal_Bpl" / name, dir / name);
    auto again = inst.Start("1_");
    ASSERT_TRUE(again->Wait(120s).has_value()) << "the second run did not end by itself";
    const Lines second = inst.LogTexts();
    // Protects the offset used below: if the log had become shorter, starting at first.size()
    // would be past its end.
    ASSERT_GT(second.size(), first.size());
    // The same checks as before with no download lines. _vcl.bpl and KalSinc.exe now get the
    // answer that Kal.exe got in the first run, followed by a single blank line.
    Lines exe2 = ExeHeader(port) + Lines{Busca("Kal.exe")} + Analisando(w + "Kal.exe", kNewText) + kNaoPrecisa +
                 Analisando(w + "_rtl.bpl", kNewText) + kNaoPrecisa + Analisando(w + "_vcl.bpl", kNewText) +
                 kNaoPrecisa + Lines{" ", Busca("KalSinc.exe")} + Analisando(w + "KalSinc.exe", kNewText) +
                 kNaoPrecisa + Lines{" "};
    for (std::size_t i = 2; i < std::size(kPrograms); ++i) exe2 = exe2 + NaoEncontrado(kPrograms[i]);
    const Lines bpl2 = BplHeader(port) + Lines{Busca("Kal.exe"),
                                               "Teste: " + base,
                                               "\nPKG_KALVENDA.bpl.zip=" + kNewStamp,
                                               "\nPKG_TEFPINPD.bpl.zip=" + kOldStamp + "&0",
                                               "Encerra conex\xE3o com Qor.dll",
                                               "Analisando arquivo:",
                                               " ---- Nome : " + w + "PKG_KALVENDA.bpl",
                                               " ---- Data arquivo:" + kNewStamp,
                                               " ---- Situacao: Nao precisa ser atualizada",
                                               "",
                                               SEP,
                                               "Analisando arquivo:",
                                               " ---- Nome : " + w + "PKG_TEFPINPD.bpl",
                                               " ---- Data arquivo:" + kOldStamp,
                                               " ---- Situacao: Nao precisa ser atualizada",
                                               "",
                                               SEP,
                                               "finally",
                                               kBplFinal};
    // Only the second run's lines are compared, from where the first run's log ended.
    EXPECT_EQ(DownloadPhases(second, first.size()), exe2 + bpl2);
    EXPECT_EQ(StagedFiles(inst), Lines{});
    const std::string status2 = StatusJson(port);
    // The register has moved from updating to up to date, and kalsrv knows of both runs.
    EXPECT_TRUE(Holds(status2, "\"up_to_date\": 1") && Holds(status2, "\"state\": \"up_to_date\"") &&
                Holds(status2, "\"runs_known\": 2"))
        << status2;
}

TEST_F(DownloadE2e, ConfirmationBoxDecidesPerProgram) {
    Kalsrv srv(true);
    // Just two programs are on the server and both are newer than the installed ones, so there are
    // two boxes. They come in the order of kPrograms, KalSinc.exe before KalFid.exe, which is why
    // the first click answers for KalSinc.exe.
    WriteFile(srv.Programs() / "KalSinc.exe", Bytes("KalSinc 2"), kNew);
    WriteFile(srv.Programs() / "KalFid.exe", Bytes("KalFid 2"), kNew);
    const int port = srv.Start();
    ASSERT_NE(port, 0);
    Installation inst("confirm");
    WriteSettings(inst, port, srv.KeyLine());
    WriteFile(fs::path(inst.UnixDir()) / "KalSinc.exe", Bytes("KalSinc 1"), kOld);
    WriteFile(fs::path(inst.UnixDir()) / "KalFid.exe", Bytes("KalFid 1"), kOld);

    auto kal = inst.Start("1_");
    // KalSinc.exe first: No; then KalFid.exe: Yes.
    const auto no =
        inst.Tool("clickbutton.exe", {"--timeout", "60", "--owner", e2e::kCaptionUtf8, "--button", "N\xC3\xA3o"}, 90s);
    ASSERT_EQ(no.status, 0) << no.output;
    // The line end is part of the match, so a box with more text after the colon would fail.
    EXPECT_NE(no.output.find("text= :\n"), std::string::npos) << no.output;
    // A No must not end the run: the second box is still to come.
    EXPECT_TRUE(kal->Running());
    const auto yes =
        inst.Tool("clickbutton.exe", {"--timeout", "60", "--owner", e2e::kCaptionUtf8, "--button", "Sim"}, 90s);
    ASSERT_EQ(yes.status, 0) << yes.output;
    ASSERT_TRUE(kal->Wait(120s).has_value()) << "KalBpl.exe 1_ did not end by itself";

    EXPECT_EQ(StagedFiles(inst), Lines{"KalFid.exe"});
    const auto texts = inst.LogTexts();
    const auto phases = DownloadPhases(texts);
    const std::string& w = inst.WindowsDir();
    // The refused program still gets the line saying it will be downloaded. What shows the refusal
    // is the search for KalImp.exe, the next in kPrograms, where download lines would otherwise
    // stand. std::search wants these lines together and in this order.
    const Lines sinc = {Busca("KalSinc.exe"),
                        "Analisando arquivo:",
                        " ---- Nome : " + w + "KalSinc.exe",
                        " ---- Data arquivo: " + kNewText,
                        " ---- Situacao: Ser\xE1 realizado o download do Arquivo",
                        SEP,
                        " ",
                        Busca("KalImp.exe")};
    EXPECT_NE(std::search(phases.begin(), phases.end(), sinc.begin(), sinc.end()), phases.end())
        << "No leaves KalSinc.exe unscheduled: the next program follows at once";
    // The accepted program's download is logged right after a blank line, as in the test above.
    const Lines fid = {" ", I + "Realizando o download do arquivo: KalFid.exeData do Arquivo: " + kNewText,
                       I + "Download realizado com sucesso)"};
    EXPECT_NE(std::search(phases.begin(), phases.end(), fid.begin(), fid.end()), phases.end());
    EXPECT_EQ(texts.back(), kConcluida);
}

TEST_F(DownloadE2e, ServerFailingEveryCallGivesFourAttemptsAndTheAlert) {
    // Declared before the program's objects and so destroyed after them: the server still answers
    // while the program runs.
    FailingServer srv;
    Installation inst("failing");
    WriteSettings(inst, srv.Port(), "ChavePublica=");

    auto kal = inst.Start("1_");
    const auto alert =
        inst.Tool("clickbutton.exe", {"--timeout", "90", "--owner", e2e::kCaptionUtf8, "--button", "N\xC3\xA3o"}, 120s);
    // This click is the only one in the test, although the search fails for fourteen programs and
    // the packages. A second alert would keep the program from ending and the wait below would
    // fail.
    ASSERT_EQ(alert.status, 0) << alert.output;
    // The text comes from the JSON body of the 500 answer, so the server's own message has to
    // reach the user.
    EXPECT_NE(alert.output.find("Banco de dados fora do ar"), std::string::npos) << alert.output;
    ASSERT_TRUE(kal->Wait(120s).has_value()) << "KalBpl.exe 1_ did not end by itself";

    // Four searches for each program: the first and the three repeats that the closing line speaks
    // of. The phase then goes on to the next program as if the file were not on the server.
    Lines exe = ExeHeader(srv.Port());
    for (const char* programa : kPrograms)
        exe = exe + Lines{Busca(programa),
                          Busca(programa),
                          Busca(programa),
                          Busca(programa),
                          "Finalizada - 3 tentativas de busca na Qor ",
                          "Arquivo nao encontrado no servidor",
                          SEP,
                          " "};
    // Four searches here too, but there is no list to go through, so the phase goes from closing
    // the connection to its final line, without the "finally" of a good run.
    const Lines bpl = BplHeader(srv.Port()) + Lines{Busca("Kal.exe"),
                                                    Busca("Kal.exe"),
                                                    Busca("Kal.exe"),
                                                    Busca("Kal.exe"),
                                                    "3 tentativas de busca na Qor",
                                                    "Encerra conex\xE3o com Qor.dll",
                                                    kBplFinal};
    const auto texts = inst.LogTexts();
    EXPECT_EQ(DownloadPhases(texts), exe + bpl);
    EXPECT_EQ(texts.back(), kConcluida);
    // Four calls for each of fourteen programs and four for the packages make 60. It is a lower
    // bound, so other calls the program makes do not break the test.
    EXPECT_GE(srv.Calls(), 4 * 14 + 4);
    EXPECT_EQ(StagedFiles(inst), Lines{});
}

}  // namespace
