// The memory baseline of the update benchmark: a bare Win32 program of ours,
// built like KalBpl.exe, that shows a window with a multi-line edit box and a
// progress bar, runs its message loop for two seconds and ends. With a file
// name as its argument it writes there, as it ends, its peak working set in
// kB (under Wine the VmHWM of its process), so that a sampler that missed it
// still has the figure.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <cstdio>

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_TIMER) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR args, int) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = instance;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = L"BareWindow";
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, L"BareWindow", L"Bare window", WS_OVERLAPPEDWINDOW, 100, 100, 625, 285, nullptr,
                                nullptr, instance, nullptr);
    CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY, 0,
                    0, 609, 150, hwnd, nullptr, instance, nullptr);
    CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 6, 180, 606, 16, hwnd, nullptr, instance, nullptr);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    SetTimer(hwnd, 1, 2000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (args && *args && GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        if (FILE* f = _wfopen(args, L"w")) {
            std::fprintf(f, "%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize / 1024));
            std::fclose(f);
        }
    }
    return 0;
}
