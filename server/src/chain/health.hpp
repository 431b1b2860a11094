// Whether a ring is healthy on a release, as the head office's Prometheus
// sees it: the question "kalsrv rollout promote" asks before it moves the
// release on to the next ring.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/formats.hpp"

namespace kalsrv::chain {

// Prometheus' HTTP API: the body of GET /api/v1/query?query=PROMQL.
class PrometheusApi {
public:
    virtual ~PrometheusApi() = default;
    virtual std::string query(const std::string& promql) = 0;
};

// The real one, at a base URL such as http://prometheus:9090/.
std::unique_ptr<PrometheusApi> prometheus_at(const std::string& base_url);

struct Sample {
    std::map<std::string, std::string> labels;
    double value = 0;
};
// The samples of an instant-vector answer; throws FormatError on an error
// answer or anything else.
std::vector<Sample> parse_vector(const std::string& body);

struct HealthRule {
    double min_up_to_date = 0.95;  // of the ring's registers that are not silent
    int minutes = 30;              // held for this long, with none failing
};

struct HealthVerdict {
    bool healthy = false;
    std::vector<std::string> reasons;   // why not healthy; empty when healthy
    std::vector<std::string> holding;   // stores and their registers not yet on the release
    std::vector<std::string> evidence;  // each query and its answer, for the log
};

HealthVerdict ring_health(PrometheusApi& prometheus, const Ring& ring, const std::string& release,
                          const HealthRule& rule);

}  // namespace kalsrv::chain
