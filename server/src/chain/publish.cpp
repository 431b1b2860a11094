/*
 * Writes releases into the origin's folder and reads their manifests back. Both ways of publishing
 * load the stamp history from the signed manifests, fill a hidden staging folder with archives,
 * dates and signatures, and let finish() sign the manifest and rename the folder into place. The
 * order matters: a stamp needs the archive's digest, a signature needs the stamp, and the manifest
 * lists both. A failure before the rename throws, and the staging folder is removed on the way
 * out.
 */
#include "chain/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "archives.hpp"
#include "log.hpp"
#include "release.hpp"
#include "signing.hpp"
#include "util.hpp"

namespace kalsrv::chain {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string; one that cannot be opened throws Fatal.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Fatal("cannot read " + p.string() + ": " + std::strerror(errno));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Registers read program and package dates in two-second steps.
constexpr std::time_t kStep = 2;

void set_mtime(const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A folder of its own beside the final one, removed unless it was renamed
// into place.
struct Staging {
    fs::path dir;
    // Set by finish() after the rename; from then on the destructor must leave the files alone.
    bool done = false;
    ~Staging() {
        std::error_code ec;
        if (!done) fs::remove_all(dir, ec);
    }
};

// Checks the id before it becomes part of a path. The object returned owns the folder, so the
// caller keeps it alive until finish() has run.
Staging stage_release(const fs::path& www, const std::string& id) {
    if (auto p = release_id_problem(id); !p.empty()) throw Fatal("release id \"" + printable(id) + "\": " + p);
    const fs::path final_dir = release_dir(www, id);
    std::error_code ec;
    if (fs::exists(final_dir, ec))
        throw Fatal("release " + id + " is already at the origin (" + final_dir.string() +
                    "): a published release never changes, pack under a new id");
    // The leading dot makes StampHistory::load() skip a half-made release, and a place beside the
    // final folder lets finish() get there with one rename. Id R7 in process 123 gives
    // .R7.tmp-123.
    Staging s{www / "releases" / ("." + id + ".tmp-" + std::to_string(::getpid()))};
    // A process that died with the same id and number may have left files here, which must not
    // slip into this release.
    fs::remove_all(s.dir, ec);
    for (Area a : kAreas) {
        fs::create_directories(s.dir / std::string(area_folder(a)), ec);
        if (ec) throw Fatal("cannot create " + (s.dir / std::string(area_folder(a))).string() + ": " + ec.message());
    }
    return s;
}

// Name, stamp and digest are signed together, so a new stamp needs a new signature even when the
// bytes are the same.
void write_signature(const fs::path& zip, const ManifestFile& f, const Signer& signer) {
    write_atomically(zip.string() + ".sig", signature_json(f.name, f.stamp, f.sha256,
                                                           signer.sign(signed_statement(f.name, f.stamp, f.sha256))));
}

void finish(Staging& s, const fs::path& www, const Manifest& m, const Signer& signer) {
    const std::string text = print_manifest(m);
    write_atomically(s.dir / "manifest.json", text);
    write_atomically(s.dir / "manifest.json.sig", sign_document(signer, text));
    const fs::path final_dir = release_dir(www, m.release);
    // rename() does not replace a folder that has files in it, so a release that appeared under
    // this id since stage_release() looked is not overwritten.
    if (std::rename(s.dir.c_str(), final_dir.c_str()) != 0)
        throw Fatal("cannot move the release into " + final_dir.string() + ": " + std::strerror(errno));
    s.done = true;
}

}  // namespace

fs::path release_dir(const fs::path& www, const std::string& id) { return www / "releases" / id; }

void write_atomically(const fs::path& path, const std::string& data) {
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        // Flushed before the test, because a full disk may show up only when the buffered bytes go
        // out. The file at path is still the old one then.
        out.flush();
        if (!out) throw Fatal("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw Fatal("cannot write " + path.string() + ": " + std::strerror(errno));
}

// An origin without a releases folder gives an empty history, as before the first release. Folders
// that start with a dot or hold no manifest are passed over.
StampHistory StampHistory::load(const fs::path& www, const Verifier& verifier) {
    StampHistory h;
    std::error_code ec;
    const fs::path dir = www / "releases";
    if (!fs::is_directory(dir, ec)) return h;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.front() == '.' || !e.is_directory()) continue;
        const fs::path file = e.path() / "manifest.json";
        if (!fs::exists(file)) continue;
        h.add(read_manifest(www, name, verifier));
    }
    return h;
}

void StampHistory::add(const Manifest& m) {
    for (const auto& f : m.files) {
        // The lower-case key makes Kal.exe.zip and KAL.EXE.ZIP one file with one line of stamps.
        // Directory order does not decide which entry stays, since the later stamp wins.
        auto [it, fresh] = latest_.try_emplace(f.folder + "/" + lower_ascii(f.name), f);
        if (!fresh && f.stamp > it->second.stamp) it->second = f;
    }
}

