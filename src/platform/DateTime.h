#pragma once
// A local wall-clock moment, exact to the millisecond, counted from
// 30 December 1899 00:00 (the epoch of the product's date-time values).
#include <compare>
#include <cstdint>
#include <optional>

namespace platform {

struct DateParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class DateTime {
public:
    constexpr DateTime() = default;
    static constexpr DateTime FromMilliseconds(std::int64_t ms) {
        DateTime d;
        d.ms_ = ms;
        return d;
    }

    // Empty for an impossible date or time (month 13, 31 April, hour 24, year 0...).
    static std::optional<DateTime> TryEncode(const DateParts& p);
    static DateTime Encode(const DateParts& p);  // throws std::invalid_argument

    DateParts Decode() const;
    constexpr std::int64_t Milliseconds() const { return ms_; }
    bool IsMidnight() const { return TimeOfDayMs() == 0; }
    std::int64_t TimeOfDayMs() const;

    friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

private:
    std::int64_t ms_ = 0;
};

constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace platform
