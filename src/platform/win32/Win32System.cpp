/*
 * Looks up facts about the running process through Win32 calls and claims a named mutex for it.
 * Text arrives from Windows as UTF-16 and leaves through Narrow in the ANSI code page. When a
 * lookup fails the caller gets an empty string, though the two folder methods first fall back to
 * the plain system directory. No state is kept between calls.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32System.h"

#include "platform/win32/Win32Text.h"

namespace win32 {

std::string System::ExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A truncated path returns n equal to the buffer size, so only a smaller n is complete.
        // Otherwise the buffer doubles, from 260 to 520 characters and on, and the call repeats.
        if (n < path.size()) {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

std::wstring CommandLineArgumentOf(const std::wstring& commandLine, int index) {
    const wchar_t* p = commandLine.c_str();
    for (int i = 0;; ++i) {
        for (;;) {
            while (*p && *p <= L' ') ++p;
            // With the line "" "a b" c the empty pair is passed over, so index 0 gives a b and
            // index 1 gives c.
            if (p[0] == L'"' && p[1] == L'"')
                p += 2;
            else
                break;
        }
        if (!*p) return {};
        std::wstring arg;
        while (*p > L' ') {
            if (*p == L'"') {
                ++p;
                while (*p && *p != L'"') arg += *p++;
                if (*p) ++p;
            } else {
                arg += *p++;
            }
        }
        if (i == index) return arg;
    }
}

std::string System::CommandLineArgument(int index) {
    if (index < 0) return {};
    return Narrow(CommandLineArgumentOf(GetCommandLineW(), index));
}

namespace {

std::string SystemDirectory() {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    // Too small a buffer makes the call return the size it needs, which is above MAX_PATH, and buf
    // then holds no path.
    if (n == 0 || n > MAX_PATH) return {};
    std::string dir = Narrow(std::wstring(buf, n));
    while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    return dir;
}

}  // namespace

std::string System::SystemDirectoryOf32BitPrograms() {
    wchar_t buf[MAX_PATH + 1];
    // Fails on 32-bit Windows, which has the one system folder.
    const UINT n = GetSystemWow64DirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return SystemDirectory();
    std::string dir = Narrow(std::wstring(buf, n));
    while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    return dir;
}

std::string System::NativeSystemDirectory() {
    // A 32-bit process on 64-bit Windows is redirected from System32 to
    // SysWOW64; the native folder is reached through the Sysnative alias.
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
        wchar_t buf[MAX_PATH + 1];
        const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
        if (n != 0 && n <= MAX_PATH) {
            std::string dir = Narrow(std::wstring(buf, n));
            while (!dir.empty() && dir.back() == '\\') dir.pop_back();
            return dir + "\\Sysnative";
        }
    }
    return SystemDirectory();
}

platform::MutexResult System::CreateNamedMutex(const std::string& name) {
    HANDLE h = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    if (!h) return platform::MutexResult::Failed;
    // An existing name still yields a valid handle; only the last error tells the two cases apart,
    // so it is read before another call can change it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return platform::MutexResult::AlreadyExists;
    }
    // Kept open on purpose: the name stays taken until the process ends.
    return platform::MutexResult::Created;
}

}  // namespace win32
