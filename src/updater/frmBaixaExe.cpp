#include "updater/frmBaixaExe.h"

#include "updater/UpdaterContext.h"

void AtualizaExe(UpdaterContext& ctx) {
    if (!ctx.frmBaixaExe) ctx.frmBaixaExe = std::make_unique<TfrmBaixaExe>(ctx);
}
