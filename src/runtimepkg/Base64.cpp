/*
 * Turns raw bytes into Base64 or lowercase hex text and reads Base64 back, keeping no state
 * between calls. Both Base64 directions work on one 24-bit value per group, three bytes against
 * four 6-bit digits. The decoder refuses a malformed text as a whole and never returns the part
 * read so far.
 */
#include "runtimepkg/Base64.h"

namespace runtimepkg {
namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes left over are filled up with zero bits: "Ma" gives v = 0x4D6100, digits 19,
    // 22 and 4, hence TWE=.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
    // An empty or blank text passes and decodes to an empty string, not to nullopt.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            int d;
            if (c == '=') {
                // Padding only in the last group's last places.
                if (i + 4 != clean.size() || k < 2) return std::nullopt;
                ++pad;
                d = 0;
            } else {
                // A digit after padding, as in TQ=a, is refused.
                if (pad) return std::nullopt;
                if (c >= 'A' && c <= 'Z')
                    d = c - 'A';
                else if (c >= 'a' && c <= 'z')
                    d = c - 'a' + 26;
                else if (c >= '0' && c <= '9')
                    d = c - '0' + 52;
                else if (c == '+')
                    d = 62;
                else if (c == '/')
                    d = 63;
                else
                    return std::nullopt;
            }
            v = v << 6 | static_cast<unsigned>(d);
        }
        // Each '=' takes one byte off the group: TWE= has pad 1 and yields 0x4D and 0x61.
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string HexLower(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned, so that c >> 4 stays within 0 to 15.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace runtimepkg
