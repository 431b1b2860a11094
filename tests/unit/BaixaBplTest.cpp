// The package phase: the one request and its repeats with the alert, the
// module families, the comparison and the staging of newer packages.
#include <gtest/gtest.h>

#include <deque>

#include "LogLines.h"
#include "TestPlatform.h"
#include "runtimepkg/TMessages.h"
#include "updater/frmBaixaBpl.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using platform::DateParts;
using platform::DateTime;
using testlog::Lines;
using testlog::operator+;

// The stamp the fake clock puts before a log line; L adds it to an expected text. Lines written
// without it, such as the single blank that opens the header, stand as they are.
const std::string T = doubles::kLogStamp;
std::string L(const std::string& s) { return T + s; }
const std::string kBase = "http://127.0.0.1:8090/arquivos/pacotes/";
const std::string kStaging = "C:\\Kal\\Dados\\Kal_Bpl\\";

const Lines kCabecalho = {" ",
                          L("---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS BPL---------------------"),
                          L("-------- Atualiza\xE7\xE3o dos arquivos bpl - Inicio --------"),
                          L("Conex\xE3o com a Qor.dll"),
                          L("Endere\xE7o do servidor (Host) = 127.0.0.1"),
                          L("Porta do servidor := 8090"),
                          L("Conex\xE3o com a Qor.dll realizada com sucesso "),
                          L(SEP)};
const std::string kBusca = L("Busca vers\xE3o do arquivo: Kal.exe");
const std::string kExcept = L("Except na fun\xE7\xE3o getVersaoBPL");
const std::string kTres = L("3 tentativas de busca na Qor");
const std::string kEncerra = L("Encerra conex\xE3o com Qor.dll");
// Two ways to close the phase: with \"finally\" once a reply was there to work through, even one
// without packages, and without it when the reply stayed empty.
const Lines kFinal = {L("finally"), L("-------- Atualiza\xE7\xE3o dos arquivos bpl - Final --------")};
const Lines kSemLista = {L("-------- Atualiza\xE7\xE3o dos arquivos bpl - Final --------")};

// "Teste: " and the reply: a CR inside it starts a new log line, and the LF
// of a CR LF stays at the start of that line.
Lines Teste(const std::string& reply) {
    Lines out;
    std::string rest = "Teste: " + reply;
    // Each turn takes the text up to a CR and drops the CR with it. \"a\\r\\nb\" gives \"Teste:
    // a\" and then \"\\nb\", each with its own stamp.
    for (std::size_t cr; (cr = rest.find('\r')) != std::string::npos; rest.erase(0, cr + 1))
        out.push_back(L(rest.substr(0, cr)));
    // A reply that ends in a CR leaves nothing here, and then no empty line is expected.
    if (!rest.empty()) out.push_back(L(rest));
    return out;
}
// The stamp is expected just as the server sent it, since these lines are written before it is
// converted; that is why they also appear for a stamp that turns out to be bad.
Lines Analisando(const std::string& path, const std::string& stamp) {
    return {L("Analisando arquivo:"), L(" ---- Nome : " + path), L(" ---- Data arquivo:" + stamp)};
}
// The date is the converted one, as day/month/year. A stamp at midnight shows no time:
// 20000101000000 reads 01/01/2000. The T near the end is a line with a stamp and no text.
Lines Baixou(const std::string& path, const std::string& data) {
    return {L("Realizando o download do arquivo: " + path), L("Data do arquivo: " + data),
            L(" ---- Situacao: Realizado download do Arquivo"), T, L(SEP)};
}
const Lines kNaoPrecisa = {L(" ---- Situacao: Nao precisa ser atualizada"), T, L(SEP)};

// One scripted answer to a request: with cai set the call throws a NetError and texto is not used,
// otherwise texto is the reply.
struct Resposta {
    bool cai = false;
    std::string texto;
};
Resposta R(const std::string& s) { return {false, s}; }
const Resposta kQueda{true, {}};

