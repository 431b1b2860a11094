#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "Win32TestSupport.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/win32/Win32Processes.h"
#include "platform/win32/Win32Profile.h"
#include "platform/win32/Win32Shell.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32TextCodec.h"

namespace {

using platform::MutexResult;

TEST(Win32System, SecondMutexOfTheSameNameAlreadyExists) {
    win32::System system;
    const std::string name = "KALBPL_TEST_" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::Created);
    // The first handle stays open, so the name stays taken.
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::AlreadyExists);
    EXPECT_EQ(system.CreateNamedMutex(name), MutexResult::AlreadyExists);
    EXPECT_EQ(system.CreateNamedMutex(name + "_other"), MutexResult::Created);
}

TEST(Win32System, MutexClosedAfterAlreadyExistsLeavesOnlyTheFirstHandle) {
    const std::wstring name = L"KALBPL_TEST_OWN_" + std::to_wstring(GetCurrentProcessId());
    HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    win32::System system;
    EXPECT_EQ(system.CreateNamedMutex(win32::Narrow(name)), MutexResult::AlreadyExists);
    CloseHandle(first);
    // No handle of the second call kept the name alive.
    EXPECT_EQ(system.CreateNamedMutex(win32::Narrow(name)), MutexResult::Created);
}

TEST(Win32System, CommandLineSplitsAsTheRuntimeDoes) {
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
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(exe)), "KALBPL_WIN32_TESTS.EXE");
    EXPECT_NE(GetFileAttributesW(win32::Widen(exe).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(system.CommandLineArgument(0))), "KALBPL_WIN32_TESTS.EXE");

    const std::string sys = system.SystemDirectory();
    ASSERT_FALSE(sys.empty());
    EXPECT_NE(sys.back(), '\\');
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(sys)), "SYSTEM32");
    const DWORD a = GetFileAttributesW(win32::Widen(sys).c_str());
    EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY));

    // This process is 64-bit: the folder of 32-bit programs is the other one.
    const std::string sys32 = system.SystemDirectoryOf32BitPrograms();
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFileName(sys32)), "SYSWOW64");
    EXPECT_EQ(platform::AsciiUpper(platform::ExtractFilePath(sys32)),
              platform::AsciiUpper(platform::ExtractFilePath(sys)));
    const DWORD b = GetFileAttributesW(win32::Widen(sys32).c_str());
    EXPECT_TRUE(b != INVALID_FILE_ATTRIBUTES && (b & FILE_ATTRIBUTE_DIRECTORY));
}

TEST(Win32Shell, RunAndWaitWaitsForTheProgramOrGivesUpAtTheTimeOut) {
    win32::Shell shell(nullptr);
    win32test::ScratchFolder dir;
    const std::string mark = dir / "ran.txt";
    // The command writes its mark only at its end: waited for, the mark is there on return.
    EXPECT_EQ(
        shell.RunAndWait("cmd.exe /c ping -n 2 127.0.0.1 >nul & echo x> \"" + mark + "\"", platform::kSwHide, 30000),
        platform::RunResult::Ended);
    EXPECT_NE(GetFileAttributesW(win32::Widen(mark).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(shell.RunAndWait("cmd.exe /c ping -n 10 127.0.0.1 >nul", platform::kSwHide, 200),
              platform::RunResult::TimedOut);
    EXPECT_EQ(shell.RunAndWait("no_such_program_kalbpl.exe /s", platform::kSwHide, 1000),
              platform::RunResult::NotStarted);
}

TEST(Win32TextCodec, ConvertsBetweenTheSystemCodePages) {
    ASSERT_EQ(GetACP(), 1252u) << "the tests expect the Brazilian regional settings";
    ASSERT_EQ(GetOEMCP(), 850u) << "the tests expect the Brazilian regional settings";
    win32::TextCodec codec;
    struct Case {
        std::string ansi, utf8;
        std::optional<std::string> oem;  // nullopt: no exact equivalent in 850
    } cases[] = {
        {"S\xE3o", "S\xC3\xA3o", "S\xC6o"},
        {"Atualiza\xE7\xE3o conclu\xED"
         "da",
         "Atualiza\xC3\xA7\xC3\xA3o conclu\xC3\xAD"
         "da",
         "Atualiza\x87\xC6o conclu\xA1"
         "da"},
        {"Par\xE2metro", "Par\xC3\xA2metro", "Par\x83metro"},
        {"\x80", "\xE2\x82\xAC", std::nullopt},  // the euro sign has no place in 850
        // Typographic quotes: best-fit mapping would turn them into '"'.
        {"C:\\Loja \x93x\x94\\", "C:\\Loja \xE2\x80\x9Cx\xE2\x80\x9D\\", std::nullopt},
        {"", "", ""},
        {"plain", "plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec.AnsiToUtf8(c.ansi), c.utf8) << c.utf8;
        EXPECT_EQ(codec.Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;
        EXPECT_EQ(codec.AnsiToOem(c.ansi), c.oem) << c.utf8;
    }
    EXPECT_EQ(codec.Utf8ToAnsi("\xE4\xB8\xAD"), "?");  // no such letter in 1252
    // A full-width quote and a full-width K are not best-fitted into '"' and 'K'.
    EXPECT_EQ(codec.Utf8ToAnsi("\xEF\xBC\x82&\xEF\xBC\xAB"
                               "al.exe"),
              "?&?al.exe");
    EXPECT_EQ(win32::Narrow(L"C:\\Loja \xFF02 & calc \xFF02\\"), "C:\\Loja ? & calc ?\\");
}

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
    ASSERT_TRUE(
        CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    win32::Processes processes;
    const auto list = processes.Snapshot();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(std::any_of(list->begin(), list->end(),
                            [&](const platform::ProcessEntry& e) { return e.id == pi.dwProcessId; }));

    EXPECT_TRUE(processes.Terminate(pi.dwProcessId, 7));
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

TEST(Win32Profile, ReadsKeysAndFallsBackToTheDefault) {
    win32test::ScratchFolder dir;
    const std::string ini = dir / "_dll.ini";
    const char text[] = "[Servidor]\r\nHost=10.0.0.5\r\nPorta=8091\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n";
    HANDLE f = CreateFileW(win32::Widen(ini).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written;
    WriteFile(f, text, sizeof text - 1, &written, nullptr);
    CloseHandle(f);

    win32::Profile profile;
    struct Case {
        const char *section, *key, *fallback, *value;
    } cases[] = {
        {"Servidor", "Host", "127.0.0.1", "10.0.0.5"},   {"servidor", "PORTA", "8090", "8091"},
        {"Pastas", "Trabalho", "", "Dados\\Trabalho\\"}, {"Servidor", "Nada", "padrao", "padrao"},
        {"Seguranca", "ChavePublica", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(profile.ReadString(ini, c.section, c.key, c.fallback), c.value) << c.section << "." << c.key;
    EXPECT_EQ(profile.ReadString(dir / "missing.ini", "Servidor", "Host", "127.0.0.1"), "127.0.0.1");
}

}  // namespace
