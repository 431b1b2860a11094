/*
 * Keeps a store's releases on disk and in memory and tells which one a register's run belongs to.
 * ReleaseCache rebuilds its list from the folder at start; install() moves a finished release in,
 * checks it, switches the link, then the list in memory, and prunes. Readers get a shared_ptr
 * copied under the mutex, so a switch does not take the release object away from a request.
 * RunPins works apart from it and remembers, by address, the release id a run began with.
 */
#include "chain/release_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "signing.hpp"
#include "util.hpp"

namespace kalsrv::chain {

namespace fs = std::filesystem;

namespace {

// A rename is sure to last through a power cut once its folder is synced. This is best effort: a
// folder that cannot be opened is passed over.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Kal.exe.zip becomes Kal.exe; a name that is just .zip stays whole, so the result does not become
// empty.
std::string_view without_zip(std::string_view name) {
    return name.size() > 4 && iequals_ascii(name.substr(name.size() - 4), ".zip") ? name.substr(0, name.size() - 4)
                                                                                  : name;
}

}  // namespace

ServedRelease::ServedRelease(fs::path folder, Manifest manifest, fs::path register_settings)
    : folder_(std::move(folder)), manifest_(std::move(manifest)), register_settings_(std::move(register_settings)) {
    for (const auto& f : manifest_.files) bytes_ += f.size;
}

// Built from the manifest without touching the disk: the size is the archive's, and the date comes
// from the stamp, not from the cached file.
FileInfo ServedRelease::info(const ManifestFile& f) const {
    FileInfo fi;
    fi.name = std::string(without_zip(f.name));
    fi.path = folder_ / f.folder / f.name;
    fi.size = f.size;
    fi.stamp = f.stamp;
    fi.mtime = chain_stamp_time(f.stamp);
    fi.mtime_ns = static_cast<int64_t>(fi.mtime) * 1000000000;
    return fi;
}

// An exact match ends the search; otherwise the first entry that differs only in letter case is
// given. The pointer goes into manifest_ and is good as long as this object lives.
const ManifestFile* ServedRelease::archive(Area area, std::string_view archive_name) const {
    const std::string_view folder = area_folder(area);
    const ManifestFile* loose = nullptr;
    for (const auto& f : manifest_.files) {
        if (f.folder != folder) continue;
        if (f.name == archive_name) return &f;
        if (!loose && iequals_ascii(f.name, archive_name)) loose = &f;
    }
    return loose;
}

std::optional<FileInfo> ServedRelease::find(Area area, std::string_view name) const {
    if (!name_problem(name).empty()) return std::nullopt;
    if (const ManifestFile* f = archive(area, std::string(name) + ".zip")) return info(*f);
    return std::nullopt;
}

std::vector<FileInfo> ServedRelease::list(Area area) const {
    std::vector<FileInfo> out;
    for (const auto& f : manifest_.files)
        if (f.folder == area_folder(area)) out.push_back(info(f));
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
}

// The verifier and the log are held by reference and must outlive the cache. The limits are not
// applied here: releases beyond them stay until the next install() prunes.
ReleaseCache::ReleaseCache(fs::path dir, fs::path register_settings, const Verifier& verifier, KeepLimits keep,
                           Log& log)
    : dir_(std::move(dir)),
      register_settings_(std::move(register_settings)),
      verifier_(verifier),
      keep_(keep),
      log_(log) {
    // Room for one release besides the served one, so that a run begun before a switch can finish;
    // a setting of 0 or 1 becomes 2.
    keep_.releases = std::max<size_t>(keep_.releases, 2);
    std::error_code ec;
    fs::create_directories(dir_ / "releases", ec);
    fs::create_directories(dir_ / "incoming", ec);
    if (ec) throw Fatal("cannot create the cache folder " + dir_.string() + ": " + ec.message());
    std::vector<std::pair<fs::file_time_type, std::shared_ptr<const ServedRelease>>> found;
    for (const auto& e : fs::directory_iterator(dir_ / "releases", ec)) {
        const std::string id = e.path().filename().string();
        try {
            // The folder's date stands for the time of installing: install() sets it, and sorting
            // by it restores the newest-first order of kept_.
            found.emplace_back(fs::last_write_time(e.path()), load(id));
        } catch (const std::exception& x) {
            log_.warn("release " + printable(id) + " in " + (dir_ / "releases").string() +
                      " is not served: " + x.what() + "; removing it");
            fs::remove_all(e.path(), ec);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& f : found) kept_.push_back(std::move(f.second));
    // Having no link is normal before the first install and is not reported. A link to a release
    // that load() refused leaves current_ null and is warned about.
    const fs::path link = fs::read_symlink(dir_ / "current", ec);
    if (!ec)
        for (const auto& r : kept_)
            if (link.filename() == r->id()) current_ = r;
    if (current_)
        log_.line("serving release " + current_->id() + " from " + current_->folder().string());
    else if (!ec)
        log_.warn("the release " + printable(link.filename().string()) + " served before is gone from " +
                  dir_.string() + "; serving none until the channel names one");
}

// Throws when the folder cannot be served. Sizes are compared but digests are not computed again;
// that the archives match them is a precondition of install().
std::shared_ptr<const ServedRelease> ReleaseCache::load(const std::string& id) const {
    if (auto problem = release_id_problem(id); !problem.empty()) throw FormatError(problem);
    const fs::path folder = dir_ / "releases" / id;
    const std::string text = read_text(folder / "manifest.json");
    verify_document(verifier_, text, read_text(folder / "manifest.json.sig"));
    Manifest m = parse_manifest(text);
    if (m.release != id) throw FormatError("its manifest names the release " + printable(m.release));
    for (const auto& f : m.files) {
        std::error_code ec;
        const auto p = folder / f.folder / f.name;
        if (fs::file_size(p, ec) != f.size || ec)
            throw FormatError(f.folder + "/" + f.name + " is missing or not of the manifest's size");
        if (!fs::exists(p.string() + ".sig", ec)) throw FormatError(f.folder + "/" + f.name + ".sig is missing");
    }
    return std::make_shared<ServedRelease>(folder, std::move(m), register_settings_);
}

std::shared_ptr<const ServedRelease> ReleaseCache::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<const ServedRelease> ReleaseCache::kept(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : kept_)
        if (r->id() == id) return r;
    return nullptr;
}

std::vector<std::string> ReleaseCache::kept_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& r : kept_) ids.push_back(r->id());
    return ids;
}