struct BplRun {
    UpdaterFixture f;
    std::deque<Resposta> respostas;  // an exhausted script answers ""

    BplRun() {
        // The handler captures this, so a BplRun has to stay where it was built. An entry is taken
        // off the script before it is acted on, so a drop uses up its turn like a reply.
        f.pacote.channel.onCall = [this](const struct doubles::ScriptedChannel::Call&) -> runtimepkg::Variant {
            if (respostas.empty()) return "";
            const Resposta r = respostas.front();
            respostas.pop_front();
            if (r.cai) throw platform::NetError("Servidor perdido");
            return r.texto;
        };
    }
    void Roda() { AtualizaBpl(*f.ctx); }
    Lines Log() const { return f.LogFileLines(); }
    // The target paths the phase asked the package to fetch, in the order of the requests.
    Lines Alvos() const {
        Lines out;
        for (const auto& c : f.pacote.bplCalls) out.push_back(c.target);
        return out;
    }
};

TEST(BaixaBplTest, StagesNewerAndMissingPackagesOfTheFamilies) {
    BplRun r;
    const std::string reply = kBase +
                              "\r\nPKG_KAL00001.bpl.zip=20240617103000"
                              "\r\nKal.exe.zip=20240617103000"
                              "\r\npkg_tef00001.bpl.zip=20240617103002"
                              "\r\nPKG_GPE00001.bpl.zip=20240101000000"
                              "\r\nPKG_XYZ00001.bpl.zip=20240617103000"
                              "\r\nPKG_CMD00001.bpl.zip=20000101000000&1";
    r.respostas = {R(reply)};
    auto& fs = r.f.p.fs;
    // Dated January, so the June stamp of the reply is newer and the package is fetched.
    // pkg_tef00001.bpl has no local file at all, which counts as outdated too.
    fs.AddFile("C:\\Kal\\PKG_KAL00001.bpl", "antigo", DateTime::Encode({2024, 1, 1, 0, 0, 0, 0}));
    // Same moment at two-second resolution: not newer.
    fs.AddFile("C:\\Kal\\PKG_GPE00001.bpl", "igual", DateTime::Encode({2024, 1, 1, 0, 0, 1, 0}));
    // A date the comparison cannot represent counts as 30 December 1899.
    fs.AddFile("C:\\Kal\\PKG_CMD00001.bpl", "velho", DateTime::Encode({1975, 5, 5, 0, 0, 0, 0}));
    r.Roda();

    // Four of the six entries are analysed. Kal.exe and PKG_XYZ00001 belong to no family and leave
    // no line, and PKG_GPE00001 is analysed but not fetched.
    EXPECT_EQ(r.Log(), kCabecalho + Lines{kBusca} + Teste(reply) + Lines{kEncerra} +
                           Analisando("C:\\Kal\\PKG_KAL00001.bpl", "20240617103000") +
                           Baixou("C:\\Kal\\PKG_KAL00001.bpl", "17/06/2024 10:30:00") +
                           Analisando("C:\\Kal\\pkg_tef00001.bpl", "20240617103002") +
                           Baixou("C:\\Kal\\pkg_tef00001.bpl", "17/06/2024 10:30:02") +
                           Analisando("C:\\Kal\\PKG_GPE00001.bpl", "20240101000000") + kNaoPrecisa +
                           Analisando("C:\\Kal\\PKG_CMD00001.bpl", "20000101000000") +
                           Baixou("C:\\Kal\\PKG_CMD00001.bpl", "01/01/2000") + kFinal);

    const auto& calls = r.f.pacote.bplCalls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].target, kStaging + "PKG_KAL00001.bpl");
    EXPECT_EQ(calls[0].archive, "PKG_KAL00001.bpl.zip");
    // The package gets the date converted from the server's stamp, not the text; the address on
    // the first line of the reply goes with it as it came.
    EXPECT_EQ(calls[0].date, DateTime::Encode({2024, 6, 17, 10, 30, 0, 0}));
    EXPECT_EQ(calls[0].firstLine, kBase);
    EXPECT_EQ(calls[1].target, kStaging + "pkg_tef00001.bpl");
    EXPECT_EQ(calls[1].archive, "pkg_tef00001.bpl.zip");
    EXPECT_EQ(calls[1].date, DateTime::Encode({2024, 6, 17, 10, 30, 2, 0}));
    EXPECT_EQ(calls[2].target, kStaging + "PKG_CMD00001.bpl");
    EXPECT_EQ(fs.Contents("C:\\Kal\\PKG_KAL00001.bpl"), "antigo") << "only the staging folder receives";

    ASSERT_EQ(r.f.pacote.channel.calls.size(), 1u);
    const auto& call = r.f.pacote.channel.calls[0];
    EXPECT_EQ(call.module, "qor.rdmAtualizaEstrutura");
    EXPECT_EQ(call.method, "getVersaoBPL");
    // A single parameter, two parts joined by \"&\", even though the reply lists many packages.
    EXPECT_EQ(call.params, std::vector<runtimepkg::Variant>{"BPL&Kal.exe"});
    EXPECT_TRUE(r.f.p.dialogs.confirmations.empty()) << "the flag means nothing to this phase";
    EXPECT_TRUE(r.f.pacote.alertCalls.empty());
    EXPECT_TRUE(r.f.pacote.exeCalls.empty());

    const std::string k = "C:\\Kal\\";
    // Each entry starts by setting the position to its index, counted from 0. A package of a
    // family then shows its name, moves to index + 1 and shows its full path, whether or not it is
    // fetched. So PKG_KAL00001 gives pos=0, name, pos=1, path; Kal.exe at index 1 gives only
    // pos=1; and PKG_XYZ00001 at index 4 only pos=4.
    EXPECT_EQ(r.f.p.window.events,
              (Lines{"max=6", "pos=0", "file=PKG_KAL00001.bpl", "pos=1", "file=" + k + "PKG_KAL00001.bpl", "pos=1",
                     "pos=2", "file=pkg_tef00001.bpl", "pos=3", "file=" + k + "pkg_tef00001.bpl", "pos=3",
                     "file=PKG_GPE00001.bpl", "pos=4", "file=" + k + "PKG_GPE00001.bpl", "pos=4", "pos=5",
                     "file=PKG_CMD00001.bpl", "pos=6", "file=" + k + "PKG_CMD00001.bpl"}));
}

