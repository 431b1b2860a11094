/*
 * Writes a small INI file and reads it back through the profile, checking stored values and the
 * fallback for a missing key, section or file.
 */
#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Profile.h"
#include "platform/win32/Win32Text.h"

namespace {

TEST(Win32Profile, ReadsKeysAndFallsBackToTheDefault) {
    win32test::ScratchFolder dir;
    const std::string ini = dir / "_dll.ini";
    const char text[] = "[Servidor]\r\nHost=10.0.0.5\r\nPorta=8091\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n";
    HANDLE f = CreateFileW(win32::Widen(ini).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written;
    // One byte less than the array, to leave out the terminating zero.
    WriteFile(f, text, sizeof text - 1, &written, nullptr);
    // The file was opened without sharing, so it must be closed before the profile can read it.
    CloseHandle(f);

    win32::Profile profile;
    // Section and key names are matched without regard to case: "servidor" and "PORTA" still find
    // 8091.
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
