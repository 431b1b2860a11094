#include <gtest/gtest.h>

#include <optional>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32TextCodec.h"

namespace {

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
        EXPECT_EQ(codec.Utf8ToAnsiExact(c.utf8), c.ansi) << c.utf8;
        if (c.oem) {
            EXPECT_EQ(codec.OemToUtf8(*c.oem), c.utf8) << c.utf8;
        }
    }
    EXPECT_EQ(codec.Utf8ToAnsi("\xE4\xB8\xAD"), "?");  // no such letter in 1252
    // Zip names: what has no exact ANSI form, or is no UTF-8 at all, is told apart.
    for (const char* inexact : {"\xE4\xB8\xAD.dll",
                                "\xEF\xBC\xAB"
                                "al.exe",
                                "a\xFF.dll", "a\xC3"}) {
        EXPECT_EQ(codec.Utf8ToAnsiExact(inexact), std::nullopt) << inexact;
    }
    // A full-width quote and a full-width K are not best-fitted into '"' and 'K'.
    EXPECT_EQ(codec.Utf8ToAnsi("\xEF\xBC\x82&\xEF\xBC\xAB"
                               "al.exe"),
              "?&?al.exe");
    EXPECT_EQ(win32::Narrow(L"C:\\Loja \xFF02 & calc \xFF02\\"), "C:\\Loja ? & calc ?\\");
}

}  // namespace
