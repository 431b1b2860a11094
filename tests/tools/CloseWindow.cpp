// Finds a visible top-level window by its caption and posts WM_CLOSE to it,
// as a person closing it would. With --find it only reports the window.
//   closewindow [--find] [--exact] [--timeout SECONDS] [--process PATHPART] CAPTION
// --process keeps to windows of a process whose image path holds PATHPART.
// CAPTION is a part of the caption unless --exact. Prints "found <caption>"
// and exits 0; exits 1 when no such window appeared within the time-out.
#include "ToolCommon.h"

namespace {

struct Search {
    std::wstring caption;
    bool exact = false;
    std::wstring process;
    HWND found = nullptr;
};

BOOL CALLBACK Visit(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    if (!IsWindowVisible(hwnd)) return TRUE;
    if (!tools::Matches(tools::WindowText(hwnd), s->caption, s->exact)) return TRUE;
    if (!tools::OfProcess(hwnd, s->process)) return TRUE;
    s->found = hwnd;
    return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Search s;
    bool findOnly = false;
    double timeout = 10;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--find")
            findOnly = true;
        else if (a == L"--exact")
            s.exact = true;
        else if (a == L"--timeout" && i + 1 < argc)
            timeout = _wtof(argv[++i]);
        else if (a == L"--process" && i + 1 < argc)
            s.process = argv[++i];
        else
            s.caption = a;
    }
    if (s.caption.empty()) {
        std::fputs("usage: closewindow [--find] [--exact] [--timeout SECONDS] [--process PATHPART] CAPTION\n", stderr);
        return 2;
    }
    if (!tools::WaitForWindow(s, Visit, timeout)) {
        std::fputs("not found\n", stderr);
        return 1;
    }
    tools::Out("found " + tools::Utf8(tools::WindowText(s.found)) + "\n");
    if (!findOnly && !PostMessageW(s.found, WM_CLOSE, 0, 0)) {
        std::fputs("PostMessage failed\n", stderr);
        return 3;
    }
    return 0;
}
