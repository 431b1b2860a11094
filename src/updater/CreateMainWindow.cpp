/*
 * Runs the main window's creation handler and ends quietly on an abort, whose handler stands
 * first, while other exceptions get an error box.
 */
#include "updater/CreateMainWindow.h"

#include <exception>

#include "platform/Errors.h"
#include "updater/UpdaterContext.h"
#include "updater/frmPrincipal.h"

namespace updater {

void CreateMainWindow(UpdaterContext& ctx) {
    try {
        ctx.frmPrincipal->FormCreate();
    } catch (const platform::Abort&) {
    } catch (const std::exception& e) {
        ctx.os.dialogs.ShowError(e.what());
    } catch (...) {
        ctx.os.dialogs.ShowError("Erro desconhecido");
    }
}

}  // namespace updater
