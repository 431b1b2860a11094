// The executable phase: requests, repeats, the analysis of each reply, the
// confirmation, the downloads and the staging of what is newer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "LogLines.h"
#include "TestPlatform.h"
#include "updater/frmBaixaExe.h"

using namespace updater;

namespace {

using doubles::UpdaterFixture;
using platform::DateParts;
using platform::DateTime;
using testlog::Lines;
using testlog::operator+;

// Starts each expected line that L() builds. Strings at namespace scope are initialised from top
// to bottom, so this one has to stay above the constants that call L(), such as kSeraBaixado and
// kB; otherwise they would be built from a string not yet constructed.
const std::string T = doubles::kLogStamp;
std::string L(const std::string& s) { return T + s; }
// Goes between the stamp and the text in the lines about one file: L(I + "...") gives stamp,
// indent, message.
const std::string I = " ----         : ";
// First line of a scripted reply. A full reply is kBase, then "\r\n" and name=stamp for each
// entry, then "&" and the confirmation flag. The download calls must receive this line back as
// firstLine, without the line break.
const std::string kBase = "http://127.0.0.1:8090/arquivos/programas/";
const std::string kStaging = "C:\\Kal\\Dados\\Kal_Bpl\\";
// GetExeFile leaves a program here and the phase then moves it to kStaging. Packages skip this
// folder, as their target is already in kStaging.
const std::string kWork = "C:\\Kal\\Dados\\Trabalho\\";

// The log is compared byte for byte, so accented letters are written as single-byte hex escapes.
// An escape takes in all hex digits that follow it, so the next character must not be one: "\xC3O"
// works because O is not a hex digit.
Lines Cabecalho(const std::string& host = "127.0.0.1", const std::string& porta = "8090") {
    return {" ",
            L("---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS EXECUTAVEIS---------------------"),
            L("-------- Download dos Executaveis --------"),
            L("Conex\xE3o com a Qor.dll"),
            L("Endere\xE7o do servidor (Host) = " + host),
            L("Porta do servidor := " + porta),
            L("Conex\xE3o com a Qor.dll realizada com sucesso! "),
            L(SEP)};
}
// Logged once per call, not once per program, so a program asked for four times has four of these
// lines.
std::string Busca(const std::string& programa) { return L("Busca vers\xE3o do arquivo: " + programa); }
// Closes a program whose final reply was empty. A reply with a list but no entries leaves just the
// " " line instead.
Lines NaoEncontrado() { return {L("Arquivo nao encontrado no servidor"), L(SEP), " "}; }
// data is the server's stamp in the regional form, not the date of the local file. The decision
// lines follow directly after these three.
Lines Analisando(const std::string& path, const std::string& data) {
    return {L("Analisando arquivo:"), L(" ---- Nome : " + path), L(" ---- Data arquivo: " + data)};
}
// Five lines, with the copy message at index 2. The move test inserts its failure line at index 3,
// so a change in the number or order of lines here must be carried over there.
Lines BaixaPrograma(const std::string& nome, const std::string& data) {
    return {L(I + "Realizando o download do arquivo: " + nome + "Data do Arquivo: " + data),
            L(I + "Download realizado com sucesso)"), L("Copiando arquivo para a pasta " + kStaging), " ", " "};
}
// Has no copy message, since a package is fetched straight into the staging folder. The line shows
// the full local path and then the archive name, while the program form shows the bare name.
Lines BaixaPacote(const std::string& path, const std::string& nome, const std::string& data) {
    return {L(I + "Realizando o download do arquivo: " + path + ", " + nome + ".zip, " + data + ")"),
            L(I + "Download realizado com sucesso"), L(SEP), " "};
}
// Follows the "Realizando o download" line in place of the success lines, and gives the full path
// for programs and packages alike.
Lines FalhaDownload(const std::string& path) { return {L(I + "Falha no download do arquivo " + path), L(SEP), " "}; }
// Decision for a program that is not installed; it ends without a SEP line.
const Lines kSeraBaixado = {L(I + "Arquivo ser\xE1 baixado")};
// Decision for a missing package whose name starts with an underscore: same text as kSeraBaixado,
// but closed by SEP.
const Lines kSeraBaixadoSep = {L(I + "Arquivo ser\xE1 baixado"), L(SEP)};
// Decision for an installed file older than the server's stamp. Here programs and packages both
// end with SEP.
const Lines kSeraRealizado = {L(" ---- Situacao: Ser\xE1 realizado o download do Arquivo"), L(SEP)};
const Lines kNaoPrecisa = {L(" ---- Situacao: Nao precisa ser atualizado"), L(SEP)};

// One scripted answer. When cai is true the channel throws and valor is ignored.
struct Resposta {
    bool cai = false;  // the call itself fails
    // Held as a Variant rather than a string so that a case can also script an array or a null
    // reply.
    runtimepkg::Variant valor;
};
Resposta R(const std::string& s) { return {false, s}; }
const Resposta kQueda{true, {}};

// Kal.exe gives "BPL&Kal.exe", KalSinc.exe gives "&KalSinc.exe". The parentheses matter: + binds
// tighter than ?:, so without them Kal.exe would give just "BPL&".
std::string Pedido(const std::string& programa) { return (programa == "Kal.exe" ? "BPL&" : "&") + programa; }

// The phase against a scripted server: each request text has its queue of
// replies; an exhausted queue answers "" (the server holds nothing).
struct ExeRun {
    UpdaterFixture f;
    // Keyed by the whole request text as Pedido() builds it, so the replies for one program cannot
    // be used up by another.
    std::map<std::string, std::deque<Resposta>> respostas;

