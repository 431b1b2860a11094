#pragma once
// The package phase: newer module packages are staged.
#include <string>

#include "platform/DateTime.h"
#include "runtimepkg/TMessages.h"
#include "runtimepkg/TNetConnection.h"
#include "updater/filelist.h"

namespace updater {

struct UpdaterContext;

class TfrmBaixaBpl {
public:
    explicit TfrmBaixaBpl(UpdaterContext& ctx);

    void BaixaBpl();
    void NetLocalCacheBeforeConnect(runtimepkg::TNetConnection& Sender);

    runtimepkg::TNetConnection NetLocalCache;
    runtimepkg::TMessages msgPadrao;

private:
    void BuscaVersao();
    void AnalisaPacotes();

    UpdaterContext& ctx_;

    filelist::ListaServidor slServidor;
    std::string stArquivo, stRetorno, stPrimeiraLinha, stData;
    int Tentativas = 0;
    platform::DateTime dtServidor, dtLocal;
};

void AtualizaBpl(UpdaterContext& ctx);

}  // namespace updater
