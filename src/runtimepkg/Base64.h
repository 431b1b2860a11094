#pragma once
#include <optional>
#include <string>

namespace runtimepkg {

std::string Base64Encode(const std::string& bytes);
// Standard alphabet with padding; blanks and line breaks are skipped. Empty
// for anything else.
std::optional<std::string> Base64Decode(const std::string& text);
std::string HexLower(const std::string& bytes);

}  // namespace runtimepkg
