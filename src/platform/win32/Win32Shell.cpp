#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Shell.h"

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Window.h"

namespace win32 {

std::intptr_t Shell::ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                                  const std::string& parameters, const std::string& directory, int showCommand) {
    const std::wstring wVerb = Widen(verb), wFile = Widen(file), wParams = Widen(parameters), wDir = Widen(directory);
    HWND owner = ownerIsApplication && app_ ? app_->Handle() : nullptr;
    HINSTANCE r = ShellExecuteW(owner, verb.empty() ? nullptr : wVerb.c_str(), wFile.c_str(),
                                parameters.empty() ? nullptr : wParams.c_str(),
                                directory.empty() ? nullptr : wDir.c_str(), showCommand);
    return reinterpret_cast<std::intptr_t>(r);
}

bool Shell::Start(const std::string& program, const std::string& commandLine, const std::string& directory,
                  int showCommand) {
    // CreateProcess takes the folder as it is; the shell expands "%" in it
    // under Wine.
    const std::wstring wProgram = Widen(program), wDir = Widen(directory);
    std::wstring line = Widen(commandLine);  // CreateProcessW may write to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(showCommand);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wProgram.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : wDir.c_str(), &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

platform::RunResult Shell::RunAndWait(const std::string& commandLine, int showCommand, std::uint32_t timeoutMs,
                                      std::uint32_t& exitCode) {
    exitCode = 0;
    std::wstring line = Widen(commandLine);  // CreateProcessW may write to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(showCommand);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return platform::RunResult::NotStarted;
    CloseHandle(pi.hThread);
    if (beforeWait) beforeWait();
    const DWORD waited = WaitForSingleObject(pi.hProcess, timeoutMs);
    DWORD code = 0;
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (!ended) return platform::RunResult::TimedOut;
    exitCode = code;
    return platform::RunResult::Ended;
}

}  // namespace win32
