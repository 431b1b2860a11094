// The release folder: programas/, pacotes/, perifericos/ and caixas.csv.
// Every lookup stats the files again, so changes show without a restart.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace kalsrv {

enum class Area { Programs, Packages, Peripherals };
constexpr Area kAreas[] = {Area::Programs, Area::Packages, Area::Peripherals};

// Folder name below the release folder, also the URL path segment.
std::string_view area_folder(Area a);

struct FileInfo {
    std::string name;  // the release file's own spelling
    std::filesystem::path path;
    uint64_t size = 0;
    time_t mtime = 0;      // whole seconds, for stamps and dates
    int64_t mtime_ns = 0;  // full precision, for change detection
    int64_t ctime_ns = 0;  // status change: any write, rename or date change
    uint64_t inode = 0;
    uint64_t device = 0;
    std::string stamp;  // the lists' stamp as the head office fixed it; empty: from mtime
};

// Why a name from a request or a folder listing cannot be served. Empty when
// it can. Names travel inside "name.zip=stamp" lines and URLs, so path
// separators, control characters, "&" and "=" are refused, as are "." and
// ".." and hidden files; the text must be UTF-8 for the JSON replies.
std::string name_problem(std::string_view name);

// What the remote calls answer from: a release folder, or a release that
// came from the head office.
class Catalogue {
public:
    virtual ~Catalogue() = default;
    // The file of that name in the area: the exact spelling first, then the
    // first (in byte order) that matches without regard to ASCII letter case,
    // as a Windows register would find it.
    virtual std::optional<FileInfo> find(Area area, std::string_view name) const = 0;
    // Every servable file of the area, sorted by name (bytes).
    virtual std::vector<FileInfo> list(Area area) const = 0;
    // caixas.csv: which registers take the peripheral files.
    virtual std::filesystem::path register_settings() const = 0;
};

class Release : public Catalogue {
public:
    Release(std::filesystem::path root, Log& log);

    const std::filesystem::path& root() const { return root_; }

    // Only regular files are found.
    std::optional<FileInfo> find(Area area, std::string_view name) const override;
    std::vector<FileInfo> list(Area area) const override;
    std::filesystem::path register_settings() const override { return root_ / "caixas.csv"; }

    // Where a symbolic link of the area (or the area's folder itself) leads
    // when that is outside the release folder; empty otherwise. Such files
    // are never found, listed or served.
    std::string outside_link(Area area, const std::string& name) const;

private:
    std::optional<FileInfo> stat_file(Area area, const std::string& name) const;
    // The file name that a case-insensitive lookup finds, from an index of the
    // area's folder that is read again only when the folder changes.
    std::optional<std::string> spelling(Area area, std::string_view name) const;

    struct NameIndex {
        std::mutex mutex;
        bool valid = false;
        int64_t folder_mtime_ns = 0;
        std::map<std::string, std::string> by_lower;  // first in byte order for each lower-cased name
    };

    std::filesystem::path root_;
    Log& log_;
    mutable std::array<NameIndex, 3> index_;
};

}  // namespace kalsrv
