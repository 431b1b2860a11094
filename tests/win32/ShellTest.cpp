#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Shell.h"
#include "platform/win32/Win32Text.h"

namespace {

TEST(Win32Shell, RunAndWaitWaitsForTheProgramOrGivesUpAtTheTimeOut) {
    win32::Shell shell(nullptr);
    win32test::ScratchFolder dir;
    const std::string mark = dir / "ran.txt";
    std::uint32_t code = 1;
    // The command writes its mark only at its end: waited for, the mark is there on return.
    EXPECT_EQ(shell.RunAndWait("cmd.exe /c ping -n 2 127.0.0.1 >nul & echo x> \"" + mark + "\"", platform::kSwHide,
                               30000, code),
              platform::RunResult::Ended);
    EXPECT_NE(GetFileAttributesW(win32::Widen(mark).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(shell.RunAndWait("cmd.exe /c exit 5", platform::kSwHide, 30000, code), platform::RunResult::Ended);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(shell.RunAndWait("cmd.exe /c ping -n 10 127.0.0.1 >nul", platform::kSwHide, 200, code),
              platform::RunResult::TimedOut);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(shell.RunAndWait("no_such_program_kalbpl.exe /s", platform::kSwHide, 1000, code),
              platform::RunResult::NotStarted);
}

}  // namespace

namespace {

// The working folder reaches the program as it is: a "%PATH%" in its name is
// not expanded (ShellExecute's working folder is, under Wine).
TEST(Win32Shell, StartRunsTheProgramInTheFolderAsNamed) {
    win32::Shell shell(nullptr);
    win32test::ScratchFolder dir;
    const std::string folder = dir / "loja %PATH% 1";
    ASSERT_TRUE(CreateDirectoryW(win32::Widen(folder).c_str(), nullptr));
    wchar_t sys[MAX_PATH + 1];
    ASSERT_NE(GetSystemDirectoryW(sys, MAX_PATH + 1), 0u);
    const std::string cmd = win32::Narrow(sys) + "\\cmd.exe";
    ASSERT_TRUE(shell.Start(cmd, "\"" + cmd + "\" /c echo x> ran.txt", folder, platform::kSwHide));
    const std::wstring mark = win32::Widen(folder + "\\ran.txt");
    bool ran = false;
    for (int i = 0; i < 300 && !ran; ++i, Sleep(100)) ran = GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_TRUE(ran);
    EXPECT_FALSE(shell.Start(folder + "\\no_such_program_kalbpl.exe", "x", folder, platform::kSwHide));
}

}  // namespace
