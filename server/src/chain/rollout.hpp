// "kalsrv pack --id" and "kalsrv rollout": the head office publishes
// releases and moves them ring by ring through the signed channel.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/formats.hpp"
#include "chain/health.hpp"

namespace kalsrv::chain {

int pack_command(const std::filesystem::path& release, const std::filesystem::path& key,
                 const std::filesystem::path& www, const std::string& id);
int rollout_command(const std::vector<std::string>& args);

extern const char* const kRolloutUsage;

struct RingSpec {
    std::string name;
    std::vector<std::string> stores;  // empty: all others
};
// Lines "NAME CODE CODE ..." or "NAME *"; '#' starts a comment. Throws Fatal.
std::vector<RingSpec> parse_rings(std::string_view text);

// The steps on the channel itself; serial and expiry are set when it is
// signed (next_serial, expiry_after).

// Release on the first ring. The other rings keep what they take in current
// (a ring new to it takes what the last ring takes), or, with no channel yet,
// base, or release itself when base is empty.
Channel started(const std::optional<Channel>& current, const std::vector<RingSpec>* rings, const std::string& release,
                const std::string& base);
// The first ring that does not take the first ring's release yet.
std::optional<size_t> next_ring(const Channel& c);
// The release rollback goes back to: to when given, else what the last ring
// not on the first ring's release takes. Throws Fatal when there is none.
std::string rollback_target(const Channel& c, const std::string& to);
// Every ring on the first ring's release moves to the republished one;
// the halt is lifted so stores take it.
Channel rolled_back(const Channel& c, const std::string& republished);

std::uint64_t next_serial(const std::optional<Channel>& current, std::time_t now);

struct PromoteResult {
    bool promoted = false;
    Channel channel;                    // the new one when promoted
    std::vector<std::string> messages;  // the decision, the reasons, what Prometheus answered
};
// Moves the first ring's release on to the next ring when every ring that
// has it is healthy; force promotes anyway (and says so). prometheus may be
// null only with force.
PromoteResult promote(const Channel& c, PrometheusApi* prometheus, const HealthRule& rule, bool force);

}  // namespace kalsrv::chain
