#pragma once
// A GetBPLFile that a phase will ask for: its archive may be received ahead.
#include <string>

#include "platform/DateTime.h"

namespace Dwnldftp {

struct ExpectedBPLFile {
    std::string target, archive;
    platform::DateTime date;
    std::string firstLine;
    bool operator==(const ExpectedBPLFile&) const = default;
};

}  // namespace Dwnldftp
