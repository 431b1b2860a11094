#pragma once
// The user's regional formats for date-time text.
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace platform {

class Regional {
public:
    virtual ~Regional() = default;
    virtual std::string ShortDate(DateTime t) = 0;  // e.g. 17/06/2024
    virtual std::string LongTime(DateTime t) = 0;   // e.g. 10:05:33
    // Date-time text in the short date format, optionally followed by a blank
    // and a time in the long time format. Empty when the text does not read.
    virtual std::optional<DateTime> ParseDateTime(const std::string& text) = 0;
};

// The short date, a blank and the long time; the time and its blank are left
// out when the moment is exactly midnight.
std::string DateTimeToStr(Regional& regional, DateTime t);

}  // namespace platform
