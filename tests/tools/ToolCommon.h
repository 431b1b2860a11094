#pragma once
// Shared bits of the Win32 helpers of the tests.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

namespace tools {

inline std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Writes UTF-8 bytes as they are (the test on the other side reads UTF-8).
inline void Out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

inline std::wstring WindowText(HWND hwnd) {
    wchar_t buf[1024];
    const int n = GetWindowTextW(hwnd, buf, 1024);
    return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

inline std::wstring ClassOf(HWND hwnd) {
    wchar_t buf[256];
    const int n = GetClassNameW(hwnd, buf, 256);
    return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A button caption without its mnemonic marks: "&Sim" reads "Sim".
inline std::wstring WithoutMnemonics(const std::wstring& s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == L'&' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

inline bool Matches(const std::wstring& text, const std::wstring& wanted, bool exact) {
    return exact ? text == wanted : text.find(wanted) != std::wstring::npos;
}

// Whether the window belongs to a process whose image path holds part
// (any process when part is empty).
inline bool OfProcess(HWND hwnd, const std::wstring& part) {
    if (part.empty()) return true;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    const bool ok = QueryFullProcessImageNameW(h, 0, path, &size) != 0;
    CloseHandle(h);
    if (!ok) return false;
    std::wstring p(path, size), want = part;
    for (auto& c : p) c = static_cast<wchar_t>(towlower(c));
    for (auto& c : want) c = static_cast<wchar_t>(towlower(c));
    return p.find(want) != std::wstring::npos;
}

// Walks the top-level windows with visit (which sets search.found) until one
// is found or timeout seconds have passed; null then.
template <class Search>
HWND WaitForWindow(Search& search, WNDENUMPROC visit, double timeout) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout * 1000);
    for (;;) {
        search.found = nullptr;
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        if (search.found || GetTickCount64() >= deadline) return search.found;
        Sleep(100);
    }
}

}  // namespace tools
