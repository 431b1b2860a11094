// Program entry of KalBpl.exe: builds the Windows platform, the runtime
// package and the main window, runs the update inside the window's creation
// and then the message loop.
#include "platform/win32/Win32Api.h"

#include <commctrl.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/Trace.h"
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
#include "platform/win32/Win32Time.h"
#include "platform/win32/Win32Window.h"
#include "platform/win32/WinHttpClient.h"
#include "runtimepkg/RuntimePackageFactory.h"
#include "updater/CreateMainWindow.h"
#include "updater/UpdaterContext.h"
#include "updater/frmPrincipal.h"

namespace {

// KALBPL_TRACE names the file that receives the timing trace of the run;
// without it nothing is recorded.
std::wstring TracePath() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"KALBPL_TRACE", buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

void WriteTrace(const std::wstring& path, const std::string& report) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(h);
}

int Run(HINSTANCE instance) {
    const std::wstring tracePath = TracePath();
    std::optional<platform::trace::Recorder> recorder;
    if (!tracePath.empty()) {
        recorder.emplace(win32::MonotonicNanoseconds);
        platform::trace::Install(&*recorder);
    }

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
    platform::Platform os{fs, clock, regional, system, codec, processes, shell, window, dialogs, http, crypto, profile};

    const std::string stDirSistema =
        platform::IncludeTrailingBackslash(platform::ExtractFilePath(system.ExecutablePath()));
    auto pacote = runtimepkg::CreateRuntimePackage(os, stDirSistema);
    updater::UpdaterContext ctx(os, *pacote);

    app.Create();
    window.Create();
    window.onExitTimer = [&ctx] { ctx.frmPrincipal->timCloseKalBplTimer(); };
    // The downloads receive the next archive on a worker while this thread
    // places the one before: only the window's own thread paints it.
    http.beforeRequest = [&window, windowThread = GetCurrentThreadId()] {
        if (GetCurrentThreadId() == windowThread) window.PaintPending();
    };
    clock.beforeWait = [&window] { window.PaintNow(); };
    shell.beforeWait = [&window] { window.PaintNow(); };

    updater::CreateMainWindow(ctx);
    if (recorder) {
        WriteTrace(tracePath, recorder->Report());
        platform::trace::Install(nullptr);
    }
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
