// The peripheral phase: the register's identity, the server's switch, the
// table's rows and their six outcomes, the report lines and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "DataSetFileWriter.h"
#include "LogLines.h"
#include "PeripheralTexts.h"
#include "ReleaseKey.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "runtimepkg/RuntimePackageFactory.h"
#include "updater/frmBaixaDll.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using platform::DateTime;
using testlog::Lines;
using testlog::operator+;

const std::string T = doubles::kLogStamp;
std::string L(const std::string& s) { return T + s; }
// Written inside a report line after the stamp that L puts there, so such a line carries the time
// twice.
const std::string kAgora = "17/06/2024 10:05:33";  // the fake clock, as a report line shows it
const std::string kConexao = "http://127.0.0.1:8090/arquivos/perifericos/";
const std::string kKal = "C:\\Kal\\";
const std::string kTrabalho = "C:\\Kal\\Dados\\Trabalho\\";
const std::string kStaging = "C:\\Kal\\Dados\\Kal_Bpl\\";
const std::string kDataServidor = "17/06/2024 12:00:00";
// The same moment as the text kDataServidor; the two must be changed together, since files are
// compared with one and the server answers with the other.
const DateTime kServidor = DateTime::Encode({2024, 6, 17, 12, 0, 0, 0});
// Older than kServidor, so a file with this date makes its row outdated.
const DateTime kAntiga = DateTime::Encode({2024, 6, 1, 8, 0, 0, 0});

using namespace periphlog;
const std::string kParametroNLinha = L(kParametroN);
const std::string kExcecao = L("Exception - AtualizaDll");

// The phase's log up to the row lines: banner, connection, identity, settings.
const Lines kCabecalho = {" ",
                          L(kBanner),
                          L("Conex\xE3o com a Qor.dll"),
                          L("netConnexString.Host := 127.0.0.1"),
                          L("netConnexString.Port := 8090"),
                          L("Conex\xE3o com a Qor.dll realizada com sucesso! "),
                          L(SEP)};
const Lines kInicio = {L("-------- Atualiza\xE7\xE3o dos arquivos Dll - Inicio --------"), " ",
                       L("netConnexString.appserver.getDataArqs")};

// The full log line of a row's outcome: stamp, time, then name and message as Report joins them.
std::string Relato(const std::string& arquivo, const std::string& texto) { return L(kAgora + Report(arquivo, texto)); }
// The two lines before the outcome of a row whose archive was fetched: the download and the
// extraction. When the download fails only the first is written.
Lines Baixando(const std::string& arquivo) {
    return {L("GetAtuGerKal( " + arquivo + ".zip, " + kConexao + ")"),
            L("RestBkp([" + kTrabalho + arquivo + ".zip, " + kStaging + "],oleRetorno)")};
}

// Where two long logs part: the first differing line of each.
std::string Diferenca(const Lines& a, const Lines& b) {
    // Runs to the end of the longer log, so a log that is just the other's beginning still gives a
    // difference, shown as \"<end>\" against the first extra line.
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return "line " + std::to_string(i) + ": \"" + (i < a.size() ? a[i] : "<end>") + "\" vs \"" +
                   (i < b.size() ? b[i] : "<end>") + "\"";
    return "";
}
// A macro, so that a failure is reported at the line of the test that uses it. Each argument is
// evaluated once, and only the first difference is printed instead of two logs of more than a
// hundred lines.
#define EXPECT_LOG(a, b)                            \
    do {                                            \
        const Lines a_ = (a), b_ = (b);             \
        EXPECT_TRUE(a_ == b_) << Diferenca(a_, b_); \
    } while (0)

// A run against a scripted server: every row is missing on the server unless
// datas gives its date text.
struct DllRun {
    UpdaterFixture f;
    std::string switchValue = "S";
    runtimepkg::Variant settings;  // when set, the whole getCxServidor reply
    // Keyed by the row's index in the table, from 0, not by file name, so two rows with the same
    // name can be answered differently.
    std::map<std::size_t, std::string> datas;
    // What the phase sent with getCxServidor, kept to check the identity codes; it keeps its old
    // content if a run stops before that request.
    std::vector<runtimepkg::Variant> cxParams;

    DllRun() {
        f.p.fs.ForceDirectories(kStaging);
        f.p.fs.ForceDirectories(kTrabalho);
        // Captures this, so a DllRun must not move once built. Tests may replace the handler or
        // change its fields between runs; the fields are read at each call.
        f.pacote.channel.onCall = [this](const struct doubles::ScriptedChannel::Call& c) -> runtimepkg::Variant {
            if (c.method == "getConnexStr") return kConexao;
            if (c.method == "getCxServidor") {
                cxParams = c.params;
                if (!settings.is_null()) return settings;
                return {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{switchValue}}}};
            }
            if (c.method == "getDataArqs") {
                runtimepkg::Variant reply = runtimepkg::Variant::array();
                // One answer per name asked for, in the same order, since the phase matches dates
                // to rows by position.
                for (std::size_t i = 0; i < c.params.at(0).size(); ++i)
                    reply.push_back(datas.count(i) ? datas[i] : "-1");
                return reply;
            }
            // A method the phase is not expected to call fails the request instead of getting an
            // empty answer that might go unnoticed.
            throw std::runtime_error("unexpected " + c.method);
        };
    }
    void Roda() { AtualizaDll(*f.ctx); }
    Lines Log() const { return f.LogFileLines(); }
    // The log lines from the first row report on.
    Lines Relatos() const {
        Lines out;
        for (const auto& l : Log())
            for (const char* marca :
                 {" - Arquivo: ", "ATU_BAIX_PERIF_ERR", "Erro: ", "GetAtuGerKal(", "RestBkp(", "erro para unzipar"})
                if (l.find(marca) != std::string::npos) {
                    out.push_back(l);
                    // Stops at the first mark found, so a line that holds two of them is not taken
                    // twice.
                    break;
                }
        return out;
    }
    std::vector<std::string> Chamados() const {
        std::vector<std::string> out;
        for (const auto& c : f.pacote.channel.calls) out.push_back(c.method);
        return out;
    }
};

// Every row of the table missing on the server, with the given lines in
// place of some rows' report lines.
Lines TodosFaltando(const std::map<std::size_t, Lines>& emVez = {}) {
    // The base most tests start from: each of the 110 rows reports \"not found\", and emVez puts
    // other lines, as many as needed, in the place of chosen rows.
    Lines out;
    const auto& tabela = TabelaPerifericosFixa();
    for (std::size_t i = 0; i < tabela.size(); ++i) {
        auto it = emVez.find(i);
        if (it != emVez.end())
            out = out + it->second;
        else
            out.push_back(Relato(tabela[i].Arquivo, kNaoEncontrado));
    }
    return out;
}