// Before its loop the phase tells the package what the loop will download,
// in its order, so that each archive is received while the one before is
// placed; a stamp that does not convert ends the list there, as it ends the
// loop. At the end, what is left expected is given up.
TEST(BaixaBplTest, TellsThePackageTheDownloadsItWillAskForThenGivesUpTheRest) {
    // In the first list Kal.exe has no family and PKG_GPE00001 has the date of the local file, so
    // two of four entries are fetched. In the second the stamp of PKG_GPE00001 ends in a letter,
    // so only the entry before it is fetched, and PKG_TEF00001 after it is neither announced nor
    // asked for.
    const struct Case {
        const char* name;
        std::string lista;
        std::size_t baixados;
    } cases[] = {
        {"everyNewerPackage",
         "\r\nPKG_KAL00001.bpl.zip=20240617103000\r\nKal.exe.zip=20240617103000\r\nPKG_GPE00001.bpl.zip=20240101000000"
         "\r\nPKG_TEF00001.bpl.zip=20240617103002&0",
         2},
        {"upToABadStamp",
         "\r\nPKG_KAL00001.bpl.zip=20240617103000\r\nPKG_GPE00001.bpl.zip=2024061710300x"
         "\r\nPKG_TEF00001.bpl.zip=20240617103002&0",
         1},
    };
    for (const Case& c : cases) {
        BplRun r;
        r.respostas = {R(kBase + c.lista)};
        r.f.p.fs.AddFile("C:\\Kal\\PKG_GPE00001.bpl", "igual", DateTime::Encode({2024, 1, 1, 0, 0, 0, 0}));
        r.Roda();
        std::vector<Dwnldftp::ExpectedBPLFile> pedidos;
        // The expected announcement is rebuilt from the downloads really asked for, so target,
        // archive, date and first line must agree field by field and in order.
        for (const auto& b : r.f.pacote.bplCalls) pedidos.push_back({b.target, b.archive, b.date, b.firstLine});
        EXPECT_EQ(pedidos.size(), c.baixados) << c.name;
        // Exactly two announcements: the whole list before the loop, then an empty one that gives
        // up the rest. The second comes even when a bad stamp ended the loop early.
        EXPECT_EQ(r.f.pacote.expectedBpl, (std::vector<std::vector<Dwnldftp::ExpectedBPLFile>>{pedidos, {}})) << c.name;
    }
}

