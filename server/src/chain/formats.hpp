// The documents of a chain of stores: a release's manifest and the channel
// that says which release each ring of stores takes. Both are published at
// the origin beside a detached signature made with the release key:
//
//   WWW/releases/<id>/{programas,pacotes,perifericos}/NAME.zip(.sig)
//   WWW/releases/<id>/manifest.json(.sig)
//   WWW/channel.json(.sig)
//
// Stamps in a chain are 14-digit texts fixed when the release is packed and
// carried verbatim to every register: stores never derive them from their
// own clock or file dates (see docs/chain.md, "Time zones").
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalsrv {
class Signer;
class Verifier;
}  // namespace kalsrv

namespace kalsrv::chain {

// Anything malformed in a document; the message says what and where.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ManifestFile {
    std::string folder;      // "programas", "pacotes" or "perifericos"
    std::string name;        // the archive's name, "Kal.exe.zip", as its .sig names it
    std::string stamp;       // "YYYYMMDDhhmmss", as its .sig signs it
    std::uint64_t size = 0;  // of the archive
    std::string sha256;      // of the archive, 64 lower-case hex digits
    bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
    std::string release;              // the release id, also its folder name
    std::string created;              // "YYYY-MM-DDThh:mm:ssZ"
    std::vector<ManifestFile> files;  // sorted by folder, then name
    bool operator==(const Manifest&) const = default;
};

struct Ring {
    std::string name;
    std::vector<std::string> stores;  // store codes; empty: every store no other ring names
    std::string release;
    bool operator==(const Ring&) const = default;
};

struct Channel {
    std::uint64_t serial = 0;  // only grows; a store refuses a lower one
    std::string expires;       // "YYYY-MM-DDThh:mm:ssZ"
    bool halted = false;       // no store switches release while set
    std::vector<Ring> rings;   // first match wins; an "all others" ring, if any, is last
    bool operator==(const Channel&) const = default;
};

// Parse checks every field (types, ids, names, stamps, digests, duplicates)
// and throws FormatError. Print gives the one text parse reads back.
Manifest parse_manifest(std::string_view json_text);
std::string print_manifest(const Manifest& m);
Channel parse_channel(std::string_view json_text);
std::string print_channel(const Channel& c);

// The ring that serves a store: the first ring naming it, else the ring of
// all others, else none.
const Ring* ring_for_store(const Channel& c, std::string_view store_code);

// Empty when the text can be a release id (a path segment: 1-64 of
// A-Z a-z 0-9 . _ -, not starting with '.'), else why not.
std::string release_id_problem(std::string_view id);
// The same for a store code (1-32 of A-Z a-z 0-9 _ -).
std::string store_code_problem(std::string_view code);

// "YYYY-MM-DDThh:mm:ssZ" <-> seconds since the epoch; parse throws FormatError.
std::string utc_text(std::time_t t);
std::time_t parse_utc_text(std::string_view text);

// A chain stamp: the time in UTC as "YYYYMMDDhhmmss"; even: odd seconds
// lowered, as registers read program and package dates.
std::string chain_stamp(std::time_t t, bool even);
// The instant a chain stamp names; throws FormatError unless it is 14 digits
// of a real date and time.
std::time_t chain_stamp_time(std::string_view stamp);

// The chain's series in a store's /metrics that the head office's
// Prometheus rules and "kalsrv rollout promote" read. Labels stay bounded:
// releases are the few a store keeps, states the fleet status's six.
namespace metric {
// 1, labelled store (its code) and ring (its ring in the channel it follows).
inline constexpr const char* kInfo = "kalsrv_chain_info";
// 1 for the release the store serves, labelled release.
inline constexpr const char* kServed = "kalsrv_chain_release_served";
// Registers by the release their last run was given and their state
// (up_to_date, updating, stuck, failing, silent, behind): labels release, state.
inline constexpr const char* kRegisters = "kalsrv_chain_registers";
inline constexpr const char* kChannelSerial = "kalsrv_chain_channel_serial";
// 1 while the channel the store took has expired.
inline constexpr const char* kChannelExpired = "kalsrv_chain_channel_expired";
// When the store last fetched and verified a channel.
inline constexpr const char* kLastChannel = "kalsrv_chain_last_channel_timestamp_seconds";
// 1 when the store's last poll ended with the wanted release served.
inline constexpr const char* kFollowingOk = "kalsrv_chain_following_ok";
}  // namespace metric

// The signature file of a document: <doc>.sig beside <doc>.
// Its text is {"sha256": hex of the document's bytes, "signature": base64 of
// the release key's signature over "KALDOC1\n" sha256hex "\n"}.
std::string document_statement(std::string_view sha256_hex);
std::string sign_document(const kalsrv::Signer& signer, std::string_view bytes);
// Throws FormatError saying why unless sig_text is a signature of exactly
// these bytes by the key.
void verify_document(const kalsrv::Verifier& pubkey, std::string_view bytes, std::string_view sig_text);

}  // namespace kalsrv::chain
