/*
 * Stages the packages that are newer on the server than in the installation folder. BaixaBpl
 * connects, gets the list through BuscaVersao, splits it and hands it to AnalisaPacotes, which
 * downloads into the staging folder and leaves the installed files alone. PacotesNovos goes
 * through the same list beforehand to announce the coming downloads. Both passes rely on
 * PacoteDaLinha, DaFamilia and Analisa, so that what is announced matches what is later asked for.
 */
#include "updater/frmBaixaBpl.h"

#include <array>
#include <string_view>

#include "platform/Regional.h"
#include "platform/Text.h"
#include "updater/Phase.h"
#include "updater/ServerConnection.h"
#include "updater/UpdaterContext.h"

namespace updater {

namespace {

// The module families whose packages this phase stages, by the first seven
// letters of the package's name.
constexpr std::array<std::string_view, 9> kFamilias = {
    "PKG_CMD", "PKG_KAL", "PKG_GPE", "PKG_IMP", "PKG_RES", "PKG_REV", "PKG_TAA", "PKG_TEF", "PKG_DLV",
};

bool DaFamilia(const std::string& stNome) {
    // "Pkg_Kal1.bpl" gives "PKG_KAL" and matches. A name under seven letters, or the empty name of
    // an entry without ".zip", matches no family and is passed over. A family of another length
    // would never match.
    const std::string prefixo = platform::AsciiUpper(stNome.substr(0, 7));
    for (const auto familia : kFamilias)
        if (prefixo == familia) return true;
    return false;
}

const std::string kAlertaRepete = "\r\n\r\n";
constexpr int kTentarNovamente = 10;

}  // namespace

TfrmBaixaBpl::TfrmBaixaBpl(UpdaterContext& ctx) : NetLocalCache(ctx.pacote.Channel()), ctx_(ctx) {
    // The handler captures this object, which must therefore stay at one address; the phase slot
    // holds it by pointer and does not move it.
    SetUpConnection(NetLocalCache, "qor.rdmAtualizaEstrutura",
                    [this](runtimepkg::TNetConnection& c) { NetLocalCacheBeforeConnect(c); });
}

void TfrmBaixaBpl::NetLocalCacheBeforeConnect(runtimepkg::TNetConnection& Sender) {
    ApplyServerAddress(ctx_, Sender, kServerAddressLog);
}

void AtualizaBpl(UpdaterContext& ctx) {
    RunPhase(ctx, ctx.frmBaixaBpl,
             {" " + CR + "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS BPL---------------------",
              "Exception - AtualizaBpl"},
             [](TfrmBaixaBpl& frm) { frm.BaixaBpl(); });
}

void TfrmBaixaBpl::BaixaBpl() {
    ctx_.GravaLog("-------- Atualiza\xE7\xE3o dos arquivos bpl - Inicio --------" + CR);
    ctx_.GravaLog("Conex\xE3o com a Qor.dll");
    // Caught here so that a failed connection gets its own log line and ends the phase normally,
    // with nothing staged, instead of reaching RunGuarded.
    try {
        NetLocalCache.SetConnected(true);
    } catch (...) {
        ctx_.GravaLog("Falha na conex\xE3o com a  Qor.dll" + CR + SEP);
        return;
    }
    ctx_.GravaLog("Conex\xE3o com a Qor.dll realizada com sucesso " + CR + SEP);

    const std::string stRetorno = BuscaVersao(ExecutaveisSistema[0]);
    ctx_.GravaLog("Encerra conex\xE3o com Qor.dll");

    if (!stRetorno.empty()) {
        const filelist::Retorno partes = filelist::SeparaRetorno(stRetorno);
        filelist::ListaServidor slServidor;
        slServidor.SetText(partes.stLista);
        // Only adds the closing log line on the failure path. The exception goes on to RunGuarded,
        // so the final banner below is not logged in that case.
        try {
            AnalisaPacotes(slServidor, partes.stPrimeiraLinha);
        } catch (...) {
            ctx_.GravaLog("finally");
            throw;
        }
        ctx_.GravaLog("finally");
    }
    ctx_.GravaLog("-------- Atualiza\xE7\xE3o dos arquivos bpl - Final --------" + CR);
}

std::string TfrmBaixaBpl::BuscaVersao(const std::string& stNome) {
    std::string stRetorno;
    // Counts the silent repeats and is not reset. Failures one to three raise it from 0 to 3 and
    // try again at once; the fourth asks the user, and after a wish to try again each further
    // failure asks anew.
    int tentativas = 0;
    for (;;) {
        // Fresh in each round, so the question shows only the latest failure's text, or none when
        // the exception was not a standard one.
        std::string stErro;
        try {
            ctx_.GravaLog("Busca vers\xE3o do arquivo: " + stNome);
            stRetorno = filelist::TextoRetorno(NetLocalCache.AppServer().Call("getVersaoBPL", {"BPL&" + stNome}));
            ctx_.GravaLog("Teste: " + stRetorno);
            if (filelist::EhFalha(stRetorno)) {
                ctx_.GravaLog("Except na fun\xE7\xE3o getVersaoBPL");
                // Caught just below, so a failure reported by the server is counted and repeated
                // like a call that failed.
                throw filelist::FileListError(filelist::MensagemFalha(stRetorno));
            }
            return stRetorno;
        } catch (const std::exception& e) {
            stErro = e.what();
        } catch (...) {}
        if (tentativas < 3) {
            ++tentativas;
            continue;
        }
        ctx_.GravaLog("3 tentativas de busca na Qor");
        const int resposta = ctx_.pacote.MsgAlertEx(
            msgPadrao.Msg("Err_Conex") + kAlertaRepete + msgPadrao.Msg("DsErro") + stErro + kAlertaRepete +
                msgPadrao.Msg("Reestab_Conex"),
            platform::AlertType::Information, {msgPadrao.Msg("Sim"), msgPadrao.Msg("Nao")}, 1, 20, 0);
        // Any other answer returns the text of the last call that gave one, or "" when none did;
        // BaixaBpl skips the analysis on "".
        if (resposta != kTentarNovamente) return stRetorno;
    }
}

TfrmBaixaBpl::Pacote TfrmBaixaBpl::PacoteDaLinha(const filelist::ListaServidor& slServidor, std::size_t i) const {
    // The path is that of the installed file, not of the staged one: "Pkg_Kal1.bpl.zip" becomes
    // stDirSistema + "Pkg_Kal1.bpl".
    Pacote p;
    p.stArquivo = filelist::CaminhoLocal(ctx_.stDirSistema, slServidor.Nome(i));
    p.stNome = platform::ExtractFileName(p.stArquivo);
    return p;
}

TfrmBaixaBpl::Analise TfrmBaixaBpl::Analisa(const Pacote& pacote, const std::string& stData) const {
    Analise a;
    // Raises on a malformed or empty stamp, which ends the caller's loop.
    a.dtServidor = filelist::DataServidor(stData);
    // No local date: every stamp is newer than 30 December 1899.
    const platform::DateTime dtLocal = filelist::DataLocal(ctx_.os.fs, pacote.stArquivo).value_or(platform::DateTime());
    a.boNovo = filelist::MaisNovo(a.dtServidor, dtLocal);
    return a;
}

std::vector<Dwnldftp::ExpectedBPLFile> TfrmBaixaBpl::PacotesNovos(const filelist::ListaServidor& slServidor,
                                                                  const std::string& stPrimeiraLinha) const {
    std::vector<Dwnldftp::ExpectedBPLFile> novos;
    // An announcement only prepares the downloads, so a bad stamp must not end the phase here; the
    // entries gathered before it are still announced.
    try {
        for (std::size_t i = 0; i < slServidor.Count(); ++i) {
            const Pacote pacote = PacoteDaLinha(slServidor, i);
            // Tested before the stamp is read, so a bad stamp of another family cannot stop the
            // loop.
            if (!DaFamilia(pacote.stNome)) continue;
            const Analise analise = Analisa(pacote, slServidor.Valor(slServidor.Nome(i)));
            // These four values must stay equal to the arguments of GetBPLFile in AnalisaPacotes.
            if (analise.boNovo)
                novos.push_back({ctx_.stDirBpl + pacote.stNome, slServidor.Linha(i).substr(0, 20), analise.dtServidor,
                                 stPrimeiraLinha});
        }
    } catch (...) {}  // the loop stops there too
    return novos;
}

void TfrmBaixaBpl::AnalisaPacotes(const filelist::ListaServidor& slServidor, const std::string& stPrimeiraLinha) {
    // Each package's archive is received while the one before is placed and
    // logged; what was received ahead and not asked for goes at the end.
    ctx_.pacote.ExpectBPLFiles(PacotesNovos(slServidor, stPrimeiraLinha));
    struct Esquece {
        runtimepkg::RuntimePackage& pacote;
        // Runs on the normal end and when an exception leaves the loop. The empty list withdraws
        // the announcements, and the inner catch is needed because an exception leaving a
        // destructor would end the process.
        ~Esquece() {
            try {
                pacote.ExpectBPLFiles({});
            } catch (...) {}
        }
    } esquece{ctx_.pacote};
    auto& window = ctx_.os.window;
    // Counts the entries of other families too, since the position below follows the index in the
    // whole list.
    window.SetProgressMax(static_cast<int>(slServidor.Count()));
    for (std::size_t i = 0; i < slServidor.Count(); ++i) {
        window.SetProgressPosition(static_cast<int>(i));
        const std::string stData = slServidor.Valor(slServidor.Nome(i));
        const Pacote pacote = PacoteDaLinha(slServidor, i);
        if (!DaFamilia(pacote.stNome)) continue;

        window.SetFileCaption(pacote.stNome);
        ctx_.GravaLog("Analisando arquivo:" + CR + " ---- Nome : " + pacote.stArquivo + CR +
                      " ---- Data arquivo:" + stData);
        // Shows this entry as under way: entry 0 moves from 0 to 1. The next turn sets the
        // position from its index again, so the steps do not add up.
        window.SetProgressPosition(window.ProgressPosition() + 1);
        window.SetFileCaption(pacote.stArquivo);

        // Worked out again at the entry's turn, from the file as it is now. A bad stamp raises out
        // of the loop here, and the entries after it are not handled in this run.
        const Analise analise = Analisa(pacote, stData);
        if (analise.boNovo) {
            ctx_.GravaLog("Realizando o download do arquivo: " + pacote.stArquivo + CR +
                          "Data do arquivo: " + platform::DateTimeToStr(ctx_.os.regional, analise.dtServidor));
            // The target is the staging folder, while the dates were compared with the installed
            // file; a package staged but not yet installed therefore still counts as new on the
            // next run.
            ctx_.pacote.GetBPLFile(ctx_.stDirBpl + pacote.stNome, slServidor.Linha(i).substr(0, 20), analise.dtServidor,
                                   stPrimeiraLinha);
            ctx_.GravaLog(" ---- Situacao: Realizado download do Arquivo");
        } else {
            ctx_.GravaLog(" ---- Situacao: Nao precisa ser atualizada");
        }
        ctx_.GravaLog(CR + SEP);
    }
}

}  // namespace updater
