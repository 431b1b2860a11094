#pragma once
// A form's message catalogue: lines of key, "|", text. Keys the form lacks
// come from the product-wide catalogue.
#include <map>
#include <string>
#include <vector>

namespace runtimepkg {

class TMessages {
public:
    TMessages() = default;
    explicit TMessages(const std::vector<std::string>& lines) { SetLines(lines); }
    void SetLines(const std::vector<std::string>& lines);
    std::string Msg(const std::string& key) const;

private:
    std::map<std::string, std::string> entries_;
};

}  // namespace runtimepkg
