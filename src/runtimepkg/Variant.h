#pragma once
// The late-bound values of remote calls: text, numbers, arrays, dataset
// packets. Strings hold ANSI text inside the updater; the network layer
// converts them to and from UTF-8 at its boundary.
#include <nlohmann/json.hpp>

namespace runtimepkg {

using Variant = nlohmann::json;

}  // namespace runtimepkg
