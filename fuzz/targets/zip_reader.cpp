// The zip reader on any bytes: the directory is read, every member extracted
// to memory and to files, and the folder extraction tried; only ZipError and
// IOError may come out, and nothing may land outside the extraction folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Doubles.h"
#include "MemoryFileSystem.h"
#include "platform/Errors.h"
#include "platform/Zip.h"

namespace {

class NullWriter : public platform::FileWriter {
public:
    void Write(const char*, std::size_t n) override { written += n; }
    void Close() override {}
    std::uint64_t written = 0;
};

// Whether a file other than skip lies in folder or below it.
bool HoldsAFile(doubles::MemoryFileSystem& fs, const std::string& folder, const std::string& skip) {
    for (const auto& name : fs.List(folder)) {
        const std::string path = folder + "\\" + name;
        if (fs.DirectoryExists(path) ? HoldsAFile(fs, path, "") : name != skip) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static doubles::IconvCodec codec;
    doubles::MemoryFileSystem fs;
    fs.ForceDirectories("C:\\Kal\\Dados\\TmpKAL");
    fs.AddFile("C:\\Kal\\a.zip", std::string(reinterpret_cast<const char*>(data), size));
    try {
        platform::ZipArchive zip(fs, codec, "C:\\Kal\\a.zip");
        for (const auto& m : zip.Members()) {
            if (m.isDirectory) continue;
            NullWriter out;
            try {
                zip.ExtractTo(m, out);
                if (out.written != m.size) std::abort();  // a member must come out whole or throw
            } catch (const platform::ZipError&) {}
            if (platform::IsSafeZipMemberName(m.name) && zip.Find(m.name) == nullptr) std::abort();
            try {
                zip.ExtractToFile(m, "C:\\Kal\\Dados\\TmpKAL\\one.bin");
            } catch (const platform::ZipError&) {}
        }
        try {
            zip.ExtractAll("C:\\Kal\\Dados\\TmpKAL\\");
        } catch (const platform::ZipError&) {
            // All or nothing: a refused archive leaves none of its files, only folders.
            if (HoldsAFile(fs, "C:\\Kal\\Dados\\TmpKAL", "one.bin")) std::abort();
        }
    } catch (const platform::ZipError&) {
    } catch (const platform::IOError&) {}
    // Nothing outside the extraction folder but the archive itself.
    for (const auto& name : fs.List("C:\\Kal"))
        if (name != "a.zip" && name != "Dados") std::abort();
    for (const auto& name : fs.List("C:\\Kal\\Dados"))
        if (name != "TmpKAL") std::abort();
    for (const auto& name : fs.List("C:\\"))
        if (name != "Kal") std::abort();
    return 0;
}
