/*
 * Small helpers for encoding, text, dates, hashing and reading files, which keep no state between
 * calls. Text is handled as bytes, and letter case is folded for A to Z only, so results do not
 * depend on the locale. Stamps are 14 digits of local time, and format_date and format_stamp both
 * end in format_fields, which writes a date by a pattern. That writer accepts whatever it is
 * given, so a pattern should first pass date_format_problem. The file helpers throw runtime_error
 * when a file cannot be opened or read.
 */
#include "util.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace kalsrv {

std::string to_base64(const unsigned char* data, size_t len) {
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock adds. Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops
    // the zero.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string to_hex(const unsigned char* data, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Reads a lead byte, then gathers six bits from each byte that follows. E2 82 AC starts with cp =
// 2, becomes 0x82, then 0x20AC, and i moves on by three. Empty input is valid.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it and by bytes from 0xF8 up.
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // The text ends inside a character, for instance when it was cut at a byte limit.
            if (i + k >= s.size()) return false;
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Counts the bytes that start a character, so C3 A9 counts as one. The result is the number of
// code points only if the text is valid UTF-8.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

static char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_char(c);
    return out;
}

// Text made only of blanks gives an empty string: the first loop stops at e, and the second then
// has nothing to do.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Makes text fit for one line: a newline becomes \x0A. The backslash is escaped too, as \x5C, so
// an escape in the output cannot be confused with the same characters in the input.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        // UTF-8 bytes (0x80 and up) stay readable; they cannot break a line.
        if ((c >= 0x20 && c < 0x7F && c != '\\') || c >= 0x80) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// localtime_r fills the caller's own struct, whereas localtime shares one between threads.
static std::tm local_tm(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

namespace {

// Clearing the lowest bit lowers odd seconds, so 37 becomes 36 and 36 stays. The minute never
// changes.
std::string stamp_of(time_t t, bool even_seconds) {
    std::tm tm = local_tm(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, even_seconds ? tm.tm_sec & ~1 : tm.tm_sec);
    return buf;
}

}  // namespace

std::string stamp14(time_t t) {
    // Registers read their files' dates in two-second steps, odd seconds lowered;
    // an odd stamp would stay newer than the installed copy and be fetched on
    // every run.
    return stamp_of(t, true);
}

std::string exact_stamp14(time_t t) { return stamp_of(t, false); }

// The names are spelled out here because strftime would take them from the locale, and HTTP dates
// need the English ones.
std::string http_date(time_t t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Seconds and milliseconds come from the same reading of the clock; two readings could pair the
// end of one second with the start of the next.
std::string log_time_now() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm = local_tm(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Returns an empty string when the pattern is usable, otherwise the reason. Minutes are n and
// months are m, so "dd/mm/yyyy hh:nn:ss" passes while "dd/mm/yyyy hh:mm:ss" is refused for having
// no n.
std::string date_format_problem(std::string_view p) {
    std::string seen;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\'' || p[i] == '"') {
            // Quoted text ends at the next quote of the same kind, so the other kind may stand
            // inside it. Letters in there do not count as fields.
            size_t end = p.find(p[i], i + 1);
            if (end == std::string_view::npos) return "a quote is not closed";
            i = end;
            continue;
        }
        const char c = lower_char(p[i]);
        if (c >= 'a' && c <= 'z') {
            if (std::string_view("dmyhns").find(c) == std::string_view::npos)
                return std::string("'") + p[i] + "' is not a field (d m y h n s); quote literal text";
            if (seen.find(c) == std::string::npos) seen += c;
        }
    }
    for (char c : std::string_view("dmyhns"))
        if (seen.find(c) == std::string::npos)
            return std::string("it has no '") + c + "': registers read the whole date and time, day to second";
    return {};
}

static std::string format_fields(const std::tm& tm, std::string_view p);

std::string format_date(time_t t, std::string_view p) { return format_fields(local_tm(t), p); }

std::string format_stamp(std::string_view stamp, std::string_view p) {
    std::tm tm{};
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (char c : stamp.substr(at, n)) v = v * 10 + (c - '0');
        return v;
    };
    // Must come before num is used, since num subtracts '0' without looking at the character. A
    // stamp that fails is returned as it is.
    if (stamp.size() != 14 || stamp.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(stamp);
    // The digits go straight into the fields without mktime, so no time zone or summer time rule
    // can shift them.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    return format_fields(tm, p);
}

// Walks the pattern from left to right; each pass takes one quoted text, one field or one other
// character.
static std::string format_fields(const std::tm& tm, std::string_view p) {
    std::string out;
    auto num = [&](int v, int width) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*d", width, v);
        out += buf;
    };
    size_t i = 0;
    while (i < p.size()) {
        char c = lower_char(p[i]);
        if (p[i] == '\'' || p[i] == '"') {
            size_t end = p.find(p[i], i + 1);
            // An unclosed quote takes in the rest of the pattern. The index then lands past the
            // end, which the loop condition copes with.
            if (end == std::string_view::npos) end = p.size();
            out += p.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        // Case is ignored when counting, so "Dd" is one field of two letters.
        size_t run = 1;
        while (i + run < p.size() && lower_char(p[i + run]) == c) ++run;
        // Marks a character that is no field and is copied through. Zero would not do, as it is a
        // real value for hours, minutes and seconds.
        int value = -1;
        switch (c) {
            case 'd': value = tm.tm_mday; break;
            case 'm': value = tm.tm_mon + 1; break;
            case 'h': value = tm.tm_hour; break;
            case 'n': value = tm.tm_min; break;
            case 's': value = tm.tm_sec; break;
            case 'y': value = tm.tm_year + 1900; break;
            default: break;
        }
        if (value < 0) {
            out += p[i];
            ++i;
            continue;
        }
        if (c == 'y') {
            // Four letters write 2024 and one to three write 24. Only four are used up at a time,
            // so any beyond them are read as a new field.
            if (run >= 4) {
                num(value, 4);
                run = 4;
            } else {
                num(value % 100, 2);
            }
        } else {
            // The letter count is the least width: day 5 is "5" for d and "05" for dd, while day
            // 15 has two digits either way. Letters past the second start a new field.
            if (run > 2) run = 2;
            num(value, static_cast<int>(run));
        }
        i += run;
    }
    return out;
}

// Hashes the file from its first byte, wherever the descriptor stands. pread takes its own offset
// and leaves the shared position alone, so the caller can go on reading from where it was.
std::vector<unsigned char> sha256_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    std::vector<char> buf(1 << 16);
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0) {
            // A signal interrupted the read before any data came; off has not moved, so the same
            // block is read again.
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        off += n;
    }
    std::vector<unsigned char> md(32);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    return md;
}

// Gives the 32 raw bytes, as sha256_fd does for the same content; to_hex makes them readable.
std::vector<unsigned char> sha256(std::string_view data) {
    std::vector<unsigned char> md(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

std::string read_text(const std::filesystem::path& p) {
    // Binary mode and the stream buffer iterators keep the bytes as they are, blanks and line ends
    // included. An empty file gives an empty string.
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace kalsrv