    // The callback keeps a pointer to this object, so an ExeRun has to stay where it was built; a
    // copy's channel would still read the queues of the first one.
    ExeRun() {
        // The return type is spelled out because the branches return a string literal and a
        // Variant, which the compiler could not reconcile by itself.
        f.pacote.channel.onCall = [this](const struct doubles::ScriptedChannel::Call& c) -> runtimepkg::Variant {
            // operator[] creates an empty queue for a request nobody scripted, which then takes
            // the "server holds nothing" path below.
            auto& fila = respostas[c.params.at(0).get<std::string>()];
            if (fila.empty()) return "";
            // Copied before pop_front(), which destroys the element that front() refers to.
            const Resposta r = fila.front();
            fila.pop_front();
            // Thrown after the pop, so each lost call uses up one scripted entry and the repeat
            // gets the next one.
            if (r.cai) throw platform::NetError("Servidor perdido");
            return r.valor;
        };
    }
    // programa is the program being asked about; the entries in the reply may name other files.
    // Calling it again for the same program queues a further reply.
    void Lista(const std::string& programa, const std::string& reply) {
        respostas[Pedido(programa)].push_back(R(reply));
    }
    void Roda() { AtualizaExe(*f.ctx); }
    Lines Log() const { return f.LogFileLines(); }
    // In call order and with repeats kept, so both the sequence and the number of attempts can be
    // checked.
    std::vector<std::string> Pedidos() const {
        std::vector<std::string> out;
        for (const auto& c : f.pacote.channel.calls) out.push_back(c.params.at(0).get<std::string>());
        return out;
    }
    std::size_t PedidosDe(const std::string& programa) const {
        const auto p = Pedidos();
        return static_cast<std::size_t>(std::count(p.begin(), p.end(), Pedido(programa)));
    }
};

// The whole log of a run: the header, then for every program its own lines,
// or those of a program the server holds nothing for.
Lines Esperado(const std::map<std::string, Lines>& segmentos) {
    // Assumes the default host and port. A run with other values has to put its log together by
    // hand.
    Lines out = Cabecalho();
    // Walks the phase's own program order, not the alphabetical order of the map. A key that is
    // not in ExecutaveisSistema is therefore never used, so a misspelt name shows up as a log
    // mismatch.
    for (const char* programa : ExecutaveisSistema) {
        const auto it = segmentos.find(programa);
        out = out + (it != segmentos.end() ? it->second : Lines{Busca(programa)} + NaoEncontrado());
    }
    return out;
}

// For each program the position comes first, counted from 1, and then the file name. Downloads add
// no window events, so runs that fetch files are compared with this same list.
Lines EventosSemDownload() {
    Lines e = {"max=14"};
    for (std::size_t i = 0; i < ExecutaveisSistema.size(); ++i) {
        e.push_back("pos=" + std::to_string(i + 1));
        e.push_back(std::string("file=") + ExecutaveisSistema[i]);
    }
    return e;
}

// ---- Requests and the lost server ------------------------------------------------

TEST(BaixaExeTest, AsksForEveryProgramInOrderWithTheKindWordOnlyForTheFirst) {
    ExeRun r;
    // Differs from the defaults in Cabecalho(), so the header and the calls are shown to use the
    // configured server rather than a built-in one.
    r.f.pacote.webUrl = "loja12.local";
    r.f.pacote.webPort = 211;
    r.Roda();

    std::vector<std::string> esperados;
    for (const char* programa : ExecutaveisSistema) esperados.push_back(Pedido(programa));
    // Literal texts for the two forms, so that a mistake in Pedido() cannot go unnoticed by being
    // on both sides of the comparison below.
    EXPECT_EQ(esperados.front(), "BPL&Kal.exe");
    EXPECT_EQ(esperados[1], "&KalSinc.exe");
    EXPECT_EQ(r.Pedidos(), esperados);
    for (const auto& c : r.f.pacote.channel.calls) {
        EXPECT_EQ(c.module, "qor.rdmAtualizaEstrutura");
        EXPECT_EQ(c.method, "GetFileVersion");
        EXPECT_EQ(c.host, "loja12.local");
        EXPECT_EQ(c.port, 211);
        EXPECT_EQ(c.params.size(), 1u);
    }
    // One open serves the requests for all programs.
    EXPECT_EQ(r.f.pacote.channel.opens, Lines{"qor.rdmAtualizaEstrutura"});

    Lines log = Cabecalho("loja12.local", "211");
    for (const char* programa : ExecutaveisSistema) log = log + Lines{Busca(programa)} + NaoEncontrado();
    EXPECT_EQ(r.Log(), log);
    EXPECT_EQ(r.f.p.window.events, EventosSemDownload());
    EXPECT_TRUE(r.f.pacote.exeCalls.empty());
    EXPECT_TRUE(r.f.pacote.bplCalls.empty());
}

TEST(BaixaExeTest, ConnectionFailureEndsThePhaseWithOneLine) {
    ExeRun r;
    // Fails at opening, before any request. The header keeps its first six lines and then gets the
    // failure line, which is why the expected log is written out instead of using Cabecalho().
    r.f.pacote.channel.onOpen = [](const std::string&) { throw platform::NetError("Conex\xE3o recusada"); };
    r.Roda();
    EXPECT_EQ(
        r.Log(),
        (Lines{" ", L("---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS EXECUTAVEIS---------------------"),
               L("-------- Download dos Executaveis --------"), L("Conex\xE3o com a Qor.dll"),
               L("Endere\xE7o do servidor (Host) = 127.0.0.1"), L("Porta do servidor := 8090"),
               L("Falha na conex\xE3o com a  Qor.dll"), L(SEP)}));
    EXPECT_TRUE(r.f.pacote.channel.calls.empty());
    // Not even the "max" event is there: the progress bar is set up only once the connection is
    // open.
    EXPECT_TRUE(r.f.p.window.events.empty());
}

TEST(BaixaExeTest, LostServerGivesFourAttemptsPerProgramWithoutPause) {
    ExeRun r;
    // Replaces the callback set by ExeRun, so the reply queues play no part in this run.
    r.f.pacote.channel.onCall = nullptr;  // every call fails
    r.Roda();
    Lines log = Cabecalho();
    // Four search lines although the closing text speaks of 3 attempts: the first call plus three
    // repeats. The empty result is then reported as a file not found.
    for (const char* programa : ExecutaveisSistema)
        log = log +
              Lines{Busca(programa), Busca(programa), Busca(programa), Busca(programa),
                    L("Finalizada - 3 tentativas de busca na Qor ")} +
              NaoEncontrado();
    EXPECT_EQ(r.Log(), log);
    EXPECT_EQ(r.f.pacote.channel.calls.size(), 4u * ExecutaveisSistema.size());
    // The repeats follow at once; waiting between them would add up over every program when the
    // server is down.
    EXPECT_TRUE(r.f.p.clock.sleeps.empty());
    EXPECT_EQ(r.f.p.window.events, EventosSemDownload()) << "the bar reaches 14 whatever the replies";
}

// ---- The repeat loop -------------------------------------------------------------

struct RepeteCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique in its table and made of letters, digits or underscores.
    const char* name;
    // May hold more than four entries; those beyond the fourth must stay unused.
    std::vector<Resposta> respostas;  // for Kal.exe, in order
    Lines segmento;                   // Kal.exe's lines
};
// GoogleTest finds this by the argument's namespace and prints the case name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const RepeteCase& c, std::ostream* os) { *os << c.name; }

