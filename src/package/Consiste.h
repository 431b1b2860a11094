/*
 * Declares string helpers and a two-way choice whose arguments are both evaluated before the call.
 */
#pragma once
#include <string>

#include "package/Variant.h"

namespace Consiste {

bool EmptyString(const std::string& s);
std::string Replicate(const std::string& s, int n);
package::Variant iif(bool condition, const package::Variant& whenTrue, const package::Variant& whenFalse);

}  // namespace Consiste
