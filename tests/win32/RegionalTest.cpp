/*
 * Checks how dates are turned into text and back under the user's regional settings, and that the
 * clock gives local time. The first tests use the settings of the system, while the test of other
 * orders passes format, separator and reference year itself, so it does not depend on them. Text
 * that is not wholly a valid date must give no value.
 */
#include <gtest/gtest.h>

#include "Win32TestSupport.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32Regional.h"

namespace {

using platform::DateParts;
using platform::DateTime;

// These tests run under the Brazilian regional settings that the Wine
// wrapper checks: short date dd/MM/yyyy, long time HH:mm:ss.
TEST(Win32Regional, RendersTheUserShortDateAndLongTime) {
    win32::Regional regional;
    const DateTime t = DateTime::Encode({2024, 6, 17, 10, 5, 33});
    EXPECT_EQ(regional.ShortDate(t), "17/06/2024");
    EXPECT_EQ(regional.LongTime(t), "10:05:33");
    EXPECT_EQ(platform::DateTimeToStr(regional, t), "17/06/2024 10:05:33");
    // At midnight exactly, only the date is rendered and the time is left out.
    EXPECT_EQ(platform::DateTimeToStr(regional, DateTime::Encode({2024, 1, 2})), "02/01/2024");
    // The 999 milliseconds are dropped, not rounded: rounding up would show the first day of 2025.
    EXPECT_EQ(platform::DateTimeToStr(regional, DateTime::Encode({2024, 12, 31, 23, 59, 59, 999})),
              "31/12/2024 23:59:59");
}

TEST(Win32Regional, ParsesTheUserFormat) {
    win32::Regional regional;
    // Day and month may have one digit, seconds may be missing and outer blanks are ignored.
    // Impossible dates, hour 24 and anything left over after the date or time are refused, and
    // "06/17/2024" is not reread with its parts swapped.
    struct Case {
        const char* text;
        std::optional<DateParts> parts;
    } cases[] = {
        {"17/06/2024 10:05:33", DateParts{2024, 6, 17, 10, 5, 33}},
        {"17/06/2024", DateParts{2024, 6, 17}},
        {"1/2/2024", DateParts{2024, 2, 1}},
        {"17/06/2024 10:05", DateParts{2024, 6, 17, 10, 5, 0}},
        {"  17/06/2024 10:05:33  ", DateParts{2024, 6, 17, 10, 5, 33}},
        {"29/02/2024 00:00:00", DateParts{2024, 2, 29}},
        {"29/02/2023", std::nullopt},
        {"31/04/2024", std::nullopt},
        {"17/13/2024", std::nullopt},
        {"17/06/2024 24:00:00", std::nullopt},
        {"17/06/2024 10:60:00", std::nullopt},
        {"06/17/2024", std::nullopt},
        {"2024-06-17", std::nullopt},
        {"17/06/2024x", std::nullopt},
        {"17/06/2024 10:05:33 x", std::nullopt},
        {"17/06", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = regional.ParseDateTime(c.text);
        if (c.parts)
            EXPECT_EQ(got, DateTime::Encode(*c.parts)) << c.text;
        else
            EXPECT_FALSE(got.has_value()) << c.text;
    }
    // What the system renders reads back.
    const DateTime t = DateTime::Encode({2025, 3, 4, 5, 6, 7});
    EXPECT_EQ(regional.ParseDateTime(platform::DateTimeToStr(regional, t)), t);
}

// Two-digit years are placed relative to the reference year 2024 passed below. For 74, 1974 is
// exactly 50 years back and is kept; for 73, 1973 would be 51 years back, so it becomes 2073.
TEST(Win32Regional, ReadsOtherShortDateOrders) {
    struct Case {
        const char* format;
        const char* timeSeparator;
        const char* text;
        std::optional<DateParts> parts;
    } cases[] = {
        {"MM/dd/yyyy", ":", "06/17/2024 10:05:33", DateParts{2024, 6, 17, 10, 5, 33}},
        {"yyyy-MM-dd", ":", "2024-06-17", DateParts{2024, 6, 17}},
        {"yyyy-MM-dd", ":", "17/06/2024", std::nullopt},
        {"dd.MM.yyyy", ".", "17.06.2024 10.05.33", DateParts{2024, 6, 17, 10, 5, 33}},
        {"d/M/yy", ":", "17/6/24", DateParts{2024, 6, 17}},
        {"dd/MM/yy", ":", "17/06/74", DateParts{1974, 6, 17}},  // within 50 years back
        {"dd/MM/yy", ":", "17/06/73", DateParts{2073, 6, 17}},
        {"", ":", "17/06/2024", std::nullopt},
    };
    for (const auto& c : cases) {
        // The year is fixed here so that the two-digit rows do not change their meaning as time
        // passes.
        const auto got = win32::ParseRegionalDateTime(c.text, c.format, c.timeSeparator, 2024);
        if (c.parts)
            EXPECT_EQ(got, DateTime::Encode(*c.parts)) << c.format << " " << c.text;
        else
            EXPECT_FALSE(got.has_value()) << c.format << " " << c.text;
    }
}

TEST(Win32Clock, NowIsTheLocalTime) {
    win32::Clock clock;
    SYSTEMTIME before;
    // The system time is taken before and after the clock is asked, so the hour may match either
    // side if it changes in between.
    GetLocalTime(&before);
    const DateParts now = clock.Now().Decode();
    // Same day unless the test runs across midnight.
    SYSTEMTIME after;
    GetLocalTime(&after);
    EXPECT_TRUE(now.day == before.wDay || now.day == after.wDay);
    EXPECT_TRUE(now.hour == before.wHour || now.hour == after.wHour);
}

}  // namespace