class BaixaExeRepeatTest : public ::testing::TestWithParam<RepeteCase> {};

TEST_P(BaixaExeRepeatTest, AtMostFourCallsThenWhatTheLastAttemptLeft) {
    const auto& c = GetParam();
    ExeRun r;
    for (const auto& resp : c.respostas) r.respostas["BPL&Kal.exe"].push_back(resp);
    r.Roda();
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", c.segmento}}));
    // Each row scripts just the replies it expects to be used, up to four. fourDropsFindNothing
    // queues five, and the fifth, a valid list, must never be asked for.
    EXPECT_EQ(r.PedidosDe("Kal.exe"), std::min<std::size_t>(c.respostas.size(), 4));
    // The attempts are counted afresh for each program: trouble with Kal.exe gives the next one no
    // extra call.
    EXPECT_EQ(r.PedidosDe("KalSinc.exe"), 1u);
    EXPECT_TRUE(r.f.pacote.exeCalls.empty());
    EXPECT_TRUE(r.f.pacote.bplCalls.empty());
}

// Comes right after the search line of an attempt whose reply began with "EXCEPT:". A dropped call
// leaves no such line.
const std::string kExcept = L("Except fun\xE7\xE3o GetFileVersion da Qor");
const std::string kFinalizada = L("Finalizada - 3 tentativas de busca na Qor ");
const std::string kB = Busca("Kal.exe");

// kBase + "\r\n&0" is a valid list without entries, so it ends the loop and leaves only " ". With
// three drops and then a list, the fourth call succeeds and kFinalizada is not logged; it appears
// only when the fourth attempt fails too. An empty or null reply counts as an answer and is not
// repeated.
INSTANTIATE_TEST_SUITE_P(
    Attempts, BaixaExeRepeatTest,
    ::testing::Values(
        RepeteCase{"firstAnswer", {R(kBase + "\r\n&0")}, {kB, " "}},
        RepeteCase{"twoDropsThenList", {kQueda, kQueda, R(kBase + "\r\n&0")}, {kB, kB, kB, " "}},
        RepeteCase{"threeDropsThenList", {kQueda, kQueda, kQueda, R(kBase + "\r\n&0")}, {kB, kB, kB, kB, " "}},
        RepeteCase{"exceptThenList", {R("EXCEPT:Tabela bloqueada"), R(kBase + "\r\n&0")}, {kB, kExcept, kB, " "}},
        RepeteCase{"fourDropsFindNothing",
                   {kQueda, kQueda, kQueda, kQueda, R(kBase + "\r\n&0")},
                   Lines{kB, kB, kB, kB, kFinalizada} + NaoEncontrado()},
        // The last failure-form text is taken apart as a list: without "&"
        // it holds no entries.
        RepeteCase{"fourExceptsAreReadAsAList",
                   {R("EXCEPT:a"), R("EXCEPT:b"), R("EXCEPT:c"), R("EXCEPT:Kal.exe.zip=20240617103000")},
                   {kB, kExcept, kB, kExcept, kB, kExcept, kB, kExcept, kFinalizada, " "}},
        // Each attempt starts with an empty reply: a drop after a failure-form
        // reply leaves nothing.
        RepeteCase{"exceptThenDropsFindNothing",
                   {R("EXCEPT:a"), kQueda, kQueda, kQueda},
                   Lines{kB, kExcept, kB, kB, kB, kFinalizada} + NaoEncontrado()},
        RepeteCase{"replyOfTheWrongShapeIsAFailedCall",
                   {{false, runtimepkg::Variant::array({"Kal.exe.zip=20240617103000"})}, R(kBase + "\r\n&0")},
                   {kB, kB, " "}},
        RepeteCase{"nullReplyIsEmpty", {{false, runtimepkg::Variant()}}, Lines{kB} + NaoEncontrado()}),
    [](const auto& info) { return std::string(info.param.name); });

// The updater cannot be installed by del.bat while it runs: its copy, with
// the archive that proves it, waits in the working folder for ChangeExe.exe.
TEST(BaixaExeTest, TheUpdatersCopyWaitsInTheWorkingFolderUnstaged) {
    ExeRun r;
    // KalBpl.exe is listed in the answer for Kal.exe and is not installed, so it is scheduled as a
    // missing program; the flag 0 skips the question.
    r.Lista("Kal.exe", kBase + "\r\nKalBpl.exe.zip=20240617103000&0");
    r.Roda();
    EXPECT_EQ(r.f.p.fs.Contents(kWork + "KalBpl.exe"), "program C:\\Kal\\KalBpl.exe");
    EXPECT_FALSE(r.f.p.fs.FileExists(kStaging + "KalBpl.exe"));
    const Lines log = r.Log();
    // The waiting message takes the place of the copy message, so the log is searched for one and
    // for the absence of the other.
    const std::string aguarda = L(I + "KalBpl.exe aguarda em " + kWork + " a troca pelo ChangeExe.exe");
    EXPECT_NE(std::find(log.begin(), log.end(), aguarda), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), L("Copiando arquivo para a pasta " + kStaging)), log.end());
}

