#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32System.h"


#include <vector>

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Time.h"
#include "platform/win32/Win32Window.h"

namespace win32 {

platform::DateTime Clock::Now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return FromSystemTime(st);
}

void Clock::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

std::string System::ExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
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

std::string System::SystemDirectory() {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    std::string dir = Narrow(std::wstring(buf, n));
    while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    return dir;
}

platform::MutexResult System::CreateNamedMutex(const std::string& name) {
    HANDLE h = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    if (!h) return platform::MutexResult::Failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return platform::MutexResult::AlreadyExists;
    }
    // Kept open on purpose: the name stays taken until the process ends.
    return platform::MutexResult::Created;
}

namespace {

// No best-fit mapping into a single-byte code page: a look-alike (a
// typographic or full-width quote becoming '"') could change what a path or a
// script line means. lost tells whether the default character was used.
std::string Convert(const std::string& in, UINT from, UINT to, bool* lost = nullptr) {
    if (lost) *lost = false;
    if (in.empty()) return {};
    const int wn = MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (wn <= 0) {
        if (lost) *lost = true;
        return {};
    }
    std::wstring w(static_cast<std::size_t>(wn), L'\0');
    MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), w.data(), wn);
    const DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* pUsed = to == CP_UTF8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(to, flags, w.data(), wn, nullptr, 0, nullptr, pUsed);
    if (n <= 0) {
        if (lost) *lost = true;
        return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(to, flags, w.data(), wn, out.data(), n, nullptr, pUsed);
    if (lost) *lost = usedDefault != FALSE;
    return out;
}

}  // namespace

std::string TextCodec::AnsiToUtf8(const std::string& ansi) { return Convert(ansi, CP_ACP, CP_UTF8); }
std::string TextCodec::Utf8ToAnsi(const std::string& utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }
std::optional<std::string> TextCodec::AnsiToOem(const std::string& ansi) {
    bool lost = false;
    std::string oem = Convert(ansi, CP_ACP, CP_OEMCP, &lost);
    if (lost) return std::nullopt;
    return oem;
}

std::intptr_t Shell::ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                                  const std::string& parameters, const std::string& directory, int showCommand) {
    const std::wstring wVerb = Widen(verb), wFile = Widen(file), wParams = Widen(parameters),
                       wDir = Widen(directory);
    HWND owner = ownerIsApplication && app_ ? app_->Handle() : nullptr;
    HINSTANCE r = ShellExecuteW(owner, verb.empty() ? nullptr : wVerb.c_str(), wFile.c_str(),
                                parameters.empty() ? nullptr : wParams.c_str(),
                                directory.empty() ? nullptr : wDir.c_str(), showCommand);
    return reinterpret_cast<std::intptr_t>(r);
}

unsigned Shell::WinExec(const std::string& commandLine, int showCommand) {
    // WinExec exists only in the single-byte form, which takes ANSI as it is.
    return ::WinExec(commandLine.c_str(), static_cast<UINT>(showCommand));
}

std::string Profile::ReadString(const std::string& iniPath, const std::string& section, const std::string& key,
                                const std::string& defaultValue) {
    std::vector<wchar_t> buf(4096);
    for (;;) {
        const DWORD n = GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                                 Widen(defaultValue).c_str(), buf.data(),
                                                 static_cast<DWORD>(buf.size()), Widen(iniPath).c_str());
        if (n + 1 < buf.size()) return Narrow(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 4);
    }
}

}  // namespace win32