// The list of names in the summary, in table order and joined by \" - \"; presentes holds row
// indexes. A name that stands in two missing rows is listed twice.
std::string NomesFaltando(const std::set<std::size_t>& presentes) {
    std::string out;
    const auto& tabela = TabelaPerifericosFixa();
    for (std::size_t i = 0; i < tabela.size(); ++i)
        if (!presentes.count(i)) out += (out.empty() ? "" : " - ") + tabela[i].Arquivo;
    return out;
}

TEST(BaixaDllTest, TheTableHoldsItsRowsAsListed) {
    const auto& t = TabelaPerifericosFixa();
    // An ASSERT, because the checks below index up to 109 and would read past the end of a shorter
    // table.
    ASSERT_EQ(t.size(), 110u);
    EXPECT_EQ(t[0].Arquivo, "SWMFD.dll");
    EXPECT_EQ(t[20].Arquivo, "Register.dll");
    EXPECT_EQ(t[45].Arquivo, "QrCode_DarumaFramework.dll");
    EXPECT_EQ(t[104].Arquivo, "vcl50.bpl");
    EXPECT_EQ(t[109].Arquivo, "Inner.tlb");
    std::set<std::size_t> registra, o, s;
    std::map<std::string, std::vector<std::size_t>> porNome;
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].Diretorio, "KALDIR") << i;
        EXPECT_EQ(t[i].DataRemota, "") << i;
        if (t[i].Registra == "S") registra.insert(i);
        if (t[i].Indicador == "O") o.insert(i);
        if (t[i].Indicador == "S") s.insert(i);
        porNome[t[i].Arquivo].push_back(i);
    }
    // The rows whose library is registered after copying. Row 20, Register.dll, is the one the
    // tests below use for registration.
    EXPECT_EQ(registra, (std::set<std::size_t>{20, 32, 33, 34, 39, 40, 46}));
    EXPECT_EQ(o, (std::set<std::size_t>{5, 6, 7, 26, 27, 28, 31, 35, 36, 37, 42}));
    EXPECT_EQ(s, (std::set<std::size_t>{23}));
    // Names found in more than one row, with their indexes. Both rows of such a pair are asked for
    // and reported, so the second meets the file the first has just installed.
    std::map<std::string, std::vector<std::size_t>> duplicados;
    for (const auto& [nome, linhas] : porNome)
        if (linhas.size() > 1) duplicados[nome] = linhas;
    EXPECT_EQ(duplicados, (std::map<std::string, std::vector<std::size_t>>{{"PPDIOW32.dll", {11, 71}},
                                                                           {"PPGERW32.dll", {12, 72}},
                                                                           {"PPINGW32.dll", {13, 73}},
                                                                           {"PPSLBW32.dll", {14, 74}},
                                                                           {"PPVFNW32.dll", {15, 75}},
                                                                           {"ppw32.dll", {17, 76}}}));
}

