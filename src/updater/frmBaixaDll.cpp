#include "updater/frmBaixaDll.h"

#include "updater/UpdaterContext.h"

void AtualizaDll(UpdaterContext& ctx) {
    if (!ctx.frmBaixaDll) ctx.frmBaixaDll = std::make_unique<TfrmBaixaDll>(ctx);
}
