/*
 * Starts programs in two ways: through the shell, which can also open documents by verb, or
 * directly as a process from a command line. The direct calls share StartProcess, which returns a
 * process handle that its caller must close. One of them returns at once, the other waits for the
 * end or a time limit.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Shell.h"

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Window.h"

namespace win32 {

std::intptr_t Shell::ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                                  const std::string& parameters, const std::string& directory, int showCommand) {
    const std::wstring wVerb = Widen(verb), wFile = Widen(file), wParams = Widen(parameters), wDir = Widen(directory);
    HWND owner = ownerIsApplication && app_ ? app_->Handle() : nullptr;
    // Empty strings are passed as null, which for the verb selects the file type's default action.
    HINSTANCE r = ShellExecuteW(owner, verb.empty() ? nullptr : wVerb.c_str(), wFile.c_str(),
                                parameters.empty() ? nullptr : wParams.c_str(),
                                directory.empty() ? nullptr : wDir.c_str(), showCommand);
    // Not a real handle: values above 32 mean success, lower ones are error codes.
    return reinterpret_cast<std::intptr_t>(r);
}

namespace {

// The process started from line (with program, or found from line when
// null), its window shown as asked; its thread handle closed. Null when it
// did not start.
HANDLE StartProcess(const wchar_t* program, const std::string& commandLine, const wchar_t* directory, int showCommand) {
    std::wstring line = Widen(commandLine);  // CreateProcessW may write to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag, the system ignores wShowWindow.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(showCommand);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, &si, &pi)) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace

bool Shell::Start(const std::string& program, const std::string& commandLine, const std::string& directory,
                  int showCommand) {
    // CreateProcess takes the folder as it is; the shell expands "%" in it
    // under Wine.
    const std::wstring wProgram = Widen(program), wDir = Widen(directory);
    const HANDLE process =
        StartProcess(wProgram.c_str(), commandLine, directory.empty() ? nullptr : wDir.c_str(), showCommand);
    if (!process) return false;
    // Closing the handle does not end the program, which runs on by itself.
    CloseHandle(process);
    return true;
}

platform::RunResult Shell::RunAndWait(const std::string& commandLine, int showCommand, std::uint32_t timeoutMs,
                                      std::uint32_t& exitCode) {
    // Stays 0 unless the result is Ended.
    exitCode = 0;
    const HANDLE process = StartProcess(nullptr, commandLine, nullptr, showCommand);
    if (!process) return platform::RunResult::NotStarted;
    if (beforeWait) beforeWait();
    const DWORD waited = WaitForSingleObject(process, timeoutMs);
    DWORD code = 0;
    // A failed wait or exit code query also ends up as TimedOut. The program is not terminated in
    // that case and may still be running.
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (!ended) return platform::RunResult::TimedOut;
    exitCode = code;
    return platform::RunResult::Ended;
}

}  // namespace win32