// Two forged answers of getDataArqs: a date alone first brings the 15:00
// release of that day, then an earlier hour of the same day the genuine
// 09:00 release. The installed library carries its signed moment, and no
// archive signed before the installed file's date is placed.
TEST(BaixaDllTest, AnOlderSignedArchiveNeverReplacesANewerOne) {
    // One run of the phase: the date text the server answers, the stamp the archive is signed
    // with, and the content of the library inside it.
    struct Run {
        std::string texto, carimbo, conteudo;
    };
    // In the first case a date alone reads as midnight, yet the library installed is dated 15:00
    // from its signature; dated midnight, it would look older than the 09:00 offered next. In the
    // second the text 18/06/2024 is newer and the archive is fetched, but its signature says 09:00
    // of the day before, so it is not placed.
    const struct {
        const char* name;
        std::vector<Run> runs;
        DateTime data;
        std::string conteudo;
    } cases[] = {
        {"dateAloneThenEarlierHour",
         {{"17/06/2024", "20240617150000", "15:00 release"}, {"17/06/2024 09:00:00", "20240617090000", "09:00"}},
         DateTime::Encode({2024, 6, 17, 15, 0, 0, 0}),
         "15:00 release"},
        {"newerTextOverAnOlderSignature",
         {{"17/06/2024 15:00:00", "20240617150000", "15:00 release"}, {"18/06/2024", "20240617090000", "09:00"}},
         DateTime::Encode({2024, 6, 17, 15, 0, 0, 0}),
         "15:00 release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DllRun r;
        r.f.p.fs.AddFile(kKal + "SWMFD.dll", "old", kAntiga);
        // The runs share one DllRun, so the second finds the file and the date the first left
        // behind.
        for (const auto& run : c.runs) {
            r.datas = {{0, run.texto}};
            // Stands in for the download: it reports the signed moment, writes the archive where
            // the phase asked for it and returns true. It refers to run, so it is set anew for
            // each run.
            r.f.pacote.onGetAtuGerKal = [&](const doubles::FakeRuntimePackage::AtuCall& call) {
                r.f.pacote.signedStamp = run.carimbo;
                r.f.p.fs.AddFile(call.zipPath, doubles::ZipBuilder().Add("SWMFD.dll", run.conteudo).Bytes());
                return true;
            };
            r.Roda();
        }
        EXPECT_EQ(r.f.p.fs.Contents(kKal + "SWMFD.dll"), c.conteudo);
        EXPECT_EQ(r.f.p.fs.LastWriteTime(kKal + "SWMFD.dll"), c.data);
        EXPECT_EQ(r.f.p.fs.List(kTrabalho), std::vector<std::string>{});
    }
}

// Someone who can write the working and staging folders rewrites a file
// there whenever the updater opens it again by name after the check: what is
// installed is still the signed library, through the real downloads.
TEST(BaixaDllTest, TheInstalledLibraryIsTheVerifiedOneWhateverIsSwappedByName) {
    DllRun r;
    auto& fs = r.f.p.fs;
    doubles::ReleaseKey key;
    // The real download checks signatures against this public key, so it must come from the same
    // ReleaseKey that signs the record on the fake server.
    r.f.p.profile.Set(kKal + "_dll.ini", "Seguranca", "ChavePublica", key.PublicKeyBase64());
    const std::string zip = doubles::ZipBuilder().Add("SWMFD.dll", "signed library").Bytes();
    std::map<std::string, std::string> server = {
        {kConexao + "SWMFD.dll.zip", zip},
        {kConexao + "SWMFD.dll.zip.sig", key.SignatureRecord("SWMFD.dll.zip", "20240617120000", zip)}};
    // Any address other than the archive and its signature record gets a 404.
    r.f.p.http.handler = [&](const platform::HttpRequest& q) {
        platform::HttpResponse resp;
        const auto it = server.find(q.url);
        resp.status = it == server.end() ? 404 : 200;
        if (it != server.end()) resp.body = it->second;
        return resp;
    };
    const auto real = runtimepkg::CreateRuntimePackage(r.f.p.os, kKal);
    // The fake package stays in place for the rest of the phase, and only GetAtuGerKal is passed
    // on to the real one, so that download and signature check run as they do in use.
    r.f.pacote.downloads = [&](const doubles::FakeRuntimePackage::AtuCall& c) {
        return real->GetAtuGerKal(c.zipPath, c.connectionText, c.serverDate);
    };
    const std::string forjado = doubles::ZipBuilder().Add("SWMFD.dll", "crafted library").Bytes();
    // Listing and writing files inside the plan are file operations too and may call the plan
    // again; the flag keeps them from starting another swap within the first.
    bool trocando = false;
    fs.faultPlan = [&](const std::string& op, const std::string&) {
        // The two operations by which a file is opened again by its name; at each of them files in
        // both folders whose name starts with SWMFD.dll are overwritten, archives with a forged
        // archive and others with the forged library.
        const bool aberto = op == "OpenRead" || op == "ReplaceFileSafely";
        if (aberto && !trocando) {
            trocando = true;
            for (const std::string& pasta : {kTrabalho, kStaging})
                for (const auto& nome : fs.List(pasta))
                    if (nome.starts_with("SWMFD.dll"))
                        fs.AddFile(pasta + nome, nome.ends_with(".zip") ? forjado : "crafted library");
            trocando = false;
        }
        // The operation itself goes on undisturbed, so the run meets changed content rather than
        // an error.
        return doubles::MemoryFileSystem::Fault::None;
    };
    fs.AddFile(kKal + "SWMFD.dll", "old", kAntiga);
    r.datas = {{0, kDataServidor}};
    r.Roda();
    // Taken off before the checks, which read files themselves and must see what the run left.
    fs.faultPlan = nullptr;

    EXPECT_EQ(fs.Contents(kKal + "SWMFD.dll"), "signed library");
    EXPECT_EQ(fs.LastWriteTime(kKal + "SWMFD.dll"), kServidor);
    EXPECT_EQ(fs.List(kTrabalho), std::vector<std::string>{});
    EXPECT_EQ(fs.List(kStaging), std::vector<std::string>{"Log_Baixa0624.txt"});
    // A copy under a temporary name must not stay beside the installed library.
    for (const auto& nome : fs.List(kKal)) EXPECT_FALSE(nome.ends_with(".tmp")) << nome;
}

// A library an earlier run left in the staging folder goes with its row,
// whatever the row's outcome: del.bat does not install it.
TEST(BaixaDllTest, EveryRowRemovesItsLeftoverLibraryFromTheStagingFolder) {
    const struct {
        const char* name;
        std::map<std::size_t, std::string> datas;
        bool removable;
    } cases[] = {
        {"notOnTheServer", {}, true},
        {"upToDate", {{0, kDataServidor}}, true},
        {"heldByAScanner", {}, false},
    };
    // The installed copy has the server's date, so no case fetches an archive: the leftover has to
    // go although the row itself needs no work.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DllRun r;
        r.datas = c.datas;
        r.f.p.fs.AddFile(kKal + "SWMFD.dll", "same", kServidor);
        r.f.p.fs.AddFile(kStaging + "SWMFD.dll", "left by an earlier run");
        if (!c.removable) r.f.p.fs.FailWritesTo(kStaging + "SWMFD.dll");
        r.Roda();
        // With the removal refused the leftover stays and the log says so exactly once, even if
        // the removal is tried more than once.
        EXPECT_EQ(r.f.p.fs.FileExists(kStaging + "SWMFD.dll"), !c.removable);
        const Lines log = r.Log();
        EXPECT_EQ(std::count(log.begin(), log.end(), L("Falha ao remover o arquivo " + kStaging + "SWMFD.dll")),
                  c.removable ? 0 : 1);
    }
}

// regsvr32 by its full path in the native system folder, never looked up by name.
const std::string kRegsvr32 = "\"C:\\windows\\system32\\regsvr32.exe\"";

TEST(BaixaDllTest, ARunLogsTheConnectionTheRowsAndTheSummary) {
    DllRun r;
    r.datas = {{0, kDataServidor}, {20, kDataServidor}};
    r.f.p.fs.AddFile(kKal + "SWMFD.dll", "old", kAntiga);
    r.Roda();

    const Lines linhas = Baixando("SWMFD.dll") + Lines{Relato("SWMFD.dll", kAtualizado)};
    const Lines registro = Baixando("Register.dll") + Lines{Relato("Register.dll", kRegistrado)};
    // Rows 0 and 20 are replaced by their download and outcome, and the other 108 report \"not
    // found\". As some rows are missing and some were outdated, the summary closes the log and
    // names the missing ones.
    EXPECT_LOG(r.Log(), kCabecalho + kInicio + TodosFaltando({{0, linhas}, {20, registro}}) +
                            Lines{L(kAgora + "ATU_BAIX_PERIF_ERR" + NomesFaltando({0, 20}) + ".")});
    EXPECT_EQ(r.Chamados(), (std::vector<std::string>{"getConnexStr", "getCxServidor", "getDataArqs"}));
    const auto& pedido = r.f.pacote.channel.calls[2].params;
    ASSERT_EQ(pedido.size(), 2u);
    // All 110 names go in one request, repeated names included, so that the answers line up with
    // the rows. The second parameter is the last index, 109, as text.
    ASSERT_EQ(pedido[0].size(), 110u);
    EXPECT_EQ(pedido[0][17], "ppw32.dll");
    EXPECT_EQ(pedido[0][76], "ppw32.dll");
    EXPECT_EQ(pedido[1], "109");
    EXPECT_EQ(r.f.pacote.channel.calls[0].module, "qor.rdmExpDados");

    auto& fs = r.f.p.fs;
    EXPECT_TRUE(fs.DirectoryExists(kKal + "Dados\\Kal_Atu"));
    EXPECT_EQ(fs.Contents(kKal + "SWMFD.dll"), doubles::PeripheralContents("SWMFD.dll"));
    EXPECT_EQ(fs.LastWriteTime(kKal + "SWMFD.dll"), kServidor);
    EXPECT_EQ(fs.LastWriteTime(kKal + "Register.dll"), kServidor);
    EXPECT_EQ(fs.List(kTrabalho), std::vector<std::string>{});
    // Neither the archives nor the extracted libraries remain; the staging folder keeps only the
    // log.
    EXPECT_EQ(fs.List(kStaging), std::vector<std::string>{"Log_Baixa0624.txt"});
    // Unregistration first, each waited for before the next starts.
    ASSERT_EQ(r.f.p.shell.runs.size(), 2u);
    EXPECT_EQ(r.f.p.shell.runs[0].commandLine, kRegsvr32 + " \"C:\\Kal\\Register.dll\" /u /s");
    EXPECT_EQ(r.f.p.shell.runs[1].commandLine, kRegsvr32 + " \"C:\\Kal\\Register.dll\" /s");
    for (const auto& run : r.f.p.shell.runs) {
        EXPECT_EQ(run.show, platform::kSwHide);
        // The limit, in milliseconds, given to each of the two regsvr32 runs; a timeout is told in
        // the log as 60 s.
        EXPECT_EQ(run.timeoutMs, 60000u);
    }
    ASSERT_EQ(r.f.pacote.atuCalls.size(), 2u);
    EXPECT_EQ(r.f.pacote.atuCalls[0].zipPath, kTrabalho + "SWMFD.dll.zip");
    EXPECT_EQ(r.f.pacote.atuCalls[0].connectionText, kConexao);
    EXPECT_EQ(r.f.pacote.atuCalls[0].serverDate, kDataServidor);
    // The answers are stored in the table as text, \"-1\" for a missing file included.
    EXPECT_EQ(r.f.ctx->TabelaPerifericos[0].DataRemota, kDataServidor);
    EXPECT_EQ(r.f.ctx->TabelaPerifericos[1].DataRemota, "-1");
}

