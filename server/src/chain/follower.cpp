/*
 * Carries out the rounds by which a store takes up a release: poll has the channel fetched and
 * checked, finds the store's ring in it, and if that ring names another release than the cache's
 * current one, fetches its manifest and archives and installs it. Results go into state_, which
 * mutex_ guards. The lock is taken for short updates and not during transfers, so state() can
 * answer while a download runs. The mutex is not recursive, so the helpers that lock it must be
 * called without it. Rounds must not overlap, because the temporary and part files have fixed
 * names.
 */
#include "chain/follower.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "util.hpp"

namespace kalsrv::chain {

namespace fs = std::filesystem;

namespace {

// Writes beside the target and renames over it, so the target name holds either the old text or
// the whole new one. The stream is flushed and tested before the rename; a full disk therefore
// throws while the old file is still in place.
void write_text(const fs::path& p, const std::string& data) {
    const std::string tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) throw std::runtime_error("cannot write " + p.string() + ": " + ec.message());
}

// A name as a URL path segment.
std::string url_segment(std::string_view s) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // A plain char may be negative, which isalnum does not accept and which would index kHex
        // out of range below.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            // High half first, then low: a space, 0x20, becomes %20, and a slash becomes %2F, so a
            // name cannot add a path segment of its own.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The result is compared as text with the manifest's digest, which parse_manifest admits only as
// 64 lower-case hex digits.
std::string file_sha256(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + p.string());
    const auto md = sha256_fd(fd);
    ::close(fd);
    return to_hex(md.data(), md.size());
}

}  // namespace

// The HTTP client is built from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before http_ in the class, since members are
// initialised in that order.
Follower::Follower(FollowOptions options, ReleaseCache& cache, const Verifier& verifier, Log& log)
    : options_(std::move(options)), cache_(cache), verifier_(verifier), log_(log), http_(options_.http) {
    http_.on_retry([this](const std::string& line) { log_.line(line); });
    // Names the release already in the cache, so messages and metrics are right before the first
    // round has run.
    if (auto current = cache_.current()) state_.served = current->id();
    const fs::path kept = cache_.dir() / "channel.json";
    if (!fs::exists(kept)) return;
    try {
        const std::string text = read_text(kept);
        // The kept copy passes the same signature check as a fetched one. If it fails, the serial
        // stays 0 and the next channel that verifies is taken whatever its serial.
        verify_document(verifier_, text, read_text(kept.string() + ".sig"));
        const Channel c = parse_channel(text);
        channel_text_ = text;
        state_.serial = c.serial;
        // The halt, ring and wanted release are not restored; the next round sets them. A channel
        // still halted is therefore logged once more after a restart.
        state_.expires = c.expires;
        log_.line("channel of serial " + std::to_string(c.serial) + " taken before; older ones are refused");
    } catch (const std::exception& e) {
        log_.warn("the channel kept in " + kept.string() + " is not taken: " + e.what());
    }
}

FollowState Follower::state() const {
    std::lock_guard lock(mutex_);
    FollowState s = state_;
    // The client does the counting, so this field is filled only in the copy handed out.
    s.origin_bytes = http_.downloaded();
    return s;
}

std::chrono::milliseconds Follower::next_wait() const {
    thread_local std::mt19937 random{std::random_device{}()};
    const double base = std::chrono::duration<double, std::milli>(options_.poll).count();
    // A factor drawn around 1: with a poll of 60 s and a jitter of 0.25 it lies between 0.75 and
    // 1.25, giving waits of 45 to 75 s.
    std::uniform_real_distribution<double> spread(1 - options_.jitter, 1 + options_.jitter);
    return std::chrono::milliseconds(static_cast<long long>(base * spread(random)));
}

// Counts the refusal under its reason and as a failed poll. The reason is used as an index, so
// Refusal and kRefusalNames must keep the same order. The warning is logged only when the message
// differs from the last problem, so a fault that lasts is told once and not on each round.
void Follower::refuse(Refusal why, const std::string& message) {
    std::lock_guard lock(mutex_);
    ++state_.refused[kRefusalNames[static_cast<int>(why)]];
    ++state_.failed_polls;
    if (state_.problem != message)
        log_.warn("channel refused: " + message +
                  (state_.served.empty() ? "" : "; still serving release " + state_.served));
    state_.problem = message;
}

