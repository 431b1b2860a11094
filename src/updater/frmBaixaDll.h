#pragma once
// The peripheral phase: which store and register this is, whether the server
// lets it take peripheral updates, and the download, installation and COM
// registration of every peripheral file whose server copy is newer.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "runtimepkg/DataSet.h"
#include "runtimepkg/HeldArchive.h"
#include "runtimepkg/TNetConnection.h"
#include "runtimepkg/Variant.h"

namespace updater {

struct UpdaterContext;

class TfrmBaixaDll {
public:
    explicit TfrmBaixaDll(UpdaterContext& ctx);

    runtimepkg::TNetConnection netConnexString;
    runtimepkg::DataSet cdsCxServidor;
    runtimepkg::DataSet cdsKalimbo;
    runtimepkg::Variant oleArquivos;
    std::string stConexao;
    std::string stCdFilial;
    std::string stCdCaixa;

    void netConnexStringBeforeConnect(runtimepkg::TNetConnection& Sender);
    void ConectaServidor();
    void CarregaFilialCaixa();
    void BaixaDll();
    // Last-write time of pasta + arquivo as regional text; "-1" when there is none.
    std::string DataArquivo(const std::string& arquivo, const std::string& pasta);
    std::string DiretorioSystem32();
    // Places, from the verified archive still held open, the file it is
    // named after at destino, dated data; logs a failed extraction (naming
    // arquivoZip) and raises nothing.
    runtimepkg::Placement RestBkp(runtimepkg::HeldArchive& arquivo, const std::string& arquivoZip,
                                  const std::string& destino, platform::DateTime data);

    // How long each regSvr32 command may take before the next one starts.
    static constexpr std::uint32_t kEsperaRegSvr32Ms = 60000;

private:
    enum class Resultado { NaoEncontrado, NaoPrecisa, NaoBaixado, NaoCopiado, Atualizado, AtualizadoRegistrado };
    // What one row came to: its report, its target folder, and what the
    // summary needs of it.
    struct ResultadoLinha {
        Resultado resultado = Resultado::NaoEncontrado;
        std::string stDirDestino;
        bool desatualizado = false;  // the server's copy was newer, or the file missing here
    };
    // pastaDaLinhaAnterior: the target folder of the row before. A row whose
    // folder key is neither "SYSTEM32" nor "KALDIR" (or that the server
    // lacks) keeps it, as the table has always been read.
    ResultadoLinha AtualizaArquivo(std::size_t linha, const std::string& stDirSystem32,
                                   const std::string& pastaDaLinhaAnterior);
    // False, with one log line, when a command did not start, did not end in
    // time or the registration ended with an error.
    bool Registra(const std::string& stCaminho);
    static const char* TextoResultado(Resultado r);

    UpdaterContext& ctx_;
    std::vector<std::string> sobras_;  // files of this run whose removal failed, tried again at the end
};

void AtualizaDll(UpdaterContext& ctx);

}  // namespace updater
