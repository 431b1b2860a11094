// The command-line and script builders: what outside text becomes, and what is refused.
#include <gtest/gtest.h>

#include "platform/CommandLine.h"

namespace {

using platform::BatchLine;
using platform::BatchScript;
using platform::CommandLine;
using platform::UnsafeCommandText;

// An empty string can stand for refusal because each accepted text begins with "x " and so is
// never empty.
struct QuoteCase {
    std::string name, outside, batch, command;  // "" where the builder refuses
};

// In a script each percent sign is doubled and backslashes stay as they are. On a program's
// command line percent signs stay, but backslashes before the closing quote are doubled, since \"
// would be read as a literal quote: two at the end become four. Backslashes elsewhere are
// untouched. A quote or a zero byte is refused by both builders; line ends, tabs and wildcards
// only by the script builder.
std::vector<QuoteCase> QuoteCases() {
    return {
        {"plain", "C:\\Kal\\Kal.exe", "x \"C:\\Kal\\Kal.exe\"", "x \"C:\\Kal\\Kal.exe\""},
        {"empty", "", "x \"\"", "x \"\""},
        // Between quotes the interpreter takes these as plain characters.
        {"operators", "C:\\A&B^C|D<E>F(G)!", "x \"C:\\A&B^C|D<E>F(G)!\"", "x \"C:\\A&B^C|D<E>F(G)!\""},
        // Expanded even between quotes in a script; a program's own command line has no expansion.
        {"percent", "C:\\Loja %PATH%\\", "x \"C:\\Loja %%PATH%%\\\"", "x \"C:\\Loja %PATH%\\\\\""},
        {"quote", "C:\\Kal\" & calc & \"", "", ""},
        {"trailingBackslashes", "C:\\Kal\\\\", "x \"C:\\Kal\\\\\"", "x \"C:\\Kal\\\\\\\\\""},
        {"innerBackslashes", "\\\\srv\\x", "x \"\\\\srv\\x\"", "x \"\\\\srv\\x\""},
        {"carriageReturn", "Kal\r\ncalc", "", "x \"Kal\r\ncalc\""},
        {"tab", "a\tb", "", "x \"a\tb\""},
        {"question", "C:\\Loj?\\", "", "x \"C:\\Loj?\\\\\""},
        {"star", "C:\\*", "", "x \"C:\\*\""},
        {"accented", "C:\\S\xE3o Paulo", "x \"C:\\S\xE3o Paulo\"", "x \"C:\\S\xE3o Paulo\""},
        {"nul", std::string("a\0b", 3), "", ""},
    };
}

class QuotedTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedTest, BatchAndCommandLine) {
    const QuoteCase& c = GetParam();
    if (c.batch.empty())
        EXPECT_THROW(BatchLine("x").Quoted(c.outside), UnsafeCommandText);
    else
        EXPECT_EQ(BatchLine("x").Quoted(c.outside).Text(), c.batch);
    if (c.command.empty())
        EXPECT_THROW(CommandLine("x").Quoted(c.outside), UnsafeCommandText);
    else
        EXPECT_EQ(CommandLine("x").Quoted(c.outside).Text(), c.command);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Outside, QuotedTest, ::testing::ValuesIn(QuoteCases()),
                         [](const auto& info) { return info.param.name; });

TEST(BatchLineTest, FixedTailKeepsItsWildcardAndIsNotEscaped) {
    // The second parameter is the program's own text and is added unchanged, so its star survives;
    // the first is outside text, where 100% becomes 100%% and a question mark is refused.
    EXPECT_EQ(BatchLine("move").Quoted("C:\\100%\\", "*.bpl").Quoted("C:\\").Text(),
              "move \"C:\\100%%\\*.bpl\" \"C:\\\"");
    EXPECT_THROW(BatchLine("move").Quoted("C:\\?\\", "*.bpl"), UnsafeCommandText);
}

TEST(BatchLineTest, RefusalNamesTheTextOnOneLine) {
    try {
        BatchLine("x").Quoted("a\"b\r\n");
        FAIL() << "not refused";
    } catch (const UnsafeCommandText& e) {
        // CR and LF each appear as a question mark, which keeps the message on one line in a log.
        EXPECT_EQ(std::string(e.what()), "double quote in a script argument: \"a\"b??\"");
    }
}

TEST(BatchScriptTest, EveryLineEndsWithCrLf) {
    BatchScript s;
    EXPECT_EQ(s.Text(), "");
    // The text given to the constructor goes in as it is, so the redirection still works; only
    // Quoted escapes.
    s.Add(BatchLine("ping -n 2 127.0.0.1 > NUL")).Add(BatchLine("del").Word("/Q").Quoted("C:\\a b"));
    EXPECT_EQ(s.Text(), "ping -n 2 127.0.0.1 > NUL\r\ndel /Q \"C:\\a b\"\r\n");
}

TEST(CommandLineTest, ParameterTextAndWords) {
    // Without a program name there is no leading space. The CR LF inside the last argument is
    // kept, as ChangeExe's third argument needs it.
    EXPECT_EQ(CommandLine().Quoted("C:\\Kal\\KalBpl.exe").Quoted("C:\\T\\KalBpl.exe").Quoted("KalBpl.exe\r\n").Text(),
              "\"C:\\Kal\\KalBpl.exe\" \"C:\\T\\KalBpl.exe\" \"KalBpl.exe\r\n\"");
    // Word adds its text unquoted, so "/u /s" arrives as two switches; outside text belongs in
    // Quoted.
    EXPECT_EQ(CommandLine("regSvr32").Quoted("C:\\Kal\\a.dll").Word("/u /s").Text(),
              "regSvr32 \"C:\\Kal\\a.dll\" /u /s");
    EXPECT_EQ(CommandLine().Word("/s").Text(), "/s");
}

}  // namespace
