// What a following store tells about the chain: metrics for the head
// office's Prometheus, notices for the status page.
#pragma once

#include <string>
#include <vector>

#include "chain/follower.hpp"
#include "chain/release_cache.hpp"
#include "status/recorder.hpp"

namespace kalsrv::chain {

// Prometheus text: the release served and wanted, the channel's serial,
// expiry and halt, the polls, refusals and bytes fetched, the cache, and the
// registers in each state on each release. Release labels are only the
// releases kept (plus "other" and "none"), so a register cannot grow the
// series with names of its own.
std::string follow_metrics(const FollowState& state, const ReleaseCache& cache, const std::string& store,
                           const status::Snapshot& snapshot);

std::vector<std::string> follow_notices(const FollowState& state);

}  // namespace kalsrv::chain
