/*
 * Renders one FollowState for two readers: follow_metrics writes Prometheus text, follow_notices
 * writes sentences. Neither changes what it is given nor keeps anything between calls, so the
 * numbers are as old as the state and snapshot passed in. The metrics join three sources: the
 * follower's counters, the cache's list of kept releases, and the registers of the status
 * snapshot, which are counted per release and state at the end. Fields with no value yet leave out
 * their sample or their phrase rather than print an empty one.
 */
#include "chain/follow_status.hpp"

#include <algorithm>
#include <map>

namespace kalsrv::chain {

namespace {

// Gives the two header lines that come before a metric's samples. The name has to equal the one on
// those samples, or Prometheus will not tie the help and type to them. Counters must pass their
// type, since the default is gauge.
std::string gauge(const std::string& name, const std::string& help, const std::string& type = "gauge") {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string follow_metrics(const FollowState& st, const ReleaseCache& cache, const std::string& store,
                           const status::Snapshot& snap) {
    // Read once, so that the count of kept releases and the release labels further down come from
    // the same list.
    const std::vector<std::string> kept = cache.kept_ids();
    std::string m;
    m += gauge(metric::kInfo, "The store's code and the ring the channel puts it in.");
    m += std::string(metric::kInfo) + "{store=\"" + store + "\",ring=\"" + st.ring + "\"} 1\n";
    m += gauge(metric::kServed, "The release this store serves (1), by id.");
    // Before the first release only the header is written: a sample with an empty release label
    // would look like a release being served.
    if (!st.served.empty()) m += std::string(metric::kServed) + "{release=\"" + st.served + "\"} 1\n";
    m += gauge("kalsrv_chain_release_wanted", "The release the channel names for this store's ring (1), by id.");
    if (!st.wanted.empty()) m += "kalsrv_chain_release_wanted{release=\"" + st.wanted + "\"} 1\n";
    m += gauge(metric::kChannelSerial, "Serial of the channel taken; 0 before the first.");
    m += std::string(metric::kChannelSerial) + " " + std::to_string(st.serial) + "\n";
    m += gauge(metric::kChannelExpired, "1 when the channel taken has expired: no release is switched.");
    m += std::string(metric::kChannelExpired) + " " + std::string(st.expired ? "1" : "0") + "\n";
    m += gauge("kalsrv_chain_channel_halted", "1 when the channel taken is halted.");
    m += "kalsrv_chain_channel_halted " + std::string(st.halted ? "1" : "0") + "\n";
    if (!st.expires.empty()) {
        m += gauge("kalsrv_chain_channel_expiry_timestamp_seconds", "When the channel taken expires.");
        // The time is parsed before anything is appended, so a text that does not parse leaves out
        // this one sample and the rest of the metrics still come out.
        try {
            m += "kalsrv_chain_channel_expiry_timestamp_seconds " + std::to_string(parse_utc_text(st.expires)) + "\n";
        } catch (const FormatError&) {}
    }
    m += gauge(metric::kLastChannel, "When a channel was last fetched and found good; 0: never since start.");
    m += std::string(metric::kLastChannel) + " " + std::to_string(st.last_channel) + "\n";
    m += gauge(metric::kFollowingOk, "1 when the last poll ended with the wanted release served.");
    // An empty problem is also the state before the first round, so a poll must have been counted
    // before this can read 1.
    m += std::string(metric::kFollowingOk) + " " + std::string(st.problem.empty() && st.polls ? "1" : "0") + "\n";
    m += gauge("kalsrv_chain_polls_total", "Polls of the channel, and those that failed.", "counter");
    m += "kalsrv_chain_polls_total " + std::to_string(st.polls) + "\n";
    m += gauge("kalsrv_chain_failed_polls_total", "Polls that did not end with the wanted release served.", "counter");
    m += "kalsrv_chain_failed_polls_total " + std::to_string(st.failed_polls) + "\n";
    m += gauge("kalsrv_chain_refused_channels_total", "Channels refused, by reason.", "counter");
    // Walks the fixed names rather than the map, so a reason not met yet is still shown, with 0,
    // and its series exists before the first refusal.
    for (const char* reason : kRefusalNames) {
        const auto it = st.refused.find(reason);
        m += "kalsrv_chain_refused_channels_total{reason=\"" + std::string(reason) + "\"} " +
             std::to_string(it == st.refused.end() ? 0 : it->second) + "\n";
    }
    m += gauge("kalsrv_chain_origin_bytes_total", "Archive bytes fetched from the origin.", "counter");
    m += "kalsrv_chain_origin_bytes_total " + std::to_string(st.origin_bytes) + "\n";
    m += gauge("kalsrv_chain_corrupt_archives_total", "Archives fetched that were not what the manifest says.",
               "counter");
    m += "kalsrv_chain_corrupt_archives_total " + std::to_string(st.corrupt_archives) + "\n";
    m += gauge("kalsrv_chain_switches_total", "Times the store switched the release it serves.", "counter");
    m += "kalsrv_chain_switches_total " + std::to_string(st.switches) + "\n";
    m += gauge("kalsrv_chain_releases_kept", "Releases in the cache, the served one included.");
    m += "kalsrv_chain_releases_kept " + std::to_string(kept.size()) + "\n";
    m += gauge("kalsrv_chain_cache_bytes", "Archive bytes of the releases in the cache.");
    m += "kalsrv_chain_cache_bytes " + std::to_string(cache.bytes_kept()) + "\n";

    // Registers by the release their last run was given, and state.
    std::map<std::pair<std::string, std::string>, size_t> counts;
    // Starts each kept release at 0 in each state. Without this a series would vanish when its
    // last register left that state, instead of dropping to 0.
    for (const auto& s : status::kStates)
        for (const auto& r : kept) counts[{r, std::string(status::state_key(s))}] = 0;
    for (const auto& view : snap.registers) {
        // Only the newest run counts, taken from the back of the list. A register without runs, or
        // whose last run names no release, falls under "none".
        std::string release = view.reg.runs.empty() ? "" : view.reg.runs.back().release;
        if (release.empty())
            release = "none";
        else if (std::find(kept.begin(), kept.end(), release) == kept.end())
            release = "other";
        // The rows for "other" and "none" were not set to 0 above; they come into being here, with
        // the first register that needs them.
        ++counts[{release, std::string(status::state_key(view.verdict.state))}];
    }
    m += gauge(metric::kRegisters, "Registers in each state, by the release their last run was given.");
    for (const auto& [k, n] : counts)
        m += std::string(metric::kRegisters) + "{release=\"" + k.first + "\",state=\"" + k.second + "\"} " +
             std::to_string(n) + "\n";
    return m;
}

std::vector<std::string> follow_notices(const FollowState& st) {
    std::vector<std::string> out;
    // Built in pieces because ring and serial may each be missing. Release 4.2, ring pilot and
    // serial 17 give "Release 4.2 served (ring pilot, channel serial 17)."; without the ring it is
    // "Release 4.2 served (channel serial 17)."; with neither there are no brackets.
    std::string line = st.served.empty() ? "No release served yet" : "Release " + st.served + " served";
    line += st.ring.empty() ? "" : " (ring " + st.ring;
    line +=
        st.serial ? (st.ring.empty() ? " (" : ", ") + std::string("channel serial ") + std::to_string(st.serial) : "";
    line += st.ring.empty() && !st.serial ? "" : ")";
    out.push_back(line + ".");
    if (st.expired)
        out.push_back("The channel expired at " + st.expires +
                      ": no release is switched until the head office publishes a new one.");
    // An expired channel already stops switching, so a halt on top of it is not told a second
    // time.
    if (st.halted && !st.expired)
        out.push_back("The channel is halted: no release is switched until the head office resumes it.");
    if (!st.problem.empty()) out.push_back("Following the head office: " + st.problem + ".");
    return out;
}

}  // namespace kalsrv::chain
