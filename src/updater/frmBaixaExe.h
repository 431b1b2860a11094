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
    // A file of the reply that is newer on the server: where it goes, its
    // line of the reply and the server's date.
    struct Encontrado {
        std::string stArquivo, stLinha;
        platform::DateTime dtServidor;
    };
    // The files of one reply to download, as the runtime package takes them.
    struct Agendados {
        std::vector<std::string> slArquivos, slLinhas, slDatas;
    };

    // The server's reply for programa; empty when the server has none or
    // every attempt failed.
    std::string BuscaVersao(const std::string& stTipo, const std::string& programa);
    // The files of the reply's list that are newer on the server, logged as
    // they are analysed.
    std::vector<Encontrado> Analisa(const std::string& stLista);
    Agendados Agenda(const std::vector<Encontrado>& encontrados);
    void BaixaArquivos(const Agendados& agendados, const std::string& stPrimeiraLinha);

    UpdaterContext& ctx_;
};

void AtualizaExe(UpdaterContext& ctx);

}  // namespace updater