// ---- The decision table ----------------------------------------------------------

enum class Via { Nada, Programa, Pacote };

// One server entry against one local file. decisao holds what is logged after the three analysis
// lines, and via says which download must follow. An empty decisao means the entry leaves no trace
// in the log.
struct DecisaoCase {
    const char* name;
    std::string entrada;  // name on the server
    std::string stamp;
    std::optional<DateParts> local;  // date of the local file; empty: missing
    Lines decisao;                   // the lines after "Analisando"; empty: passed over
    // The name settles the way, and letter case counts: Kal.exe.old is fetched as a program, but
    // Altera_Permissoes_Quandor.EXE goes the package way.
    Via via;
};
void PrintTo(const DecisaoCase& c, std::ostream* os) { *os << c.name; }

class BaixaExeDecisionTest : public ::testing::TestWithParam<DecisaoCase> {};

TEST_P(BaixaExeDecisionTest, DecidesAndStages) {
    const auto& c = GetParam();
    ExeRun r;
    const std::string linha = c.entrada + "=" + c.stamp;
    r.Lista("Kal.exe", kBase + "\r\n" + linha + "&0");
    // Cuts the four characters of ".zip": "_vcl.bpl.zip" has 12 characters, and the first 8 give
    // "_vcl.bpl". Every entry in the table must therefore end in .zip.
    const std::string path = "C:\\Kal\\" + c.entrada.substr(0, c.entrada.size() - 4);
    const std::string nome = platform::ExtractFileName(path);
    // The content "antigo" marks the installed copy, so that the last check can tell whether the
    // phase wrote over it.
    if (c.local) r.f.p.fs.AddFile(path, "antigo", DateTime::Encode(*c.local));
    r.Roda();

    // Parsed and formatted by the same functions the program has, so a midnight stamp gets its
    // shorter form here without a special case. The tests further down pin the ordinary form with
    // literal text.
    const auto parsed = filelist::DataServidor(c.stamp);
    const std::string data = platform::DateTimeToStr(r.f.p.regional, parsed);
    Lines segmento = {kB};
    if (!c.decisao.empty()) segmento = segmento + Analisando(path, data) + c.decisao;
    // Ends the analysis even when nothing was scheduled. Download lines come after it, never
    // between two analyses.
    segmento.push_back(" ");
    if (c.via == Via::Programa) segmento = segmento + BaixaPrograma(nome, data);
    if (c.via == Via::Pacote) segmento = segmento + BaixaPacote(path, nome, data);
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", segmento}}));

    auto& pac = r.f.pacote;
    if (c.via == Via::Programa) {
        ASSERT_EQ(pac.exeCalls.size(), 1u);
        EXPECT_EQ(pac.exeCalls[0].paths, Lines{path});
        EXPECT_EQ(pac.exeCalls[0].lines, Lines{linha});
        // The server line that opened the reply travels with the call, next to the paths and the
        // untouched name=stamp lines.
        EXPECT_EQ(pac.exeCalls[0].firstLine, kBase);
        EXPECT_EQ(r.f.p.fs.Contents(kStaging + nome), "program " + path);
        EXPECT_FALSE(r.f.p.fs.FileExists(kWork + nome)) << "moved, not copied";
    } else {
        EXPECT_TRUE(pac.exeCalls.empty());
    }
    if (c.via == Via::Pacote) {
        ASSERT_EQ(pac.bplCalls.size(), 1u);
        // The target is the staged file itself, so a package needs no move afterwards.
        EXPECT_EQ(pac.bplCalls[0].target, kStaging + nome);
        EXPECT_EQ(pac.bplCalls[0].archive, nome + ".zip");
        EXPECT_EQ(pac.bplCalls[0].date, parsed);
        EXPECT_EQ(pac.bplCalls[0].firstLine, kBase);
    } else {
        EXPECT_TRUE(pac.bplCalls.empty());
    }
    if (c.local) {
        EXPECT_EQ(r.f.p.fs.Contents(path), "antigo") << "the installed copy is never touched";
    }
}

// Fields run from year to millisecond. Any stamp of June 2024 in the table is newer than this.
const DateParts kJan{2024, 1, 1, 8, 0, 0, 0};
// An installed Kal.exe of this day is never replaced, however new the stamp. The rows show that
// only the day counts (midnight is kept as well), that the name matches in any letter case, that 2
// August is replaced, and that KalSinc.exe has no such exception.
const DateParts kAgo2020{2020, 8, 1, 14, 22, 10, 0};

