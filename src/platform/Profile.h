#pragma once
#include <string>

namespace platform {

// Settings files in the Windows profile (.ini) form.
class Profile {
public:
    virtual ~Profile() = default;
    virtual std::string ReadString(const std::string& iniPath, const std::string& section, const std::string& key,
                                   const std::string& defaultValue) = 0;
};

}  // namespace platform
