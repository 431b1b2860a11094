// The date-time value type and the in-memory file system the other tests stand on.
#include <gtest/gtest.h>

#include "MemoryFileSystem.h"

namespace {

using platform::DateParts;
using platform::DateTime;

// The value counts milliseconds from 30 December 1899. Times before that are plain negative
// counts: noon of the day before is minus half a day.
TEST(DateTimeTest, EncodesFromTheEpochAndRoundTrips) {
    EXPECT_EQ(DateTime::Encode({1899, 12, 30, 0, 0, 0, 0}).Milliseconds(), 0);
    EXPECT_EQ(DateTime::Encode({1899, 12, 29, 12, 0, 0, 0}).Milliseconds(), -platform::kMsPerDay / 2);
    // 45460 days after the epoch is 17 June 2024.
    const DateTime t = DateTime::Encode({2024, 6, 17, 10, 5, 33, 250});
    // Integer division drops the 10:05:33.250 and leaves whole days.
    EXPECT_EQ(t.Milliseconds() / platform::kMsPerDay, 45460);
    const DateParts p = t.Decode();
    // Compared as one vector, so a failure prints all the parts side by side.
    EXPECT_EQ((std::vector<int>{p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
              (std::vector<int>{2024, 6, 17, 10, 5, 33, 250}));
    EXPECT_FALSE(t.IsMidnight());
    EXPECT_TRUE(DateTime::Encode({2024, 7, 1, 0, 0, 0, 0}).IsMidnight());
}

// Each date breaks one part: month 13, 31 April, 29 February of a common year, hour 24, minute 60,
// second 60 and year 0. None is carried over into the next unit; TryEncode gives no value.
TEST(DateTimeTest, RefusesImpossibleDates) {
    for (const DateParts& p : std::vector<DateParts>{{2024, 13, 1, 0, 0, 0, 0},
                                                     {2024, 4, 31, 0, 0, 0, 0},
                                                     {2023, 2, 29, 0, 0, 0, 0},
                                                     {2024, 1, 1, 24, 0, 0, 0},
                                                     {2024, 1, 1, 0, 60, 0, 0},
                                                     {2024, 1, 1, 0, 0, 60, 0},
                                                     {0, 1, 1, 0, 0, 0, 0}})
        EXPECT_FALSE(DateTime::TryEncode(p)) << p.year << "-" << p.month << "-" << p.day << " " << p.hour;
    // The accepted counterpart: a leap day at its last millisecond.
    EXPECT_TRUE(DateTime::TryEncode({2024, 2, 29, 23, 59, 59, 999}));
}

struct MatchCase {
    std::string mask, name;
    bool matches;
};

// The mask must cover the whole name, so "*.bpl" refuses x.bplx, and letter case is ignored. "*.*"
// takes names without a dot as well. Each question mark needs one character: four of them fit 0624
// but not 624.
TEST(WildcardTest, MatchesAsFindFirstFileDoes) {
    for (const auto& c : std::vector<MatchCase>{{"*", "Kal.exe", true},
                                                {"*.*", "README", true},
                                                {"*.bpl", "PKG_KAL.BPL", true},
                                                {"*.bpl", "x.bplx", false},
                                                {"Log_Baixa????.txt", "Log_Baixa0624.txt", true},
                                                {"Log_Baixa????.txt", "Log_Baixa624.txt", false},
                                                {"K*l.exe", "Kal.exe", true},
                                                {"K*l.exe", "Kab.exe", false}})
        EXPECT_EQ(doubles::WildcardMatch(c.mask, c.name), c.matches) << c.mask << " " << c.name;
}

TEST(MemoryFileSystemTest, SearchListsDotsAndHonoursTheAttributeMask) {
    doubles::MemoryFileSystem fs;
    fs.AddFile("C:\\Kal\\Dados\\Kal_Bpl\\b.bpl");
    // Hidden, to tell apart a search that asks for such files from one that does not.
    fs.AddFile("C:\\Kal\\Dados\\Kal_Bpl\\a.txt", "", std::nullopt, platform::kAttrHidden);
    fs.AddDirectory("C:\\Kal\\Dados\\Kal_Bpl\\sub");
    // Collects the names a search reports for one attribute mask, in the order they are reported.
    auto list = [&](std::uint32_t mask) {
        std::vector<std::string> names;
        // Written in small letters on purpose: the folder is found whatever the case it was added
        // in.
        fs.FindFiles("c:\\kal\\dados\\kal_bpl\\*", mask, [&](const platform::FileEntry& e) {
            names.push_back(e.name);
            // Asks the search to go on to the next entry.
            return true;
        });
        return names;
    };
    // With every attribute allowed, the dot entries, the hidden file and the folder are listed,
    // sorted by name and not by the order they were added.
    EXPECT_EQ(list(platform::kAttrAnyFile), (std::vector<std::string>{".", "..", "a.txt", "b.bpl", "sub"}));
    // With mask 0 the hidden file, the folder and the dot entries drop out, and the ordinary file
    // remains.
    EXPECT_EQ(list(0), (std::vector<std::string>{"b.bpl"}));
    const auto any = [](const auto&) { return true; };
    // A folder that does not exist is a failure, while an existing folder without a fitting name
    // is merely no match. Callers can tell the two apart.
    EXPECT_EQ(fs.FindFiles("C:\\nada\\*", platform::kAttrAnyFile, any), platform::FindResult::Failed);
    EXPECT_EQ(fs.FindFiles("C:\\Kal\\Dados\\Kal_Bpl\\*.exe", platform::kAttrAnyFile, any),
              platform::FindResult::NoMatch);
    // Naming a hidden file exactly does not help when the mask leaves hidden files out.
    EXPECT_EQ(fs.FindFiles("C:\\Kal\\Dados\\Kal_Bpl\\a.txt", 0, any), platform::FindResult::NoMatch);
    EXPECT_EQ(fs.FindFiles("C:\\Kal\\Dados\\Kal_Bpl\\*.bpl", 0, any), platform::FindResult::Found);
}

TEST(MemoryFileSystemTest, NamesIgnoreLetterCaseAndMovesReplace) {
    doubles::MemoryFileSystem fs;
    fs.AddFile("C:\\Kal\\Trabalho\\KalSinc.exe", "new");
    // Same name as the move's target in other letter case, so the move must replace this entry and
    // not add a second one.
    fs.AddFile("C:\\Kal\\kalsinc.EXE", "old");
    // Forward slashes and other letter case lead to the same file.
    EXPECT_TRUE(fs.FileExists("c:/kal/KALSINC.exe"));
    EXPECT_TRUE(fs.MoveFileReplace("C:\\Kal\\Trabalho\\KalSinc.exe", "C:\\Kal\\KalSinc.exe"));
    EXPECT_EQ(fs.Contents("C:\\KAL\\KALSINC.EXE"), "new");
    EXPECT_FALSE(fs.FileExists("C:\\Kal\\Trabalho\\KalSinc.exe"));
    // A missing source is reported by the return value, unlike the open below, which throws.
    EXPECT_FALSE(fs.MoveFileReplace("C:\\Kal\\missing.exe", "C:\\Kal\\x.exe"));
    // Even CreateAlways does not make the missing parent folders.
    EXPECT_THROW(fs.OpenWrite("C:\\no\\such\\folder\\f.txt", platform::WriteMode::CreateAlways), platform::IOError);
}

}  // namespace
