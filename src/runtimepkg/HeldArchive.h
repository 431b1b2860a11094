#pragma once
// A peripheral archive received and proven, still open through the one handle
// it arrived by: nothing reaches its bytes by name between the check and the
// placement, as for the programs and packages.
#include <string>

#include "platform/DateTime.h"

namespace runtimepkg {

enum class Placement {
    NotExtracted,  // the archive does not hold the file whole; nothing was written
    NotPlaced,     // the target (in use, read-only) or its folder refused it; the target is as it was
    Undated,       // placed, but its date could not be set through its handle
    Placed,        // placed, with its date
};

class HeldArchive {
public:
    virtual ~HeldArchive() = default;
    // The signed stamp (YYYYMMDDhhmmss): the moment the release was signed,
    // finer than the server's text may tell it.
    virtual std::string SignedStamp() = 0;
    // Writes the archive's top-level member named like target's file name to
    // a new file beside target, dates it and moves it over target, all
    // through that file's one handle. Once per archive.
    virtual Placement Place(const std::string& target, platform::DateTime date) = 0;
};

}  // namespace runtimepkg
