// The conversions between the updater's single-byte text and UTF-16, and
// their report of what they could not carry over.
#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Text.h"

namespace {

TEST(Win32Text, AnsiRoundTripsAndReportsNoLoss) {
    bool lost = true;
    const std::wstring w = win32::Widen("Atualiza\xE7\xE3o \x80", &lost);
    EXPECT_EQ(w, L"Atualiza\u00E7\u00E3o \u20AC");
    EXPECT_FALSE(lost);
    lost = true;
    EXPECT_EQ(win32::Narrow(w, &lost), "Atualiza\xE7\xE3o \x80");
    EXPECT_FALSE(lost);
}

TEST(Win32Text, CharactersOutsideTheCodePageAreReportedLost) {
    // A Polish l with stroke and a Greek omega: neither is in 1252.
    for (const std::wstring& w : {std::wstring(L"\u0142odz.dll"), std::wstring(L"\u03C9.exe")}) {
        bool lost = false;
        const std::string s = win32::Narrow(w, &lost);
        EXPECT_TRUE(lost) << s;
        EXPECT_EQ(win32::Narrow(w), s);  // asking does not change the result
    }
}

TEST(Win32Text, InvalidUtf8IsReportedLost) {
    bool lost = false;
    win32::ToUtf16("caf\xC3", CP_UTF8, &lost);
    EXPECT_TRUE(lost);
    EXPECT_EQ(win32::ToUtf16("caf\xC3\xA9", CP_UTF8, &lost), L"caf\u00E9");
    EXPECT_FALSE(lost);
    EXPECT_EQ(win32::FromUtf16(L"caf\u00E9", CP_UTF8, &lost), "caf\xC3\xA9");
    EXPECT_FALSE(lost);
}

TEST(Win32Text, EmptyTextIsEmptyAndLosesNothing) {
    bool lost = true;
    EXPECT_EQ(win32::Widen("", &lost), L"");
    EXPECT_FALSE(lost);
    lost = true;
    EXPECT_EQ(win32::Narrow(L"", &lost), "");
    EXPECT_FALSE(lost);
}

}  // namespace
