/*
 * Derives the shared folders from the executable's path, then builds the main window that GravaLog
 * writes through.
 */
#include "updater/UpdaterContext.h"

#include "updater/frmPrincipal.h"

namespace updater {

UpdaterContext::UpdaterContext(platform::Platform& sistema, runtimepkg::RuntimePackage& pacoteRuntime)
    : os(sistema), pacote(pacoteRuntime) {
    stDirSistema = platform::ExtractFilePath(os.system.ExecutablePath());
    stDirSistema = platform::IncludeTrailingBackslash(stDirSistema);
    stDirBpl = stDirSistema + "Dados\\Kal_Bpl\\";
    // Built last, so the window receives a context whose folders are already set.
    frmPrincipal = std::make_unique<TfrmPrincipal>(*this);
}

// Defined where TfrmPrincipal is complete, which its unique_ptr needs.
UpdaterContext::~UpdaterContext() = default;

void UpdaterContext::GravaLog(const std::string& stMensagem) { frmPrincipal->GravaLog(stMensagem); }

}  // namespace updater
