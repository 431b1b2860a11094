#pragma once
// The executable phase: newer program executables and runtime packages are staged.
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "runtimepkg/TMessages.h"
#include "runtimepkg/TNetConnection.h"
#include "updater/filelist.h"

namespace updater {

struct UpdaterContext;

class TfrmBaixaExe {
public:
    explicit TfrmBaixaExe(UpdaterContext& ctx);

    void BaixaExe();
    void netLocalCacheBeforeConnect(runtimepkg::TNetConnection& Sender);

    runtimepkg::TMessages msgPadrao;
    runtimepkg::TNetConnection netLocalCache;

private:
    void BuscaVersao(const std::string& programa);
    void Analisa();
    void Agenda(const std::string& linha);
    void BaixaArquivos();
    void LimpaAgendados();

    UpdaterContext& ctx_;

    filelist::ListaServidor slServidor;
    std::vector<std::string> slArquivos, slLinhas, slDatas;

    std::string stTipo, stArquivo, stRetorno, stPrimeiraLinha, stLista, stConfirma;
    int Tentativas = 0;
    platform::DateTime dtServidor;
    bool boBaixado = false;  // set by GetExeFile; not consulted
};

void AtualizaExe(UpdaterContext& ctx);

}  // namespace updater
