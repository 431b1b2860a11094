/*
 * Turns the state of a release folder, and of the manifest beside its packed archives, into lists
 * of plain-text problems; an empty list means there is nothing to report. The folder checks look
 * once, while the check for files still being written compares two snapshots and may sleep between
 * them. PackedFolder writes the manifest on one side and on the other keeps a parsed copy of it
 * behind a mutex. ReleaseWatch joins the folder and manifest lists and logs how they differ from
 * its previous poll.
 */
#include "checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "registers.hpp"
#include "settle.hpp"
#include "util.hpp"

namespace kalsrv {

using nlohmann::json;

namespace {

std::string where(Area area, const std::string& name) { return std::string(area_folder(area)) + "/" + printable(name); }

// More than 8 characters means at least one between prefix and suffix: "PKG_.bpl" (8) fails,
// "PKG_A.bpl" (9) passes.
bool is_module_package(const std::string& name) {
    return name.size() > 8 && iequals_ascii(name.substr(0, 4), "PKG_") &&
           iequals_ascii(name.substr(name.size() - 4), ".bpl");
}

}  // namespace

std::vector<std::string> release_problems(const Release& release, time_t now) {
    std::vector<std::string> out;
    const auto& root = release.root();
    for (Area area : kAreas) {
        const auto dir = root / std::string(area_folder(area));
        std::error_code ec;
        // The error_code overloads do not throw, so a missing folder becomes a line in the result
        // and the other areas are still checked.
        if (!std::filesystem::is_directory(dir, ec)) {
            out.push_back("release folder has no " + std::string(area_folder(area)) + "/; it lists nothing");
            continue;
        }
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (auto problem = name_problem(name); !problem.empty()) {
                // Names starting with a dot are passed over in silence, which leaves room for
                // copying a file in under a hidden name and renaming it.
                if (name.front() != '.') out.push_back(where(area, name) + " is never served: " + problem);
                continue;
            }
            // Must come before the regular-file test, which follows links: a link to an ordinary
            // file elsewhere would pass that one.
            if (const auto target = release.outside_link(area, name); !target.empty()) {
                out.push_back(where(area, name) + " is a link to " + printable(target) +
                              ", outside the release folder, and is never served");
                continue;
            }
            if (!e.is_regular_file(ec)) {
                out.push_back(where(area, name) + " is not a regular file and is never served");
                continue;
            }
            if (area == Area::Packages) {
                // The length counts characters, not bytes: "PKG_ABCDEFGH.bpl" is 4 + 8 + 4 = 16
                // and passes.
                if (!is_module_package(name))
                    out.push_back(where(area, name) + " is not a module package (PKG_*.bpl)");
                else if (utf8_length(name) != 16)
                    out.push_back(where(area, name) +
                                  " has not 12 characters plus \".bpl\": registers "
                                  "take the first 20 characters of its list line as the archive name");
            }
        }
        // A minute of slack: a file dated now + 60 passes, now + 61 is reported.
        for (const auto& fi : release.list(area))
            if (fi.mtime > now + 60)
                out.push_back(where(area, fi.name) + " is dated in the future (" + stamp14(fi.mtime) +
                              "): registers take it as newer than any later release");
    }
    const auto csv = root / "caixas.csv";
    if (!std::filesystem::exists(csv)) {
        out.push_back("release folder has no caixas.csv; registers get empty settings packets");
    } else {
        for (auto& p : register_file_problems(csv)) out.push_back(std::move(p));
    }
    return out;
}