uint64_t ReleaseCache::bytes_kept() const {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (const auto& r : kept_) n += r->bytes();
    return n;
}

fs::path ReleaseCache::incoming(std::string_view id) const { return dir_ / "incoming" / std::string(id); }

// The path can go stale when a later install() prunes that release, so it has to be used before
// then.
fs::path ReleaseCache::archive_with(std::string_view sha256) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : kept_)
        for (const auto& f : r->manifest().files)
            if (f.sha256 == sha256) return r->folder() / f.folder / f.name;
    return {};
}

// Calls must not overlap: mutex_ guards kept_ and current_, not the steps on disk, and two calls
// would share current.tmp. A throw before the link is renamed leaves both the link and the memory
// on the release served before.
void ReleaseCache::install(const Manifest& manifest) {
    const std::string& id = manifest.release;
    const fs::path from = incoming(id), to = dir_ / "releases" / id;
    std::error_code ec;
    if (!kept(id)) {
        // A folder of this id that is not in kept_ is a leftover, for instance of an install that
        // failed after the move, and rename() would not replace it while it holds files.
        fs::remove_all(to, ec);
        fs::rename(from, to, ec);
        if (ec) throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
    } else {
        fs::remove_all(from, ec);
    }
    fs::last_write_time(to, fs::file_time_type::clock::now(), ec);  // the newest installed
    // Synced before the link changes, or a power cut could leave a link to a folder whose move was
    // lost.
    sync_folder(dir_ / "releases");
    auto served = load(id);
    // One rename: a restart at any moment finds the old link or the new one.
    const fs::path tmp = dir_ / "current.tmp";
    // create_symlink() fails on a name that exists, so a link left by a run that broke off here
    // goes first.
    fs::remove(tmp, ec);
    fs::create_symlink(fs::path("releases") / id, tmp, ec);
    if (!ec) fs::rename(tmp, dir_ / "current", ec);
    if (ec) throw std::runtime_error("cannot switch " + (dir_ / "current").string() + ": " + ec.message());
    sync_folder(dir_);
    {
        std::lock_guard lock(mutex_);
        // The entry of the same id is replaced and moves to the front, so a release served again
        // counts as the newest and is not listed twice.
        std::erase_if(kept_, [&](const auto& r) { return r->id() == id; });
        kept_.insert(kept_.begin(), served);
        current_ = served;
    }
    // Called after the lock is released, as prune() locks mutex_ itself.
    prune();
}

