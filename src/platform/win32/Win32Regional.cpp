/*
 * Formats dates and times in the user's regional style and reads such text back. Parsing fetches
 * the user's short date pattern, time separator and the current year, then hands them to
 * ParseRegionalDateTime, which uses no system settings of its own. That function first derives the
 * field order and date separator from the pattern, then walks the text once with a shared position
 * that the small readers advance.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Regional.h"

#include <cctype>
#include <vector>

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Time.h"

namespace win32 {
namespace {

std::string LocaleInfo(LCTYPE type) {
    wchar_t buf[128];
    const int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buf, 128);
    // The count n includes the terminator, so 1 is an empty value and 0 a failure; both give an
    // empty string.
    return n > 1 ? Narrow(std::wstring(buf, static_cast<std::size_t>(n - 1))) : std::string();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number at text[pos]; the count of digits read.
std::size_t ReadNumber(const std::string& text, std::size_t& pos, int& value) {
    // Stopping at nine digits keeps the value within an int, as 999999999 still fits. A tenth
    // digit stays unread, for the caller to trip over.
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 9) value = value * 10 + (text[pos++] - '0');
    return pos - start;
}

// Moves pos only on a match, so a failed try leaves the text to the next reader. An empty
// separator matches nothing.
bool ReadSeparator(const std::string& text, std::size_t& pos, const std::string& sep) {
    if (sep.empty() || text.compare(pos, sep.size(), sep) != 0) return false;
    pos += sep.size();
    return true;
}

}  // namespace

std::string Regional::ShortDate(platform::DateTime t) {
    const SYSTEMTIME st = ToSystemTime(t);
    wchar_t buf[128];
    const int n = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buf, 128);
    return n > 1 ? Narrow(std::wstring(buf, static_cast<std::size_t>(n - 1))) : std::string();
}

std::string Regional::LongTime(platform::DateTime t) {
    const SYSTEMTIME st = ToSystemTime(t);
    wchar_t buf[128];
    const int n = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, buf, 128);
    return n > 1 ? Narrow(std::wstring(buf, static_cast<std::size_t>(n - 1))) : std::string();
}

std::optional<platform::DateTime> Regional::ParseDateTime(const std::string& text) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return ParseRegionalDateTime(text, LocaleInfo(LOCALE_SSHORTDATE), LocaleInfo(LOCALE_STIME), now.wYear);
}

std::optional<platform::DateTime> ParseRegionalDateTime(const std::string& text, const std::string& shortDateFormat,
                                                        const std::string& timeSeparator, int currentYear) {
    // The order of day, month and year and the separator, from the format.
    std::string order, dateSeparator;
    // "dd/MM/yyyy" gives the order "dmy" and the separator "/". A run of the same letter counts as
    // one field.
    for (std::size_t i = 0; i < shortDateFormat.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(shortDateFormat[i])));
        if (c == 'd' || c == 'm' || c == 'y') {
            if (order.find(c) == std::string::npos) order += c;
            while (i < shortDateFormat.size() && std::tolower(static_cast<unsigned char>(shortDateFormat[i])) == c) ++i;
        } else if (shortDateFormat[i] == '\'') {
            ++i;  // quoted literal text: not a separator we read
            while (i < shortDateFormat.size() && shortDateFormat[i] != '\'') ++i;
            ++i;
        } else {
            std::size_t j = i;
            while (j < shortDateFormat.size() && !std::isalpha(static_cast<unsigned char>(shortDateFormat[j])) &&
                   shortDateFormat[j] != '\'')
                ++j;
            // Only the text between the first and second field is kept, blanks included, so "d. M.
            // yyyy" gives ". ". The same separator is then required in both gaps.
            if (dateSeparator.empty() && order.size() == 1) dateSeparator = shortDateFormat.substr(i, j - i);
            i = j;
        }
    }
    // Without all three fields and a separator, the pattern cannot guide the reading.
    if (order.size() != 3 || dateSeparator.empty()) return std::nullopt;

    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    platform::DateParts p;
    int yearDigits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0 && !ReadSeparator(text, pos, dateSeparator)) return std::nullopt;
        int value = 0;
        const std::size_t digits = ReadNumber(text, pos, value);
        if (digits == 0) return std::nullopt;
        switch (order[k]) {
            case 'd': p.day = value; break;
            case 'm': p.month = value; break;
            default:
                p.year = value;
                yearDigits = static_cast<int>(digits);
                break;
        }
    }
    if (yearDigits <= 2) {
        // Two-digit years fall in the 100 years that end 50 years from now.
        const int base = currentYear - 50;
        // With 2024 as the current year, base is 1974: 80 becomes 1980, while 30 becomes 1930,
        // lies below base and ends as 2030.
        p.year += base / 100 * 100;
        if (p.year < base) p.year += 100;
    }

    std::size_t afterDate = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // The time is optional; a date alone, with or without blanks after it, goes straight to the
    // encoding.
    if (pos < text.size()) {
        if (pos == afterDate) return std::nullopt;  // the time comes after a blank
        const std::string sep = timeSeparator.empty() ? std::string(":") : timeSeparator;
        int fields[3] = {0, 0, 0};
        int count = 0;
        for (; count < 3; ++count) {
            // A missing second separator ends the loop with count at 2, so "10:30" is accepted
            // with 0 seconds.
            if (count > 0 && !ReadSeparator(text, pos, sep)) break;
            if (ReadNumber(text, pos, fields[count]) == 0) return std::nullopt;
        }
        // An hour on its own is not a time.
        if (count < 2) return std::nullopt;
        p.hour = fields[0];
        p.minute = fields[1];
        p.second = fields[2];
        if (count == 3 && pos < text.size() && text[pos] == '.') {
            ++pos;
            if (ReadNumber(text, pos, p.millisecond) == 0) return std::nullopt;
        }
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos != text.size()) return std::nullopt;
    }
    // Ranges have not been checked up to here: a month of 13 reaches TryEncode as it was read.
    return platform::DateTime::TryEncode(p);
}

}  // namespace win32
