/*
 * Checks the Windows system layer on the machine it runs on: named mutexes, the splitting of a
 * command line, and the program and system folders. The mutex tests depend on the order of their
 * calls, because a name is taken for as long as a handle to it is open. The command line cases
 * need no process of their own, as the text is passed in. The folder test compares the answers
 * with what Windows itself reports to this 64-bit process.
 */
#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Text.h"

namespace {

using platform::MutexResult;

TEST(Win32System, SecondMutexOfTheSameNameAlreadyExists) {
    win32::System system;
    // The process id keeps test runs side by side from meeting each other's mutexes.
    const std::string name = "KALBPL_TEST_" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::Created);
    // The first handle stays open, so the name stays taken.
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::AlreadyExists);
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::AlreadyExists);
    EXPECT_EQ(system.CreateNamedMutex(name + "_other"), MutexResult::Created);
}

TEST(Win32System, MutexClosedAfterAlreadyExistsLeavesOnlyTheFirstHandle) {
    const std::wstring name = L"KALBPL_TEST_OWN_" + std::to_wstring(GetCurrentProcessId());
    // Opened directly, so that the test holds this handle and can close it itself. Windows drops
    // the name with its last handle, so Created at the end is possible only if the AlreadyExists
    // call kept none.
    HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    win32::System system;
    EXPECT_EQ(system.CreateNamedMutex(win32::Narrow(name)), MutexResult::AlreadyExists);
    CloseHandle(first);
    // No handle of the second call kept the name alive.
    EXPECT_EQ(system.CreateNamedMutex(win32::Narrow(name)), MutexResult::Created);
}

TEST(Win32System, CommandLineSplitsAsTheRuntimeDoes) {
    // Index 0 is the program, and an index past the end gives empty text. Quotes join without
    // ending an argument, so a"b c"d is the one argument "ab cd". An empty pair of quotes is no
    // argument at all: in the line with "" before 1_, index 1 is already 1_.
    struct Case {
        const wchar_t* line;
        int index;
        const wchar_t* argument;
    } cases[] = {
        {L"KalBpl.exe 1_Kal.exe_", 1, L"1_Kal.exe_"},
        {L"KalBpl.exe 1_Kal.exe_", 2, L""},
        {L"KalBpl.exe", 1, L""},
        {L"KalBpl.exe   ", 1, L""},
        {L"\"C:\\Program Files\\Kal\\KalBpl.exe\" 2_ extra", 0, L"C:\\Program Files\\Kal\\KalBpl.exe"},
        {L"\"C:\\Program Files\\Kal\\KalBpl.exe\" 2_ extra", 1, L"2_"},
        {L"\"C:\\Program Files\\Kal\\KalBpl.exe\" 2_ extra", 2, L"extra"},
        {L"KalBpl.exe \"1_Meu Programa.exe_\"", 1, L"1_Meu Programa.exe_"},
        {L"KalBpl.exe a\"b c\"d e", 1, L"ab cd"},
        {L"KalBpl.exe a\"b c\"d e", 2, L"e"},
        {L"KalBpl.exe\t1_\t2_", 2, L"2_"},
        {L"KalBpl.exe \"\" 1_", 1, L"1_"},
        {L"KalBpl.exe \"unclosed quote", 1, L"unclosed quote"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32::CommandLineArgumentOf(c.line, c.index), c.argument)
            << win32::Narrow(c.line) << " [" << c.index << "]";
}

TEST(Win32System, ExecutableAndSystemFolder) {
    win32::System system;
    const std::string exe = system.ExecutablePath();
    // Compared in upper case, as Windows file names ignore case. The test program must keep this
    // name.
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(exe)), "KALBPL_WIN32_TESTS.EXE");
    EXPECT_NE(GetFileAttributesW(win32::Widen(exe).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(system.CommandLineArgument(0))), "KALBPL_WIN32_TESTS.EXE");

    // This process is 64-bit: the folder of 32-bit programs is the other one,
    // beside its own system folder.
    wchar_t own[MAX_PATH + 1];
    ASSERT_NE(GetSystemDirectoryW(own, MAX_PATH + 1), 0u);
    const std::string sys32 = system.SystemDirectoryOf32BitPrograms();
    ASSERT_FALSE(sys32.empty());
    // Callers append "\\" and a file name themselves, and ExtractFileName below needs the folder's
    // name to come last.
    EXPECT_NE(sys32.back(), '\\');
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(sys32)), "SYSWOW64");
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFilePath(sys32)),
              platform::AsciiUpper(platform::ExtractFilePath(win32::Narrow(own))));
    const DWORD b = GetFileAttributesW(win32::Widen(sys32).c_str());
    EXPECT_TRUE(b != INVALID_FILE_ATTRIBUTES && (b & FILE_ATTRIBUTE_DIRECTORY));

    // A 64-bit process reaches the native system folder as its own, with
    // the registration tool in it.
    const std::string native = system.NativeSystemDirectory();
    EXPECT_EQ(platform::AsciiUpper(native), platform::AsciiUpper(win32::Narrow(own)));
    EXPECT_NE(GetFileAttributesW(win32::Widen(native + "\\regsvr32.exe").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
