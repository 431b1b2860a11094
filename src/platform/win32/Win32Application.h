#pragma once
// The application object: a hidden top-level window that takes the close
// request, and the main message loop.
#include "platform/win32/Win32Api.h"

namespace win32 {

class MainWindow;

class Application {
public:
    explicit Application(HINSTANCE instance);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static constexpr const char* kTitle = "KalBpl";

    void Create();  // throws std::runtime_error when the window cannot be made
    HWND Handle() const { return hwnd_; }
    HINSTANCE Instance() const { return instance_; }

    // Makes window the main window and runs the message loop until the
    // application is told to end. Close requests are honoured only from
    // here on: one that a modal loop takes up earlier is dropped.
    int Run(MainWindow& window);

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    HINSTANCE instance_;
    HWND hwnd_ = nullptr;
    MainWindow* mainWindow_ = nullptr;
};

}  // namespace win32
