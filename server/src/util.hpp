// Small text, time and file helpers shared by kalsrv's parts.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalsrv {

// A start-up or command-line failure: main prints the message and exits non-zero.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string to_base64(const unsigned char* data, size_t len);
std::string to_hex(const unsigned char* data, size_t len);

bool is_valid_utf8(std::string_view s);
// Number of code points of valid UTF-8 text.
size_t utf8_length(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view s);
std::string trim(std::string_view s);
// Bytes that are not printable ASCII become \xNN, so outside text cannot
// forge log lines.
std::string printable(std::string_view s);

// "YYYYMMDDhhmmss" in the server's local time, odd seconds lowered (the
// file-list stamps of programs and packages).
std::string stamp14(time_t t);
// The same with the seconds as they are, as getDataArqs renders the date.
std::string exact_stamp14(time_t t);
// RFC 9110 IMF-fixdate, always in GMT with English names.
std::string http_date(time_t t);
// "2024-06-17 10:30:00.123" local time, for log lines.
std::string log_time_now();

// Renders a local date-time with a regional pattern: dd d mm m yyyy yy hh h
// nn n ss s (nn is minutes); text in single or double quotes is literal and
// every other character is copied.
std::string format_date(time_t t, std::string_view pattern);
// The same for a 14-digit stamp "YYYYMMDDhhmmss", its fields as they are.
std::string format_stamp(std::string_view stamp, std::string_view pattern);
// Why a pattern cannot render a register's date-time; empty when it can.
std::string date_format_problem(std::string_view pattern);

// SHA-256 of everything readable from fd, from offset 0.
std::vector<unsigned char> sha256_fd(int fd);
std::vector<unsigned char> sha256(std::string_view data);

// The whole file as bytes; throws std::runtime_error("cannot read ...").
std::string read_text(const std::filesystem::path& p);

}  // namespace kalsrv
