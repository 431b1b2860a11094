/*
 * Checks that a process snapshot lists running processes by id and name, and that a process can be
 * ended by its id with a chosen exit code. The test program serves as its own subject: it looks
 * for itself, then starts a second copy to end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Win32TestSupport.h"
#include "platform/Text.h"
#include "platform/win32/Win32Processes.h"

namespace {

TEST(Win32Processes, SnapshotFindsThisProcess) {
    win32::Processes processes;
    const auto list = processes.Snapshot();
    ASSERT_TRUE(list.has_value());
    const auto self = std::find_if(list->begin(), list->end(),
                                   [](const platform::ProcessEntry& e) { return e.id == GetCurrentProcessId(); });
    ASSERT_NE(self, list->end());
    EXPECT_EQ(platform::AsciiUpper(self->exeFile), "KALBPL_WIN32_TESTS.EXE");
}

TEST(Win32Processes, TerminatesAProcessByItsId) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(exe) + L"\" --gtest_list_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Created suspended, the copy never runs, so it cannot finish by itself before the snapshot
    // and the termination.
    ASSERT_TRUE(
        CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    win32::Processes processes;
    const auto list = processes.Snapshot();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(std::any_of(list->begin(), list->end(),
                            [&](const platform::ProcessEntry& e) { return e.id == pi.dwProcessId; }));

    EXPECT_TRUE(processes.Terminate(pi.dwProcessId, 7));
    // Termination is only requested by the call, so the exit code is read after the process has
    // really ended.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(Win32Processes, AnUnknownIdCannotBeOpened) {
    win32::Processes processes;
    EXPECT_FALSE(processes.Terminate(0xFFFFFFF0u, 1));
}

}  // namespace
