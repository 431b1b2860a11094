/*
 * Runs the program's message loop and owns a window of no size that is not shown. Create comes
 * before anything that uses the handle; Run then names the main window, to which WindowProc passes
 * close requests. As WindowProc is static, it finds its object through a pointer kept in the
 * window's user data.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Application.h"

#include <stdexcept>

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Window.h"

namespace win32 {
namespace {

const wchar_t kApplicationClass[] = L"KalBplApplication";

}  // namespace

Application::Application(HINSTANCE instance) : instance_(instance) {}

Application::~Application() {
    if (hwnd_) DestroyWindow(hwnd_);
}

void Application::Create() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = instance_;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = kApplicationClass;
    // A class left registered by an earlier Application in this process serves as well.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("Cannot register the application window: " + LastErrorText());
    hwnd_ = CreateWindowExW(0, kApplicationClass, Widen(kTitle).c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 0,
                            nullptr, nullptr, instance_, this);
    if (!hwnd_) throw std::runtime_error("Cannot create the application window: " + LastErrorText());
}

int Application::Run(MainWindow& window) {
    mainWindow_ = &window;
    MSG msg;
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Cleared first, so that a close request arriving during Destroy does not reach the window.
    mainWindow_ = nullptr;
    window.Destroy();
    return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK Application::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        // The pointer is the "this" given to CreateWindowExW. Messages before this one find self
        // null, hence the tests below.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Application*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_CLOSE) {
        // Before the main loop there is no main window to close yet: a
        // request that a modal loop dispatches now is dropped.
        if (self && self->mainWindow_) self->mainWindow_->Close();
        // The default handling would destroy this window.
        return 0;
    }
    if (msg == WM_NCDESTROY && self) {
        // Keeps the destructor from destroying a window that is already gone.
        self->hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace win32