std::string StampHistory::assign(const std::string& folder, const std::string& name, const std::string& sha256,
                                 std::time_t t) const {
    auto it = latest_.find(folder + "/" + lower_ascii(name));
    if (it == latest_.end()) return chain_stamp(t, true);
    // Only the archive of the latest stamp may keep it. A file that went from A to B and back to A
    // gets a new stamp for the second A, later than B's.
    if (it->second.sha256 == sha256) return it->second.stamp;
    const std::time_t after = chain_stamp_time(it->second.stamp) + kStep;
    // In seconds, with the last stamp at 100: a file dated 50 gives max(50, 102) + 1 = 103,
    // lowered to 102; one dated 105 gives 106, which stays.
    return chain_stamp(std::max(t, after) + 1, true);  // +1 then lowered: the next even second at or after
}

Manifest pack_release(const fs::path& release, const Signer& signer, const fs::path& www, const std::string& id,
                      std::time_t now) {
    if (!fs::is_directory(release))
        throw Fatal("release folder " + release.string() + " does not exist or is not a folder");
    // Loaded before staging, so a manifest that does not verify stops the run before anything is
    // written.
    const StampHistory history = StampHistory::load(www, Verifier::from_base64(signer.public_key_b64()));
    Staging s = stage_release(www, id);
    Log quiet;
    quiet.open_file("/dev/null");
    Release rel(release, quiet);
    Manifest m{id, utc_text(now), {}};
    for (Area area : kAreas) {
        const std::string folder(area_folder(area));
        for (const auto& fi : rel.list(area)) {
            const fs::path zip = s.dir / folder / (fi.name + ".zip");
            int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) throw Fatal("cannot create " + zip.string() + ": " + std::strerror(errno));
            Archive a;
            try {
                a = build_archive(fi, fd);
            } catch (const std::exception& e) {
                ::close(fd);
                throw Fatal("cannot pack " + fi.path.string() + ": " + e.what());
            }
            ::close(fd);
            // The stamp is left empty here because assign() needs the digest that build_archive()
            // has just returned.
            ManifestFile f{folder, fi.name + ".zip", "", a.size, a.sha256_hex};
            // A file keeps its date as its stamp where it can: the stamp is
            // that date in UTC, so it reads the same in every zone.
            f.stamp = history.assign(folder, f.name, f.sha256, fi.mtime);
            // Dated after the archive's last write, since a write would move the date again.
            set_mtime(zip, chain_stamp_time(f.stamp));
            write_signature(zip, f, signer);
            m.files.push_back(std::move(f));
        }
    }
    finish(s, www, m, signer);
    return m;
}

Manifest republish_release(const Signer& signer, const fs::path& www, const std::string& from_id,
                           const std::string& new_id, std::time_t now) {
    const Verifier verifier = Verifier::from_base64(signer.public_key_b64());
    const Manifest from = read_manifest(www, from_id, verifier);
    const StampHistory history = StampHistory::load(www, verifier);
    Staging s = stage_release(www, new_id);
    Manifest m{new_id, utc_text(now), {}};
    for (const auto& f : from.files) {
        const fs::path src = release_dir(www, from_id) / f.folder / f.name;
        const fs::path dst = s.dir / f.folder / f.name;
        const std::string bytes = slurp(src);
        const auto digest = sha256(bytes);
        // The old manifest vouches for the digest, not for what lies on the disk now, so the bytes
        // are hashed again before they get a new signature.
        if (to_hex(digest.data(), digest.size()) != f.sha256 || bytes.size() != f.size)
            throw Fatal(src.string() + " is not the archive release " + from_id + "'s manifest names");
        ManifestFile g = f;
        // With now as the earliest time, an old file whose latest copy differs is stamped no
        // earlier than today's run, and later still if the history is ahead of the clock.
        g.stamp = history.assign(f.folder, f.name, f.sha256, now);
        write_atomically(dst, bytes);
        set_mtime(dst, chain_stamp_time(g.stamp));
        write_signature(dst, g, signer);
        m.files.push_back(std::move(g));
    }
    finish(s, www, m, signer);
    return m;
}

Manifest read_manifest(const fs::path& www, const std::string& id, const Verifier& verifier) {
    if (auto p = release_id_problem(id); !p.empty()) throw Fatal("release id \"" + printable(id) + "\": " + p);
    const fs::path file = release_dir(www, id) / "manifest.json";
    if (!fs::exists(file)) throw Fatal("release " + id + " is not at the origin (no " + file.string() + ")");
    const std::string text = slurp(file);
    try {
        // Verified before parsing, so the parser gets only text signed with the key.
        verify_document(verifier, text, slurp(file.string() + ".sig"));
        Manifest m = parse_manifest(text);
        // A signed manifest copied into another release's folder still passes the signature check,
        // so the name inside must match the id asked for.
        if (m.release != id) throw FormatError("it names release " + m.release);
        return m;
    } catch (const FormatError& e) {
        throw Fatal(file.string() + ": " + e.what());
    }
}

}  // namespace kalsrv::chain
