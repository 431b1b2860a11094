#pragma once
// The user's regional date and time formats.
#include "platform/Regional.h"

namespace win32 {

class Regional : public platform::Regional {
public:
    std::string ShortDate(platform::DateTime t) override;
    std::string LongTime(platform::DateTime t) override;
    std::optional<platform::DateTime> ParseDateTime(const std::string& text) override;
};

// Regional date-time text in the given short date format (LOCALE_SSHORTDATE
// form, e.g. "dd/MM/yyyy") and time separator; the reader behind
// Regional::ParseDateTime, open to tests with any format.
std::optional<platform::DateTime> ParseRegionalDateTime(const std::string& text, const std::string& shortDateFormat,
                                                        const std::string& timeSeparator, int currentYear);

}  // namespace win32
