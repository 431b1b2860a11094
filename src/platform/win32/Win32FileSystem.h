/*
 * Declares the Win32 implementation of platform::FileSystem, which keeps no state between calls.
 * The methods that open a file return an object owned by the caller and throw platform::IOError if
 * the open fails; the others report a system failure by false, an empty optional or a FindResult.
 */
#pragma once
#include "platform/FileSystem.h"

namespace win32 {

// Files and folders through the wide-character file functions.
class FileSystem : public platform::FileSystem {
public:
    bool FileExists(const std::string& path) override;
    bool DirectoryExists(const std::string& path) override;
    bool EntryExists(const std::string& path) override;
    bool CreateDirectory(const std::string& path) override;
    bool ForceDirectories(const std::string& path) override;
    // Return false from visit to stop the search early; the result is still Found.
    platform::FindResult FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                   const std::function<bool(const platform::FileEntry&)>& visit) override;
    bool MoveFileReplace(const std::string& from, const std::string& to) override;
    // Refuses a read-only target and leaves the source in place.
    bool ReplaceFileSafely(const std::string& from, const std::string& to) override;
    bool DeleteFile(const std::string& path) override;
    std::optional<platform::DateTime> LastWriteTime(const std::string& path) override;
    bool SetLastWriteTime(const std::string& path, platform::DateTime localTime) override;
    std::unique_ptr<platform::FileWriter> OpenWrite(const std::string& path, platform::WriteMode mode) override;
    std::unique_ptr<platform::FileReader> OpenRead(const std::string& path) override;
    std::unique_ptr<platform::FileStream> CreateExclusive(const std::string& path) override;
    std::optional<std::uint64_t> FreeBytes(const std::string& folder) override;
};

}  // namespace win32
