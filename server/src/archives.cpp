/*
 * Packs a release file into a one-member zip, remembers the result per area and name, and signs it
 * on request. On a miss, get takes the slot's build lock, looks again, and has load_or_build reuse
 * a checked archive from the folder or write a new one. Separate locks keep requests apart: mutex_
 * covers finding the slot, build the long work, and two short ones the slot's archive and its
 * signatures. Where both are needed, build is taken before the slot's mutex, never after it.
 */
#include "archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

#include "util.hpp"
#include "zipwriter.hpp"

namespace kalsrv {

namespace {

// Closes the descriptor on every way out of a scope, exceptions included; a negative value marks a
// failed open and is left alone.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The etag is the first 32 of the 64 hex digits inside double quotes, so it changes with the
// archive's bytes.
Archive describe(std::filesystem::path file, uint64_t size, const std::vector<unsigned char>& md) {
    Archive a;
    a.file = std::move(file);
    a.size = size;
    a.sha256_hex = to_hex(md.data(), md.size());
    a.sha256_b64 = to_base64(md.data(), md.size());
    a.etag = "\"" + a.sha256_hex.substr(0, 32) + "\"";
    return a;
}

}  // namespace

std::string signature_stamp(Area area, const FileInfo& fi) {
    // A peripheral file's date reaches the register as getDataArqs' text, with
    // its seconds; the register checks the signed stamp against that text.
    return area == Area::Peripherals ? exact_stamp14(fi.mtime) : stamp14(fi.mtime);
}

Archive build_archive(const FileInfo& fi, int out_fd) {
    Fd src(::open(fi.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) throw FileChanged(fi.path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so a file renamed over the path cannot mix two
    // versions. Times are compared in nanoseconds: 2 s and 5 ns make 2000000005.
    auto same = [&] {
        return ::fstat(src.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == fi.size && st.st_ino == fi.inode &&
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == fi.mtime_ns &&
               static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec == fi.ctime_ns;
    };
    if (!same()) throw FileChanged(fi.path.string() + " changed");
    ZipMember m = write_single_member_zip(src.fd, fi.name, fi.mtime, out_fd);
    // A writer that kept the file's size and date would slip past the key;
    // one that changed them while we read is caught here.
    if (!same() || m.uncompressed != fi.size) throw FileChanged(fi.path.string() + " changed");
    // The digest is taken from the finished output file. The path stays empty here, because only
    // the caller knows the final name.
    return describe({}, m.archive_size, sha256_fd(out_fd));
}

ArchiveStore::ArchiveStore(std::filesystem::path dir, bool persistent, const Signer& signer, Log& log)
    : dir_(std::move(dir)), persistent_(persistent), signer_(signer), log_(log) {}

ArchiveStore::~ArchiveStore() {
    if (!persistent_) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// 64 lower-case hex digits, as the digest file is written.
static bool hex_digest_ok(const std::string& hex) {
    if (hex.size() != 64) return false;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The lock covers only the lookup. Callers hold a shared pointer and use the slot's own locks
// afterwards.
std::shared_ptr<ArchiveStore::Slot> ArchiveStore::slot(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& s = slots_[id];
    if (!s) s = std::make_shared<Slot>();
    return s;
}

// Runs under the slot's build lock. The key also hashes area and name, so builds running for other
// slots work on other files.
std::shared_ptr<const Archive> ArchiveStore::load_or_build(const std::string& key, const FileInfo& fi) {
    const auto zip = dir_ / (key + ".zip");
    const auto meta = dir_ / (key + ".sha256");
    // The digest file is written last, so its presence means a complete archive.
    if (persistent_) {
        std::ifstream in(meta);
        std::string hex;
        uint64_t size = 0;
        struct stat st {};
        // A missing or short digest file fails the extraction, and the empty string given instead
        // fails the check.
        const bool is_hex = hex_digest_ok(in >> hex >> size ? hex : std::string());
        if (is_hex && ::stat(zip.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) {
            // Checked against the archive once per start: a damaged cache is rebuilt, never served.
            Fd kept(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
            if (kept.fd >= 0) {
                const auto md = sha256_fd(kept.fd);
                if (to_hex(md.data(), md.size()) == hex) return std::make_shared<Archive>(describe(zip, size, md));
            }
        }
        if (std::filesystem::exists(meta))
            log_.line("cached digest of " + printable(fi.name) + ".zip does not match its archive; building it again");
    }

    auto started = std::chrono::steady_clock::now();
    // The temporary file lies in the same folder as the target, so the rename below stays within
    // one file system and replaces the name in one step.
    std::string tmp_name = (dir_ / (key + ".tmp.XXXXXX")).string();
    Fd out(::mkstemp(tmp_name.data()));
    if (out.fd < 0) throw std::runtime_error("cannot create a file in " + dir_.string() + ": " + std::strerror(errno));
    try {
        Archive a = build_archive(fi, out.fd);
        // Data is flushed before the rename, so the final name does not appear ahead of its
        // contents. EINVAL is let through, as it means the descriptor does not support syncing.
        if (::fsync(out.fd) != 0 && errno != EINVAL)
            throw std::runtime_error(std::string("fsync: ") + std::strerror(errno));
        if (std::rename(tmp_name.c_str(), zip.c_str()) != 0)
            throw std::runtime_error(std::string("rename: ") + std::strerror(errno));
        a.file = zip;
        if (persistent_) {
            const auto meta_tmp = meta.string() + ".tmp";
            {
                // The inner block closes the stream, and so writes out the line, before the file
                // gets its final name.
                std::ofstream m(meta_tmp, std::ios::trunc);
                m << a.sha256_hex << ' ' << a.size << '\n';
            }
            std::rename(meta_tmp.c_str(), meta.c_str());
        }
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log_.line("built archive " + printable(fi.name) + ".zip (" + std::to_string(fi.size) + " -> " +
                  std::to_string(a.size) + " bytes, " + std::to_string(ms) + " ms)");
        return std::make_shared<Archive>(std::move(a));
    } catch (...) {
        ::unlink(tmp_name.c_str());
        throw;
    }
}

// Returns null both when nothing is built and when the stored archive belongs to another version
// of the file.
std::shared_ptr<const Archive> ArchiveStore::current(Slot& s, const Identity& identity) {
    std::lock_guard lock(s.mutex);
    return s.archive && s.identity == identity ? s.archive : nullptr;
}

std::shared_ptr<const Archive> ArchiveStore::get(Area area, const FileInfo& fi, bool build) {
    const std::string id = std::string(area_folder(area)) + "/" + fi.name;
    const Identity identity{fi.size, fi.inode, fi.device, fi.mtime_ns, fi.ctime_ns};
    auto s = slot(id);
    if (auto a = current(*s, identity)) return a;

    // With build false the call never waits: a lock held by another request gives null at once.
    std::unique_lock lock(s->build, std::defer_lock);
    if (build) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return nullptr;
    }
    if (auto a = current(*s, identity)) return a;  // built while we waited
    if (!build) return nullptr;
    // Zero bytes keep neighbouring fields apart; without them 1 and 23 would read the same as 12
    // and 3.
    const std::string ident = id + '\0' + std::to_string(fi.size) + '\0' + std::to_string(fi.mtime_ns) + '\0' +
                              std::to_string(fi.ctime_ns) + '\0' + std::to_string(fi.inode) + '\0' +
                              std::to_string(fi.device);
    auto md = sha256(ident);
    // 16 of the digest's bytes give a key of 32 hex digits.
    const std::string key = to_hex(md.data(), 16);
    auto a = load_or_build(key, fi);
    std::shared_ptr<const Archive> old;
    {
        // Reached only after a successful build; if load_or_build throws, the slot keeps its
        // former archive and identity.
        std::lock_guard state(s->mutex);
        old = std::exchange(s->archive, a);
        s->identity = identity;
    }
    // s->key still names the old archive here, so it may be overwritten only after this block.
    if (old && old->file != a->file) {
        // Downloads still streaming the old archive keep their open descriptor.
        std::error_code ec;
        std::filesystem::remove(old->file, ec);
        std::filesystem::remove(dir_ / (s->key + ".sha256"), ec);
    }
    s->key = key;
    return a;
}

void ArchiveStore::forget(Area area, const FileInfo& fi, const Archive& a) {
    auto s = slot(std::string(area_folder(area)) + "/" + fi.name);
    std::lock_guard lock(s->mutex);
    // Compares pointers, so an archive that another request has put in place meanwhile stays. Once
    // reset, current returns null even for an equal identity.
    if (s->archive.get() == &a) s->archive.reset();
}

std::string ArchiveStore::signature(Area area, const FileInfo& fi, const Archive& a, std::string_view archive_name) {
    const std::string stamp = signature_stamp(area, fi);
    auto s = slot(std::string(area_folder(area)) + "/" + fi.name);
    const std::string memo = std::string(archive_name) + '\n' + stamp + '\n' + a.sha256_hex;
    {
        std::lock_guard lock(s->sig_mutex);
        if (auto it = s->signatures.find(memo); it != s->signatures.end()) return it->second;
    }
    // Signing runs without the lock. Two requests may sign the same record at once; emplace then
    // keeps the first, and each returns its own text.
    std::string json = signature_json(archive_name, stamp, a.sha256_hex,
                                      signer_.sign(signed_statement(archive_name, stamp, a.sha256_hex)));
    std::lock_guard lock(s->sig_mutex);
    // The map grows to 17 entries at most; the next new record empties it, and dropped ones are
    // signed again when asked for.
    if (s->signatures.size() > 16) s->signatures.clear();
    s->signatures.emplace(memo, json);
    return json;
}

}  // namespace kalsrv
