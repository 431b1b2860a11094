#pragma once
// Text between code pages on the test machine, as the tests need it to speak
// of the register's ANSI and OEM text.
#include <iconv.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace testtext {

// A byte that does not convert becomes one '?', as Windows writes it, and
// sets *lost.
inline std::string Iconv(const char* to, const char* from, const std::string& in, bool* lost = nullptr) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
            if (lost) *lost = true;
            *dst++ = '?';
            --dstLeft;
            ++src;
            --srcLeft;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

// The same, for text that must convert whole.
inline std::string IconvExact(const char* to, const char* from, const std::string& in) {
    bool lost = false;
    std::string out = Iconv(to, from, in, &lost);
    if (lost) throw std::runtime_error("text does not convert");
    return out;
}

}  // namespace testtext
