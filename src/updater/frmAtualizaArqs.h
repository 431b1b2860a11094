#pragma once
// The installation phase: running programs are closed and del.bat installs the staged files.
#include <string>

namespace updater {

struct UpdaterContext;

class TfrmAtualizaArqs {
public:
    explicit TfrmAtualizaArqs(UpdaterContext& ctx) : ctx_(ctx) {}

    bool boExisteAtualizacao = false;  // the last check found a staged file
    bool boReiniciaFid = false;        // the closing loop reached KalFid.exe; never cleared

    void CopiaArquivos(const std::string& stPrograma);
    void VerificaAtualizacao();
    void FinalizaAplicacoes();
    void EncerraProcesso(const std::string& stNome);
    void CriaArquivoAtualizacao(const std::string& stPrograma);
    void IniciaArquivoAtualizacao();

private:
    // The script's bytes; throws platform::UnsafeCommandText when a folder cannot be written safely.
    std::string MontaScript(const std::string& stPrograma);
    // False, with one log line, when the installation folder cannot go into the script.
    bool PastaSegura();
    UpdaterContext& ctx_;
};

void AtualizaArquivos(UpdaterContext& ctx, const std::string& stPrograma);

}  // namespace updater
