/*
 * Builds whole-file and ranged reads on FileReader's partial reads, and splits Windows paths
 * purely as text, without touching the disk.
 */
#include "platform/FileSystem.h"

namespace platform {

std::string FileSystem::ReadAll(const std::string& path) {
    auto r = OpenRead(path);
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = r->Read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

std::string ReadAt(FileReader& in, std::uint64_t offset, std::size_t size) {
    in.Seek(offset);
    std::string out(size, '\0');
    std::size_t got = 0;
    // One Read may return fewer bytes than asked, so it is repeated until size is reached or 0
    // marks the end of the file.
    while (got < size) {
        const std::size_t n = in.Read(out.data() + got, size - got);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

std::string ExtractFileName(const std::string& path) {
    const auto p = path.find_last_of("\\/:");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFilePath(const std::string& path) {
    const auto p = path.find_last_of("\\/:");
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string IncludeTrailingBackslash(const std::string& path) {
    if (!path.empty() && (path.back() == '\\' || path.back() == '/')) return path;
    return path + "\\";
}

}  // namespace platform
