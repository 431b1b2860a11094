/*
 * Looks up a dataset's values by field name, searching the fields in order so that the first match
 * wins.
 */
#include "runtimepkg/DataSet.h"

#include <stdexcept>

#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace runtimepkg {

int DataSet::FieldIndex(const std::string& name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (platform::SameTextAscii(fields[i], name)) return static_cast<int>(i);
    return -1;
}

std::string DataSet::FieldByName(const std::string& name, std::size_t record) const {
    const int i = FieldIndex(name);
    if (i < 0) throw std::runtime_error("Field '" + name + "' not found");
    // Records count from 0 but the message from 1: the default record of an empty dataset is
    // reported as record 1.
    if (record >= rows.size()) throw std::runtime_error("Dataset has no record " + std::to_string(record + 1));
    return rows[record][static_cast<std::size_t>(i)];
}

}  // namespace runtimepkg
