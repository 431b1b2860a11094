// Finds a dialog box (class #32770) by its caption or by the caption of its
// owner window, prints what it says and clicks one of its buttons.
//   clickbutton [--timeout SECONDS] [--process PATHPART] (--caption TEXT | --owner TEXT) [--button CAPTION]
// Captions match by a part; a button's mnemonic "&" is ignored. Without
// --button nothing is clicked. Prints "caption=", "text=" (each static text)
// and "button=" (each button) lines in UTF-8. Exits 1 when no dialog
// appeared within the time-out, 4 when it has no such button.
#include <vector>

#include "ToolCommon.h"

namespace {

struct Search {
    std::wstring caption, owner, process;
    HWND found = nullptr;
};

BOOL CALLBACK Visit(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    if (!IsWindowVisible(hwnd) || tools::ClassOf(hwnd) != L"#32770") return TRUE;
    if (!tools::OfProcess(hwnd, s->process)) return TRUE;
    if (!s->caption.empty() && !tools::Matches(tools::WindowText(hwnd), s->caption, false)) return TRUE;
    if (!s->owner.empty()) {
        HWND owner = GetWindow(hwnd, GW_OWNER);
        if (!owner || !tools::Matches(tools::WindowText(owner), s->owner, false)) return TRUE;
    }
    s->found = hwnd;
    return FALSE;
}

BOOL CALLBACK Collect(HWND hwnd, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Search s;
    std::wstring button;
    bool click = false;
    double timeout = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--timeout")
            timeout = _wtof(argv[++i]);
        else if (a == L"--caption")
            s.caption = argv[++i];
        else if (a == L"--owner")
            s.owner = argv[++i];
        else if (a == L"--process")
            s.process = argv[++i];
        else if (a == L"--button") {
            button = argv[++i];
            click = true;
        }
    }
    if (s.caption.empty() && s.owner.empty()) {
        std::fputs(
            "usage: clickbutton [--timeout SECONDS] [--process PATHPART] (--caption TEXT | --owner TEXT) [--button "
            "CAPTION]\n",
            stderr);
        return 2;
    }
    if (!tools::WaitForWindow(s, Visit, timeout)) {
        std::fputs("no dialog\n", stderr);
        return 1;
    }
    // Let the dialog finish its start before it is read and clicked.
    Sleep(200);
    tools::Out("caption=" + tools::Utf8(tools::WindowText(s.found)) + "\n");
    std::vector<HWND> children;
    EnumChildWindows(s.found, Collect, reinterpret_cast<LPARAM>(&children));
    HWND target = nullptr;
    const std::wstring wanted = tools::WithoutMnemonics(button);
    for (HWND child : children) {
        const std::wstring cls = tools::ClassOf(child);
        const std::wstring text = tools::WindowText(child);
        if (_wcsicmp(cls.c_str(), L"Static") == 0 && !text.empty()) {
            tools::Out("text=" + tools::Utf8(text) + "\n");
        } else if (_wcsicmp(cls.c_str(), L"Button") == 0) {
            const std::wstring label = tools::WithoutMnemonics(text);
            tools::Out("button=" + tools::Utf8(label) + "\n");
            if (click && !target && label == wanted) target = child;
        }
    }
    if (!click) return 0;
    if (!target) {
        std::fputs("no such button\n", stderr);
        return 4;
    }
    DWORD_PTR result = 0;
    SendMessageTimeoutW(target, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    return 0;
}
