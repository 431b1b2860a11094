#include "updater/frmBaixaHomologado.h"

#include "updater/UpdaterContext.h"

void AtualizaHomologados(UpdaterContext& ctx) {
    if (!ctx.frmBaixaHomologado) ctx.frmBaixaHomologado = std::make_unique<TfrmBaixaHomologado>(ctx);
}
