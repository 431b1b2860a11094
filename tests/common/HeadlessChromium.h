#pragma once
// Debian's Chromium, headless, for the tests that look at kalsrv's status
// page as a browser renders it: a fresh profile, no network of its own.
#include <unistd.h>

#include <string>

namespace testbrowser {

// The command line up to the action (--dump-dom URL, --screenshot=F URL);
// the profile goes below folder, which must exist.
inline std::string HeadlessChromium(const std::string& folder) {
    std::string c = "HOME=" + folder +
                    " timeout 90 chromium --headless --disable-gpu --disable-quic --no-first-run"
                    " --disable-background-networking --disable-component-update --disable-sync"
                    " --user-data-dir=" +
                    folder + "/chromium-profile";
    if (geteuid() == 0) c += " --no-sandbox";  // the sandbox refuses to run as root
    return c;
}

}  // namespace testbrowser
