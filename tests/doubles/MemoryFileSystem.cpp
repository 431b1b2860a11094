/*
 * Keeps a whole disk in memory for tests: files and folders are nodes in one map, found by an
 * upper-cased, normalized path. Opening a file for writing or exclusively hands out a handle that
 * goes back to the map by key for each write, while a reader works on its own copy of the bytes.
 * Before most operations Ask consults the test's fault plan, and sets such as failWrites_ and
 * failDates_ refuse chosen paths. Handles and file system share mutex_, which is taken again by
 * nested calls on the same thread, so it has to be recursive.
 */
#include "MemoryFileSystem.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/Errors.h"

namespace doubles {
namespace {

// Goes through unsigned char because plain char may be signed, and the comparisons with 0xE0 and
// above would then never hold. For example 0xE7 (ç) becomes 0xC7 (Ç). 0xF7 is the division sign
// and 0xFF has no partner 32 below it, so both stay as they are.
char UpperChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
    // Windows-1252 lower-case letters with an upper-case partner.
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 32);
    return c;
}

std::string Upper(std::string s) {
    for (char& c : s) c = UpperChar(c);
    return s;
}

// Expects a path already through Normalize: "C:\" is a root, "C:" or "C:/" would not be
// recognised.
bool IsDriveRoot(const std::string& n) { return n.size() == 3 && n[1] == ':' && n[2] == '\\'; }

// Matches the rest of a mask against the rest of a name, ignoring case. '?' needs exactly one
// character, and the name must be used up when the mask ends.
bool MatchFrom(const char* m, const char* n) {
    for (; *m; ++m) {
        if (*m == '*') {
            while (m[1] == '*') ++m;
            if (!m[1]) return true;
            // Lets the star swallow one more character on each turn. With "*.zip" and "a.b.zip",
            // the try at ".b.zip" fails on 'b' against 'z', and the try at ".zip" succeeds.
            for (const char* t = n; *t; ++t)
                if (MatchFrom(m + 1, t)) return true;
            return MatchFrom(m + 1, n + std::strlen(n));
        }
        if (!*n) return false;
        if (*m != '?' && UpperChar(*m) != UpperChar(*n)) return false;
        ++n;
    }
    return !*n;
}

}  // namespace

bool WildcardMatch(const std::string& mask, const std::string& name) {
    // Without this case a name with no dot, such as "LEIAME", would not match, since MatchFrom
    // takes the dot literally.
    if (mask == "*.*") return true;  // Windows reads "*.*" as every name
    return MatchFrom(mask.c_str(), name.c_str());
}

// What the writer and the stream share: the node they write, the faults
// planned for it and the state of the handle.
class MemoryOpenFile {
protected:
    // failWrite is settled when the handle is opened; changing failWriteCalls_ later does not
    // affect a handle already open.
    MemoryOpenFile(MemoryFileSystem& fs, std::string key, std::string path, bool failWrite)
        : fs_(fs), key_(std::move(key)), path_(std::move(path)), failWrite_(failWrite) {}

    // Looks the node up again on each call instead of keeping a pointer, because the file can be
    // deleted or moved while the handle is open. The reference is good only while the caller holds
    // mutex_.
    std::string& Bytes() {
        auto it = fs_.nodes_.find(key_);
        if (it == fs_.nodes_.end()) throw platform::IOError("File vanished");
        return it->second.bytes;
    }
    // Writes at pos_, or at the end when appending. A planned cut stores the
    // first half of the bytes before failing, as a disk that fills up does.
    void WriteAt(const char* data, std::size_t size, bool append) {
        const std::lock_guard lock(fs_.mutex_);
        if (closed_) throw platform::IOError("File not open");
        const auto fault = fs_.Ask("Write", path_);
        if (failWrite_ || fault == MemoryFileSystem::Fault::Fail) throw platform::IOError("Disk full");
        // An odd size rounds down: a cut write of 5 bytes stores 2. The exception comes only after
        // these bytes are in the node, so a test can find the partial file.
        if (fault == MemoryFileSystem::Fault::Cut) size /= 2;
        std::string& b = Bytes();
        if (append) pos_ = b.size();
        // After a Seek past the end the gap is filled with zero bytes, which also keeps the
        // subtraction on the next line from wrapping.
        if (pos_ > b.size()) b.resize(pos_);
        // Overwrites what overlaps and lets the rest extend the file. With 10 bytes stored, pos_ 8
        // and 5 bytes to write, 2 are replaced and the length becomes 13.
        b.replace(pos_, std::min(size, b.size() - pos_), data, size);
        pos_ += size;
        if (fault == MemoryFileSystem::Fault::Cut) throw platform::IOError("Disk full: " + path_);
    }
    // A planned cut loses the second half of the file, the part not yet flushed.
    void CloseFile() {
        const std::lock_guard lock(fs_.mutex_);
        // Set before the plan is asked, so the handle counts as closed even when the flush fails,
        // and another Close throws "File not open".
        closed_ = true;
        const auto fault = fs_.Ask("Close", path_);
        if (fault == MemoryFileSystem::Fault::Cut) Bytes().resize(Bytes().size() / 2);
        // Both Fail and Cut end here; only Cut has shortened the file first, for example from 9
        // bytes to 4.
        if (fault != MemoryFileSystem::Fault::None) throw platform::IOError("Cannot flush " + path_);
    }

