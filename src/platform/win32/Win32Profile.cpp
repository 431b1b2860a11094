/*
 * Reads one string value from a settings file, with the default passed on to the system call.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Profile.h"

#include <vector>

#include "platform/win32/Win32Text.h"

namespace win32 {

std::string Profile::ReadString(const std::string& iniPath, const std::string& section, const std::string& key,
                                const std::string& defaultValue) {
    std::vector<wchar_t> buf(4096);
    for (;;) {
        const DWORD n =
            GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), Widen(defaultValue).c_str(),
                                     buf.data(), static_cast<DWORD>(buf.size()), Widen(iniPath).c_str());
        // A cut-off value fills the buffer up to its terminator, returning 4095 for 4096
        // characters, so the loop retries with 16384.
        if (n + 1 < buf.size()) return Narrow(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 4);
    }
}

}  // namespace win32