// Only a strictly newer stamp is fetched, and the local time is first lowered to an even second. A
// local 10:30:01 counts as 10:30:00, so the stamp 10:30:01 is newer and is downloaded, while a
// local 10:30:01.900 against the stamp 10:30:00 is equal and stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, BaixaExeDecisionTest,
    ::testing::Values(
        DecisaoCase{"missingUnderscoreEndsWithSep", "_vcl.bpl.zip", "20240617103000", std::nullopt, kSeraBaixadoSep,
                    Via::Pacote},
        DecisaoCase{"missingProgramEndsWithCr", "Kal.exe.zip", "20240617103000", std::nullopt, kSeraBaixado,
                    Via::Programa},
        DecisaoCase{"newerPackage", "_rtl.bpl.zip", "20240617103000", kJan, kSeraRealizado, Via::Pacote},
        DecisaoCase{"newerProgram", "KalSinc.exe.zip", "20240617103000", kJan, kSeraRealizado, Via::Programa},
        DecisaoCase{"equalIsNotNewer", "KalSinc.exe.zip", "20240617103000", DateParts{2024, 6, 17, 10, 30, 0, 0},
                    kNaoPrecisa, Via::Nada},
        DecisaoCase{"olderOnServer", "_db.bpl.zip", "20240617103000", DateParts{2024, 6, 18, 0, 0, 0, 0}, kNaoPrecisa,
                    Via::Nada},
        DecisaoCase{"oddLocalSecondLoweredSoSameSecondIsNewer", "KalImp.exe.zip", "20240617103001",
                    DateParts{2024, 6, 17, 10, 30, 1, 0}, kSeraRealizado, Via::Programa},
        DecisaoCase{"oddLocalSecondEqualsTheEvenStamp", "KalImp.exe.zip", "20240617103000",
                    DateParts{2024, 6, 17, 10, 30, 1, 900}, kNaoPrecisa, Via::Nada},
        DecisaoCase{"kalOfFirstAugust2020StaysDespiteNewerStamp", "Kal.exe.zip", "20240617103000", kAgo2020,
                    kNaoPrecisa, Via::Nada},
        DecisaoCase{"kalOfFirstAugust2020AtMidnightStays", "Kal.exe.zip", "20240617103000",
                    DateParts{2020, 8, 1, 0, 0, 0, 0}, kNaoPrecisa, Via::Nada},
        DecisaoCase{"kalInCapitalsOfFirstAugust2020Stays", "KAL.EXE.zip", "20240617103000", kAgo2020, kNaoPrecisa,
                    Via::Nada},
        DecisaoCase{"kalOfAnotherDateIsReplaced", "Kal.exe.zip", "20240617103000", DateParts{2020, 8, 2, 14, 0, 0, 0},
                    kSeraRealizado, Via::Programa},
        DecisaoCase{"kalSincOfFirstAugust2020IsReplaced", "KalSinc.exe.zip", "20240617103000", kAgo2020, kSeraRealizado,
                    Via::Programa},
        DecisaoCase{"capitalExtensionGoesThePackageWay", "Altera_Permissoes_Quandor.EXE.zip", "20240617103000",
                    std::nullopt, kSeraBaixado, Via::Pacote},
        DecisaoCase{"acceptedByItsBeginning", "Kal.exe.old.zip", "20240617103000", std::nullopt, kSeraBaixado,
                    Via::Programa},
        DecisaoCase{"midnightStampLoggedWithoutTime", "KalInner.exe.zip", "20240617000000", std::nullopt, kSeraBaixado,
                    Via::Programa},
        DecisaoCase{"midnightStampReadBackForThePackage", "_db.bpl.zip", "20240617000000", std::nullopt,
                    kSeraBaixadoSep, Via::Pacote},
        DecisaoCase{"wmrHasNoRow", "Wmr.exe.zip", "20240617103000", std::nullopt, {}, Via::Nada},
        DecisaoCase{"unknownNamePassedOver", "KalNovo.exe.zip", "20240617103000", std::nullopt, {}, Via::Nada},
        DecisaoCase{"modulePackagePassedOver", "PKG_KAL00001.bpl.zip", "20240617103000", std::nullopt, {}, Via::Nada}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaixaExeTest, EntryWithoutZipIsPassedOverAndTheNextStillRead) {
    ExeRun r;
    // The first entry has a known name and a good stamp but lacks .zip. It leaves no log line, and
    // the reading goes on with the next entry.
    r.Lista("Kal.exe", kBase + "\r\nKalSinc.exe=20240617103000\r\n_rtl.bpl.zip=20240617103000&0");
    r.Roda();
    const std::string data = "17/06/2024 10:30:00";
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", Lines{kB} + Analisando("C:\\Kal\\_rtl.bpl", data) + kSeraBaixadoSep +
                                                 Lines{" "} + BaixaPacote("C:\\Kal\\_rtl.bpl", "_rtl.bpl", data)}}));
}

TEST(BaixaExeTest, FolderInPlaceOfTheFileCountsAsMissing) {
    ExeRun r;
    // A directory with the very name of the package: the check asks for a file, so the package is
    // scheduled as missing rather than compared by date.
    r.f.p.fs.AddDirectory("C:\\Kal\\_dll.bpl");
    r.Lista("Kal.exe", kBase + "\r\n_dll.bpl.zip=20240617103000&0");
    r.Roda();
    ASSERT_EQ(r.f.pacote.bplCalls.size(), 1u);
    EXPECT_EQ(r.f.pacote.bplCalls[0].target, kStaging + "_dll.bpl");
}

// ---- Bad stamps -----------------------------------------------------------------

TEST(BaixaExeTest, BadStampEndsTheAnalysisAndKeepsWhatWasScheduled) {
    ExeRun r;
    // Order matters here. _rtl.bpl is scheduled before the bad stamp and is still downloaded;
    // Wmr.exe shows that names are filtered before stamps are read; _vcl.bpl has a good stamp but
    // comes after the bad one, so it is never analysed.
    r.Lista("Kal.exe", kBase +
                           "\r\n_rtl.bpl.zip=20240617103000"
                           "\r\nWmr.exe.zip=lixo"            // filtered before its stamp is read
                           "\r\nKal.exe.zip=2024061710300x"  // ends the analysis
                           "\r\n_vcl.bpl.zip=20240617103000&0");
    r.Lista("KalSinc.exe", kBase + "\r\nKalSinc.exe.zip=2024061710300&0");  // 13 characters
    // A good list after two broken ones: a bad stamp ends the analysis of its own reply, not the
    // phase.
    r.Lista("KalImp.exe", kBase + "\r\nKalImp.exe.zip=20240617103000&0");
    r.Roda();
    const std::string data = "17/06/2024 10:30:00";
    // The bad stamp itself leaves no line. KalSinc.exe, whose only entry is bad, ends like a list
    // without entries.
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", Lines{kB} + Analisando("C:\\Kal\\_rtl.bpl", data) + kSeraBaixadoSep +
                                                 Lines{" "} + BaixaPacote("C:\\Kal\\_rtl.bpl", "_rtl.bpl", data)},
                                 {"KalSinc.exe", {Busca("KalSinc.exe"), " "}},
                                 {"KalImp.exe", Lines{Busca("KalImp.exe")} + Analisando("C:\\Kal\\KalImp.exe", data) +
                                                    kSeraBaixado + Lines{" "} + BaixaPrograma("KalImp.exe", data)}}));
    ASSERT_EQ(r.f.pacote.bplCalls.size(), 1u);
    EXPECT_EQ(r.f.pacote.bplCalls[0].target, kStaging + "_rtl.bpl");
}

