// Program entry of ChangeExe.exe, the companion that replaces the updater's
// executable. It shows no window: the updater's log tells what it did.
#include "platform/win32/Win32Api.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "changeexe/ChangeExe.h"
#include "platform/win32/BCryptCrypto.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32FileSystem.h"
#include "platform/win32/Win32Profile.h"
#include "platform/win32/Win32Regional.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32TextCodec.h"

namespace {

class Win32FileLocks : public changeexe::FileLocks {
public:
    bool OpensUnshared(const std::string& path) override {
        HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    win32::FileSystem fs;
    win32::Clock clock;
    win32::Regional regional;
    win32::System system;
    Win32FileLocks locks;
    win32::BCryptCrypto crypto;
    win32::TextCodec codec;
    win32::Profile profile;
    changeexe::Machine machine{fs, clock, regional, system, locks, crypto, codec, profile};

    changeexe::Options options;
#ifdef KALBPL_TEST_BUILD
    // The tests' build only: a short wait for the updater to end.
    if (const char* ms = std::getenv("CHANGEEXE_ESPERA_MS"))
        options.waitMs = static_cast<std::uint32_t>(std::strtoul(ms, nullptr, 10));
#endif
    std::vector<std::string> args;
    for (int i = 1; i <= 3; ++i) args.push_back(system.CommandLineArgument(i));
    return static_cast<int>(changeexe::Run(machine, args, options));
}
