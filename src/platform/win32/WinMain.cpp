// Program entry of KalBpl.exe: builds the Windows platform, the runtime
// package and the main window, runs the update inside the window's creation
// and then the message loop.
#include "platform/win32/Win32Api.h"

#include <commctrl.h>

#include <exception>

#include "runtimepkg/RuntimePackageFactory.h"
#include "platform/Platform.h"
#include "platform/win32/BCryptCrypto.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32Dialogs.h"
#include "platform/win32/Win32FileSystem.h"
#include "platform/win32/Win32Processes.h"
#include "platform/win32/Win32Profile.h"
#include "platform/win32/Win32Regional.h"
#include "platform/win32/Win32Shell.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32TextCodec.h"
#include "platform/win32/Win32Window.h"
#include "platform/win32/WinHttpClient.h"
#include "updater/CreateMainWindow.h"
#include "updater/UpdaterContext.h"
#include "updater/frmPrincipal.h"

namespace {

int Run(HINSTANCE instance) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    win32::Application app(instance);
    win32::MainWindow window(app);
    win32::Dialogs dialogs(window);
    win32::FileSystem fs;
    win32::Clock clock;
    win32::Regional regional;
    win32::System system;
    win32::TextCodec codec;
    win32::Processes processes;
    win32::Shell shell(&app);
    win32::Profile profile;
    win32::WinHttpClient http;
    win32::BCryptCrypto crypto;
    platform::Platform os{fs, clock, regional, system, codec, processes, shell,
                          window, dialogs, http, crypto, profile};

    const std::string stDirSistema =
        platform::IncludeTrailingBackslash(platform::ExtractFilePath(system.ExecutablePath()));
    auto pacote = runtimepkg::CreateRuntimePackage(os, stDirSistema);
    UpdaterContext ctx(os, *pacote);

    app.Create();
    window.Create();
    window.onExitTimer = [&ctx] { ctx.frmPrincipal->timCloseKalBplTimer(); };

    CreateMainWindow(ctx);
    window.Show();  // visible on creation, also when the run ended early
    return app.Run(window);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    try {
        return Run(instance);
    } catch (const std::exception& e) {
        MessageBoxW(nullptr, win32::Widen(e.what()).c_str(), win32::Widen(win32::Application::kTitle).c_str(),
                    MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBoxW(nullptr, L"Erro desconhecido", win32::Widen(win32::Application::kTitle).c_str(),
                    MB_OK | MB_ICONERROR);
    }
    return 1;
}
