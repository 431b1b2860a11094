#pragma once
// Helpers for the single-byte ANSI text that the updater holds everywhere.
// The folding helpers say what they fold: the ASCII ones touch a to z
// alone (protocol words, file extensions, keys), the ANSI ones every letter
// of code page 1252 (file names, as Windows compares them).
#include <string>

namespace platform {

// Without the blanks, tabs, CRs and LFs at both ends.
std::string Trim(const std::string& s);

std::string AsciiUpper(std::string s);
std::string AsciiLower(std::string s);
bool SameTextAscii(const std::string& a, const std::string& b);

unsigned char AnsiUpper(unsigned char c);
std::string AnsiUpper(std::string s);
bool SameTextAnsi(const std::string& a, const std::string& b);

}  // namespace platform
