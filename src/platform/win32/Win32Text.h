#pragma once
// Conversions between the ANSI text of the updater and the UTF-16 of Windows,
// and the system's own error texts. Only the Windows layer includes this.
#include <cstdint>
#include <string>

namespace win32 {

std::wstring Widen(const std::string& ansi);
std::string Narrow(const std::wstring& wide);

// The system's text for an error code, in ANSI, without the final period
// and line break; "Error N" when the system has none.
std::string ErrorText(std::uint32_t errorCode);
// ErrorText of GetLastError().
std::string LastErrorText();

}  // namespace win32
