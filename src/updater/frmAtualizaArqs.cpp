#include "updater/frmAtualizaArqs.h"

#include "updater/UpdaterContext.h"

void AtualizaArquivos(UpdaterContext& ctx, const std::string& /*stPrograma*/) {
    if (!ctx.frmAtualizaArqs) ctx.frmAtualizaArqs = std::make_unique<TfrmAtualizaArqs>(ctx);
}
