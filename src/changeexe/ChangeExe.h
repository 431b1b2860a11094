#pragma once
// ChangeExe.exe, the companion of the updater: replaces the updater's own
// executable with the copy that waits in the working folder, once the updater
// has ended, and never leaves the register without a working updater.
//
// Arguments: the updater's executable, the waiting copy and "KalBpl.exe"
// (followed by the CR LF that the updater puts inside the quotes).
//
// The waiting copy is installed only when it is proven to come from the
// release key: beside it wait the signed archive it was extracted from
// (its name + ".zip") and that archive's signature record (+ ".zip.sig"),
// as the download left them. The archive must verify with ChavePublica of
// _dll.ini beside the companion, be signed no earlier than the installed
// executable's date, and its member of the copy's name must be, byte for
// byte, what ends up installed.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"
#include "platform/Profile.h"
#include "platform/Regional.h"
#include "platform/System.h"
#include "platform/TextCodec.h"

namespace changeexe {

// Whether a file can be opened with no sharing at all, that is, no process
// has it open or runs it.
class FileLocks {
public:
    virtual ~FileLocks() = default;
    virtual bool OpensUnshared(const std::string& path) = 0;
};

struct Machine {
    platform::FileSystem& fs;
    platform::Clock& clock;
    platform::Regional& regional;
    platform::System& system;  // the named mutex, the companion's own path
    FileLocks& locks;
    platform::Crypto& crypto;
    platform::TextCodec& codec;
    platform::Profile& profile;  // _dll.ini beside the companion: the release key
};

struct Options {
    // How long the updater may take to end: a run with downloads and
    // registrations takes minutes; past this the companion gives up and says so.
    std::uint32_t waitMs = 30 * 60 * 1000;
    std::uint32_t pollMs = 250;
};

enum class Outcome : int {
    Replaced = 0,
    Refused = 2,   // arguments missing or not usable; nothing touched
    TimedOut = 3,  // the updater did not end in time; nothing touched
    Failed = 4,    // the replacement failed; the old executable is in place
    Unproven = 5,  // the waiting copy is not proven to come from the release key; nothing touched
};

// The updater's single-instance mutex: while the companion holds it, an
// updater started meanwhile ends at once as a second instance.
inline constexpr const char* kUpdaterMutex = "KALBPL";

// True for a complete Windows executable: an "MZ" header whose "PE" header,
// section table and section data all lie inside the file.
bool IsCompleteExecutable(platform::FileSystem& fs, const std::string& path);
bool IsCompleteExecutable(const std::string& bytes);

// The whole program: args are the command-line arguments after the program's
// own name. Every step is logged into the updater's monthly log below the
// companion's own folder (which is the updater's).
Outcome Run(Machine& m, const std::vector<std::string>& args, const Options& options = {});

}  // namespace changeexe