std::string Follower::fetch_channel() {
    std::string text = http_.get(options_.origin + "channel.json");
    std::string sig;
    try {
        sig = http_.get(options_.origin + "channel.json.sig");
    } catch (const HttpError& e) {
        // Only a 404 means the signature is missing; other HTTP errors go on to poll, which
        // reports them as a failed fetch and not as a refused channel.
        if (e.status == 404) throw ChannelRefused(Refusal::Signature, "channel.json has no signature beside it");
        throw;
    }
    try {
        // Checked before parsing, so the fields of the channel are not read until its bytes are
        // known to be signed.
        verify_document(verifier_, text, sig);
    } catch (const FormatError& e) {
        throw ChannelRefused(Refusal::Signature, std::string("channel.json: ") + e.what());
    }
    Channel c;
    try {
        c = parse_channel(text);
    } catch (const FormatError& e) {
        throw ChannelRefused(Refusal::Malformed, std::string("channel.json: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    // With serial 17 taken, 16 is refused, 17 passes only with the very same bytes, and 18 or any
    // higher serial is taken; gaps are allowed.
    if (c.serial < state_.serial)
        throw ChannelRefused(Refusal::Serial, "channel.json has the serial " + std::to_string(c.serial) +
                                                  ", older than " + std::to_string(state_.serial) + " taken before");
    // An empty channel_text_ means that none was taken yet. Without that test a first channel of
    // serial 0 would be refused as changed.
    if (c.serial == state_.serial && !channel_text_.empty() && text != channel_text_)
        throw ChannelRefused(Refusal::Serial, "channel.json changed but kept the serial " + std::to_string(c.serial));
    // An unchanged channel is not written again. A failed write throws before channel_text_ and
    // the state change, so the next round tries the same channel afresh.
    if (text != channel_text_) {
        write_text(cache_.dir() / "channel.json.sig", sig);
        write_text(cache_.dir() / "channel.json", text);
        channel_text_ = text;
    }
    state_.serial = c.serial;
    state_.expires = c.expires;
    state_.halted = c.halted;
    state_.last_channel = std::time(nullptr);
    return text;
}

void Follower::poll() {
    {
        std::lock_guard lock(mutex_);
        ++state_.polls;
    }
    // The counterpart of refuse for failures that are not a refused channel. It locks mutex_
    // itself, so the caller must not hold it.
    auto fail = [&](const std::string& message) {
        std::lock_guard lock(mutex_);
        ++state_.failed_polls;
        if (state_.problem != message)
            log_.warn(message + (state_.served.empty() ? "" : "; still serving release " + state_.served));
        state_.problem = message;
    };
    // Read before the fetch, because fetch_channel overwrites the flag; it lets the halt be logged
    // only when it begins.
    const bool was_halted = state().halted;
    std::string text;
    try {
        text = fetch_channel();
    } catch (const ChannelRefused& e) {
        // This handler has to stand before the one for std::exception, which would catch
        // ChannelRefused too and lose its reason.
        refuse(e.reason, e.what());
        return;
    } catch (const std::exception& e) {
        fail(std::string("cannot fetch the channel: ") + e.what());
        return;
    }
    const Channel c = parse_channel(text);
    // The second of expiry itself already counts as expired.
    const bool expired = parse_utc_text(c.expires) <= std::time(nullptr);
    const Ring* ring = ring_for_store(c, options_.store);
    {
        std::lock_guard lock(mutex_);
        if (expired && !state_.expired)
            log_.warn("the channel of serial " + std::to_string(c.serial) + " expired at " + c.expires +
                      ": no release is switched until the head office publishes a new one" +
                      (state_.served.empty() ? "" : "; still serving release " + state_.served));
        if (!expired && state_.expired)
            log_.line("the channel is current again (serial " + std::to_string(c.serial) + ")");
        state_.expired = expired;
        state_.ring = ring ? ring->name : "";
        state_.wanted = ring ? ring->release : "";
    }
    // Left only after the ring and the wanted release are recorded, so the status still shows what
    // the expired channel names.
    if (expired) return;
    if (!ring) return fail("no ring of the channel names the store " + options_.store);
    if (c.halted) {
        // The head office's own stop, not a store's fault: told, not counted as failing.
        std::lock_guard lock(mutex_);
        if (!was_halted)
            log_.warn("the channel is halted: no release is switched until the head office resumes it" +
                      (state_.served.empty() ? std::string() : "; still serving release " + state_.served));
        state_.problem.clear();
        return;
    }
    const auto current = cache_.current();
    // Ids are compared for equality only, with no notion of newer or older, so a ring that names
    // an earlier release takes the store back to it.
    if (current && current->id() == ring->release) {
        std::lock_guard lock(mutex_);
        if (!state_.problem.empty()) log_.line("following again: serving release " + current->id());
        state_.problem.clear();
        return;
    }
    try {
        fetch_release(ring->release);
    } catch (const std::exception& e) {
        fail("release " + ring->release + " not taken: " + e.what());
        return;
    }
    std::lock_guard lock(mutex_);
    // Logged before served is overwritten, because the line also names the release left behind.
    log_.line("now serving release " + ring->release + " (ring " + ring->name + ", channel serial " +
              std::to_string(c.serial) + (state_.served.empty() ? "" : "; was " + state_.served) + ")");
    state_.served = ring->release;
    state_.problem.clear();
    ++state_.switches;
}

void Follower::fetch_release(const std::string& id) {
    // The id is about to become a folder name and part of a URL, so it is checked here as well as
    // in parse_channel.
    if (auto problem = release_id_problem(id); !problem.empty()) throw FormatError(problem);
    // A release abandoned half-way is not resumed once another is wanted.
    std::error_code ec;
    // A missing incoming folder only sets ec and gives an empty loop. The folder of the wanted
    // release is spared, so what was fetched for it in an earlier round is used again.
    for (const auto& e : fs::directory_iterator(cache_.dir() / "incoming", ec))
        if (e.path().filename() != id) fs::remove_all(e.path(), ec);
    if (const auto kept = cache_.kept(id)) {
        cache_.install(kept->manifest());  // back to a release still kept: nothing to fetch
        return;
    }
    const std::string base = options_.origin + "releases/" + url_segment(id) + "/";
    const std::string text = http_.get(base + "manifest.json");
    const std::string sig = http_.get(base + "manifest.json.sig");
    verify_document(verifier_, text, sig);
    const Manifest m = parse_manifest(text);
    // A manifest of another release can carry a good signature too; only this comparison ties the
    // document to the id asked for.
    if (m.release != id) throw FormatError("its manifest names the release " + printable(m.release));
    const fs::path dir = cache_.incoming(id);
    for (const char* area : {"programas", "pacotes", "perifericos"}) {
        fs::create_directories(dir / area, ec);
        if (ec) throw std::runtime_error("cannot create " + (dir / area).string() + ": " + ec.message());
    }
    for (const auto& f : m.files) fetch_archive(base, f, dir);
    // The manifest goes in after its archives and their signatures, and just before the install.
    write_text(dir / "manifest.json.sig", sig);
    write_text(dir / "manifest.json", text);
    cache_.install(m);
}

// Brings one archive and its .sig into the folder. The bytes gather in a .part file and get their
// final name only after size and digest match, so an archive found under its final name is not
// fetched or hashed again.
void Follower::fetch_archive(const std::string& base, const ManifestFile& f, const fs::path& dir) {
    const fs::path dest = dir / f.folder / f.name;
    const std::string url = base + f.folder + "/" + url_segment(f.name);
    std::error_code ec;
    if (!fs::exists(dest, ec)) {
        const fs::path part = dest.string() + ".part";
        const fs::path same = cache_.archive_with(f.sha256);
        // An archive with the same digest in the cache is linked, or copied where linking fails,
        // so files that two releases share cost no transfer. A .part already there is left alone,
        // to keep what was downloaded.
        if (!same.empty() && !fs::exists(part, ec)) {
            fs::create_hard_link(same, part, ec);
            if (ec) fs::copy_file(same, part, fs::copy_options::overwrite_existing, ec);
        }
        // A part of the full length skips the download and goes straight to the digest check.
        if (!fs::exists(part, ec) || fs::file_size(part, ec) != f.size || ec) http_.download(url, part, f.size);
        const uint64_t size = fs::file_size(part, ec);
        // If the size cannot be read the digest stays empty, which cannot equal the manifest's 64
        // digits, so the archive is refused.
        const std::string digest = ec ? std::string() : file_sha256(part);
        if (size != f.size || digest != f.sha256) {
            // A wrong file of the right length would otherwise skip the download in each later
            // round and fail the same way for good.
            fs::remove(part, ec);  // fetched whole next time
            {
                std::lock_guard lock(mutex_);
                ++state_.corrupt_archives;
            }
            throw FormatError(f.folder + "/" + f.name + " is not the archive of the manifest (" + std::to_string(size) +
                              " bytes, SHA-256 " + digest + ")");
        }
        fs::rename(part, dest, ec);
        if (ec) throw std::runtime_error("cannot write " + dest.string() + ": " + ec.message());
    }
    // The .sig registers check: the same name, stamp and digest, by the release key.
    const std::string sig = http_.get(url + ".sig");
    check_signature(f, sig);
    write_text(dest.string() + ".sig", sig);
}

void Follower::check_signature(const ManifestFile& f, const std::string& sig) {
    std::string name, stamp, sha256, signature;
    try {
        // Text that is not JSON, a missing field and a field of another type all throw from the
        // same nlohmann base class, so the one handler turns each into a FormatError.
        const auto j = nlohmann::json::parse(sig);
        name = j.at("name").get<std::string>();
        stamp = j.at("stamp").get<std::string>();
        sha256 = j.at("sha256").get<std::string>();
        signature = j.at("signature").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        throw FormatError(f.folder + "/" + f.name + ".sig is malformed: " + e.what());
    }
    // A signature can be genuine and yet belong to another archive or an older stamp, so its
    // fields must equal the manifest's before the key is asked.
    if (name != f.name || stamp != f.stamp || sha256 != f.sha256)
        throw FormatError(f.folder + "/" + f.name + ".sig names another archive than the manifest (" + printable(name) +
                          ", " + printable(stamp) + ")");
    if (!verifier_.verify(signed_statement(name, stamp, sha256), signature)) {
        std::lock_guard lock(mutex_);
        ++state_.corrupt_archives;
        throw FormatError(f.folder + "/" + f.name + ".sig: the signature does not verify with the release key");
    }
}

}  // namespace kalsrv::chain
