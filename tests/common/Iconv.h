#pragma once
// Text between code pages on the test machine, as the tests need it to speak
// of the register's ANSI and OEM text.
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace testtext {

// A byte that does not convert becomes one '?', as Windows writes it, and
// sets *lost.
inline std::string Iconv(const char* to, const char* from, const std::string& in, bool* lost = nullptr) {
    // Plain ASCII reads the same in each of these, which is most of what is converted.
    auto ascii = [](const char* cp) {
        return std::string_view(cp) == "UTF-8" || std::string_view(cp) == "CP1252" || std::string_view(cp) == "CP850";
    };
    if (ascii(to) && ascii(from) &&
        std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return in;
    // One descriptor per pair of code pages and thread: opening one costs far
    // more than a short conversion, and the fault campaigns convert a lot.
    struct Descriptors {
        std::map<std::pair<std::string, std::string>, iconv_t> open;
        ~Descriptors() {
            for (auto& [pair, cd] : open) iconv_close(cd);
        }
    };
    thread_local Descriptors descriptors;
    iconv_t& cd = descriptors.open[{to, from}];
    if (!cd) {
        cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            descriptors.open.erase({to, from});
            throw std::runtime_error("iconv_open failed");
        }
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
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