TEST(BaixaBplTest, OnlyTheNineFamiliesAreAnalysed) {
    BplRun r;
    const Lines familias = {"PKG_CMD", "PKG_KAL", "PKG_GPE", "PKG_IMP", "PKG_RES",
                            "PKG_REV", "PKG_TAA", "PKG_TEF", "PKG_DLV"};
    std::string lista;
    // Each line ends with CR LF, so the \"&0\" added after the list stands on a line of its own.
    for (const auto& f : familias) lista += f + "00001.bpl.zip=20240617103000\r\n";
    lista +=
        "pkg_dlv00002.bpl.zip=20240617103000\r\n"  // lower case: accepted
        "PKG_ABC00001.bpl.zip=20240617103000\r\n"  // no such family
        "PKG_KA.bpl.zip=20240617103000\r\n"        // too short to match
        "XPKG_KAL0001.bpl.zip=20240617103000\r\n"  // the family must start the name
        "_vcl.bpl.zip=20240617103000\r\n"
        "PKG_KAL00003.bpl=20240617103000\r\n";  // no ".zip": no local path
    r.respostas = {R(kBase + "\r\n" + lista + "&0")};
    r.Roda();
    Lines esperados;
    for (const auto& f : familias) esperados.push_back(kStaging + f + "00001.bpl");
    esperados.push_back(kStaging + "pkg_dlv00002.bpl");
    // Targets keep the order of the reply and the case of the server's names: the lower-case
    // package is staged as pkg_dlv00002.bpl.
    EXPECT_EQ(r.Alvos(), esperados);
    // The odd names are passed over rather than treated as errors: the phase still reaches its
    // usual closing line.
    EXPECT_EQ(r.Log().back(), kFinal.back());
}

TEST(BaixaBplTest, ArchiveNameIsTheFirstTwentyCharactersOfTheLine) {
    BplRun r;
    r.respostas = {R(kBase + "\r\nPKG_KAL1.bpl.zip=20240617103000\r\nPKG_TEF000001234.bpl.zip=20240617103000&0")};
    r.Roda();
    ASSERT_EQ(r.f.pacote.bplCalls.size(), 2u);
    // A usual name such as PKG_KAL00001.bpl.zip has exactly 20 characters and comes out whole.
    // This one has 16, so \"=202\" from the stamp comes along; the next has 24 and loses its
    // \".zip\". The target does not depend on this cut and is right in both.
    EXPECT_EQ(r.f.pacote.bplCalls[0].archive, "PKG_KAL1.bpl.zip=202");
    EXPECT_EQ(r.f.pacote.bplCalls[0].target, kStaging + "PKG_KAL1.bpl");
    EXPECT_EQ(r.f.pacote.bplCalls[1].archive, "PKG_TEF000001234.bpl");
    EXPECT_EQ(r.f.pacote.bplCalls[1].target, kStaging + "PKG_TEF000001234.bpl");
}

