/*
 * Converts between calendar fields and a signed count of milliseconds from the epoch. Encoding
 * checks the ranges first, then turns the date into whole days and adds the time of day; decoding
 * splits the count with floor division and undoes each step. Both go through days counted from
 * 1970, shifted by kEpochDays, which works out at -25569.
 */
#include "platform/DateTime.h"

#include <stdexcept>

namespace platform {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the very end and the month lengths fit
    // one formula; January and February belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March: 0 to 9 become March to December, 10 and 11 become January and
    // February of the next calendar year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// constexpr, so that static dates in other units encode right whatever the order of initialisation.
constexpr std::int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDaysInMonth[m - 1];
}

// Rounds down where plain division rounds toward zero: -1 ms gives day -1 and leaves a time of day
// of 86399999 ms, so it decodes as 29 December 1899 23:59:59.999.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::optional<DateTime> DateTime::TryEncode(const DateParts& p) {
    if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12) return std::nullopt;
    // The month must have passed its check by now, as DaysInMonth indexes its table with it.
    if (p.day < 1 || p.day > DaysInMonth(p.year, p.month)) return std::nullopt;
    if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 ||
        p.millisecond < 0 || p.millisecond > 999)
        return std::nullopt;
    const std::int64_t days =
        DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kEpochDays;
    const std::int64_t tod = ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.millisecond;
    return FromMilliseconds(days * kMsPerDay + tod);
}

DateTime DateTime::Encode(const DateParts& p) {
    auto d = TryEncode(p);
    if (!d) throw std::invalid_argument("invalid date or time");
    return *d;
}

std::int64_t DateTime::TimeOfDayMs() const { return ms_ - FloorDiv(ms_, kMsPerDay) * kMsPerDay; }

DateParts DateTime::Decode() const {
    DateParts p;
    const std::int64_t days = FloorDiv(ms_, kMsPerDay);
    std::int64_t tod = ms_ - days * kMsPerDay;
    CivilFromDays(days + kEpochDays, p.year, p.month, p.day);
    p.millisecond = static_cast<int>(tod % 1000);
    tod /= 1000;
    p.second = static_cast<int>(tod % 60);
    tod /= 60;
    p.minute = static_cast<int>(tod % 60);
    p.hour = static_cast<int>(tod / 60);
    return p;
}

}  // namespace platform
