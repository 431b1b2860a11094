#pragma once
// A dataset packet from the server: named fields and rows of text values.
#include <cstddef>
#include <string>
#include <vector>

namespace runtimepkg {

class DataSet {
public:
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;  // each row in field order

    int RecordCount() const { return static_cast<int>(rows.size()); }
    bool IsEmpty() const { return rows.empty(); }
    // Index of the field, compared without regard to letter case; -1 if absent.
    int FieldIndex(const std::string& name) const;
    // The field's value in the given record (the first by default). Throws
    // std::runtime_error for an unknown field or a record that is not there.
    std::string FieldByName(const std::string& name, std::size_t record = 0) const;
};

}  // namespace runtimepkg