TEST(BaixaBplTest, ProgressWhenOnlyTheSecondOfThreeIsAPackage) {
    BplRun r;
    r.respostas = {R(kBase + "\r\nKal.exe.zip=20240617103000\r\nPKG_REV00001.bpl.zip=20240617103000\r\n"
                             "_rtl.bpl.zip=20240617103000&0")};
    r.Roda();
    // The entry at index 1 is the only one to show a name and a path. The last pos=2 belongs to
    // _rtl.bpl.zip, which starts at index 2 and shows nothing more, so the bar ends short of its
    // maximum.
    EXPECT_EQ(r.f.p.window.events, (Lines{"max=3", "pos=0", "pos=1", "file=PKG_REV00001.bpl", "pos=2",
                                          "file=C:\\Kal\\PKG_REV00001.bpl", "pos=2"}));
}

TEST(BaixaBplTest, ConnectionFailureEndsThePhaseWithoutItsClosingLine) {
    BplRun r;
    r.f.pacote.channel.onOpen = [](const std::string&) { throw platform::NetError("recusada"); };
    r.Roda();
    // The first six header lines, up to the port, are written before the connection is opened; the
    // success line and its separator give way to the failure line and a separator.
    EXPECT_EQ(r.Log(), (Lines{kCabecalho.begin(), kCabecalho.begin() + 6} +
                        Lines{L("Falha na conex\xE3o com a  Qor.dll"), L(SEP)}));
    EXPECT_TRUE(r.f.pacote.channel.calls.empty());
    EXPECT_TRUE(r.f.p.window.events.empty());
}

TEST(BaixaBplTest, EmptyReplyAndEmptyList) {
    {
        BplRun r;
        // With no script the one request gets an empty reply. That is not a failed attempt: it is
        // not repeated, no alert appears and the window is left alone.
        r.Roda();
        EXPECT_EQ(r.Log(), (kCabecalho + Lines{kBusca, L("Teste: "), kEncerra} + kSemLista));
        EXPECT_TRUE(r.f.p.window.events.empty());
    }
    {
        BplRun r;
        r.respostas = {R(kBase + "\r\n&0")};
        r.Roda();
        // A reply with an address and no entry is worked through as a list of none: the maximum is
        // set to 0, no position follows, and the closing has its \"finally\".
        EXPECT_EQ(r.Log(), (kCabecalho + Lines{kBusca, L("Teste: " + kBase), L("\n&0"), kEncerra} + kFinal));
        EXPECT_EQ(r.f.p.window.events, Lines{"max=0"});
    }
}

// ---- The repeat loop and the alert -------------------------------------------------

struct RepeteCase {
    // Names the case in the test's own name, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<Resposta> respostas;
    std::deque<int> alertas;  // MsgAlertEx's answers
    Lines depoisCabecalho;    // the log after the header
    // chamadas counts requests, the first one included; alertasMostrados counts the times the user
    // was asked.
    std::size_t chamadas, alertasMostrados;
};
// GoogleTest finds this function by the type of its argument, so it has to stay in the namespace
// of RepeteCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const RepeteCase& c, std::ostream* os) { *os << c.name; }

class BaixaBplRepeatTest : public ::testing::TestWithParam<RepeteCase> {};

TEST_P(BaixaBplRepeatTest, RepeatsThenAsksTheUser) {
    const auto& c = GetParam();
    BplRun r;
    r.respostas.assign(c.respostas.begin(), c.respostas.end());
    r.f.pacote.alertResults = c.alertas;
    r.Roda();
    EXPECT_EQ(r.Log(), kCabecalho + c.depoisCabecalho);
    EXPECT_EQ(r.f.pacote.channel.calls.size(), c.chamadas);
    EXPECT_EQ(r.f.pacote.alertCalls.size(), c.alertasMostrados);
    // Attempts follow one another without a pause, both before the alert and after it.
    EXPECT_TRUE(r.f.p.clock.sleeps.empty());
}

