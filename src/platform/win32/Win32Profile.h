#pragma once
// Settings files through the profile functions.
#include "platform/Profile.h"

namespace win32 {

class Profile : public platform::Profile {
public:
    std::string ReadString(const std::string& iniPath, const std::string& section, const std::string& key,
                           const std::string& defaultValue) override;
};

}  // namespace win32
