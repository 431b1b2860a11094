#pragma once
// Files and folders, with Windows semantics: paths with backslashes, names
// compared without regard to letter case, attributes, local last-write times.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace platform {

enum FileAttribute : std::uint32_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrVolumeId = 0x08,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
    kAttrAnyFile = 0x3F,
};

struct FileEntry {
    std::string name;  // file name only, as the listing gives it
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    DateTime lastWrite;  // local time
};

// A file opened for writing. Every call throws IOError on failure.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
    void Write(const std::string& s) { Write(s.data(), s.size()); }
    // Flushes to the disk, not only to the system's cache, unless the file was
    // opened to append (the log); a failed flush throws.
    virtual void Close() = 0;
};

// A file opened for reading. Every call throws IOError on failure.
class FileReader {
public:
    virtual ~FileReader() = default;
    virtual std::uint64_t Size() = 0;
    virtual void Seek(std::uint64_t offset) = 0;
    // Reads up to size bytes; 0 only at the end of the file.
    virtual std::size_t Read(char* data, std::size_t size) = 0;
};

// A new file written and read back through one handle that nobody else may
// write, rename or delete while it is open: the bytes checked are the bytes used.
class FileStream : public FileWriter, public FileReader {
public:
    // The file's last-write time, set through this handle; false on failure.
    virtual bool SetLastWriteTime(DateTime localTime) = 0;
    // Forces what was written to the disk, so that a MoveTo later has little
    // left to flush; false on failure.
    virtual bool Flush() = 0;
    // Flushes, renames the open file over target (on the same volume) and
    // closes it, so that nothing reaches the bytes in between. False, with
    // the file still open where it was, on failure.
    virtual bool MoveTo(const std::string& target) = 0;
};

enum class WriteMode { CreateAlways, Append };

enum class FindResult { Found, NoMatch, Failed };

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual bool FileExists(const std::string& path) = 0;  // a file, not a folder
    virtual bool DirectoryExists(const std::string& path) = 0;
    virtual bool EntryExists(const std::string& path) = 0;       // file or folder
    virtual bool CreateDirectory(const std::string& path) = 0;   // one level
    virtual bool ForceDirectories(const std::string& path) = 0;  // with every missing parent

    // Lists the entries that match pattern (a folder, a backslash and a name
    // with the wildcards * and ?) as FindFirstFile does, "." and ".." included
    // for a non-root folder. Hidden, system and folder entries are listed only
    // when attrMask has their bit. visit returns false to stop the search.
    // NoMatch when nothing matched (an existing folder without such entries),
    // Failed when the search could not be made (no such folder, no access).
    virtual FindResult FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                 const std::function<bool(const FileEntry&)>& visit) = 0;

    // One write-through move that replaces to. Across volumes it is never a
    // silent copy: from is copied through ReplaceFileSafely, then removed.
    virtual bool MoveFileReplace(const std::string& from, const std::string& to) = 0;
    // Copies from over to through a flushed temporary file beside to and one
    // write-through move: to ends up whole and new, or as it was (a target in use refuses).
    virtual bool ReplaceFileSafely(const std::string& from, const std::string& to) = 0;
    virtual bool DeleteFile(const std::string& path) = 0;

    virtual std::optional<DateTime> LastWriteTime(const std::string& path) = 0;  // local
    virtual bool SetLastWriteTime(const std::string& path, DateTime localTime) = 0;

    virtual std::unique_ptr<FileWriter> OpenWrite(const std::string& path, WriteMode mode) = 0;
    virtual std::unique_ptr<FileReader> OpenRead(const std::string& path) = 0;
    // Creates path, which must not exist; throws IOError.
    virtual std::unique_ptr<FileStream> CreateExclusive(const std::string& path) = 0;
    // Bytes free for this process on the folder's volume; nullopt when unknown.
    virtual std::optional<std::uint64_t> FreeBytes(const std::string& folder) = 0;

    // Convenience: the whole file, created or replaced. Throws IOError.
    void WriteAll(const std::string& path, const std::string& bytes) {
        auto w = OpenWrite(path, WriteMode::CreateAlways);
        w->Write(bytes);
        w->Close();
    }
    std::string ReadAll(const std::string& path);
};

// Up to size bytes of the file from offset; fewer at its end.
std::string ReadAt(FileReader& in, std::uint64_t offset, std::size_t size);

// Path helpers for Windows paths.
std::string ExtractFileName(const std::string& path);  // after the last '\', '/' or ':'
std::string ExtractFilePath(const std::string& path);  // up to and including it
std::string IncludeTrailingBackslash(const std::string& path);

}  // namespace platform