    MemoryFileSystem& fs_;
    std::string key_, path_;
    bool failWrite_;
    bool closed_ = false;
    std::size_t pos_ = 0;
};

// A handle that can only append: each Write moves to the current end of the file. Bytes reach the
// node at once, so destroying the writer without Close keeps them and asks for no "Close" fault.
class MemoryWriter : public platform::FileWriter, MemoryOpenFile {
public:
    MemoryWriter(MemoryFileSystem& fs, std::string key, std::string path, bool failWrite)
        : MemoryOpenFile(fs, std::move(key), std::move(path), failWrite) {}
    void Write(const char* data, std::size_t size) override { WriteAt(data, size, true); }
    void Close() override {
        if (closed_) throw platform::IOError("File not open");
        CloseFile();
    }
};

// Reads from a copy of the bytes taken at opening, so later writes, moves or deletion of the file
// do not change what it returns.
class MemoryReader : public platform::FileReader {
public:
    MemoryReader(MemoryFileSystem& fs, std::string path, std::string bytes)
        : fs_(fs), path_(std::move(path)), bytes_(std::move(bytes)) {}
    std::uint64_t Size() override { return bytes_.size(); }
    // Clamped to the size, so that the subtraction in Read cannot wrap; at the end Read returns 0.
    void Seek(std::uint64_t offset) override { pos_ = std::min<std::uint64_t>(offset, bytes_.size()); }
    std::size_t Read(char* data, std::size_t size) override {
        const std::lock_guard lock(fs_.mutex_);
        // Any fault, Cut included, fails the whole read; no partial data is delivered.
        if (fs_.Ask("Read", path_) != MemoryFileSystem::Fault::None) throw platform::IOError("Cannot read " + path_);
        const std::size_t n = std::min<std::size_t>(size, bytes_.size() - pos_);
        std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    MemoryFileSystem& fs_;
    std::string path_;
    std::string bytes_;
    std::size_t pos_ = 0;
};

// A read and write handle with one shared position. Its key stays in locked_ while it is open, and
// OpenWrite refuses such a key with a sharing violation; OpenRead does not look at locked_.
class MemoryStream : public platform::FileStream, MemoryOpenFile {
public:
    MemoryStream(MemoryFileSystem& fs, std::string key, std::string path, bool failWrite)
        : MemoryOpenFile(fs, std::move(key), std::move(path), failWrite) {
        const std::lock_guard lock(fs_.mutex_);
        fs_.locked_.insert(key_);
    }
    // Releases the lock of a stream that was dropped without Close, for instance while an
    // exception unwinds. The file itself stays in the tree.
    ~MemoryStream() override {
        const std::lock_guard lock(fs_.mutex_);
        fs_.locked_.erase(key_);
    }
    void Write(const char* data, std::size_t size) override { WriteAt(data, size, false); }
    void Close() override {
        const std::lock_guard lock(fs_.mutex_);
        if (closed_) throw platform::IOError("File not open");
        // Released before CloseFile, which may throw: a failed flush must not leave the file
        // locked.
        fs_.locked_.erase(key_);
        CloseFile();
    }
    std::uint64_t Size() override {
        const std::lock_guard lock(fs_.mutex_);
        return Bytes().size();
    }
    // Unlike the reader's Seek this does not clamp. Past the end, Read returns 0 and Write pads
    // the gap with zeros.
    void Seek(std::uint64_t offset) override { pos_ = static_cast<std::size_t>(offset); }
    std::size_t Read(char* data, std::size_t size) override {
        const std::lock_guard lock(fs_.mutex_);
        if (fs_.Ask("Read", path_) != MemoryFileSystem::Fault::None) throw platform::IOError("Cannot read " + path_);
        const std::string& b = Bytes();
        // pos_ may lie beyond the end, after a Seek or because the file became shorter; without
        // this test the subtraction below would wrap to a huge count.
        if (pos_ >= b.size()) return 0;
        const std::size_t n = std::min(size, b.size() - pos_);
        std::copy_n(b.data() + pos_, n, data);
        pos_ += n;
        return n;
    }

