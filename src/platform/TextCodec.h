#pragma once
// Text conversions between the system's code pages.
#include <optional>
#include <string>

namespace platform {

class TextCodec {
public:
    virtual ~TextCodec() = default;
    virtual std::string AnsiToUtf8(const std::string& ansi) = 0;
    // No best-fit mapping: a character without an exact equivalent becomes '?'.
    virtual std::string Utf8ToAnsi(const std::string& utf8) = 0;
    // The same, but nullopt when a character has no exact equivalent in ANSI
    // or the text is not valid UTF-8.
    virtual std::optional<std::string> Utf8ToAnsiExact(const std::string& utf8) = 0;
    // Text in the OEM code page (the command interpreter's, and that of zip
    // names written on Windows without the UTF-8 flag) to UTF-8.
    virtual std::string OemToUtf8(const std::string& oem) = 0;
    // To the command interpreter's code page; nullopt when a character has no
    // exact equivalent there (no best-fit mapping, no '?').
    virtual std::optional<std::string> AnsiToOem(const std::string& ansi) = 0;
};

}  // namespace platform
