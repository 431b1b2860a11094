#pragma once
// The package phase: newer module packages are staged.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "runtimepkg/ExpectedBPLFile.h"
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
    // A package of the server's list: where the register keeps it.
    struct Pacote {
        std::string stArquivo, stNome;
    };
    // What the analysis of a package found: the server's date and whether
    // that is newer than the register's copy.
    struct Analise {
        platform::DateTime dtServidor;
        bool boNovo = false;
    };

    // The server's reply for the package list of stNome; the last reply
    // received when a later attempt fails, empty when none came.
    std::string BuscaVersao(const std::string& stNome);
    void AnalisaPacotes(const filelist::ListaServidor& slServidor, const std::string& stPrimeiraLinha);
    Pacote PacoteDaLinha(const filelist::ListaServidor& slServidor, std::size_t i) const;
    // Throws when the server's stamp does not convert.
    Analise Analisa(const Pacote& pacote, const std::string& stData) const;
    // The downloads AnalisaPacotes will ask for, in its order, up to the
    // first stamp that does not convert.
    std::vector<Dwnldftp::ExpectedBPLFile> PacotesNovos(const filelist::ListaServidor& slServidor,
                                                        const std::string& stPrimeiraLinha) const;

    UpdaterContext& ctx_;
};

void AtualizaBpl(UpdaterContext& ctx);

}  // namespace updater