// A registration that fails is told in one line, the row is reported as
// updated only, and the library keeps a date before the server's (the one it
// had, or just before the signed moment), so the next run fetches and
// registers it again. A registration that still runs is never raced.
TEST(BaixaDllTest, AFailedRegistrationIsToldAndTriedAgain) {
    using platform::RunResult;
    // The common start of the failure lines. Each case adds which of the two commands failed and
    // how, so counting lines with this text also catches a second one that should not be there.
    const std::string falha = "Falha ao registrar C:\\Kal\\Register.dll ";
    struct Case {
        const char* what;
        bool local;  // an older copy is installed
        std::deque<RunResult> results;
        // Exit codes in the order of the runs: first the unregistration, then the registration.
        // {5, 0} still ends as registered, so the exit code of the unregistration does not matter;
        // {0, 3} is a failed registration.
        std::deque<std::uint32_t> codes;
        // 1 where the unregistration did not start or did not end in time: the registration is
        // then not begun.
        std::size_t runs;
        std::string line;  // "" when registered
    } cases[] = {
        {"registered, the unregistration failing as for a new library", true, {}, {5, 0}, 2, ""},
        {"the registration fails",
         true,
         {},
         {0, 3},
         2,
         "(regsvr32 /s): c\xF3"
         "digo de sa\xED"
         "da 3"},
        {"the registration times out",
         true,
         {RunResult::Ended, RunResult::TimedOut},
         {},
         2,
         "(regsvr32 /s): n\xE3o terminou em 60 s"},
        {"not started", true, {RunResult::NotStarted}, {}, 1, "(regsvr32 /u /s): n\xE3o iniciou"},
        {"the unregistration still runs",
         true,
         {RunResult::TimedOut},
         {},
         1,
         "(regsvr32 /u /s): n\xE3o terminou em 60 s"},
        {"a new library, the registration fails",
         false,
         {},
         {0, 3},
         2,
         "(regsvr32 /s): c\xF3"
         "digo de sa\xED"
         "da 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        auto& fs = r.f.p.fs;
        if (c.local) fs.AddFile(kKal + "Register.dll", "old", kAntiga);
        r.datas = {{20, kDataServidor}};
        r.f.p.shell.runResults = c.results;
        r.f.p.shell.exitCodes = c.codes;
        r.Roda();

        EXPECT_EQ(r.f.p.shell.runs.size(), c.runs);
        // The new library is in place whatever became of its registration; only its date and the
        // report tell the difference.
        EXPECT_EQ(fs.Contents(kKal + "Register.dll"), doubles::PeripheralContents("Register.dll"));
        const Lines log = r.Log();
        const auto linhas = std::count_if(log.begin(), log.end(),
                                          [&](const std::string& l) { return l.find(falha) != std::string::npos; });
        EXPECT_EQ(linhas, c.line.empty() ? 0 : 1);
        const std::string relato = Relato("Register.dll", c.line.empty() ? kRegistrado : kAtualizado);
        const auto at = std::find(log.begin(), log.end(), relato);
        ASSERT_NE(at, log.end());
        if (!c.line.empty()) {
            // There is a line before the report in any log, since the header precedes the rows, so
            // at - 1 is valid.
            EXPECT_EQ(*(at - 1), L(falha + c.line)) << "told just before the row's report";
        }
        // With no earlier copy there is no old date to keep, so the file gets one second less than
        // the signed 12:00:00. Either date is older than the server's, which makes the next run
        // take the row as outdated.
        const DateTime pendente = c.local ? kAntiga : DateTime::Encode({2024, 6, 17, 11, 59, 59, 0});
        EXPECT_EQ(fs.LastWriteTime(kKal + "Register.dll"), c.line.empty() ? kServidor : pendente);
    }
    // The next run finds the library older than the server's and registers it.
    DllRun r;
    r.f.p.fs.AddFile(kKal + "Register.dll", "old", kAntiga);
    r.datas = {{20, kDataServidor}};
    // For the first run only: the unregistration ends with 0 and the registration with 3. The
    // codes are cleared before the second run, which then succeeds.
    r.f.p.shell.exitCodes = {0, 3};
    r.Roda();
    r.f.p.shell.exitCodes.clear();
    r.Roda();
    // Two commands in each run; a library dated as finished after the first would have left the
    // count at 2.
    EXPECT_EQ(r.f.p.shell.runs.size(), 4u);
    EXPECT_EQ(r.f.p.fs.LastWriteTime(kKal + "Register.dll"), kServidor);
    const Lines log = r.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), Relato("Register.dll", kRegistrado)), 1);
}