const std::string kUma = kBase + "\r\nPKG_KAL00001.bpl.zip=20240617103000&0";
// Starts after the search line, because each case lists one search line per attempt itself. It is
// built from kUma and the constants above, so it must stay below them: objects at namespace scope
// are initialised in the order they are written.
const Lines kUmaBaixada = Teste(kUma) + Lines{kEncerra} + Analisando("C:\\Kal\\PKG_KAL00001.bpl", "20240617103000") +
                          Baixou("C:\\Kal\\PKG_KAL00001.bpl", "17/06/2024 10:30:00") + kFinal;

// The first three failures are repeated silently; the fourth brings the alert, and from then on
// each further failure does. Answer 10 repeats, while 0 and 1 end the phase. With six drops and
// the answers 10, 10, 1 there are alerts after requests 4, 5 and 6, and the list waiting seventh
// is never asked for. A reply starting with EXCEPT: counts as a failure like a drop. After a
// refusal \"finally\" is logged only when some reply had been received.
INSTANTIATE_TEST_SUITE_P(
    Attempts, BaixaBplRepeatTest,
    ::testing::Values(RepeteCase{"dropThenList", {kQueda, R(kUma)}, {}, Lines{kBusca, kBusca} + kUmaBaixada, 2, 0},
                      RepeteCase{"threeDropsAreSilent",
                                 {kQueda, kQueda, kQueda, R(kUma)},
                                 {},
                                 Lines{kBusca, kBusca, kBusca, kBusca} + kUmaBaixada,
                                 4,
                                 0},
                      RepeteCase{"fourDropsAndRefusal",
                                 {kQueda, kQueda, kQueda, kQueda, R(kUma)},
                                 {0},
                                 Lines{kBusca, kBusca, kBusca, kBusca, kTres, kEncerra} + kSemLista,
                                 4,
                                 1},
                      RepeteCase{"retryAfterTheAlert",
                                 {kQueda, kQueda, kQueda, kQueda, R(kUma)},
                                 {10},
                                 Lines{kBusca, kBusca, kBusca, kBusca, kTres, kBusca} + kUmaBaixada,
                                 5,
                                 1},
                      RepeteCase{"everyFurtherFailureAsksAgain",
                                 {kQueda, kQueda, kQueda, kQueda, kQueda, kQueda, R(kUma)},
                                 {10, 10, 1},
                                 Lines{kBusca, kBusca, kBusca, kBusca, kTres, kBusca, kTres, kBusca, kTres, kEncerra} +
                                     kSemLista,
                                 6,
                                 3},
                      // The reply is not cleared between attempts: a failure-form reply
                      // received earlier is what the phase carries on with.
                      RepeteCase{"lastReplyReceivedStays",
                                 {R("EXCEPT:Tabela bloqueada"), kQueda, kQueda, kQueda},
                                 {0},
                                 Lines{kBusca, L("Teste: EXCEPT:Tabela bloqueada"), kExcept, kBusca, kBusca, kBusca,
                                       kTres, kEncerra} +
                                     kFinal,
                                 4,
                                 1},
                      RepeteCase{"exceptThenList",
                                 {R("EXCEPT:Tabela bloqueada"), R(kUma)},
                                 {},
                                 Lines{kBusca, L("Teste: EXCEPT:Tabela bloqueada"), kExcept, kBusca} + kUmaBaixada,
                                 2,
                                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaixaBplTest, AlertCarriesTheCatalogueTextsAndTheLastFailure) {
    BplRun r;
    // Three drops and an EXCEPT: reply make the four failures before the first alert; answer 10
    // allows a fifth attempt, whose EXCEPT: has no text, and answer 0 ends the phase.
    r.respostas = {kQueda, kQueda, kQueda, R("EXCEPT:Tabela bloqueada"), R("EXCEPT:")};
    r.f.pacote.alertResults = {10, 0};
    r.Roda();
    const runtimepkg::TMessages msg;
    // Only what follows \"EXCEPT:\" is shown, between the catalogue's texts. The earlier drops
    // leave no trace in it, and in the second alert the first error does not linger.
    auto texto = [&](const std::string& erro) {
        return msg.Msg("Err_Conex") + "\r\n\r\n" + msg.Msg("DsErro") + erro + "\r\n\r\n" + msg.Msg("Reestab_Conex");
    };
    const auto& alerts = r.f.pacote.alertCalls;
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].text, texto("Tabela bloqueada"));
    EXPECT_EQ(alerts[1].text, texto(""));
    for (const auto& a : alerts) {
        EXPECT_EQ(a.type, platform::AlertType::Information);
        EXPECT_EQ(a.captions, (Lines{msg.Msg("Sim"), msg.Msg("Nao")}));
        // The three numeric arguments are compared together, so a mismatch prints all of them.
        EXPECT_EQ(std::vector<int>({a.a, a.b, a.c}), std::vector<int>({1, 20, 0}));
    }
}

