#pragma once
// Log sequences in tests are compared whole, as lists of lines built from
// pieces: Lines{...} + Piece() + ...
#include <string>
#include <vector>

namespace testlog {

using Lines = std::vector<std::string>;

inline Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace testlog
