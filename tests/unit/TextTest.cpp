// The text helpers: trimming, and the two kinds of letter folding.
#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

// Checks the text helpers on single bytes and short strings: trimming, folding limited to ASCII,
// and folding by code page 1252. The two foldings differ on accented letters, so each comparison
// helper is tested with a pair that the other kind would judge differently or with a near miss.
TEST(TextTest, TrimDropsBlanksTabsAndLineBreaksAtBothEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"", ""}, Case{" \t\r\n", ""}, Case{"abc", "abc"}, Case{"  a b \t", "a b"},
                          Case{"\tsha-256=:x:\r", "sha-256=:x:"}, Case{"a\r\nb", "a\r\nb"}})
        EXPECT_EQ(platform::Trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(TextTest, AsciiFoldingLeavesEveryOtherByteAlone) {
    EXPECT_EQ(platform::AsciiUpper("kal.exe \xE7\xE3o [z]"), "KAL.EXE \xE7\xE3O [Z]");
    EXPECT_EQ(platform::AsciiLower("Repr-Digest \xC7\xC3"), "repr-digest \xC7\xC3");
    EXPECT_TRUE(platform::SameTextAscii("PKG_Kal.bpl", "pkg_KAL.BPL"));
    EXPECT_FALSE(platform::SameTextAscii("a\xE7", "A\xC7"));
}

// Most pairs lie 0x20 apart, such as 0xE7 and 0xC7, but 0x9A, 0x9C and 0x9E lie 0x10 from their
// capitals and 0xFF goes to 0x9F, so one fixed offset would not do. A capital must come back
// unchanged.
TEST(TextTest, AnsiFoldingFoldsEveryLetterOfCodePage1252) {
    struct Case {
        unsigned char lower, upper;
    };
    for (const Case& c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{0xE0, 0xC0}, Case{0xE7, 0xC7}, Case{0xFE, 0xDE},
                          Case{0x9A, 0x8A}, Case{0x9C, 0x8C}, Case{0x9E, 0x8E}, Case{0xFF, 0x9F}}) {
        EXPECT_EQ(platform::AnsiUpper(c.lower), c.upper) << int(c.lower);
        EXPECT_EQ(platform::AnsiUpper(c.upper), c.upper) << int(c.upper);
    }
    // Not letters: the division sign, the sharp s (no capital in 1252), digits, marks.
    for (int same : {0xF7, 0xDF, 0xB5, 0x30, 0x5F, 0x2E, 0x80})
        EXPECT_EQ(platform::AnsiUpper(static_cast<unsigned char>(same)), same) << same;
    EXPECT_EQ(platform::AnsiUpper(std::string("atualiza\xE7\xE3o.exe")), "ATUALIZA\xC7\xC3O.EXE");
    EXPECT_TRUE(platform::SameTextAnsi("Relat\xF3rio.exe", "RELAT\xD3RIO.EXE"));
    EXPECT_FALSE(platform::SameTextAnsi("Relat\xF3rio.exe", "RELATORIO.EXE"));
    EXPECT_FALSE(platform::SameTextAnsi("Kal.exe", "Kal.exe "));
}

}  // namespace