// ---- Failures that end the phase ----------------------------------------------------

struct FimCase {
    const char* name;
    // The stamp of the list's second entry. The first and third are good in every case, so the run
    // shows both what was done before the failure and what is left undone after it.
    std::string stampSegundo;
    bool downloadFalha;
};
void PrintTo(const FimCase& c, std::ostream* os) { *os << c.name; }

class BaixaBplEndTest : public ::testing::TestWithParam<FimCase> {};

TEST_P(BaixaBplEndTest, EndsThePhaseAfterFinally) {
    const auto& c = GetParam();
    BplRun r;
    const std::string reply = kBase +
                              "\r\nPKG_KAL00001.bpl.zip=20240617103000\r\nPKG_GPE00001.bpl.zip=" + c.stampSegundo +
                              "\r\nPKG_IMP00001.bpl.zip=20240617103000&0";
    r.respostas = {R(reply)};
    if (c.downloadFalha) {
        r.f.pacote.onGetBPLFile = [](const doubles::FakeRuntimePackage::BplCall& b) {
            // rfind with position 0 tests for a prefix: only the second package fails, and the
            // first has already been staged by then.
            if (b.archive.rfind("PKG_GPE", 0) == 0) throw platform::NetError("assinatura recusada");
        };
    }
    r.Roda();
    // The analysis lines come before the stamp is converted, so they are expected in each case.
    // The lines that announce the download appear only when the conversion worked and the fetch
    // itself failed.
    Lines segundo = Analisando("C:\\Kal\\PKG_GPE00001.bpl", c.stampSegundo);
    if (c.downloadFalha)
        segundo = segundo + Lines{L("Realizando o download do arquivo: C:\\Kal\\PKG_GPE00001.bpl"),
                                  L("Data do arquivo: 17/06/2024 10:30:00")};
    // The exception line takes the place of the closing line \"Final\", but \"finally\" still
    // comes before it.
    EXPECT_EQ(r.Log(), (kCabecalho + Lines{kBusca} + Teste(reply) + Lines{kEncerra} +
                        Analisando("C:\\Kal\\PKG_KAL00001.bpl", "20240617103000") +
                        Baixou("C:\\Kal\\PKG_KAL00001.bpl", "17/06/2024 10:30:00") + segundo +
                        Lines{L("finally"), L("Exception - AtualizaBpl")}));
    // PKG_IMP00001 has no local file and would be fetched if the loop went on; its absence shows
    // that one bad entry stops the ones behind it.
    for (const auto& alvo : r.Alvos()) EXPECT_NE(alvo, kStaging + "PKG_IMP00001.bpl");
}

// Three stamps that do not convert: a letter in the last place, 13 characters instead of 14, and
// 31 June, which has the right form but is no date. The fourth case has a good stamp and fails in
// the download.
INSTANTIATE_TEST_SUITE_P(Failures, BaixaBplEndTest,
                         ::testing::Values(FimCase{"letterInStamp", "2024061710300x", false},
                                           FimCase{"thirteenCharacterStamp", "2024061710300", false},
                                           FimCase{"impossibleDate", "20240631103000", false},
                                           FimCase{"downloadFails", "20240617103000", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