    // Writes leave lastWrite alone, so a date set here survives later writes through the same
    // handle.
    bool SetLastWriteTime(platform::DateTime localTime) override {
        const std::lock_guard lock(fs_.mutex_);
        if (fs_.Ask("SetLastWriteTime", path_) != MemoryFileSystem::Fault::None) return false;
        auto it = fs_.nodes_.find(key_);
        if (closed_ || it == fs_.nodes_.end() || fs_.failDates_.count(key_)) return false;
        it->second.lastWrite = localTime;
        return true;
    }
    // WriteAt has already stored the bytes, so there is nothing to push out; the answer depends
    // only on the fault plan and on the handle being open.
    bool Flush() override {
        const std::lock_guard lock(fs_.mutex_);
        return fs_.Ask("Flush", path_) == MemoryFileSystem::Fault::None && !closed_;
    }
    // Renames the open file over the target and ends the handle. When it returns false nothing has
    // moved, and the stream is still as open and locked as before.
    bool MoveTo(const std::string& target) override {
        const std::lock_guard lock(fs_.mutex_);
        // Asks under the same operation name as MoveFileReplace, with the target path, so one
        // fault plan covers both ways of moving a file.
        if (fs_.Ask("MoveFileReplace", target) != MemoryFileSystem::Fault::None) return false;
        const std::string n = MemoryFileSystem::Normalize(target);
        const std::string to = MemoryFileSystem::Key(n);
        auto it = fs_.nodes_.find(key_);
        if (closed_ || it == fs_.nodes_.end() || !fs_.ParentIsDir(n) || fs_.failWrites_.count(to)) return false;
        if (const auto* dst = fs_.Find(n); dst && (dst->isDir || (dst->attributes & platform::kAttrReadOnly)))
            return false;
        // Copied before the erase, which invalidates the iterator. Inserting after the erase also
        // keeps the file when source and target have the same key.
        MemoryFileSystem::Node moved = it->second;
        moved.path = n;
        fs_.nodes_.erase(it);
        fs_.nodes_[to] = moved;
        // Has to come before key_ changes, or the old name would stay locked.
        fs_.locked_.erase(key_);
        key_ = to;
        closed_ = true;
        return true;
    }
};

// Only drive C: exists at first. Paths on another drive fail until a test adds its root with
// AddDirectory.
MemoryFileSystem::MemoryFileSystem() { AddDirectory("C:\\"); }

// The plan runs while mutex_ is held, so calls to it do not overlap. With no plan set every
// operation goes ahead.
MemoryFileSystem::Fault MemoryFileSystem::Ask(const char* operation, const std::string& path) {
    const std::lock_guard lock(mutex_);
    return faultPlan ? faultPlan(operation, path) : Fault::None;
}

// Turns "C:/Kal//" into "C:\Kal" and "C:" into "C:\". Stopping at three characters keeps the
// backslash of a drive root. Doubled separators inside the path and "." or ".." parts are not
// resolved.
std::string MemoryFileSystem::Normalize(const std::string& path) {
    std::string n = path;
    std::replace(n.begin(), n.end(), '/', '\\');
    while (n.size() > 3 && n.back() == '\\') n.pop_back();
    if (n.size() == 2 && n[1] == ':') n += '\\';
    return n;
}

// Makes lookups ignore case: "c:/kal" and "C:\Kal" both give "C:\KAL". The spelling to show is
// kept apart, in the node's path.
std::string MemoryFileSystem::Key(const std::string& path) { return Upper(Normalize(path)); }

// Takes a normalized path or a key. "C:\Kal\a.exe" gives "C:\Kal", while "C:\Kal" gives "C:\" with
// its backslash, the form under which the root is stored. A root or a bare name gives an empty
// string, which ends the climb in ForceDirectoriesNode.
std::string MemoryFileSystem::Parent(const std::string& n) {
    if (IsDriveRoot(n)) return {};
    const auto p = n.find_last_of('\\');
    if (p == std::string::npos) return {};
    return p == 2 ? n.substr(0, 3) : n.substr(0, p);
}

// Null when there is no such entry. Callers hold mutex_ for as long as they use the pointer, since
// another thread could erase the node.
MemoryFileSystem::Node* MemoryFileSystem::Find(const std::string& path) {
    auto it = nodes_.find(Key(path));
    return it == nodes_.end() ? nullptr : &it->second;
}

const MemoryFileSystem::Node* MemoryFileSystem::Find(const std::string& path) const {
    auto it = nodes_.find(Key(path));
    return it == nodes_.end() ? nullptr : &it->second;
}

// False for a drive root, whose parent is the empty string; this is why CreateDirectory cannot
// make a new drive.
bool MemoryFileSystem::ParentIsDir(const std::string& n) const {
    const Node* p = Find(Parent(n));
    return p && p->isDir;
}

// The existence checks do not go through Ask, so a fault plan neither sees them nor can make them
// fail.
bool MemoryFileSystem::FileExists(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const Node* n = Find(path);
    return n && !n->isDir;
}

bool MemoryFileSystem::DirectoryExists(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const Node* n = Find(path);
    return n && n->isDir;
}

bool MemoryFileSystem::EntryExists(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return Find(path) != nullptr;
}

bool MemoryFileSystem::CreateDirectory(const std::string& path) {
    const std::lock_guard lock(mutex_);
    if (Ask("CreateDirectory", path) != Fault::None) return false;
    return CreateDirectoryNode(Normalize(path));
}

// Creates one level only, and returns false if the name is taken by a file or folder or if the
// parent is missing. The caller holds mutex_ and has already dealt with faults.
bool MemoryFileSystem::CreateDirectoryNode(const std::string& n) {
    if (Find(n) || !ParentIsDir(n)) return false;
    nodes_[Key(n)] = Node{n, true, platform::kAttrDirectory, {}, defaultDate};
    return true;
}

bool MemoryFileSystem::ForceDirectories(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const std::string n = Normalize(path);
    // An existing folder succeeds without asking the plan. Otherwise the plan is asked once for
    // the whole chain, not once for each folder created.
    if (DirectoryExists(n)) return true;
    if (Ask("ForceDirectories", path) != Fault::None) return false;
    return ForceDirectoriesNode(n);
}

// Climbs to the nearest existing folder before creating anything, so a blocked path leaves no
// partial chain. For "C:\a\b\c" with only "C:\a" present, missing holds c then b.
bool MemoryFileSystem::ForceDirectoriesNode(const std::string& n) {
    std::vector<std::string> missing;  // the deepest first
    for (std::string at = n; !DirectoryExists(at); at = Parent(at)) {
        // Empty means the climb passed the top without finding a drive; an entry found here is a
        // file standing where a folder is needed.
        if (at.empty() || Find(at)) return false;
        missing.push_back(at);
    }
    // Walks backwards, parents first, because CreateDirectoryNode requires the parent to exist.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateDirectoryNode(*it)) return false;
    return true;
}

platform::FindResult MemoryFileSystem::FindFiles(const std::string& pattern, std::uint32_t attrMask,
                                                 const std::function<bool(const platform::FileEntry&)>& visit) {
    const std::lock_guard lock(mutex_);
    if (Ask("FindFiles", pattern) != Fault::None) return platform::FindResult::Failed;
    const std::string n = Normalize(pattern);
    const auto slash = n.find_last_of('\\');
    // Keeps the trailing backslash so that a pattern like "C:\*" yields the root "C:\"; for deeper
    // folders Key strips it again.
    const std::string folder = slash == std::string::npos ? std::string() : n.substr(0, slash + 1);
    const std::string mask = slash == std::string::npos ? n : n.substr(slash + 1);
    const Node* dir = Find(folder);
    if (!dir || !dir->isDir) return platform::FindResult::Failed;
    const std::string folderKey = Key(folder);
    // Hidden, system, folder and volume entries are reported only when attrMask asks for them.
    // Other bits, such as read-only, never exclude an entry: with attrMask 0 a read-only file is
    // still found.
    const std::uint32_t excluded = ~attrMask & (platform::kAttrHidden | platform::kAttrSystem |
                                                platform::kAttrDirectory | platform::kAttrVolumeId);

    // Entries are copied out before the first visit, so the visitor can delete or create files on
    // this thread without disturbing the loop over nodes_.
    std::vector<platform::FileEntry> entries;
    // A drive root has no "." and "..". Elsewhere they are filtered like other folders, so they
    // show up only with the directory bit in attrMask and a mask that matches them.
    if (!IsDriveRoot(Normalize(folder))) {
        for (const char* dot : {".", ".."}) entries.push_back({dot, platform::kAttrDirectory, 0, dir->lastWrite});
    }
    for (const auto& [key, node] : nodes_) {
        if (key == folderKey || Parent(key) != folderKey) continue;
        entries.push_back({platform::ExtractFileName(node.path), node.attributes, node.bytes.size(), node.lastWrite});
    }
    bool any = false;
    for (const auto& e : entries) {
        if (!WildcardMatch(mask, e.name) || (e.attributes & excluded)) continue;
        any = true;
        // Stopping early still returns Found, because any was set before the visit.
        if (!visit(e)) break;
    }
    return any ? platform::FindResult::Found : platform::FindResult::NoMatch;
}

bool MemoryFileSystem::MoveFileReplace(const std::string& from, const std::string& to) {
    const std::lock_guard lock(mutex_);
    if (Ask("MoveFileReplace", to) != Fault::None) return false;
    Node* src = Find(from);
    const std::string n = Normalize(to);
    if (!src || !ParentIsDir(n) || failWrites_.count(Key(n)) || failWrites_.count(Key(from))) return false;
    if (Locked(from) || Locked(n)) return false;
    Node* dst = Find(n);
    if (dst && dst->isDir) return false;
    // Copy, erase, then insert: when only the case of the name changes both keys are equal, and
    // erasing last would lose the file.
    Node moved = *src;
    moved.path = n;
    nodes_.erase(Key(from));
    nodes_[Key(n)] = moved;
    return true;
}

// Works on a copy: the source stays in place, and the target takes over its bytes, attributes and
// date. It uses up one of opensBeforeFailure, like opening a file for writing.
bool MemoryFileSystem::ReplaceFileSafely(const std::string& from, const std::string& to) {
    const std::lock_guard lock(mutex_);
    if (Ask("ReplaceFileSafely", to) != Fault::None) return false;
    const Node* src = Find(from);
    const std::string n = Normalize(to);
    const std::string key = Key(n);
    const Node* dst = Find(n);
    if (!src || src->isDir || !ParentIsDir(n)) return false;
    // A locked or read-only target refuses the move; a failed write (disk full) or
    // open of the temporary file gives up before the move. The target stays as it was.
    if (failWrites_.count(key) || failWriteCalls_.count(key) || opensBeforeFailure == 0) return false;
    if (dst && (dst->isDir || (dst->attributes & platform::kAttrReadOnly))) return false;
    if (opensBeforeFailure > 0) --opensBeforeFailure;
    Node copy = *src;
    // An existing target keeps the spelling of its own name, whatever case the caller used.
    copy.path = dst ? dst->path : n;
    nodes_[key] = copy;
    return true;
}

bool MemoryFileSystem::DeleteFile(const std::string& path) {
    const std::lock_guard lock(mutex_);
    if (Ask("DeleteFile", path) != Fault::None) return false;
    Node* n = Find(path);
    if (!n || n->isDir || failWrites_.count(Key(path)) || Locked(path)) return false;
    nodes_.erase(Key(path));
    return true;
}

bool MemoryFileSystem::RemoveDirectory(const std::string& path) {
    const std::lock_guard lock(mutex_);
    Node* n = Find(path);
    if (!n || !n->isDir) return false;
    const std::string key = Key(path);
    // Refuses a folder that still has entries, which would otherwise be left in nodes_ without a
    // parent. The keys are already normalized and upper-cased, so they compare directly.
    for (const auto& [k, node] : nodes_)
        if (Parent(k) == key) return false;
    nodes_.erase(key);
    return true;
}

// Answers for folders as well as files; nullopt means there is no such entry.
std::optional<platform::DateTime> MemoryFileSystem::LastWriteTime(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const Node* n = Find(path);
    if (!n) return std::nullopt;
    return n->lastWrite;
}

bool MemoryFileSystem::SetLastWriteTime(const std::string& path, platform::DateTime localTime) {
    const std::lock_guard lock(mutex_);
    if (Ask("SetLastWriteTime", path) != Fault::None) return false;
    Node* n = Find(path);
    if (!n || failDates_.count(Key(path)) || Locked(path)) return false;
    n->lastWrite = localTime;
    return true;
}

std::unique_ptr<platform::FileWriter> MemoryFileSystem::OpenWrite(const std::string& path, platform::WriteMode mode) {
    const std::lock_guard lock(mutex_);
    const std::string n = Normalize(path);
    const std::string key = Key(n);
    Node* node = Find(n);
    // The plan is asked last, so it does not see an open that failWrites_ or the used-up counter
    // already refuses.
    if (failWrites_.count(key) || opensBeforeFailure == 0 || Ask("OpenWrite", n) != Fault::None)
        throw platform::IOError("Access denied: " + n);
    if (locked_.count(key)) throw platform::IOError("Sharing violation: " + n);
    // Zero refuses, a positive count runs down and a negative one sets no limit. Starting at 2,
    // two opens pass this point and the third is denied.
    if (opensBeforeFailure > 0) --opensBeforeFailure;
    if (node && node->isDir) throw platform::IOError("Is a folder: " + n);
    if (!node) {
        if (!ParentIsDir(n)) throw platform::IOError("Path not found: " + n);
        nodes_[key] = Node{n, false, platform::kAttrArchive, {}, defaultDate};
    } else if (mode == platform::WriteMode::CreateAlways) {
        // The old contents are gone at opening, before any Write, while the attributes and date
        // stay. In other modes the bytes remain and the writer appends to them.
        node->bytes.clear();
    }
    return std::make_unique<MemoryWriter>(*this, key, n, failWriteCalls_.count(key) > 0);
}

std::unique_ptr<platform::FileReader> MemoryFileSystem::OpenRead(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const Node* n = Find(path);
    // A missing file is reported before the plan is asked, so a plan sees "OpenRead" only for
    // files that exist.
    if (!n || n->isDir) throw platform::IOError("File not found: " + path);
    if (Ask("OpenRead", path) != Fault::None) throw platform::IOError("Cannot open " + path);
    return std::make_unique<MemoryReader>(*this, n->path, n->bytes);
}

std::unique_ptr<platform::FileStream> MemoryFileSystem::CreateExclusive(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const std::string n = Normalize(path);
    const std::string key = Key(n);
    if (failWrites_.count(key) || opensBeforeFailure == 0 || Ask("CreateExclusive", n) != Fault::None)
        throw platform::IOError("Access denied: " + n);
    // A folder of that name blocks the creation as well as a file does.
    if (Find(n)) throw platform::IOError("File exists: " + n);
    if (!ParentIsDir(n)) throw platform::IOError("Path not found: " + n);
    if (opensBeforeFailure > 0) --opensBeforeFailure;
    nodes_[key] = Node{n, false, platform::kAttrArchive, {}, defaultDate};
    return std::make_unique<MemoryStream>(*this, key, n, failWriteCalls_.count(key) > 0);
}

// Sets up a file without consulting the fault plan or the failure sets, creating missing parent
// folders and replacing an entry already stored under that key. Without a date it gets
// defaultDate.
void MemoryFileSystem::AddFile(const std::string& path, const std::string& bytes,
                               std::optional<platform::DateTime> lastWrite, std::uint32_t attributes) {
    const std::lock_guard lock(mutex_);
    const std::string n = Normalize(path);
    if (!ForceDirectoriesNode(Parent(n))) throw std::logic_error("cannot create parent of " + n);
    nodes_[Key(n)] = Node{n, false, attributes, bytes, lastWrite.value_or(defaultDate)};
}

void MemoryFileSystem::AddDirectory(const std::string& path, std::uint32_t attributes) {
    const std::lock_guard lock(mutex_);
    const std::string n = Normalize(path);
    // A root is stored directly because ForceDirectoriesNode needs an existing drive to start
    // from.
    if (IsDriveRoot(n)) {
        nodes_[Key(n)] = Node{n, true, attributes, {}, defaultDate};
        return;
    }
    if (!ForceDirectoriesNode(n)) throw std::logic_error("cannot create " + n);
    // An existing folder just gets the new attributes; the directory bit is added so that a caller
    // passing only, say, hidden still has a folder entry.
    Find(n)->attributes = attributes | platform::kAttrDirectory;
}

// Shows the bytes as stored at this moment, including those written through a handle that is still
// open.
std::string MemoryFileSystem::Contents(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const Node* n = Find(path);
    if (!n || n->isDir) throw std::logic_error("no file " + path);
    return n->bytes;
}

// Names direct children only, both files and folders. A folder that does not exist gives an empty
// list, not an error.
std::vector<std::string> MemoryFileSystem::List(const std::string& folder) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const std::string key = Key(folder);
    for (const auto& [k, node] : nodes_)
        if (k != key && Parent(k) == key) names.push_back(platform::ExtractFileName(node.path));
    return names;
}

}  // namespace doubles
