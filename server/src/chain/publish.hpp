// The head office's side of a chain: releases written under their own id
// into the origin's folder, each with a signed manifest.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "chain/formats.hpp"

namespace kalsrv {
class Signer;
class Verifier;
}  // namespace kalsrv

namespace kalsrv::chain {

// WWW/releases/<id>
std::filesystem::path release_dir(const std::filesystem::path& www, const std::string& id);

// The stamps every release at the origin gave each file. A register holds
// some release's copy of a file, and fetches only a copy with a later stamp:
// so a file gets a stamp later than any it ever had, unless its archive is
// the very one of its latest stamp, which every register that holds that
// stamp already has.
class StampHistory {
public:
    // Reads WWW/releases/*/manifest.json; throws Fatal on one that does not
    // verify with the key or parse: a stamp planted at the origin would
    // otherwise be signed into every later release.
    static StampHistory load(const std::filesystem::path& www, const Verifier& verifier);

    void add(const Manifest& m);
    // The stamp for this archive of folder/name, at the earliest at t.
    std::string assign(const std::string& folder, const std::string& name, const std::string& sha256,
                       std::time_t t) const;

private:
    std::map<std::string, ManifestFile> latest_;  // by folder + "/" + lower-case name
};

// Packs the release folder into WWW/releases/<id>/ with signatures and a
// signed manifest; the folder appears whole or not at all. Refuses an id
// already at the origin.
Manifest pack_release(const std::filesystem::path& release, const Signer& signer, const std::filesystem::path& www,
                      const std::string& id, std::time_t now);

// A new release new_id with the archives of release from_id, each under a
// stamp later than any it had (kept where the latest copy is this one),
// signed again. Rollback publishes older files this way, as registers take
// only newer ones.
Manifest republish_release(const Signer& signer, const std::filesystem::path& www, const std::string& from_id,
                           const std::string& new_id, std::time_t now);

// Reads and checks WWW/releases/<id>/manifest.json against its signature.
Manifest read_manifest(const std::filesystem::path& www, const std::string& id, const Verifier& verifier);

// Write-then-rename, so the origin never serves half a file.
void write_atomically(const std::filesystem::path& path, const std::string& data);

}  // namespace kalsrv::chain
