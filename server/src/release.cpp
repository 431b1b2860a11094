/*
 * Finds and lists the files of a release folder, reading their state from disk on each lookup.
 * find() checks the name, tries it as spelled through stat_file(), and only then asks spelling()
 * for a match that ignores letter case; list() runs every folder entry through the same name check
 * and stat_file(). stat_file() settles whether an entry counts: it must be a regular file and,
 * when reached through a link, lie inside the release folder. The one thing kept between lookups
 * is a name index for each area, guarded by its own mutex.
 */
#include "release.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <ctime>
#include <memory>

#include "util.hpp"

namespace kalsrv {

std::string_view area_folder(Area a) {
    switch (a) {
        case Area::Programs: return "programas";
        case Area::Packages: return "pacotes";
        case Area::Peripherals: return "perifericos";
    }
    return "";
}

std::string name_problem(std::string_view name) {
    if (name.empty()) return "empty name";
    // Tested before the leading dot, which would otherwise report both names as hidden files.
    if (name == "." || name == "..") return "not a file name";
    if (name.front() == '.') return "hidden file";
    for (char ch : name) {
        // Where char is signed, the bytes of non-ASCII UTF-8 letters are negative and would pass
        // for control characters without this cast.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "control character in name";
        if (ch == '/' || ch == '\\') return "path separator in name";
        if (ch == '&' || ch == '=') return "'&' or '=' in name";
    }
    if (!is_valid_utf8(name)) return "name is not UTF-8";
    return {};
}

Release::Release(std::filesystem::path root, Log& log) : root_(std::move(root)), log_(log) {}

static bool is_link(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Release::outside_link(Area area, const std::string& name) const {
    const auto folder = root_ / std::string(area_folder(area));
    const auto path = folder / name;
    // With neither the entry nor the area's folder a link, the file lies where its path says and
    // nothing needs resolving.
    if (!is_link(path) && !is_link(folder)) return {};
    char real_root[PATH_MAX], real[PATH_MAX];
    if (!::realpath(root_.c_str(), real_root)) return {};
    if (!::realpath(path.c_str(), real)) return {};  // dangling: found as nothing anyway
    // The closing slash keeps a sibling out: with the root at /srv/rel, the target /srv/rel-old/a
    // must not count as inside.
    const std::string inside = std::string(real_root) + "/";
    return std::string(real).rfind(inside, 0) == 0 ? std::string() : std::string(real);
}

std::optional<FileInfo> Release::stat_file(Area area, const std::string& name) const {
    FileInfo fi;
    fi.name = name;
    fi.path = root_ / std::string(area_folder(area)) / name;
    struct stat st {};
    // lstat describes the link itself, which is how a link is noticed here; the stat further down
    // then describes its target.
    if (::lstat(fi.path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode) || is_link(fi.path.parent_path())) {
        // A link may lead anywhere the server can read: only within the release.
        if (const auto target = outside_link(area, name); !target.empty()) {
            log_.warn_once("outside:" + std::string(area_folder(area)) + "/" + name,
                           "skipping " + std::string(area_folder(area)) + "/" + printable(name) + ": a link to " +
                               printable(target) + ", outside the release folder");
            return std::nullopt;
        }
        char real[PATH_MAX];
        if (!::realpath(fi.path.c_str(), real)) return std::nullopt;
        // Only the path changes to the resolved one; fi.name keeps the name in the release folder.
        fi.path = real;  // built from the file checked, whatever the link says later
        if (::stat(fi.path.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    fi.size = static_cast<uint64_t>(st.st_size);
    fi.mtime = st.st_mtim.tv_sec;
    fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    fi.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    fi.inode = st.st_ino;
    fi.device = st.st_dev;
    return fi;
}

static std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    struct Closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(opendir(dir.c_str()));
    // A missing or unreadable folder gives an empty list, not an error.
    if (!d) return names;
    while (dirent* e = readdir(d.get())) names.emplace_back(e->d_name);
    // readdir promises no order. list() returns its files in this order, and spelling() relies on
    // it to keep the first spelling.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> Release::spelling(Area area, std::string_view name) const {
    const auto folder = root_ / std::string(area_folder(area));
    struct stat st {};
    // The time stamp is taken before the folder is read, so a change during the reading shows as a
    // different stamp at the next lookup.
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    NameIndex& ix = index_[static_cast<size_t>(area)];
    std::lock_guard lock(ix.mutex);
    if (!ix.valid || ix.folder_mtime_ns != mtime_ns) {
        ix.by_lower.clear();
        for (const auto& candidate : folder_names(folder))
            if (name_problem(candidate).empty()) ix.by_lower.emplace(lower_ascii(candidate), candidate);  // first kept
        // A folder changed within the last two seconds may change again under
        // the same time stamp: read it again next time.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // A folder changed at second 100 and read at 101 is not trusted and is read again; read at
        // 102 or later, the index stays in use until the folder's time stamp differs.
        ix.valid = now.tv_sec - st.st_mtim.tv_sec >= 2;
        ix.folder_mtime_ns = mtime_ns;
    }
    const auto it = ix.by_lower.find(lower_ascii(name));
    if (it == ix.by_lower.end()) return std::nullopt;
    return it->second;
}

std::optional<FileInfo> Release::find(Area area, std::string_view name) const {
    // Checked before the name is joined to a path, so a name with a separator such as "../x" never
    // gets as far as the disk.
    if (!name_problem(name).empty()) return std::nullopt;
    if (auto fi = stat_file(area, std::string(name))) return fi;
    // The index may be older than the files, so the spelling found is checked on disk like any
    // other name.
    if (auto candidate = spelling(area, name)) return stat_file(area, *candidate);
    return std::nullopt;
}

std::vector<FileInfo> Release::list(Area area) const {
    std::vector<FileInfo> out;
    for (const auto& name : folder_names(root_ / std::string(area_folder(area)))) {
        if (name == "." || name == "..") continue;
        if (auto problem = name_problem(name); !problem.empty()) {
            if (name.front() != '.')
                log_.warn_once(std::string(area_folder(area)) + "/" + name,
                               "skipping " + std::string(area_folder(area)) + "/" + printable(name) + ": " + problem);
            continue;
        }
        if (auto fi = stat_file(area, name)) out.push_back(std::move(*fi));
    }
    return out;
}

}  // namespace kalsrv