TEST(BaixaDllTest, EachOutcomeOfARow) {
    enum class Local { Missing, Older, Equal, Newer };
    enum class Falha { None, Download, LockedTarget, ArchiveWithoutTheFile };
    struct Case {
        // The case's title in the failure trace; the row is given by index, 0 for a plain library
        // and 20 for one that is registered.
        const char* what;
        std::size_t row;
        const char* data;
        Local local;
        Falha falha;
        std::string text;
        bool installed;
    } cases[] = {
        {"not on the server", 0, "-1", Local::Older, Falha::None, kNaoEncontrado, false},
        {"up to date, equal stamp", 0, kDataServidor.c_str(), Local::Equal, Falha::None, kNaoPrecisa, false},
        {"up to date, newer locally", 0, kDataServidor.c_str(), Local::Newer, Falha::None, kNaoPrecisa, false},
        {"not downloaded", 0, kDataServidor.c_str(), Local::Older, Falha::Download, kNaoBaixado, false},
        {"not copied: target in use", 0, kDataServidor.c_str(), Local::Older, Falha::LockedTarget, kNaoCopiado, false},
        {"not copied: archive without the file", 0, kDataServidor.c_str(), Local::Older, Falha::ArchiveWithoutTheFile,
         kNaoCopiado, false},
        {"updated over an older file", 0, kDataServidor.c_str(), Local::Older, Falha::None, kAtualizado, true},
        {"updated, no local file", 0, kDataServidor.c_str(), Local::Missing, Falha::None, kAtualizado, true},
        {"updated and registered", 20, kDataServidor.c_str(), Local::Older, Falha::None, kRegistrado, true},
        {"registered row not copied: no registration", 20, kDataServidor.c_str(), Local::Older, Falha::LockedTarget,
         kNaoCopiado, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        auto& fs = r.f.p.fs;
        const std::string arquivo = TabelaPerifericosFixa()[c.row].Arquivo;
        const std::string alvo = kKal + arquivo;
        // Equal is noon sharp and Newer one second later, so the pair shows that the row is
        // outdated only when the server's date is strictly greater.
        const DateTime antes = c.local == Local::Equal   ? kServidor
                               : c.local == Local::Newer ? DateTime::Encode({2024, 6, 17, 12, 0, 1, 0})
                                                         : kAntiga;
        if (c.local != Local::Missing) fs.AddFile(alvo, "old", antes);
        r.datas = {{c.row, c.data}};
        if (c.falha == Falha::Download) r.f.pacote.onGetAtuGerKal = [](const auto&) { return false; };
        if (c.falha == Falha::LockedTarget) fs.FailWritesTo(alvo);
        if (c.falha == Falha::ArchiveWithoutTheFile) {
            // Left by a run cut short: never to be installed in place of the archive's file.
            fs.AddFile(kStaging + arquivo, "stale");
        }
        if (c.falha == Falha::ArchiveWithoutTheFile)
            r.f.pacote.onGetAtuGerKal = [&](const doubles::FakeRuntimePackage::AtuCall& a) {
                // The archive holds another file, and the wanted name only inside a folder;
                // neither counts as the row's file, so the extraction must fail rather than take
                // the nested one.
                fs.AddFile(a.zipPath, doubles::ZipBuilder().Add("outro.dll", "x").Add("x86\\" + arquivo, "y").Bytes());
                return true;
            };
        r.Roda();

        Lines linha = {Relato(arquivo, c.text)};
        // Without an archive there is nothing to extract, so the RestBkp line is not expected.
        if (c.falha == Falha::Download)
            linha = Lines{L("GetAtuGerKal( " + arquivo + ".zip, " + kConexao + ")")} + linha;
        if (c.falha == Falha::LockedTarget || c.installed) linha = Baixando(arquivo) + linha;
        if (c.falha == Falha::ArchiveWithoutTheFile)
            linha =
                Baixando(arquivo) + Lines{L("erro para unzipar o arquivo := " + kTrabalho + arquivo + ".zip")} + linha;
        const bool faltando = c.text == kNaoEncontrado;
        // Outdated covers the failed rows too: a library that could not be downloaded or copied
        // counts for the summary like one that was updated.
        const bool desatualizado = !faltando && c.text != kNaoPrecisa;
        Lines esperado = TodosFaltando({{c.row, linha}});
        // The other 109 rows are missing, so an outdated row brings the first form of the summary,
        // without its own name. When it is missing as well, none of the files is on the server and
        // the second form, ERR2, lists all 110. An up-to-date row brings neither.
        if (desatualizado) esperado.push_back(L(kAgora + "ATU_BAIX_PERIF_ERR" + NomesFaltando({c.row}) + "."));
        if (faltando) esperado.push_back(L(kAgora + "ATU_BAIX_PERIF_ERR2" + NomesFaltando({}) + "."));
        EXPECT_LOG(r.Relatos(), esperado);

        if (c.installed) {
            EXPECT_EQ(fs.Contents(alvo), doubles::PeripheralContents(arquivo));
            EXPECT_EQ(fs.LastWriteTime(alvo), kServidor);
        } else if (c.local != Local::Missing) {
            EXPECT_EQ(fs.Contents(alvo), "old");
            // A failed row leaves the old file with its old date, so the next run finds it
            // outdated again.
            EXPECT_EQ(fs.LastWriteTime(alvo), antes);
        }
        EXPECT_EQ(r.f.p.shell.runs.size(), c.text == kRegistrado ? 2u : 0u);
        // One download for an outdated row, with no second try inside the run, and none for a row
        // that is missing or up to date.
        EXPECT_EQ(r.f.pacote.atuCalls.size(), desatualizado ? 1u : 0u);
        // Nothing of the row stays where the installation phase would take it for a staged file.
        EXPECT_EQ(fs.List(kTrabalho), std::vector<std::string>{});
        EXPECT_EQ(fs.List(kStaging), std::vector<std::string>{"Log_Baixa0624.txt"});
    }
}

TEST(BaixaDllTest, TheNewLibraryHasTheServersDateEvenWhenOneDateCannotBeSet) {
    const DateTime nova = doubles::MemoryFileSystem().defaultDate;  // what a new file gets
    struct Case {
        const char* what;
        std::size_t row;
        // The date is set in two places: on the new copy before it takes its place and on the
        // installed file by name. For a plain library either one is enough, so each refusal alone
        // still gives the server's date.
        bool novaRecusa, instaladoRecusa;  // the new copy through its handle, the installed file by name
        DateTime data;
        bool falhaNoLog;
    } cases[] = {
        {"the installed file refuses", 0, false, true, kServidor, false},
        {"the new copy refuses", 0, true, false, kServidor, false},
        {"both refuse: the new file's date, and said", 0, true, true, nova, true},
        // Dated as registered only once the registration succeeded: kept as it was, and said.
        {"a registered row, the installed file refuses", 20, false, true, kAntiga, true},
        {"a registered row, both refuse", 20, true, true, nova, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        auto& fs = r.f.p.fs;
        const std::string arquivo = TabelaPerifericosFixa()[c.row].Arquivo;
        const std::string alvo = kKal + arquivo;
        fs.AddFile(alvo, "old", kAntiga);
        if (c.novaRecusa)
            fs.faultPlan = [&](const std::string& op, const std::string& path) {
                // Refuses the date on every path except the installed file's, which FailDatesOf
                // covers on its own, so the cases can combine the two.
                return op == "SetLastWriteTime" && path != alvo ? doubles::MemoryFileSystem::Fault::Fail
                                                                : doubles::MemoryFileSystem::Fault::None;
            };
        if (c.instaladoRecusa) fs.FailDatesOf(alvo);
        r.datas = {{c.row, kDataServidor}};
        r.Roda();

        EXPECT_EQ(fs.Contents(alvo), doubles::PeripheralContents(arquivo));
        // On the registered row the new copy first gets the old file's date, and the server's only
        // after the registration. When that last step is refused the old date stays, and the next
        // run takes the row up again.
        EXPECT_EQ(fs.LastWriteTime(alvo), c.data);
        const std::string falha = L("Falha ao gravar a data do arquivo " + alvo);
        const Lines log = r.Log();
        const auto at = std::find(log.begin(), log.end(), falha);
        EXPECT_EQ(at != log.end(), c.falhaNoLog);
        // The outcome stays "updated", as for a date that cannot be set at all.
        const Lines relato = {Relato(arquivo, c.row == 20 ? kRegistrado : kAtualizado)};
        // The failure is told directly before the report of the same row.
        if (at != log.end()) EXPECT_LOG(Lines(at + 1, at + 2), relato);
        EXPECT_EQ(r.f.p.shell.runs.size(), c.row == 20 ? 2u : 0u);
    }
}

TEST(BaixaDllTest, AFileThatCannotBeRemovedIsTriedAgainBeforeThePhaseEnds) {
    const std::string zip = kTrabalho + "SWMFD.dll.zip", extraido = kStaging + "SWMFD.dll";
    struct Case {
        const char* what;
        std::string path;
        // With 1, the first removal is refused and the later try succeeds, so the file is gone and
        // no failure is logged. With -1 the file stays and the log says so.
        int recusas;  // removals of path refused, -1 for every one
    } cases[] = {
        {"the archive, once", zip, 1},
        {"the extracted file, once", extraido, 1},
        {"the archive, always", zip, -1},
        {"the extracted file, always", extraido, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        auto& fs = r.f.p.fs;
        fs.AddFile(kKal + "SWMFD.dll", "old", kAntiga);
        // Nothing is extracted there any more: a copy an earlier run left.
        if (c.path == extraido) fs.AddFile(extraido, "left by an earlier run");
        r.datas = {{0, kDataServidor}};
        int recusadas = 0;
        fs.faultPlan = [&](const std::string& op, const std::string& path) {
            // Only removals of the chosen path count. With recusas at 1 the first is refused and
            // recusadas becomes 1, which lets the next through; a negative value switches this
            // limit off.
            if (op != "DeleteFile" || path != c.path || (c.recusas >= 0 && recusadas >= c.recusas))
                return doubles::MemoryFileSystem::Fault::None;
            ++recusadas;
            return doubles::MemoryFileSystem::Fault::Fail;
        };
        r.Roda();
        // Taken off here because the lambda refers to recusadas, a local of this round.
        fs.faultPlan = nullptr;

        EXPECT_EQ(fs.Contents(kKal + "SWMFD.dll"), doubles::PeripheralContents("SWMFD.dll"));
        const bool fica = c.recusas < 0;
        EXPECT_EQ(fs.FileExists(c.path), fica);
        const Lines log = r.Log();
        const auto falha = std::find(log.begin(), log.end(), L("Falha ao remover o arquivo " + c.path));
        EXPECT_EQ(falha != log.end(), fica);
        if (fica) {
            // Two lines from the end: this one, then the summary as the last line of the log.
            EXPECT_EQ(falha + 2, log.end()) << "after the rows, before the summary";
        }
    }
}

TEST(BaixaDllTest, AnArchiveAnEarlierRunLeftGoesWithItsRowButAStagedPackageStays) {
    DllRun r;
    auto& fs = r.f.p.fs;
    // Row 0 is on the server with the installed file's date and row 1, borlndmm.dll, is missing
    // there, so neither is downloaded and their old archives have to go all the same.
    r.datas = {{0, kDataServidor}};
    fs.AddFile(kKal + "SWMFD.dll", "same", kServidor);              // up to date
    for (const char* nome : {"SWMFD.dll.zip", "borlndmm.dll.zip"})  // up to date, not on the server
        fs.AddFile(kTrabalho + nome, "left by a run cut short");
    // A runtime package of the same name as a row, staged by the package phase for installation.
    fs.AddFile(kStaging + "vcl50.bpl", "staged package");
    r.Roda();
    EXPECT_EQ(fs.List(kTrabalho), std::vector<std::string>{});
    // vcl50.bpl is also row 104 of the table. Leftover libraries are cleared from this folder, but
    // a staged .bpl must be spared, or the package phase's work would be lost.
    EXPECT_EQ(fs.Contents(kStaging + "vcl50.bpl"), "staged package");
    EXPECT_TRUE(r.f.pacote.atuCalls.empty());
}

TEST(BaixaDllTest, ReportLinesAlignTheNameToTwentyCharacters) {
    DllRun r;
    r.Roda();
    const Lines relatos = r.Relatos();
    // Finds a row's report by its name and a blank after it, so a longer name with the same
    // beginning does not match. Unpadded names are found as well, because the message itself
    // starts with a blank.
    const auto linha = [&](const std::string& nome) -> std::string {
        for (const auto& l : relatos)
            if (l.find(" - Arquivo: " + nome + " ") != std::string::npos) return l;
        return "<none>";
    };
    // Names are filled up with blanks to 20 characters and not cut: 19 characters get one blank,
    // 20 get none, the 26 of QrCode_DarumaFramework.dll stay whole, and the 12 of Register.dll get
    // eight.
    EXPECT_EQ(linha("DarumaFrameWork.dll"), L(kAgora + " - Arquivo: DarumaFrameWork.dll " + kNaoEncontrado));
    EXPECT_EQ(linha("InterfaceEpsonNF.dll"), L(kAgora + " - Arquivo: InterfaceEpsonNF.dll" + kNaoEncontrado));
    EXPECT_EQ(linha("QrCode_DarumaFramework.dll"),
              L(kAgora + " - Arquivo: QrCode_DarumaFramework.dll" + kNaoEncontrado));
    EXPECT_EQ(linha("Register.dll"), L(kAgora + " - Arquivo: Register.dll        " + kNaoEncontrado));
}

TEST(BaixaDllTest, TheSummaryNeedsAMissingRowAndAnOutdatedOne) {
    // The indexes of all 110 rows, the starting point for the cases where the server holds
    // everything or nearly everything.
    const std::set<std::size_t> todos = [] {
        std::set<std::size_t> s;
        for (std::size_t i = 0; i < 110; ++i) s.insert(i);
        return s;
    }();
    struct Case {
        const char* what;
        std::set<std::size_t> noServidor;      // rows the server holds
        std::set<std::size_t> desatualizados;  // of those, rows older here
        // Needs both a missing and an outdated row, except that a server with none of the files
        // gives the second form although no row is outdated.
        std::string resumo;                    // "" for none
    } cases[] = {
        {"some missing, every other up to date", {0, 1, 2}, {}, ""},
        {"none missing, one outdated", todos, {3}, ""},
        {"only the last two missing, one outdated",
         [&] {
             auto s = todos;
             s.erase(108);
             s.erase(109);
             return s;
         }(),
         {0},
         "ATU_BAIX_PERIF_ERRInner.dll - Inner.tlb."},
        {"the server holds none of the files", {}, {}, "ATU_BAIX_PERIF_ERR2" + NomesFaltando({}) + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        for (std::size_t i : c.noServidor) {
            r.datas[i] = kDataServidor;
            const std::string& nome = TabelaPerifericosFixa()[i].Arquivo;
            // Outdated rows are left for the loop below, which gives them the older date. The
            // check for an existing file skips the second row of a repeated name.
            if (!c.desatualizados.count(i) && !r.f.p.fs.FileExists(kKal + nome))
                r.f.p.fs.AddFile(kKal + nome, "same", kServidor);
        }
        for (std::size_t i : c.desatualizados)
            r.f.p.fs.AddFile(kKal + TabelaPerifericosFixa()[i].Arquivo, "old", kAntiga);
        r.Roda();
        // The summary is written last when there is one, so looking at the last line settles both
        // outcomes.
        const std::string ultima = r.Log().back();
        if (c.resumo.empty())
            EXPECT_EQ(ultima.find("ATU_BAIX_PERIF_ERR"), std::string::npos) << ultima;
        else
            EXPECT_EQ(ultima, L(kAgora + c.resumo));
    }
}

TEST(BaixaDllTest, ADuplicatedNameIsFetchedByItsFirstRowAndUpToDateInItsSecond) {
    DllRun r;
    r.datas = {{11, kDataServidor}, {71, kDataServidor}};
    r.Roda();
    // No local copy exists at first. Row 11 installs the library with the server's date, so row 71
    // finds an equal date and fetches nothing. Neither name is in the list of missing files.
    EXPECT_LOG(r.Relatos(), TodosFaltando({{11, Baixando("PPDIOW32.dll") + Lines{Relato("PPDIOW32.dll", kAtualizado)}},
                                           {71, {Relato("PPDIOW32.dll", kNaoPrecisa)}}}) +
                                Lines{L(kAgora + "ATU_BAIX_PERIF_ERR" + NomesFaltando({11, 71}) + ".")});
    ASSERT_EQ(r.f.pacote.atuCalls.size(), 1u);
    EXPECT_EQ(r.f.pacote.atuCalls[0].zipPath, kTrabalho + "PPDIOW32.dll.zip");
}

TEST(BaixaDllTest, ADateThatDoesNotReadStopsTheRowsAfterIt) {
    DllRun r;
    r.datas = {{0, kDataServidor}, {2, "2024-06-17 12:00"}, {3, kDataServidor}};
    r.Roda();
    // Row 0 is updated and row 1 reported missing before row 2 fails. The summary still comes,
    // built from the rows done so far, which is why it names borlndmm.dll alone.
    EXPECT_LOG(r.Relatos(),
               Baixando("SWMFD.dll") + (Lines{Relato("SWMFD.dll", kAtualizado), Relato("borlndmm.dll", kNaoEncontrado),
                                              L("Erro: '2024-06-17 12:00' is not a valid date and time"),
                                              L(kAgora + "ATU_BAIX_PERIF_ERRborlndmm.dll.")}));
    // Only row 0 was fetched; row 3 has a good date and no local file, but stands behind the bad
    // one.
    EXPECT_EQ(r.f.pacote.atuCalls.size(), 1u);
    EXPECT_EQ(r.f.ctx->TabelaPerifericos[3].DataRemota, kDataServidor) << "every date is stored first";
}

TEST(BaixaDllTest, AFailedOrShortDateRequestProcessesNoRow) {
    for (const bool falha : {true, false}) {
        DllRun r;
        // A copy of the fixture's handler, taken before it is replaced, still answers the other
        // methods.
        auto responde = r.f.pacote.channel.onCall;
        r.f.pacote.channel.onCall = [&](const struct doubles::ScriptedChannel::Call& c) -> runtimepkg::Variant {
            if (c.method != "getDataArqs") return responde(c);
            if (falha) throw platform::NetError("Servidor perdido");
            // Two dates for 110 names: the reply is refused as a whole, and the first two rows are
            // not processed either.
            return runtimepkg::Variant::array({"-1", "-1"});
        };
        r.Roda();
        EXPECT_LOG(
            r.Relatos(),
            (Lines{L(falha ? "Erro: Servidor perdido" : "Erro: getDataArqs: the reply is not an array of 110 dates")}));
        // The error is the last line of the log, in contrast to a bad date among the rows, after
        // which a summary can still come.
        EXPECT_EQ(r.Log().back(), r.Relatos().back()) << "no summary";
    }
}

TEST(BaixaDllTest, OnlyTheExactSwitchSRunsTheDownload) {
    struct Case {
        const char* what;
        runtimepkg::Variant settings;
        // Lines expected after the header; empty when the download goes ahead. A value other than
        // \"S\", blank after it included, or a reply with no record turns the phase off quietly. A
        // missing field or a reply that is not a dataset ends it with the exception lines.
        Lines fim;
    } cases[] = {
        {"S", {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{"S"}}}}, {}},
        {"s", {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{"s"}}}}, {kParametroNLinha}},
        {"S and a blank", {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{"S "}}}}, {kParametroNLinha}},
        {"empty", {{"fields", {"IDBAIXAPERIF"}}, {"rows", {{""}}}}, {kParametroNLinha}},
        {"no record", {{"fields", {"IDBAIXAPERIF"}}, {"rows", runtimepkg::Variant::array()}}, {kParametroNLinha}},
        {"no such field", {{"fields", {"OUTRO"}}, {"rows", {{"S"}}}}, {kExcecao, " "}},
        {"not a dataset packet", "S", {kExcecao, " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        r.settings = c.settings;
        r.Roda();
        if (c.fim.empty()) {
            // The switch let the phase through to the request for the dates; what the rows then do
            // is tested elsewhere.
            EXPECT_EQ(r.Chamados().back(), "getDataArqs");
            continue;
        }
        EXPECT_LOG(r.Log(), kCabecalho + c.fim);
        EXPECT_EQ(r.Chamados(), (std::vector<std::string>{"getConnexStr", "getCxServidor"}));
        // The folder is created only after the switch is read as \"S\", so a run turned off leaves
        // no trace on disk beyond its log.
        EXPECT_FALSE(r.f.p.fs.DirectoryExists(kKal + "Dados\\Kal_Atu"));
    }
}