// Sleeps for one whole window when some file is fresh. A file that vanishes meanwhile counts as
// changing; one that first appears in the second snapshot is not reported.
std::vector<std::string> changing_files(const Release& release, std::chrono::milliseconds settle) {
    auto snapshot = [&] {
        // The inode is part of the identity, so a file replaced by another of equal size and date
        // still differs.
        std::map<std::string, std::tuple<uint64_t, int64_t, int64_t, uint64_t>> files;
        for (Area area : kAreas)
            for (const auto& fi : release.list(area))
                files[where(area, fi.name)] = {fi.size, fi.mtime_ns, last_change_ns(fi), fi.inode};
        return files;
    };
    const auto before = snapshot();
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // At least one second, even for a settle of 0; 2 s gives 2000 * 1000000 ns.
    const int64_t window_ns = std::max<int64_t>(settle.count(), 1000) * 1000000;
    bool fresh = false;
    // A change time ahead of the clock gives a negative age and so counts as fresh.
    for (const auto& [_, id] : before) fresh = fresh || now_ns - std::get<2>(id) < window_ns;
    std::vector<std::string> out;
    if (!fresh) return out;
    std::this_thread::sleep_for(std::chrono::nanoseconds(window_ns));
    const auto after = snapshot();
    const std::string secs = std::to_string(window_ns / 1000000000);
    for (const auto& [name, id] : before) {
        // now_ns dates from before the sleep, so this picks the files that were fresh at the
        // start.
        if (now_ns - std::get<2>(id) >= window_ns) continue;
        auto it = after.find(name);
        if (it != after.end() && it->second == id) continue;
        out.push_back(name + " keeps changing (changed again within " + secs +
                      " s): kalsrv answers 503 for its archive until no program writes it and it stays unchanged "
                      "for the settling time; copy new files under a hidden name and rename them");
    }
    return out;
}

void PackedFolder::write_manifest(const std::filesystem::path& www, const Release& release) {
    json files = json::object();
    for (Area area : kAreas)
        for (const auto& fi : release.list(area))
            files[std::string(area_folder(area)) + "/" + fi.name] = {
                {"size", fi.size}, {"mtime", fi.mtime}, {"stamp", stamp14(fi.mtime)}};
    const auto path = www / kManifest;
    const auto tmp = path.string() + ".tmp";
    {
        // The block closes the stream before the rename puts the file under the name that reload
        // reads.
        std::ofstream out(tmp, std::ios::trunc);
        out << json{{"files", files}}.dump(1) << "\n";
        if (!out) throw Fatal("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

// The caller holds mutex_. The remembered time starts at -1 and a missing manifest counts as 0, so
// the first call goes on to read. Entries are cleared before parsing: a missing or malformed
// manifest leaves nothing packed until its time changes.
void PackedFolder::reload() const {
    struct stat st {};
    const auto path = www_ / kManifest;
    const int64_t mtime_ns =
        ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
    if (mtime_ns == loaded_mtime_ns_) return;
    loaded_mtime_ns_ = mtime_ns;
    entries_.clear();
    std::ifstream in(path);
    const json j = json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("files") || !j["files"].is_object()) return;
    for (const auto& [key, v] : j["files"].items()) {
        if (!v.is_object() || !v.contains("size") || !v.contains("mtime")) continue;
        entries_[key] = Entry{v["size"].get<uint64_t>(), v["mtime"].get<time_t>()};
    }
}

bool PackedFolder::current(Area area, const FileInfo& fi) const {
    std::lock_guard lock(mutex_);
    reload();
    auto it = entries_.find(std::string(area_folder(area)) + "/" + fi.name);
    return it != entries_.end() && it->second.size == fi.size && it->second.mtime == fi.mtime;
}

// The lock is dropped before the loop because current takes the same non-recursive mutex. Without
// a manifest one line stands for all files.
std::vector<std::string> PackedFolder::problems(const Release& release) const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        reload();
        if (loaded_mtime_ns_ == 0)
            return {"the packed folder " + www_.string() + " has no " + kManifest +
                    ": run kalsrv pack; until then registers are offered nothing"};
    }
    for (Area area : kAreas)
        for (const auto& fi : release.list(area))
            if (!current(area, fi))
                out.push_back(where(area, fi.name) + " (" + stamp14(fi.mtime) +
                              ") is not packed as it is now: run kalsrv pack again; registers are "
                              "not offered it until then");
    return out;
}

// Problems are compared by their whole text, so one whose wording changes, say through a new date
// in it, is logged as new and its old form as resolved.
std::vector<std::string> ReleaseWatch::poll() {
    std::vector<std::string> now = release_problems(release_, std::time(nullptr));
    if (packed_)
        for (auto& p : packed_->problems(release_)) now.push_back(std::move(p));
    std::set<std::string> current(now.begin(), now.end());
    for (const auto& p : current)
        if (!known_.count(p)) log_.warn(p);
    for (const auto& p : known_)
        if (!current.count(p)) log_.line("resolved: " + p);
    known_ = std::move(current);
    return now;
}

}  // namespace kalsrv
