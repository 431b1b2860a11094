#include "updater/frmBaixaDll.h"

#include <algorithm>
#include <stdexcept>

#include "platform/CommandLine.h"
#include "platform/DataSetFile.h"
#include "platform/Regional.h"
#include "platform/Text.h"
#include "runtimepkg/Consiste.h"
#include "runtimepkg/Dwnldftp.h"
#include "updater/Phase.h"
#include "updater/ServerConnection.h"
#include "updater/UpdaterContext.h"
#include "updater/filelist.h"

namespace updater {

namespace {

// An identity file is a few hundred bytes; anything this large is not one.
constexpr std::uint64_t kMaiorArquivoCds = 16 * 1024 * 1024;
constexpr std::size_t kLarguraNome = 20;

// The text of a field of the first record; an empty dataset reads as empty
// text, a missing field raises.
std::string TextoCampo(const runtimepkg::DataSet& ds, const std::string& campo, const std::string& origem) {
    if (ds.FieldIndex(campo) < 0) throw std::runtime_error(origem + ": field " + campo + " not found");
    return ds.IsEmpty() ? std::string() : ds.FieldByName(campo);
}

// Whether this register takes peripheral updates: the switch of its row of
// caixas, exactly "S".
bool PerifericosLiberados(const runtimepkg::DataSet& cdsCxServidor) {
    return TextoCampo(cdsCxServidor, "IDBAIXAPERIF", "getCxServidor") == "S";
}

// File times carry fractions of a second, signed stamps do not.
platform::DateTime AoSegundo(platform::DateTime t) {
    auto partes = t.Decode();
    partes.millisecond = 0;
    return platform::DateTime::Encode(partes);
}

}  // namespace

TfrmBaixaDll::TfrmBaixaDll(UpdaterContext& ctx) : netConnexString(ctx.pacote.Channel()), ctx_(ctx) {
    SetUpConnection(netConnexString, "qor.rdmExpDados",
                    [this](runtimepkg::TNetConnection& c) { netConnexStringBeforeConnect(c); });
}

void AtualizaDll(UpdaterContext& ctx) {
    RunPhase(ctx, ctx.frmBaixaDll,
             {" " + CR + "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS DLL---------------------",
              "Exception - AtualizaDll" + CR + " ", true},
             [&ctx](TfrmBaixaDll& frm) {
                 frm.ConectaServidor();
                 frm.CarregaFilialCaixa();
                 const runtimepkg::Variant reply =
                     frm.netConnexString.AppServer().Call("getCxServidor", {frm.stCdFilial, frm.stCdCaixa});
                 frm.cdsCxServidor = Consiste::CheckResultServ(reply, true, 0);
                 if (PerifericosLiberados(frm.cdsCxServidor))
                     frm.BaixaDll();
                 else
                     ctx.GravaLog("Par\xE2metro para atualiza\xE7\xE3o dos arquivos dos perif\xE9ricos = N");
             });
}

void TfrmBaixaDll::netConnexStringBeforeConnect(runtimepkg::TNetConnection& Sender) {
    ApplyServerAddress(ctx_, Sender, {"netConnexString.Host := ", "netConnexString.Port := "});
}

void TfrmBaixaDll::ConectaServidor() {
    try {
        ctx_.GravaLog("Conex\xE3o com a Qor.dll");
        netConnexString.SetConnected(true);
        ctx_.GravaLog("Conex\xE3o com a Qor.dll realizada com sucesso! " + CR + SEP);
        stConexao = filelist::TextoRetorno(netConnexString.AppServer().Call("getConnexStr"));
    } catch (...) {
        ctx_.GravaLog("Falha na conex\xE3o com a  Qor.dll" + CR + SEP);
    }
}

void TfrmBaixaDll::CarregaFilialCaixa() {
    auto& fs = ctx_.os.fs;
    const std::string pasta = platform::ExtractFilePath(ctx_.os.system.ExecutablePath());
    std::string arquivo = pasta + "cdsFilialCaixa.cds";
    if (!fs.FileExists(arquivo)) arquivo = pasta + "Kalimbo.cds";
    if (!fs.FileExists(arquivo)) return;

    try {
        if (fs.OpenRead(arquivo)->Size() > kMaiorArquivoCds) throw std::runtime_error("too large for a dataset file");
        const platform::DataSetFile cds = platform::ReadDataSetFile(fs.ReadAll(arquivo), ctx_.os.codec);
        runtimepkg::DataSet carregado;
        carregado.fields = cds.fields;
        if (cds.firstRecord) {
            carregado.rows.emplace_back();
            for (const auto& valor : *cds.firstRecord) carregado.rows[0].push_back(valor.value_or(std::string()));
            for (const char* campo : {"CDFILIAL", "CDCAIXA"}) {
                const int k = carregado.FieldIndex(campo);
                if (k >= 0 && !(*cds.firstRecord)[static_cast<std::size_t>(k)])
                    throw std::runtime_error(std::string("field ") + campo + " is not text");
            }
        }
        cdsKalimbo = std::move(carregado);
    } catch (const std::exception& e) {
        throw std::runtime_error(arquivo + ": " + e.what());
    }
    stCdFilial = TextoCampo(cdsKalimbo, "CDFILIAL", arquivo);
    stCdCaixa = TextoCampo(cdsKalimbo, "CDCAIXA", arquivo);
}

std::string TfrmBaixaDll::DataArquivo(const std::string& arquivo, const std::string& pasta) {
    std::string texto = "-1";
    ctx_.os.fs.FindFiles(pasta + arquivo, platform::kAttrAnyFile, [&](const platform::FileEntry& e) {
        texto = platform::DateTimeToStr(ctx_.os.regional, e.lastWrite);
        return false;
    });
    return texto;
}

std::string TfrmBaixaDll::DiretorioSystem32() {
    // The peripheral libraries are 32-bit, like the programs that load them.
    return platform::IncludeTrailingBackslash(ctx_.os.system.SystemDirectoryOf32BitPrograms());
}

runtimepkg::Placement TfrmBaixaDll::RestBkp(runtimepkg::HeldArchive& arquivo, const std::string& arquivoZip,
                                            const std::string& destino, platform::DateTime data) {
    // Only the file the archive is named after, from its top level, straight
    // from the bytes that were verified: nothing is reopened by name.
    const runtimepkg::Placement r = arquivo.Place(destino, data);
    if (r == runtimepkg::Placement::NotExtracted) ctx_.GravaLog("erro para unzipar o arquivo := " + arquivoZip);
    return r;
}

bool TfrmBaixaDll::Registra(const std::string& stCaminho) {
    // By its full path: a bare name is looked for in the program's folder
    // first, where the homologated package may copy any executable. The
    // native one registers a library of either architecture.
    const std::string programa =
        platform::IncludeTrailingBackslash(ctx_.os.system.NativeSystemDirectory()) + "regsvr32.exe";
    for (const std::string opcoes : {"/u /s", "/s"}) {
        const std::string linha = platform::CommandLine().Quoted(programa).Quoted(stCaminho).Word(opcoes).Text();
        std::uint32_t codigo = 0;
        const platform::RunResult r = ctx_.os.shell.RunAndWait(linha, platform::kSwHide, kEsperaRegSvr32Ms, codigo);
        // Each command is waited for: an unregistration that still runs is
        // never raced by the registration. One that ends with an error is what
        // a library never registered gives.
        if (r == platform::RunResult::Ended && (opcoes != "/s" || codigo == 0)) continue;
        const std::string motivo = r == platform::RunResult::NotStarted ? std::string("n\xE3o iniciou")
                                   : r == platform::RunResult::TimedOut
                                       ? "n\xE3o terminou em " + std::to_string(kEsperaRegSvr32Ms / 1000) + " s"
                                       : "c\xF3"
                                         "digo de sa\xED"
                                         "da " +
                                             std::to_string(codigo);
        ctx_.GravaLog("Falha ao registrar " + stCaminho + " (regsvr32 " + opcoes + "): " + motivo);
        return false;
    }
    return true;
}

const char* TfrmBaixaDll::TextoResultado(Resultado r) {
    switch (r) {
        case Resultado::NaoEncontrado: return " --> Arquivo n\xE3o encontrado no servidor.";
        case Resultado::NaoPrecisa: return " --> Arquivo n\xE3o precisa ser atualizado.";
        case Resultado::NaoBaixado: return " --> N\xE3o foi poss\xEDvel efetuar o download do arquivo";
        case Resultado::NaoCopiado: return " --> N\xE3o foi poss\xEDvel copiar o arquivo para o diret\xF3rio padr\xE3o";
        case Resultado::Atualizado: return " --> Arquivo atualizado corretamente!";
        case Resultado::AtualizadoRegistrado:
            return " --> Arquivo atualizado corretamente! Instala\xE7\xE3o do arquivo necess\xE1ria. Instala\xE7\xE3o "
                   "conclu\xED"
                   "da!";
    }
    return "";
}

void TfrmBaixaDll::BaixaDll() {
    auto& fs = ctx_.os.fs;
    auto& tabela = ctx_.TabelaPerifericos;
    const std::string stDirKalAtu = ctx_.stDirSistema + "Dados\\Kal_Atu";
    if (!fs.DirectoryExists(stDirKalAtu)) fs.ForceDirectories(stDirKalAtu);
    ctx_.GravaLog("-------- Atualiza\xE7\xE3o dos arquivos Dll - Inicio --------");

    int inNaoEncontrados = 0;
    const std::string stDirSystem32 = DiretorioSystem32();
    // The target folder goes from row to row: a row whose folder key is not
    // one of the two keeps the folder of the row before.
    std::string stNaoEncontrados, pastaDaLinhaAnterior;
    bool boDesatualizado = false;
    sobras_.clear();
    try {
        ctx_.GravaLog(" ");
        oleArquivos = runtimepkg::Variant::array();
        for (const auto& linha : tabela) oleArquivos.push_back(linha.Arquivo);
        ctx_.GravaLog("netConnexString.appserver.getDataArqs");
        const runtimepkg::Variant datas =
            netConnexString.AppServer().Call("getDataArqs", {oleArquivos, std::to_string(tabela.size() - 1)});
        if (!datas.is_array() || datas.size() < tabela.size())
            throw std::runtime_error("getDataArqs: the reply is not an array of " + std::to_string(tabela.size()) +
                                     " dates");
        // Every date is in the table before the first row is handled.
        for (std::size_t i = 0; i < tabela.size(); ++i) tabela[i].DataRemota = filelist::TextoRetorno(datas[i]);

        for (std::size_t i = 0; i < tabela.size(); ++i) {
            const ResultadoLinha r = AtualizaArquivo(i, stDirSystem32, pastaDaLinhaAnterior);
            const std::string& arquivo = tabela[i].Arquivo;
            pastaDaLinhaAnterior = r.stDirDestino;
            boDesatualizado = boDesatualizado || r.desatualizado;
            if (r.resultado == Resultado::NaoEncontrado) {
                stNaoEncontrados += (stNaoEncontrados.empty() ? "" : " - ") + arquivo;
                ++inNaoEncontrados;
            }
            ctx_.GravaLog(platform::DateTimeToStr(ctx_.os.regional, ctx_.os.clock.Now()) + " - Arquivo: " + arquivo +
                          Consiste::Replicate(" ", static_cast<int>(kLarguraNome) - static_cast<int>(arquivo.size())) +
                          TextoResultado(r.resultado));
        }
    } catch (const std::exception& e) {
        ctx_.GravaLog(std::string("Erro: ") + e.what());
    } catch (...) {
        ctx_.GravaLog("Erro: ");
    }

    // A file whose removal the disk refused once (a scanner holding it, say)
    // gets a second try before the phase ends.
    for (const auto& sobra : sobras_)
        if (fs.FileExists(sobra) && !fs.DeleteFile(sobra)) ctx_.GravaLog("Falha ao remover o arquivo " + sobra);

    // The server holding none of the table's files is a summary of its own.
    const bool nenhum = inNaoEncontrados == static_cast<int>(tabela.size());
    if (nenhum || (!Consiste::EmptyString(stNaoEncontrados) && boDesatualizado))
        ctx_.GravaLog(platform::DateTimeToStr(ctx_.os.regional, ctx_.os.clock.Now()) +
                      (nenhum ? "ATU_BAIX_PERIF_ERR2" : "ATU_BAIX_PERIF_ERR") + stNaoEncontrados + ".");
}

TfrmBaixaDll::ResultadoLinha TfrmBaixaDll::AtualizaArquivo(std::size_t i, const std::string& stDirSystem32,
                                                           const std::string& pastaDaLinhaAnterior) {
    auto& fs = ctx_.os.fs;
    auto& regional = ctx_.os.regional;
    const TArquivoPeriferico& linha = ctx_.TabelaPerifericos[i];
    const std::string work = ctx_.pacote.WorkingDirectory();
    const std::string zip = work + linha.Arquivo + ".zip";
    const std::string extraido = ctx_.stDirBpl + linha.Arquivo;

    // Every row ends by removing its archive and its extracted file, also
    // ones an earlier run left (a scanner held them, the run was cut short):
    // del.bat does not install them. A program or package of the same name
    // is a staged file of another phase and stays.
    auto remove = [&](const std::string& path) {
        if (fs.FileExists(path) && !fs.DeleteFile(path)) sobras_.push_back(path);
    };
    const std::string sufixo = platform::AsciiUpper(extraido.substr(extraido.size() >= 4 ? extraido.size() - 4 : 0));
    const bool encenado = sufixo == ".BPL" || sufixo == ".EXE";
    auto removeExtraido = [&] {
        if (!encenado) remove(extraido);
    };
    ResultadoLinha fim{Resultado::NaoEncontrado, pastaDaLinhaAnterior, false};
    std::string& stDirDestino = fim.stDirDestino;
    if (linha.DataRemota == "-1") {
        remove(zip);
        removeExtraido();
        return fim;
    }
    if (linha.Diretorio == "SYSTEM32")
        stDirDestino = stDirSystem32;
    else if (linha.Diretorio == "KALDIR")
        stDirDestino = ctx_.stDirSistema;
    // Read before anything is fetched: a date that does not read stops the rows here.
    const auto dtServidor = regional.ParseDateTime(linha.DataRemota);
    if (!dtServidor) throw std::runtime_error("'" + linha.DataRemota + "' is not a valid date and time");
    const std::string stDataLocal = DataArquivo(linha.Arquivo, stDirDestino);
    if (stDataLocal != "-1") {
        const auto dtLocal = regional.ParseDateTime(stDataLocal);
        if (!dtLocal) throw std::runtime_error("'" + stDataLocal + "' is not a valid date and time");
        if (*dtLocal >= *dtServidor) {
            remove(zip);
            removeExtraido();
            fim.resultado = Resultado::NaoPrecisa;
            return fim;
        }
    }

    fim.desatualizado = true;
    Resultado& r = fim.resultado;
    r = Resultado::NaoBaixado;
    auto limpa = [&] {
        remove(zip);
        remove(extraido);
    };
    try {
        ctx_.GravaLog("GetAtuGerKal( " + linha.Arquivo + ".zip" + ", " + stConexao + ")");
        if (const auto arquivo = ctx_.pacote.GetAtuGerKal(zip, stConexao, linha.DataRemota)) {
            const std::string instalado = stDirDestino + linha.Arquivo;
            // The installed file carries the signed moment as its date, and an
            // archive signed before the installed file's date is an older
            // release: it is never placed, whatever the server's text says.
            const std::string carimbo = arquivo->SignedStamp();
            const auto dtAssinado = Dwnldftp::ParseStamp(carimbo);
            const auto dtInstalado = fs.FileExists(instalado) ? fs.LastWriteTime(instalado) : std::nullopt;
            if (!dtAssinado || carimbo.size() != 14) {
                ctx_.GravaLog("O arquivo " + zip + " n\xE3o tem o momento assinado");
            } else if (dtInstalado && *dtAssinado < AoSegundo(*dtInstalado)) {
                ctx_.GravaLog("O arquivo " + zip + " foi assinado em " + carimbo + ", antes da data do arquivo " +
                              instalado + "; n\xE3o foi instalado");
            } else {
                r = Resultado::NaoCopiado;
                ctx_.GravaLog("RestBkp([" + zip + ", " + ctx_.stDirBpl + "],oleRetorno)");
                // Dated through its handle before it is placed, so the copy carries
                // the signed moment from its first moment there; replaced whole or
                // not at all, a target in use refuses it.
                // A library to register keeps a date before the server's until
                // its registration succeeds (the one it had, else a second before
                // the earlier of the two moments): a registration that fails or
                // is cut short is tried again by the next run.
                const bool registra = linha.Registra == "S";
                const platform::DateTime pendente =
                    dtInstalado ? *dtInstalado
                                : platform::DateTime::FromMilliseconds(
                                      std::min(dtServidor->Milliseconds(), dtAssinado->Milliseconds()) - 1000);
                const platform::DateTime data = registra ? pendente : *dtAssinado;
                const runtimepkg::Placement colocado = RestBkp(*arquivo, zip, instalado, data);
                if (colocado == runtimepkg::Placement::Placed || colocado == runtimepkg::Placement::Undated) {
                    r = Resultado::Atualizado;
                    bool datado = colocado == runtimepkg::Placement::Placed || fs.SetLastWriteTime(instalado, data);
                    if (registra && Registra(instalado)) {
                        r = Resultado::AtualizadoRegistrado;
                        datado = fs.SetLastWriteTime(instalado, *dtAssinado);
                    }
                    if (!datado) ctx_.GravaLog("Falha ao gravar a data do arquivo " + instalado);
                }
            }
            remove(work + linha.Arquivo);
        }
    } catch (...) {
        limpa();
        throw;
    }
    limpa();
    return fim;
}

}  // namespace updater
