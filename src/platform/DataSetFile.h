#pragma once
// Reading the client-dataset files that name the store and the register, in
// their binary or XML form. Only the fields and the first record are taken;
// whatever else a file holds is skipped, and every length is checked against
// the bytes that remain.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/TextCodec.h"

namespace platform {

// A file that is not a readable client dataset; the message says what is wrong.
class DataSetFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DataSetFile {
    std::vector<std::string> fields;  // every top-level field's name, in order
    // The first record's values as ANSI text, in field order; a null value is
    // empty text, a value of a type that has no text form is nullopt.
    // Empty when the file holds no record.
    std::optional<std::vector<std::optional<std::string>>> firstRecord;
};

// Throws DataSetFileError. `work`, when given, receives how many bytes and
// values the reader examined or copied: the tests bound it by the file's size.
DataSetFile ReadDataSetFile(const std::string& bytes, TextCodec& codec, std::uint64_t* work = nullptr);

}  // namespace platform
