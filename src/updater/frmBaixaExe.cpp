/*
 * Fetches newer copies of the register's programs, and of a few packages listed with them, and
 * puts them in the folder ctx_.stDirBpl. AtualizaExe runs BaixaExe as one phase; BaixaExe connects
 * once, then handles each name in ExecutaveisSistema by itself. For each name BuscaVersao gets the
 * server's reply, Analisa keeps the entries whose local file is missing or older, Agenda turns
 * them into parallel lists, and BaixaArquivos downloads them. The connection must be up before
 * BuscaVersao runs. A refused connection ends the phase, while a failed download costs only its
 * own file.
 */
#include "updater/frmBaixaExe.h"

#include <array>
#include <string_view>

#include "platform/Regional.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "runtimepkg/Dwnldftp.h"
#include "updater/Phase.h"
#include "updater/ServerConnection.h"
#include "updater/UpdaterContext.h"

namespace updater {

namespace {

// The files this phase stages; the first match accepts. Wmr.exe has no row:
// whatever the server lists for it is passed over.
constexpr std::array<std::string_view, 17> kNomesAceitos = {
    "KAL.EXE",
    "KALSINC.EXE",
    "KALIMP.EXE",
    "KALTAB.EXE",
    "KALEXP.EXE",
    "KALBPL.EXE",
    "KALFID.EXE",
    "KALEXT.EXE",
    "KALCAT.EXE",
    "KALINNER.EXE",
    "KALAUT.EXE",
    "DOV.EXE",
    "_RTL.BPL",
    "_VCL.BPL",
    "_DB.BPL",
    "_DLL.BPL",
    "ALTERA_PERMISSOES_QUANDOR.EXE",
};

// Compares by prefix after upper-casing, so case does not matter and a longer name also passes:
// "Kal.exe" and "kal.exe.tmp" both match "KAL.EXE", but "KalSinc.exe" needs its own row. A name
// shorter than a row cannot match it.
bool NomeAceito(const std::string& stNome) {
    const std::string upper = platform::AsciiUpper(stNome);
    for (const auto texto : kNomesAceitos)
        if (upper.compare(0, texto.size(), texto) == 0) return true;
    return false;
}

// The comparison is case-sensitive, so callers pass text already in upper case. A string shorter
// than the prefix gives false.
bool ComecaCom(const std::string& s, std::string_view prefixo) { return s.compare(0, prefixo.size(), prefixo) == 0; }

// Kal.exe of this date is a build that must stay in place.
const std::string kDataKalProtegida = "01/08/2020";

const std::string kIndent = " ----         : ";

}  // namespace

// The connection handler captures this, so the form must stay at the same address for as long as
// netLocalCache can call it. ctx is kept by reference and has to outlive the form.
TfrmBaixaExe::TfrmBaixaExe(UpdaterContext& ctx)
    : msgPadrao(std::vector<std::string>{"ExeUpdate| :"}), netLocalCache(ctx.pacote.Channel()), ctx_(ctx) {
    SetUpConnection(netLocalCache, "qor.rdmAtualizaEstrutura",
                    [this](runtimepkg::TNetConnection& c) { netLocalCacheBeforeConnect(c); });
}

void TfrmBaixaExe::netLocalCacheBeforeConnect(runtimepkg::TNetConnection& Sender) {
    ApplyServerAddress(ctx_, Sender, kServerAddressLog);
}

// A refused connection does not reach RunPhase as an exception, because BaixaExe logs it and
// returns normally.
void AtualizaExe(UpdaterContext& ctx) {
    RunPhase(ctx, ctx.frmBaixaExe,
             {" " + CR + "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS EXECUTAVEIS---------------------",
              "Exception - AtualizaExe"},
             [](TfrmBaixaExe& frm) { frm.BaixaExe(); });
}

void TfrmBaixaExe::BaixaExe() {
    ctx_.GravaLog("-------- Download dos Executaveis --------" + CR);
    ctx_.GravaLog("Conex\xE3o com a Qor.dll");
    try {
        netLocalCache.SetConnected(true);
    } catch (...) {
        ctx_.GravaLog("Falha na conex\xE3o com a  Qor.dll" + CR + SEP);
        return;
    }
    ctx_.GravaLog("Conex\xE3o com a Qor.dll realizada com sucesso! " + CR + SEP);

    auto& window = ctx_.os.window;
    window.SetProgressMax(static_cast<int>(ExecutaveisSistema.size()));
    // Counts from 1 so that the index doubles as the progress position: the last program lands
    // exactly on the maximum set above. The list itself is read at i - 1.
    for (std::size_t i = 1; i <= ExecutaveisSistema.size(); ++i) {
        const std::string programa = ExecutaveisSistema[i - 1];
        window.SetProgressPosition(static_cast<int>(i));
        window.SetFileCaption(programa);

        // Only the first request carries a type. With the text BuscaVersao builds, the first
        // program asks for "BPL&name" and the later ones for "&name".
        const std::string stRetorno = BuscaVersao(i == 1 ? "BPL" : "", programa);

        filelist::Retorno partes;
        Agendados agendados;
        if (stRetorno.empty()) {
            ctx_.GravaLog("Arquivo nao encontrado no servidor" + CR + SEP);
        } else {
            partes = filelist::SeparaRetorno(stRetorno);
            agendados = Agenda(Analisa(partes.stLista));
        }
        ctx_.GravaLog(" ");

        // An empty reply also ends here, since agendados is then still empty; partes is read only
        // after this check.
        if (agendados.slArquivos.empty()) continue;
        // A confirmation field of "0" downloads without asking. With any other value the user
        // decides, and a refusal drops only this program's files before the loop goes on.
        if (partes.stConfirma != "0" && !ctx_.os.dialogs.ConfirmYesNo(msgPadrao.Msg("ExeUpdate"))) continue;
        BaixaArquivos(agendados, partes.stPrimeiraLinha);
    }
}

// Returns at the first reply that is not a failure; otherwise makes the first call plus three
// retries, with no pause between them. The caller treats an empty result as a file the server does
// not have.
std::string TfrmBaixaExe::BuscaVersao(const std::string& stTipo, const std::string& programa) {
    std::string stRetorno;
    for (int tentativas = 0;; ++tentativas) {
        try {
            // Cleared on each attempt so that a call that throws leaves an empty reply, not the
            // failure text of the attempt before.
            stRetorno.clear();
            ctx_.GravaLog("Busca vers\xE3o do arquivo: " + programa);
            stRetorno =
                filelist::TextoRetorno(netLocalCache.AppServer().Call("GetFileVersion", {stTipo + "&" + programa}));
            // A failure reported inside the reply is thrown so that it takes the same retry path
            // as a call that raises.
            if (filelist::EhFalha(stRetorno)) {
                ctx_.GravaLog("Except fun\xE7\xE3o GetFileVersion da Qor");
                throw filelist::FileListError(filelist::MensagemFalha(stRetorno));
            }
            return stRetorno;
        } catch (...) {
            // The last attempt's failure text is still the reply.
            if (tentativas == 3) {
                ctx_.GravaLog("Finalizada - 3 tentativas de busca na Qor ");
                return stRetorno;
            }
        }
    }
}

// Entries come back in the order of the server's list, each with its raw line, because
// BaixaArquivos reads the stamp from that line again.
std::vector<TfrmBaixaExe::Encontrado> TfrmBaixaExe::Analisa(const std::string& stLista) {
    std::vector<Encontrado> encontrados;
    // A failure (a stamp that does not convert) ends the analysis of this
    // reply; what was found before it stays found.
    try {
        filelist::ListaServidor slServidor;
        slServidor.SetText(stLista);
        for (std::size_t i = 0; i < slServidor.Count(); ++i) {
            const std::string nome = slServidor.Nome(i);
            const std::string stData = slServidor.Valor(nome);
            const std::string stArquivo = filelist::CaminhoLocal(ctx_.stDirSistema, nome);
            const std::string stNome = platform::ExtractFileName(stArquivo);
            // Filtered before the stamp is converted, so a bad stamp on a file this phase does not
            // handle cannot end the analysis.
            if (!NomeAceito(stNome)) continue;

            const platform::DateTime dtServidor = filelist::DataServidor(stData);
            ctx_.GravaLog("Analisando arquivo:" + CR + " ---- Nome : " + stArquivo + CR +
                          " ---- Data arquivo: " + platform::DateTimeToStr(ctx_.os.regional, dtServidor));

            const std::string upper = platform::AsciiUpper(stNome);
            // No local date means no local file, and the entry is taken without comparing. The
            // protected date of Kal.exe therefore holds back only a copy that is present, and it
            // is compared as regional short-date text.
            const auto dtLocal = filelist::DataLocal(ctx_.os.fs, stArquivo);
            if (!dtLocal) {
                encontrados.push_back({stArquivo, slServidor.Linha(i), dtServidor});
                ctx_.GravaLog(kIndent + "Arquivo ser\xE1 baixado" + CR + (ComecaCom(upper, "_") ? SEP : ""));
            } else if (filelist::MaisNovo(dtServidor, *dtLocal) &&
                       !(ComecaCom(upper, "KAL.EXE") && ctx_.os.regional.ShortDate(*dtLocal) == kDataKalProtegida)) {
                encontrados.push_back({stArquivo, slServidor.Linha(i), dtServidor});
                ctx_.GravaLog(" ---- Situacao: Ser\xE1 realizado o download do Arquivo" + CR + SEP);
            } else {
                ctx_.GravaLog(" ---- Situacao: Nao precisa ser atualizado" + CR + SEP);
            }
        }
    } catch (...) {}
    return encontrados;
}

// The three lists are filled together, so index k means the same entry in each of them. The text
// in slDatas serves the log; the date used for a package comes from slLinhas.
TfrmBaixaExe::Agendados TfrmBaixaExe::Agenda(const std::vector<Encontrado>& encontrados) {
    Agendados agendados;
    for (const Encontrado& e : encontrados) {
        agendados.slArquivos.push_back(e.stArquivo);
        agendados.slDatas.push_back(platform::DateTimeToStr(ctx_.os.regional, e.dtServidor));
        agendados.slLinhas.push_back(e.stLinha);
    }
    return agendados;
}

void TfrmBaixaExe::BaixaArquivos(const Agendados& agendados, const std::string& stPrimeiraLinha) {
    // Structured bindings follow the order in which Agendados declares its fields, not their
    // names. Reordering those fields would silently swap these lists, as all hold strings.
    const auto& [slArquivos, slLinhas, slDatas] = agendados;
    for (std::size_t k = 0; k < slArquivos.size(); ++k) {
        const std::string nome = platform::ExtractFileName(slArquivos[k]);
        try {
            // Looks for lower-case ".exe" anywhere in the path; every other entry goes through
            // GetBPLFile, which is given the destination in stDirBpl directly and needs no move
            // afterwards.
            if (slArquivos[k].find(".exe") != std::string::npos) {
                ctx_.GravaLog(kIndent + "Realizando o download do arquivo: " + nome + "Data do Arquivo: " + slDatas[k]);
                bool baixado = false;  // whether anything was fetched: the log does not tell it
                ctx_.pacote.GetExeFile(slArquivos, slLinhas, stPrimeiraLinha, baixado);
                ctx_.GravaLog(kIndent + "Download realizado com sucesso)");
                // The updater cannot replace itself through del.bat: its copy
                // waits in the working folder, with the signed archive that
                // proves it, for the next run to hand it to ChangeExe.exe.
                if (platform::AsciiUpper(nome) == Dwnldftp::kUpdaterName) {
                    ctx_.GravaLog(kIndent + nome + " aguarda em " + ctx_.pacote.WorkingDirectory() +
                                  " a troca pelo ChangeExe.exe" + CR + " " + CR + " ");
                    // Skips the move and also the blank log line at the end of the loop, which is
                    // why the message above carries its own line breaks.
                    continue;
                }
                // A move that fails leaves the fetched file in the working
                // folder, where the next run finds it; nothing is staged and
                // the register keeps its old program. The log says so.
                const bool movido = [&] {
                    // The lambda limits the timed scope to the move, so the log writes that follow
                    // are not counted.
                    platform::trace::Scope timed(platform::trace::Stage::Placement);
                    return ctx_.os.fs.MoveFileReplace(ctx_.pacote.WorkingDirectory() + nome, ctx_.stDirBpl + nome);
                }();
                ctx_.GravaLog("Copiando arquivo para a pasta " + ctx_.stDirBpl);
                if (!movido)
                    ctx_.GravaLog(kIndent + "Falha ao copiar o arquivo " + nome + " para a pasta " + ctx_.stDirBpl);
                ctx_.GravaLog(" ");
            } else {
                ctx_.GravaLog(kIndent + "Realizando o download do arquivo: " + slArquivos[k] + ", " + nome + ".zip" +
                              ", " + slDatas[k] + ")");
                // The regional text may lack the seconds or not read back (AM/PM):
                // the date placed and signed is the entry's own stamp.
                const std::string& linha = slLinhas[k];
                const auto eq = linha.find('=');
                // Without this check, npos + 1 would wrap to 0 and the whole line would be read as
                // a stamp. With "_RTL.BPL=stamp", eq is 8 and the text from position 9 is
                // converted.
                if (eq == std::string::npos) throw filelist::FileListError("No stamp in '" + linha + "'");
                const platform::DateTime data = filelist::DataServidor(linha.substr(eq + 1));
                ctx_.pacote.GetBPLFile(ctx_.stDirBpl + nome, nome + ".zip", data, stPrimeiraLinha);
                ctx_.GravaLog(kIndent + "Download realizado com sucesso" + CR + SEP);
            }
        } catch (...) {
            // Caught inside the loop, so a failed download or a missing stamp is logged and the
            // next entry still gets its turn.
            ctx_.GravaLog(kIndent + "Falha no download do arquivo " + slArquivos[k] + CR + SEP);
        }
        ctx_.GravaLog(" ");
    }
}

}  // namespace updater
