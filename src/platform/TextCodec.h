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
    // To the command interpreter's code page; nullopt when a character has no
    // exact equivalent there (no best-fit mapping, no '?').
    virtual std::optional<std::string> AnsiToOem(const std::string& ansi) = 0;
};

}  // namespace platform
