#include "updater/frmBaixaBpl.h"

#include "updater/UpdaterContext.h"

void AtualizaBpl(UpdaterContext& ctx) {
    if (!ctx.frmBaixaBpl) ctx.frmBaixaBpl = std::make_unique<TfrmBaixaBpl>(ctx);
}
