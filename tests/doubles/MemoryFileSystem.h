#pragma once
// An in-memory file system that behaves like Windows: names compared without
// regard to letter case, attributes, local dates, FindFirstFile's wildcards
// and listing order, "." and ".." in every folder below a drive.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace doubles {

class MemoryFileSystem : public platform::FileSystem {
public:
    MemoryFileSystem();

    bool FileExists(const std::string& path) override;
    bool DirectoryExists(const std::string& path) override;
    bool EntryExists(const std::string& path) override;
    bool CreateDirectory(const std::string& path) override;
    bool ForceDirectories(const std::string& path) override;
    platform::FindResult FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                   const std::function<bool(const platform::FileEntry&)>& visit) override;
    bool MoveFileReplace(const std::string& from, const std::string& to) override;
    bool ReplaceFileSafely(const std::string& from, const std::string& to) override;
    bool DeleteFile(const std::string& path) override;
    std::optional<platform::DateTime> LastWriteTime(const std::string& path) override;
    bool SetLastWriteTime(const std::string& path, platform::DateTime localTime) override;
    std::unique_ptr<platform::FileWriter> OpenWrite(const std::string& path, platform::WriteMode mode) override;
    std::unique_ptr<platform::FileReader> OpenRead(const std::string& path) override;
    // While the stream is open, nothing else can write, move or delete the file.
    std::unique_ptr<platform::FileStream> CreateExclusive(const std::string& path) override;
    std::optional<std::uint64_t> FreeBytes(const std::string&) override { return freeBytes; }

    // Test set-up and inspection.
    void AddFile(const std::string& path, const std::string& bytes = {},
                 std::optional<platform::DateTime> lastWrite = std::nullopt,
                 std::uint32_t attributes = platform::kAttrArchive);
    void AddDirectory(const std::string& path, std::uint32_t attributes = platform::kAttrDirectory);
    bool RemoveDirectory(const std::string& path);                   // an empty folder; false otherwise
    std::string Contents(const std::string& path) const;             // throws when missing
    std::vector<std::string> List(const std::string& folder) const;  // names, listing order
    // Every open for writing of this path fails, as would a locked or read-only file.
    void FailWritesTo(const std::string& path) { failWrites_.insert(Key(path)); }
    // Setting the date of this path fails.
    void FailDatesOf(const std::string& path) { failDates_.insert(Key(path)); }
    // Writes succeed to open, but the first Write to this path fails (disk full).
    void FailWriteCallsTo(const std::string& path) { failWriteCalls_.insert(Key(path)); }
    // What FreeBytes answers for every folder.
    std::optional<std::uint64_t> freeBytes = std::uint64_t{100} << 30;
    // After this many more opens for writing succeed, every open fails.
    int opensBeforeFailure = -1;
    // Fault injection: asked before every operation that can fail on a real
    // disk (the queries of existence, dates and attributes excepted) with the
    // operation's name and path. Fail makes it fail the way the disk would:
    // false, or IOError for opens, reads, writes and closes. Cut makes a Write
    // store the first half of its bytes, and a Close lose the second half of
    // the file (the part not yet flushed), before failing.
    enum class Fault { None, Fail, Cut };
    std::function<Fault(const std::string& operation, const std::string& path)> faultPlan;

    // New files get this date unless set later.
    platform::DateTime defaultDate = platform::DateTime::Encode({2024, 6, 17, 10, 0, 0, 0});

private:
    struct Node {
        std::string path;  // as first spelled
        bool isDir = false;
        std::uint32_t attributes = 0;
        std::string bytes;
        platform::DateTime lastWrite;
    };
    static std::string Normalize(const std::string& path);
    static std::string Key(const std::string& path);
    static std::string Parent(const std::string& normalized);
    Node* Find(const std::string& path);
    const Node* Find(const std::string& path) const;
    bool ParentIsDir(const std::string& normalized) const;
    Fault Ask(const char* operation, const std::string& path);
    bool CreateDirectoryNode(const std::string& normalized);
    bool ForceDirectoriesNode(const std::string& normalized);

    bool Locked(const std::string& path) const { return locked_.count(Key(path)) > 0; }

    // The downloads work ahead on a thread of their own: every operation and
    // every open file takes this lock.
    // A copy of the file system (a test's disk kept or restored) gets a lock of its own.
    struct Lock : std::recursive_mutex {
        Lock() = default;
        Lock(const Lock&) {}
        // NOLINTNEXTLINE(cert-oop54-cpp): nothing is copied, each keeps a lock of its own
        Lock& operator=(const Lock&) { return *this; }
    };
    mutable Lock mutex_;
    std::map<std::string, Node> nodes_;  // key: upper-cased normalized path
    std::set<std::string> failWrites_, failWriteCalls_, locked_, failDates_;

    friend class MemoryOpenFile;
    friend class MemoryReader;
    friend class MemoryStream;
};

bool WildcardMatch(const std::string& mask, const std::string& name);  // case-insensitive

}  // namespace doubles