// ---- Confirmation ----------------------------------------------------------------

struct ConfirmaCase {
    const char* name;
    // The text after the last "&" of the reply. It is compared as text, so "00" is not "0" and
    // leads to the question.
    std::string flag;
    // Answers the dialog will give, in order. Rows that expect no question still hold a "no", so
    // that a question asked by mistake would stop the download and fail the test.
    std::deque<bool> respostas;
    // Whether the question was put, and whether Kal.exe's files were fetched.
    bool perguntou, baixou;
};
void PrintTo(const ConfirmaCase& c, std::ostream* os) { *os << c.name; }

class BaixaExeConfirmationTest : public ::testing::TestWithParam<ConfirmaCase> {};

TEST_P(BaixaExeConfirmationTest, AsksOncePerProgramUnlessTheFlagIsZero) {
    const auto& c = GetParam();
    ExeRun r;
    // Two entries under one flag: the question covers the program's whole list, so it may appear
    // once but not once per file.
    r.Lista("Kal.exe", kBase + "\r\nKal.exe.zip=20240617103000\r\n_vcl.bpl.zip=20240617103000&" + c.flag);
    // Has the flag 0, so it is fetched whatever was answered for Kal.exe.
    r.Lista("KalSinc.exe", kBase + "\r\nKalSinc.exe.zip=20240617103000&0");
    r.f.p.dialogs.confirmAnswers = c.respostas;
    r.Roda();

    const std::string data = "17/06/2024 10:30:00";
    // The analysis is logged in full before the question, so a "no" removes only the download
    // lines.
    Lines kal = Lines{kB} + Analisando("C:\\Kal\\Kal.exe", data) + kSeraBaixado +
                Analisando("C:\\Kal\\_vcl.bpl", data) + kSeraBaixadoSep + Lines{" "};
    if (c.baixou) kal = kal + BaixaPrograma("Kal.exe", data) + BaixaPacote("C:\\Kal\\_vcl.bpl", "_vcl.bpl", data);
    const Lines sinc = Lines{Busca("KalSinc.exe")} + Analisando("C:\\Kal\\KalSinc.exe", data) + kSeraBaixado +
                       Lines{" "} + BaixaPrograma("KalSinc.exe", data);
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", kal}, {"KalSinc.exe", sinc}}));

    EXPECT_EQ(r.f.p.dialogs.confirmations, c.perguntou ? Lines{" :"} : Lines{});
    auto& pac = r.f.pacote;
    // KalSinc.exe always accounts for one call; Kal.exe adds the second when its list was
    // accepted.
    ASSERT_EQ(pac.exeCalls.size(), c.baixou ? 2u : 1u);
    // The next program starts with empty lists, whatever the answer was.
    EXPECT_EQ(pac.exeCalls.back().paths, Lines{"C:\\Kal\\KalSinc.exe"});
    EXPECT_EQ(pac.exeCalls.back().lines, Lines{"KalSinc.exe.zip=20240617103000"});
    EXPECT_EQ(pac.bplCalls.size(), c.baixou ? 1u : 0u);
    EXPECT_EQ(r.f.p.fs.FileExists(kStaging + "Kal.exe"), c.baixou);
}

