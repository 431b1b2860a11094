/*
 * Joins texts that Regional formats, so the user's formats stay behind that interface.
 */
#include "platform/Regional.h"

namespace platform {

std::string DateTimeToStr(Regional& regional, DateTime t) {
    std::string s = regional.ShortDate(t);
    if (!t.IsMidnight()) {
        s += ' ';
        s += regional.LongTime(t);
    }
    return s;
}

}  // namespace platform
