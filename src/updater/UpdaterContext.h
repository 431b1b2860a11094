#pragma once
// The values that every phase shares: the machine, the runtime package, the
// folders, the main window and the phase objects (each created on the first
// call of its entry and kept until the process ends).
#include <array>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "runtimepkg/RuntimePackage.h"
#include "updater/Phase.h"
#include "updater/TabelaPerifericos.h"

namespace updater {

class TfrmPrincipal;
class TfrmBaixaExe;
class TfrmBaixaBpl;
class TfrmBaixaDll;
class TfrmBaixaHomologado;
class TfrmAtualizaArqs;

// The program executables of the product, in their fixed order.
inline constexpr std::array<const char*, 14> ExecutaveisSistema = {
    "Kal.exe",      "KalSinc.exe",
    "KalImp.exe",   "KalTab.exe",
    "KalExp.exe",   "KalBpl.exe",
    "KalFid.exe",   "KalExt.exe",
    "KalAut.exe",   "Dov.exe",
    "Wmr.exe",      "KalCat.exe",
    "KalInner.exe", "Altera_Permissoes_Quandor.EXE",
};

// Log texts shared by the phases.
inline const std::string CR = "\r";
inline const std::string SEP(48, '=');

struct UpdaterContext {
    UpdaterContext(platform::Platform& os, runtimepkg::RuntimePackage& pacote);
    ~UpdaterContext();

    platform::Platform& os;
    runtimepkg::RuntimePackage& pacote;

    std::string stDirSistema;  // the installation folder, with a trailing '\'
    std::string stDirBpl;      // stDirSistema + "Dados\Kal_Bpl\"

    // The peripheral files; the peripheral phase rewrites every DataRemota once per run.
    TTabelaPerifericos TabelaPerifericos = TabelaPerifericosFixa();

    std::unique_ptr<TfrmPrincipal> frmPrincipal;
    // One slot per phase: a declaration above and a line here are all that
    // a new phase asks of this file (see updater/Phase.h).
    PhaseSlot<TfrmBaixaExe> frmBaixaExe;
    PhaseSlot<TfrmBaixaBpl> frmBaixaBpl;
    PhaseSlot<TfrmBaixaDll> frmBaixaDll;
    PhaseSlot<TfrmBaixaHomologado> frmBaixaHomologado;
    PhaseSlot<TfrmAtualizaArqs> frmAtualizaArqs;

    void GravaLog(const std::string& stMensagem);
};

}  // namespace updater
