/*
 * Stateless helpers that test for empty text, repeat text and choose between two variants.
 */
#include "package/Consiste.h"

namespace Consiste {

bool EmptyString(const std::string& s) { return s.empty(); }

// Zero or negative n gives empty text.
std::string Replicate(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

package::Variant iif(bool condition, const package::Variant& whenTrue, const package::Variant& whenFalse) {
    return condition ? whenTrue : whenFalse;
}

}  // namespace Consiste
