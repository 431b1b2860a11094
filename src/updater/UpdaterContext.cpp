#include "updater/UpdaterContext.h"

#include "updater/frmPrincipal.h"

namespace updater {

UpdaterContext::UpdaterContext(platform::Platform& os_, runtimepkg::RuntimePackage& pacote_)
    : os(os_), pacote(pacote_) {
    stDirSistema = platform::ExtractFilePath(os.system.ExecutablePath());
    stDirSistema = platform::IncludeTrailingBackslash(stDirSistema);
    stDirBpl = stDirSistema + "Dados\\Kal_Bpl\\";
    frmPrincipal = std::make_unique<TfrmPrincipal>(*this);
}

UpdaterContext::~UpdaterContext() = default;

void UpdaterContext::GravaLog(const std::string& stMensagem) { frmPrincipal->GravaLog(stMensagem); }

}  // namespace updater
