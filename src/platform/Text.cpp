/*
 * Trims, folds and compares single-byte text one char at a time, without asking the system's
 * locale. Each comparison rests on the upper-case fold of its own kind, so SameTextAscii tells
 * accented letters of different case apart, while SameTextAnsi takes them as equal.
 */
#include "platform/Text.h"

namespace platform {

std::string Trim(const std::string& s) {
    constexpr const char* kBlanks = " \t\r\n";
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return {};
    // A character that is not blank exists by now, so the backward search finds one too: " ab "
    // gives b = 1 and last = 2, hence a length of 2.
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string AsciiUpper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool SameTextAscii(const std::string& a, const std::string& b) { return AsciiUpper(a) == AsciiUpper(b); }

unsigned char AnsiUpper(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
    // a grave to thorn, 0xE0 to 0xFE, apart from the division sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
    // Letters whose capitals do not lie 0x20 below them.
    switch (c) {
        case 0x9A: return 0x8A;  // s caron
        case 0x9C: return 0x8C;  // oe
        case 0x9E: return 0x8E;  // z caron
        case 0xFF: return 0x9F;  // y diaeresis
        default: return c;
    }
}

std::string AnsiUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(AnsiUpper(static_cast<unsigned char>(c)));
    return s;
}

bool SameTextAnsi(const std::string& a, const std::string& b) {
    // The fold maps one byte to one byte, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AnsiUpper(static_cast<unsigned char>(a[i])) != AnsiUpper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace platform
