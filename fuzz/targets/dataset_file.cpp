// The client-dataset files that name the store and the register, binary or
// XML: any bytes are refused with DataSetFileError or read into fields and a
// first record that fit them; nothing else may escape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Doubles.h"
#include "platform/DataSetFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static doubles::IconvCodec codec;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const platform::DataSetFile file = platform::ReadDataSetFile(bytes, codec);
        if (file.firstRecord && file.firstRecord->size() > file.fields.size()) std::abort();
    } catch (const platform::DataSetFileError&) {}
    return 0;
}