void ReleaseCache::prune() {
    std::vector<std::shared_ptr<const ServedRelease>> dropped;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<const ServedRelease>> keep;
        // The newest first, up to the first that does not fit: a rollback
        // wants the release just before, not some older one.
        uint64_t bytes = 0;
        bool full = false;
        // With limits of 3 releases and 4 GB: the served one takes a place but no bytes; the next,
        // of 2 GB, stays; one of 3 GB would make 5 and is dropped; an older one of 1 GB goes too,
        // because full stays set.
        for (const auto& r : kept_) {
            if (r == current_) {
                keep.push_back(r);
                continue;
            }
            full = full || keep.size() >= keep_.releases || bytes + r->bytes() > keep_.bytes;
            if (full) {
                dropped.push_back(r);
            } else {
                keep.push_back(r);
                bytes += r->bytes();
            }
        }
        kept_ = std::move(keep);
    }
    // The files are removed outside the lock, so requests do not wait for the disk.
    for (const auto& r : dropped) {
        std::error_code ec;
        fs::remove_all(r->folder(), ec);
        log_.line("release " + r->id() + " dropped from the cache (the last " + std::to_string(keep_.releases) +
                  " releases within " + std::to_string(keep_.bytes / (1024 * 1024)) + " MB are kept)");
    }
}

// The caller holds mutex_. In a full table the runs gone quiet are cleared first; if that frees no
// place, a new address gets no entry, while one already listed is still updated.
void RunPins::give(const std::string& address, const std::string& current, Clock::time_point now, int checks) {
    if (pins_.size() >= max_) std::erase_if(pins_, [&](const auto& p) { return now - p.second.last > quiet_; });
    if (pins_.size() >= max_ && !pins_.count(address)) return;  // a flood of addresses: the release of the moment
    pins_[address] = {current, now, checks, false};
}

// The first check stores checks = 1, a second within quiet_ makes it 2 and keeps the release, and
// a third opens a new run on current.
void RunPins::check(const std::string& address, const std::string& current, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(address);
    if (it != pins_.end() && now - it->second.last <= quiet_ && it->second.checks < 2 && !it->second.past_programs) {
        ++it->second.checks;
        it->second.last = now;
        return;
    }
    give(address, current, now, 1);
}

std::string RunPins::pin(const std::string& address, const std::string& current, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(address);
    if (it != pins_.end() && now - it->second.last <= quiet_) {
        it->second.last = now;
        return it->second.release;
    }
    // Starting at zero, a run first seen here may still make two checks before a third opens a new
    // one.
    give(address, current, now, 0);
    return current;
}

void RunPins::past_programs(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (auto it = pins_.find(address); it != pins_.end()) it->second.past_programs = true;
}

// A run that has been quiet too long is not revived, so the next pin() or check() gives it the
// current release.
void RunPins::touch(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto it = pins_.find(address); it != pins_.end() && now - it->second.last <= quiet_) it->second.last = now;
}

}  // namespace kalsrv::chain
