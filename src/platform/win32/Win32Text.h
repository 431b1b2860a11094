#pragma once
// Conversions between the single-byte text of the updater and the UTF-16 of
// Windows, and the system's own error texts. Only the Windows layer
// includes this. Every conversion can tell whether it lost anything: a byte
// that the code page does not define, a character that it cannot write
// (replaced by '?'; never by a look-alike).
#include <cstdint>
#include <string>

namespace win32 {

std::wstring ToUtf16(const std::string& text, unsigned codePage, bool* lost = nullptr);
std::string FromUtf16(const std::wstring& wide, unsigned codePage, bool* lost = nullptr);

// The same in the system's ANSI code page.
std::wstring Widen(const std::string& ansi, bool* lost = nullptr);
std::string Narrow(const std::wstring& wide, bool* lost = nullptr);

// The system's text for an error code, in ANSI, without the final period
// and line break; "Error N" when the system has none.
std::string ErrorText(std::uint32_t errorCode);
// ErrorText of GetLastError().
std::string LastErrorText();

}  // namespace win32
