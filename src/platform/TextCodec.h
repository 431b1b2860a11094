#pragma once
// Text conversions between the system's code pages.
#include <string>

namespace platform {

class TextCodec {
public:
    virtual ~TextCodec() = default;
    virtual std::string AnsiToUtf8(const std::string& ansi) = 0;
    virtual std::string Utf8ToAnsi(const std::string& utf8) = 0;  // unmappable -> '?'
    virtual std::string AnsiToOem(const std::string& ansi) = 0;   // the command interpreter's code page
};

}  // namespace platform