INSTANTIATE_TEST_SUITE_P(Flags, BaixaExeConfirmationTest,
                         ::testing::Values(ConfirmaCase{"zeroNeverAsks", "0", {false}, false, true},
                                           ConfirmaCase{"emptyCountsAsZero", "", {false}, false, true},
                                           ConfirmaCase{"oneYes", "1", {true}, true, true},
                                           ConfirmaCase{"oneNo", "1", {false}, true, false},
                                           ConfirmaCase{"anyOtherTextAsks", "00", {false}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Downloads --------------------------------------------------------------------

TEST(BaixaExeTest, ExecutablesGetTheWholeListsAndPackagesOneCallEach) {
    ExeRun r;
    // Programs and packages alternate, and each entry has its own stamp, so a date or path taken
    // from the wrong entry would show. The seconds are even.
    const Lines linhas = {"Kal.exe.zip=20240617103000", "_rtl.bpl.zip=20240617103002", "KalSinc.exe.zip=20240617103004",
                          "_vcl.bpl.zip=20240617103006"};
    r.Lista("Kal.exe",
            kBase + "\r\n" + linhas[0] + "\r\n" + linhas[1] + "\r\n" + linhas[2] + "\r\n" + linhas[3] + "&0");
    // The one file already installed, which gives the mixed list a "newer" decision beside the
    // three "missing" ones.
    r.f.p.fs.AddFile("C:\\Kal\\_vcl.bpl", "antigo", DateTime::Encode(kJan));
    r.Roda();

    const Lines paths = {"C:\\Kal\\Kal.exe", "C:\\Kal\\_rtl.bpl", "C:\\Kal\\KalSinc.exe", "C:\\Kal\\_vcl.bpl"};
    const Lines datas = {"17/06/2024 10:30:00", "17/06/2024 10:30:02", "17/06/2024 10:30:04", "17/06/2024 10:30:06"};
    // All four analyses come first, then the downloads in list order: programs and packages are
    // not grouped by kind.
    const Lines kal = Lines{kB} + Analisando(paths[0], datas[0]) + kSeraBaixado + Analisando(paths[1], datas[1]) +
                      kSeraBaixadoSep + Analisando(paths[2], datas[2]) + kSeraBaixado + Analisando(paths[3], datas[3]) +
                      kSeraRealizado + Lines{" "} + BaixaPrograma("Kal.exe", datas[0]) +
                      BaixaPacote(paths[1], "_rtl.bpl", datas[1]) + BaixaPrograma("KalSinc.exe", datas[2]) +
                      BaixaPacote(paths[3], "_vcl.bpl", datas[3]);
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", kal}}));

    auto& pac = r.f.pacote;
    ASSERT_EQ(pac.exeCalls.size(), 2u) << "once per executable, each time with every scheduled entry";
    // Both calls carry the complete lists, packages included, rather than just the program being
    // fetched.
    for (const auto& call : pac.exeCalls) {
        EXPECT_EQ(call.paths, paths);
        EXPECT_EQ(call.lines, linhas);
        EXPECT_EQ(call.firstLine, kBase);
    }
    ASSERT_EQ(pac.bplCalls.size(), 2u);
    EXPECT_EQ(pac.bplCalls[0].target, kStaging + "_rtl.bpl");
    EXPECT_EQ(pac.bplCalls[0].archive, "_rtl.bpl.zip");
    // The package call gets the date of its own entry, here second 02 from the stamp
    // 20240617103002.
    EXPECT_EQ(pac.bplCalls[0].date, DateTime::Encode({2024, 6, 17, 10, 30, 2, 0}));
    EXPECT_EQ(pac.bplCalls[1].target, kStaging + "_vcl.bpl");
    EXPECT_EQ(pac.bplCalls[1].date, DateTime::Encode({2024, 6, 17, 10, 30, 6, 0}));
    EXPECT_TRUE(r.f.p.fs.FileExists(kStaging + "Kal.exe"));
    EXPECT_TRUE(r.f.p.fs.FileExists(kStaging + "KalSinc.exe"));
    EXPECT_EQ(r.f.p.window.events, EventosSemDownload());
}

TEST(BaixaExeTest, FailedDownloadIsLoggedAndTheNextFileFollows) {
    ExeRun r;
    r.Lista("Kal.exe",
            kBase + "\r\nKal.exe.zip=20240617103000\r\n_rtl.bpl.zip=20240617103000\r\n_vcl.bpl.zip=20240617103000&0");
    // Every program download fails. The exception must stop only the current file, so the packages
    // behind it are still tried.
    r.f.pacote.onGetExeFile = [](const auto&) { throw platform::NetError("HTTP 404"); };
    // Setting this hook replaces the fake's own delivery, so for the archive that succeeds it has
    // to create the target file itself.
    r.f.pacote.onGetBPLFile = [&](const doubles::FakeRuntimePackage::BplCall& c) {
        if (c.archive == "_rtl.bpl.zip") throw platform::NetError("digest mismatch");
        r.f.p.fs.AddFile(c.target, "novo", c.date);
    };
    r.Roda();
    const std::string data = "17/06/2024 10:30:00";
    // A failed file has its "Realizando" line followed by the failure lines. The failed program
    // gets no copy message either, since the move is not attempted without a download.
    const Lines kal = Lines{kB} + Analisando("C:\\Kal\\Kal.exe", data) + kSeraBaixado +
                      Analisando("C:\\Kal\\_rtl.bpl", data) + kSeraBaixadoSep + Analisando("C:\\Kal\\_vcl.bpl", data) +
                      kSeraBaixadoSep + Lines{" "} +
                      Lines{L(I + "Realizando o download do arquivo: Kal.exeData do Arquivo: " + data)} +
                      FalhaDownload("C:\\Kal\\Kal.exe") +
                      Lines{L(I + "Realizando o download do arquivo: C:\\Kal\\_rtl.bpl, _rtl.bpl.zip, " + data + ")")} +
                      FalhaDownload("C:\\Kal\\_rtl.bpl") + BaixaPacote("C:\\Kal\\_vcl.bpl", "_vcl.bpl", data);
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", kal}}));
    EXPECT_FALSE(r.f.p.fs.FileExists(kStaging + "Kal.exe"));
    EXPECT_FALSE(r.f.p.fs.FileExists(kStaging + "_rtl.bpl"));
    EXPECT_TRUE(r.f.p.fs.FileExists(kStaging + "_vcl.bpl"));
}

// The runtime packages are signed with their 14-digit stamp: whatever the
// regional time form shows in the log, the date given is the stamp's own.
TEST(BaixaExeTest, PackagesGetTheStampOfTheirEntryWhateverTheRegionalTimeForm) {
    using Form = doubles::FixedRegional::TimeForm;
    struct Case {
        Form form;
        // How the log shows the stamp 20240617223045 under this time form.
        std::string shown;
    } cases[] = {
        {Form::Seconds, "17/06/2024 22:30:45"},
        {Form::NoSeconds, "17/06/2024 22:30"},
        {Form::AmPm, "17/06/2024 10:30:45 PM"},
    };
    for (const Case& c : cases) {
        ExeRun r;
        r.f.p.regional.timeForm = c.form;
        // An evening hour with non-zero seconds, so that each form could do damage: a date read
        // back from "17/06/2024 22:30" would lose the 45 seconds, and one read from the AM/PM text
        // without its suffix would land at 10 in the morning.
        r.Lista("Kal.exe", kBase + "\r\n_rtl.bpl.zip=20240617223045&0");
        r.Roda();
        ASSERT_EQ(r.f.pacote.bplCalls.size(), 1u) << c.shown;
        EXPECT_EQ(r.f.pacote.bplCalls[0].date, DateTime::Encode({2024, 6, 17, 22, 30, 45, 0})) << c.shown;
        // The log's own stamps follow the time form too: compare what follows them.
        Lines texts;
        // Keeps what follows the first " - " of a line, skipping its 3 characters. Lines without
        // that separator, such as the bare " ", are dropped.
        for (const auto& line : r.Log())
            if (const auto at = line.find(" - "); at != std::string::npos) texts.push_back(line.substr(at + 3));
        const Lines expected = {
            I + "Realizando o download do arquivo: C:\\Kal\\_rtl.bpl, _rtl.bpl.zip, " + c.shown + ")",
            I + "Download realizado com sucesso"};
        // Looks for the two messages as neighbours and in this order, not merely somewhere in the
        // log.
        EXPECT_NE(std::search(texts.begin(), texts.end(), expected.begin(), expected.end()), texts.end()) << c.shown;
    }
}

// The two ways a move can fail after a download that reported success: nothing to move, or a
// target that cannot be written.
struct MoveCase {
    const char* name;
    bool buscaEntrega;    // GetExeFile leaves the file in the working folder
    bool destinoTravado;  // the staged copy cannot be replaced
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class BaixaExeMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(BaixaExeMoveTest, FailedMoveIsLoggedAndLosesNothing) {
    const auto& c = GetParam();
    ExeRun r;
    r.Lista("Kal.exe", kBase + "\r\nKalSinc.exe.zip=20240617103000&0");
    // Installed but older than the stamp, so it is scheduled as newer; its content must be
    // unchanged at the end.
    r.f.p.fs.AddFile("C:\\Kal\\KalSinc.exe", "instalado", DateTime::Encode(kJan));
    // Makes the working folder exist even in the row whose GetExeFile does nothing.
    r.f.p.fs.ForceDirectories(kWork);
    // Returns without an error and without a file: the download is logged as successful, and the
    // fault comes to light only at the move.
    if (!c.buscaEntrega) r.f.pacote.onGetExeFile = [](const auto&) {};
    if (c.destinoTravado) {
        // The earlier staged copy is put in place first and writes to it are blocked afterwards;
        // the check at the end wants this same content back.
        r.f.p.fs.AddFile(kStaging + "KalSinc.exe", "preparado antes");
        r.f.p.fs.FailWritesTo(kStaging + "KalSinc.exe");
    }
    r.Roda();
    const std::string data = "17/06/2024 10:30:00";
    Lines baixa = BaixaPrograma("KalSinc.exe", data);
    // Index 3 lies between the copy message (index 2) and the two closing " " lines, so the
    // failure is logged where the copy was announced and the block ends as usual.
    baixa.insert(baixa.begin() + 3, L(I + "Falha ao copiar o arquivo KalSinc.exe para a pasta " + kStaging));
    EXPECT_EQ(r.Log(), Esperado({{"Kal.exe", Lines{kB} + Analisando("C:\\Kal\\KalSinc.exe", data) + kSeraRealizado +
                                                 Lines{" "} + baixa}}));
    EXPECT_EQ(r.f.p.fs.Contents("C:\\Kal\\KalSinc.exe"), "instalado") << "the register keeps its program";
    if (c.buscaEntrega) {
        EXPECT_EQ(r.f.p.fs.Contents(kWork + "KalSinc.exe"), "program C:\\Kal\\KalSinc.exe")
            << "the fetched file waits in the working folder for the next run";
    }
    if (c.destinoTravado) {
        EXPECT_EQ(r.f.p.fs.Contents(kStaging + "KalSinc.exe"), "preparado antes");
    } else {
        EXPECT_FALSE(r.f.p.fs.FileExists(kStaging + "KalSinc.exe"));
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, BaixaExeMoveTest,
                         ::testing::Values(MoveCase{"fileMissingInWorkingFolder", false, false},
                                           MoveCase{"stagedTargetLocked", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The phase's own guard ----------------------------------------------------------

class FailingDialogs : public doubles::ScriptedDialogs {
public:
    // Throws something other than a NetError, from a point outside any download, so it is not
    // taken for a failed file and reaches the guard around the whole phase.
    bool ConfirmYesNo(const std::string&) override { throw std::runtime_error("no desktop"); }
};

TEST(BaixaExeTest, FailureEscapingTheRunIsOneLineAndTheNextRunStartsClean) {
    ExeRun r;
    FailingDialogs dialogs;
    auto& p = r.f.p;
    // The fixture's services with only the dialogs exchanged. This needs a context of its own, so
    // the test calls AtualizaExe(ctx) directly instead of Roda().
    platform::Platform os{p.fs,    p.clock,  p.regional, p.system, p.codec,  p.processes,
                          p.shell, p.window, dialogs,    p.http,   p.crypto, p.profile};
    UpdaterContext ctx(os, r.f.pacote);
    // The flag 1 is needed here: with 0 the dialog would not be called and nothing would throw.
    r.Lista("Kal.exe", kBase + "\r\nKal.exe.zip=20240617103000&1");
    AtualizaExe(ctx);
    const std::string data = "17/06/2024 10:30:00";
    // The log stops at Kal.exe, with no segments for the programs after it, so Esperado() does not
    // fit. The " " shows that the analysis was finished before the question failed.
    Lines log = Cabecalho() + Lines{kB} + Analisando("C:\\Kal\\Kal.exe", data) + kSeraBaixado +
                Lines{" ", L("Exception - AtualizaExe")};
    EXPECT_EQ(r.Log(), log);
    EXPECT_TRUE(r.f.pacote.exeCalls.empty());

    // The same phase object runs again with fresh lists on an open connection.
    r.Lista("KalSinc.exe", kBase + "\r\nKalSinc.exe.zip=20240617103000&0");
    AtualizaExe(ctx);
    ASSERT_EQ(r.f.pacote.exeCalls.size(), 1u);
    // Kal.exe, scheduled in the first run but never fetched, must not reappear in the list of the
    // second.
    EXPECT_EQ(r.f.pacote.exeCalls[0].paths, Lines{"C:\\Kal\\KalSinc.exe"});
    EXPECT_EQ(r.f.pacote.channel.opens.size(), 1u);
}

}  // namespace
