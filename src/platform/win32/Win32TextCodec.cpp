/*
 * Converts between the ANSI, OEM and UTF-8 encodings in two steps, with UTF-16 in the middle. The
 * plain methods return whatever survives, while the optional ones use the loss flags of ToUtf16
 * and FromUtf16 to refuse a damaged result.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32TextCodec.h"

#include "platform/win32/Win32Text.h"

namespace win32 {

namespace {

std::string Convert(const std::string& in, unsigned from, unsigned to) { return FromUtf16(ToUtf16(in, from), to); }

}  // namespace

std::string TextCodec::AnsiToUtf8(const std::string& ansi) { return Convert(ansi, CP_ACP, CP_UTF8); }
std::string TextCodec::Utf8ToAnsi(const std::string& utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }
std::optional<std::string> TextCodec::Utf8ToAnsiExact(const std::string& utf8) {
    bool badInput = false, lost = false;
    std::string ansi = FromUtf16(ToUtf16(utf8, CP_UTF8, &badInput), CP_ACP, &lost);
    // Either step can lose text: malformed UTF-8 sets badInput, a character outside the ANSI code
    // page sets lost.
    if (badInput || lost) return std::nullopt;
    return ansi;
}
std::string TextCodec::OemToUtf8(const std::string& oem) { return Convert(oem, CP_OEMCP, CP_UTF8); }
std::optional<std::string> TextCodec::AnsiToOem(const std::string& ansi) {
    bool lost = false;
    std::string oem = FromUtf16(ToUtf16(ansi, CP_ACP), CP_OEMCP, &lost);
    if (lost) return std::nullopt;
    return oem;
}

}  // namespace win32
