#pragma once
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "runtimepkg/RuntimePackage.h"

namespace runtimepkg {

// The runtime package over the machine's platform, with its settings read
// from _dll.ini in the installation folder (installDir ends with '\').
std::unique_ptr<RuntimePackage> CreateRuntimePackage(platform::Platform& os, const std::string& installDir);

}  // namespace runtimepkg
