// Archives of release files: built on first request, kept on disk keyed by
// the file's name, size, date and inode, streamed from there.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log.hpp"
#include "release.hpp"
#include "signing.hpp"

namespace kalsrv {

// The release file changed while its archive was being built.
struct FileChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Archive {
    std::filesystem::path file;
    uint64_t size = 0;
    std::string sha256_hex;
    std::string sha256_b64;
    std::string etag;  // quoted, from the digest
};

// Writes the archive of fi to out_fd and returns its size and digest. Throws
// FileChanged when the file on disk is no longer the one fi describes.
Archive build_archive(const FileInfo& fi, int out_fd);

// Stamp that a signature of an archive of this area carries: the file's
// The 14-digit date of the file: for peripheral files with the seconds as
// they are (their date travels as the text of getDataArqs).
std::string signature_stamp(Area area, const FileInfo& fi);

class ArchiveStore {
public:
    // persistent: keep archives in dir across restarts; otherwise dir is a
    // private folder removed with the store.
    ArchiveStore(std::filesystem::path dir, bool persistent, const Signer& signer, Log& log);
    ~ArchiveStore();
    ArchiveStore(const ArchiveStore&) = delete;
    ArchiveStore& operator=(const ArchiveStore&) = delete;

    // The archive of the file as it is now; builds it when missing, or
    // returns null then (and while another request builds it) when !build.
    std::shared_ptr<const Archive> get(Area area, const FileInfo& fi, bool build = true);
    // The archive's file could not be opened (a temp cleaner removed it):
    // the next get builds it again.
    void forget(Area area, const FileInfo& fi, const Archive& a);

    // The .sig object for an archive fetched under archive_name.
    std::string signature(Area area, const FileInfo& fi, const Archive& a, std::string_view archive_name);

private:
    // What tells one version of a release file from another.
    struct Identity {
        uint64_t size = 0, inode = 0, device = 0;
        int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Slot {
        std::mutex build;  // one build per name at a time
        std::string key;   // the archive's name in the folder, from its identity
        // Held only to read or replace the archive, never during a build, so
        // requests for a built archive do not queue behind each other.
        std::mutex mutex;
        Identity identity;
        std::shared_ptr<const Archive> archive;
        std::mutex sig_mutex;
        std::map<std::string, std::string> signatures;  // by archive name, stamp, digest
    };
    std::shared_ptr<Slot> slot(const std::string& id);
    static std::shared_ptr<const Archive> current(Slot& s, const Identity& identity);
    std::shared_ptr<const Archive> load_or_build(const std::string& key, const FileInfo& fi);

    std::filesystem::path dir_;
    bool persistent_;
    const Signer& signer_;
    Log& log_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace kalsrv
