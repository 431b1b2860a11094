// A store following the head office: polls the signed channel, fetches the
// release its ring names, verifies every archive against the release key
// and the manifest, and has the cache switch to it only when all of it is
// there and right. Whatever fails, the release served goes on being served.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "chain/formats.hpp"
#include "chain/http_client.hpp"
#include "chain/release_cache.hpp"
#include "log.hpp"
#include "signing.hpp"

namespace kalsrv::chain {

struct FollowOptions {
    std::string origin;  // the URL that holds channel.json and releases/, ending with "/"
    std::string store;   // this store's code, as the channel's rings name it
    std::chrono::seconds poll{60};
    double jitter = 0.25;  // each wait is poll, up to this share longer or shorter, at random
    HttpOptions http;
};

// Why a channel was refused, for the metrics.
enum class Refusal { Signature, Serial, Malformed };
inline constexpr const char* kRefusalNames[] = {"signature", "serial", "malformed"};

// What the follower knows now, for the log, /metrics and the status page.
struct FollowState {
    uint64_t serial = 0;   // of the channel taken; 0: none yet
    std::string expires;   // of that channel
    bool expired = false;  // it has: nothing is switched until a new one comes
    bool halted = false;
    std::string ring;              // the ring naming this store; "" when none does
    std::string wanted;            // the release that ring names
    std::string served;            // the release served; "" when none yet
    std::string problem;           // why the last round did not end with the wanted release served; "" when it did
    std::time_t last_channel = 0;  // when a channel was last fetched and verified
    uint64_t polls = 0, failed_polls = 0;
    std::map<std::string, uint64_t> refused;  // by kRefusalNames
    uint64_t origin_bytes = 0;                // archive bytes fetched from the origin
    uint64_t corrupt_archives = 0;            // fetched and found not to be what the manifest says
    uint64_t switches = 0;
};

class Follower {
public:
    // Takes up the channel an earlier run kept in the cache folder, so an
    // older serial is refused across restarts too.
    Follower(FollowOptions options, ReleaseCache& cache, const Verifier& verifier, Log& log);

    // One round; never throws: what went wrong is logged and kept in state().
    void poll();
    FollowState state() const;
    // How long to wait before the next round: poll, spread by the jitter.
    std::chrono::milliseconds next_wait() const;
    // Ends a transfer in progress; for a stopping server.
    void stop() { http_.cancel(); }

private:
    std::string fetch_channel();  // the channel's bytes, checked; throws with the reason
    void refuse(Refusal why, const std::string& message);
    void fetch_release(const std::string& id);
    void fetch_archive(const std::string& base, const ManifestFile& f, const std::filesystem::path& dir);
    void check_signature(const ManifestFile& f, const std::string& sig);

    FollowOptions options_;
    ReleaseCache& cache_;
    const Verifier& verifier_;
    Log& log_;
    HttpClient http_;
    std::string channel_text_;  // the channel taken, as signed
    mutable std::mutex mutex_;
    FollowState state_;
};

// Thrown for a channel refused, with the reason.
struct ChannelRefused : std::runtime_error {
    ChannelRefused(Refusal r, const std::string& what) : std::runtime_error(what), reason(r) {}
    Refusal reason;
};

}  // namespace kalsrv::chain