TEST(BaixaDllTest, TheIdentityComesFromTheDatasetFileBesideTheExecutable) {
    const std::string filial = kKal + "cdsFilialCaixa.cds", kalimbo = kKal + "Kalimbo.cds";
    struct Case {
        const char* what;
        std::map<std::string, std::string> arquivos;
        // Branch and register codes expected in the request, in that order. With neither file
        // present two empty texts are sent and the phase goes on; a file that is damaged or lacks
        // a field stops it.
        std::vector<std::string> codigos;  // empty: the phase fails before asking
    } cases[] = {
        {"binary cdsFilialCaixa.cds, Kalimbo.cds ignored",
         {{filial, cdsfile::IdentityBinary("0001", "002")}, {kalimbo, cdsfile::IdentityXml("9999", "999")}},
         {"0001", "002"}},
        {"XML Kalimbo.cds alone", {{kalimbo, cdsfile::IdentityXml("0003", "004")}}, {"0003", "004"}},
        {"neither file", {}, {"", ""}},
        {"a damaged file", {{filial, cdsfile::IdentityBinary("0001", "002").substr(0, 30)}}, {}},
        {"no CDCAIXA",
         {{filial,
           "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"CDFILIAL\"/></FIELDS></METADATA>"
           "<ROWDATA><ROW CDFILIAL=\"1\"/></ROWDATA></DATAPACKET>"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DllRun r;
        // Ends the phase right after the request that carries the codes, so no row lines get into
        // the expected log.
        r.switchValue = "N";
        for (const auto& [path, bytes] : c.arquivos) r.f.p.fs.AddFile(path, bytes);
        r.Roda();
        if (c.codigos.empty()) {
            EXPECT_LOG(r.Log(), (kCabecalho + Lines{kExcecao, " "}));
            // The identity is read after the connection text has come and before getCxServidor, so
            // a failure there leaves just the first call.
            EXPECT_EQ(r.Chamados(), (std::vector<std::string>{"getConnexStr"}));
        } else {
            EXPECT_LOG(r.Log(), kCabecalho + Lines{kParametroNLinha});
            EXPECT_EQ(r.cxParams, (std::vector<runtimepkg::Variant>{c.codigos[0], c.codigos[1]}));
        }
    }
}

TEST(BaixaDllTest, TheMessageOfAnUnreadableIdentityNamesTheFileAndTheFault) {
    DllRun r;
    const std::string xml = cdsfile::IdentityXml("0001", "002");
    // Cuts the text just before the closing tag of its rows: the row itself is complete, but the
    // file is still to be refused.
    r.f.p.fs.AddFile(kKal + "cdsFilialCaixa.cds", xml.substr(0, xml.find("</ROWDATA>")));
    // The form is normally made during the phase; here it is set up on the context by hand,
    // because AtualizaDll would log the general exception line and not this message.
    r.f.ctx->frmBaixaDll = std::make_unique<TfrmBaixaDll>(*r.f.ctx);
    try {
        r.f.ctx->frmBaixaDll->CarregaFilialCaixa();
        // Reached only if nothing was thrown; without it the test would pass when the damaged file
        // is accepted.
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), kKal + "cdsFilialCaixa.cds: cut short before </DATAPACKET>");
    }
}

TEST(BaixaDllTest, ASecondRunKeepsTheCodesWhenNoFileIsFound) {
    DllRun r;
    r.switchValue = "N";
    r.f.p.fs.AddFile(kKal + "Kalimbo.cds", cdsfile::IdentityBinary("0005", "006"));
    r.Roda();
    r.f.p.fs.DeleteFile(kKal + "Kalimbo.cds");
    // Emptied so that the check below sees the second run's request and not what remained of the
    // first.
    r.cxParams.clear();
    r.Roda();
    // The two runs share one context, which keeps the codes; finding no file leaves them as they
    // were instead of clearing them.
    EXPECT_EQ(r.cxParams, (std::vector<runtimepkg::Variant>{"0005", "006"}));
}

TEST(BaixaDllTest, AFailedConnectionIsLoggedAndEndsThePhase) {
    DllRun r;
    r.f.pacote.channel.onOpen = [](const std::string&) { throw platform::NetError("recusada"); };
    r.Roda();
    // Unlike the package phase, this one ends a refused connection with its exception line and an
    // unstamped blank after the failure line.
    EXPECT_LOG(r.Log(), (Lines{" ", L(kBanner), L("Conex\xE3o com a Qor.dll"), L("netConnexString.Host := 127.0.0.1"),
                               L("netConnexString.Port := 8090"), L("Falha na conex\xE3o com a  Qor.dll"), L(SEP),
                               kExcecao, " "}));
    EXPECT_TRUE(r.Chamados().empty());
}

TEST(BaixaDllTest, ASystemFolderRowGoesToTheFolderOf32BitPrograms) {
    DllRun r;
    r.f.ctx->TabelaPerifericos[0].Diretorio = "SYSTEM32";
    // Folder keys are matched by exact case. Row 1 therefore follows row 0 into the system folder,
    // as the check on borlndmm.dll shows.
    r.f.ctx->TabelaPerifericos[1].Diretorio = "kaldir";  // no key: the previous row's folder stays
    r.datas = {{0, kDataServidor}, {1, kDataServidor}};
    // Makes this a 64-bit Windows for the run: the folder for 32-bit programs is syswow64 there,
    // although the key says SYSTEM32.
    r.f.p.fs.AddDirectory("C:\\windows\\syswow64");
    r.Roda();
    EXPECT_EQ(r.f.p.fs.Contents("C:\\windows\\syswow64\\SWMFD.dll"), doubles::PeripheralContents("SWMFD.dll"));
    EXPECT_EQ(r.f.p.fs.Contents("C:\\windows\\syswow64\\borlndmm.dll"), doubles::PeripheralContents("borlndmm.dll"));
    EXPECT_FALSE(r.f.p.fs.FileExists(kKal + "SWMFD.dll"));
}

}  // namespace
