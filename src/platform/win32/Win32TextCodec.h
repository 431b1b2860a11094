/*
 * Implements platform::TextCodec on Windows; methods returning an optional give nullopt when the
 * target code page cannot hold the text, and the others return a lossy result.
 */
#pragma once
// Conversions between the system's code pages.
#include "platform/TextCodec.h"

namespace win32 {

class TextCodec : public platform::TextCodec {
public:
    std::string AnsiToUtf8(const std::string& ansi) override;
    std::string Utf8ToAnsi(const std::string& utf8) override;
    std::optional<std::string> Utf8ToAnsiExact(const std::string& utf8) override;
    std::string OemToUtf8(const std::string& oem) override;
    std::optional<std::string> AnsiToOem(const std::string& ansi) override;
};

}  // namespace win32
