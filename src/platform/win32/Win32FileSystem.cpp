/*
 * Carries out file and folder operations with Win32 calls, widening the narrow path strings first.
 * Opening a file yields a Writer, Reader or Stream that owns one Handle and shares the helpers for
 * writing, reading, sizing and seeking; a failed open or transfer throws platform::IOError, while
 * queries and changes by path report failure in their result. Replacing a file across volumes goes
 * through a temporary file in the target's folder, which is written, flushed, closed and then
 * moved over the target, in that order, so a copy cut short does not end up under the target's
 * name.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32FileSystem.h"

#include "platform/Errors.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Time.h"

#include <algorithm>
#include <vector>

namespace win32 {
namespace {

// Call this straight after the failed system call: the message comes from the last system error,
// which a later call can overwrite.
[[noreturn]] void ThrowIO(const std::string& path) { throw platform::IOError(LastErrorText() + ": " + path); }

// Sole owner of a file handle. Copying is deleted because two owners would close the same handle
// twice. The "no handle" value is INVALID_HANDLE_VALUE, as CreateFileW returns on failure, and not
// null.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
    // Marks the handle as closed even if CloseHandle fails, so the destructor does not try again.
    // A second call does nothing and returns TRUE.
    BOOL Close() {
        if (!Valid()) return TRUE;
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

// WriteFile takes a 32-bit count, so large buffers go in pieces of at most 0x40000000 bytes: a
// size of 0x50000000 needs a second call for the remaining 0x10000000.
void WriteAllOf(HANDLE h, const std::string& path, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A successful call that wrote nothing counts as a failure too; otherwise size would not
        // shrink and the loop would not end.
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) ThrowIO(path);
        data += written;
        size -= written;
    }
}

// Makes a single ReadFile call, so the result can be smaller than size and a caller who needs more
// must call again. Zero for a nonzero size means the end of the file.
std::size_t ReadSome(HANDLE h, const std::string& path, char* data, std::size_t size) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD read = 0;
    if (!ReadFile(h, data, chunk, &read, nullptr)) ThrowIO(path);
    return read;
}

std::uint64_t SizeOf(HANDLE h, const std::string& path) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) ThrowIO(path);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void SeekTo(HANDLE h, const std::string& path, std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) ThrowIO(path);
}

// Writes front to back. Only Close reports a flush or close error; a Writer destroyed without it
// closes the handle silently and without the flush.
class Writer : public platform::FileWriter {
public:
    Writer(HANDLE h, std::string path, bool flush) : h_(h), path_(std::move(path)), flush_(flush) {}
    void Write(const char* data, std::size_t size) override {
        if (!h_.Valid()) throw platform::IOError("File not open: " + path_);
        WriteAllOf(h_.get(), path_, data, size);
    }
    void Close() override {
        // A power cut must not leave a file that looks whole but is not.
        if (flush_ && h_.Valid() && !FlushFileBuffers(h_.get())) ThrowIO(path_);
        // If the flush above throws, the handle is still open and the destructor closes it.
        // Calling Close again after success is harmless, as Handle::Close then returns TRUE.
        if (!h_.Close()) ThrowIO(path_);
    }

private:
    Handle h_;
    std::string path_;
    // Set by OpenWrite for newly created files and left off for appending, where Close skips the
    // flush to disk.
    bool flush_;
};

class Reader : public platform::FileReader {
public:
    Reader(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
    std::uint64_t Size() override { return SizeOf(h_.get(), path_); }
    void Seek(std::uint64_t offset) override { SeekTo(h_.get(), path_, offset); }
    std::size_t Read(char* data, std::size_t size) override { return ReadSome(h_.get(), path_, data, size); }

private:
    Handle h_;
    std::string path_;
};

// Reads and writes through one handle, and so one file position: a Read after a Write continues
// where the Write ended unless Seek is called between them.
class Stream : public platform::FileStream {
public:
    Stream(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
    void Write(const char* data, std::size_t size) override {
        if (!h_.Valid()) throw platform::IOError("File not open: " + path_);
        WriteAllOf(h_.get(), path_, data, size);
    }
    void Close() override {
        if (h_.Valid() && !FlushFileBuffers(h_.get())) ThrowIO(path_);
        if (!h_.Close()) ThrowIO(path_);
    }
    std::uint64_t Size() override { return SizeOf(h_.get(), path_); }
    void Seek(std::uint64_t offset) override { SeekTo(h_.get(), path_, offset); }
    std::size_t Read(char* data, std::size_t size) override { return ReadSome(h_.get(), path_, data, size); }
    bool SetLastWriteTime(platform::DateTime localTime) override {
        const auto utc = FileTimeFromLocal(localTime);
        // The null arguments leave the creation and access times as they are.
        return utc && h_.Valid() && SetFileTime(h_.get(), nullptr, nullptr, &*utc);
    }
    bool Flush() override { return h_.Valid() && FlushFileBuffers(h_.get()); }
    // Renames the open file through its own handle, so the file need not be closed and opened to
    // others first. Success closes the stream; if the rename is refused, the handle stays open and
    // path_ keeps the old name.
    bool MoveTo(const std::string& target) override {
        // The contents must reach the disk before the new name does, or a power cut could leave
        // the target's name on incomplete data.
        if (!h_.Valid() || !FlushFileBuffers(h_.get())) return false;
        const std::wstring to = Widen(target);
        // FILE_RENAME_INFO already has room for one character, so adding the name's length leaves
        // space for a terminator, which the zero-filled vector provides.
        std::vector<char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
        info->ReplaceIfExists = TRUE;
        info->RootDirectory = nullptr;
        // The length is in bytes and leaves out the terminator: a name of 10 characters gives 20.
        info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
        std::copy(to.begin(), to.end(), info->FileName);
        if (!SetFileInformationByHandle(h_.get(), FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return false;
        path_ = target;
        FlushFileBuffers(h_.get());  // the rename too, as a write-through move would
        return h_.Close() != 0;
    }

private:
    Handle h_;
    std::string path_;
};

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

// Keeps at least one character, so "\" stays as it is, while "C:\" becomes "C:".
std::string WithoutTrailingBackslash(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace

bool FileSystem::FileExists(const std::string& path) {
    const DWORD a = AttributesOf(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before that bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileSystem::DirectoryExists(const std::string& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileSystem::EntryExists(const std::string& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool FileSystem::CreateDirectory(const std::string& path) {
    return CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
}

// Creates the missing parents first by calling itself: for "C:\a\b" it goes up to "C:\a", stops at
// "C:", then creates "a" and "b" on the way back. An existing folder counts as success.
bool FileSystem::ForceDirectories(const std::string& path) {
    const std::string dir = WithoutTrailingBackslash(path);
    if (dir.empty()) return false;
    if (DirectoryExists(dir)) return true;
    const std::string parent = WithoutTrailingBackslash(platform::ExtractFilePath(dir));
    // Stop at a drive ("C:") or a name without a folder.
    if (!parent.empty() && parent != dir && parent.back() != ':' && !ForceDirectories(parent)) return false;
    // The second test covers a folder that someone else created after the check above, which makes
    // CreateDirectory fail.
    return CreateDirectory(dir) || DirectoryExists(dir);
}

// Calls visit for each entry that passes the mask until visit returns false. Found means that at
// least one entry was visited, even if the walk was stopped early.
platform::FindResult FileSystem::FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                           const std::function<bool(const platform::FileEntry&)>& visit) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(Widen(pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? platform::FindResult::NoMatch : platform::FindResult::Failed;
    // The mask permits special kinds and does not require them: plain files pass with a mask of 0,
    // while hidden, system and directory entries need their bit set.
    const DWORD excluded = ~attrMask & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                        platform::kAttrVolumeId);
    bool any = false;
    do {
        // In a do-while loop, continue still evaluates the condition, so this moves on to the next
        // entry.
        if (data.dwFileAttributes & excluded) continue;
        any = true;
        platform::FileEntry e;
        e.name = Narrow(data.cFileName);
        e.attributes = data.dwFileAttributes;
        // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
        e.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        e.lastWrite = LocalFromFileTime(data.ftLastWriteTime).value_or(platform::DateTime());
        if (!visit(e)) break;
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return any ? platform::FindResult::Found : platform::FindResult::NoMatch;
}

bool FileSystem::MoveFileReplace(const std::string& from, const std::string& to) {
    // No MOVEFILE_COPY_ALLOWED: a copy cut short by a power loss would be a
    // truncated file under the target's name.
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Only a move to another volume falls back to copying; other errors are final.
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) return false;
    // The source is deleted only once the copy is in place. If that deletion fails, the result is
    // false although the target has already been replaced.
    return ReplaceFileSafely(from, to) && DeleteFileW(Widen(from).c_str());
}

// Copies from over to and leaves from where it is. Until the final move, the existing target is
// not touched.
bool FileSystem::ReplaceFileSafely(const std::string& from, const std::string& to) {
    Handle src(CreateFileW(Widen(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!src.Valid()) return false;
    // A read-only target refuses, as it does CopyFile (Wine's move would replace it).
    const DWORD targetAttributes = AttributesOf(to);
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_READONLY)) return false;
    const std::string folder = platform::ExtractFilePath(to);
    wchar_t temp[MAX_PATH];
    // The temporary file lies in the target's folder so that the last step is a rename within one
    // volume. With 0 as the number, this call also creates the file, hence the deletion on failure
    // below.
    if (!GetTempFileNameW(Widen(folder.empty() ? "." : folder).c_str(), L"~kb", 0, temp)) return false;

    bool ok = false;
    {
        // Opened without sharing, so this inner block must end, closing the handle, before the
        // file can be moved.
        Handle out(CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.Valid()) {
            std::vector<char> buf(1 << 16);
            for (ok = true;;) {
                DWORD n = 0, written = 0;
                if (!ReadFile(src.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) ok = false;
                if (!ok || n == 0) break;
                if (!WriteFile(out.get(), buf.data(), n, &written, nullptr) || written != n) ok = false;
            }
            // The copy keeps the source's date, as CopyFile does.
            FILETIME lastWrite;
            // The date is set after the last write, since writing would change it again.
            ok = ok && GetFileTime(src.get(), nullptr, nullptr, &lastWrite) &&
                 SetFileTime(out.get(), nullptr, nullptr, &lastWrite) && FlushFileBuffers(out.get());
            // Close comes first in the expression so that it runs even when ok is already false.
            ok = out.Close() && ok;
        }
    }
    ok = ok && MoveFileExW(temp, Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temp);
    return ok;
}

bool FileSystem::DeleteFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) != 0; }

std::optional<platform::DateTime> FileSystem::LastWriteTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return LocalFromFileTime(data.ftLastWriteTime);
}

bool FileSystem::SetLastWriteTime(const std::string& path, platform::DateTime localTime) {
    const auto utc = FileTimeFromLocal(localTime);
    if (!utc) return false;
    // FILE_WRITE_ATTRIBUTES is all that SetFileTime needs, and FILE_FLAG_BACKUP_SEMANTICS lets the
    // path be a folder.
    Handle h(CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.Valid()) return false;
    return SetFileTime(h.get(), nullptr, nullptr, &*utc) != 0;
}

// Append keeps the contents and creates a missing file; the other mode empties an existing one.
// Others may read the file while it is open, but not write to it.
std::unique_ptr<platform::FileWriter> FileSystem::OpenWrite(const std::string& path, platform::WriteMode mode) {
    const bool append = mode == platform::WriteMode::Append;
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowIO(path);
    // The Writer takes the handle before the seek, so the handle is closed if the seek throws.
    auto writer = std::make_unique<Writer>(h, path, !append);
    if (append) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) ThrowIO(path);
    }
    return writer;
}

std::unique_ptr<platform::FileReader> FileSystem::OpenRead(const std::string& path) {
    // Sharing for writing is needed to open a file that a Writer still holds open.
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowIO(path);
    return std::make_unique<Reader>(h, path);
}

std::unique_ptr<platform::FileStream> FileSystem::CreateExclusive(const std::string& path) {
    // No sharing at all: no other handle can write, rename or delete it while open.
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowIO(path);
    return std::make_unique<Stream>(h, path);
}

std::optional<std::uint64_t> FileSystem::FreeBytes(const std::string& folder) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(Widen(folder).c_str(), &available, nullptr, nullptr)) return std::nullopt;
    // This is the space available to the calling user, which a disk quota can make smaller than
    // the volume's free space.
    return available.QuadPart;
}

}  // namespace win32
