/*
 * Turns Prometheus answers into a verdict on one ring and one release. ring_health builds PromQL
 * texts, sends each through the PrometheusApi it is given, has parse_vector turn the JSON body
 * into samples, and sorts what they show into reasons, which make the ring unhealthy, and holding,
 * which only informs. An exception from the transport or the parser passes straight through, so a
 * failed query yields no verdict at all rather than an unhealthy one.
 */
#include "chain/health.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "chain/http_client.hpp"
#include "util.hpp"

namespace kalsrv::chain {

namespace {

// JSON escaping serves as PromQL quoting: a quote or backslash in a ring or release name stays
// inside the label's string. dump throws on text that is not valid UTF-8.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// For messages only, with four significant digits: 93.456 prints as 93.46. Comparisons use the
// unrounded doubles.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

std::string answer_text(const std::vector<Sample>& v) {
    if (v.empty()) return "(no data)";
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += "; ";
        std::string labels;
        for (const auto& [k, val] : s.labels) labels += (labels.empty() ? "" : ",") + k + "=" + val;
        out += "{" + labels + "} " + number(s.value);
    }
    return out;
}

std::string label(const Sample& s, const char* name) {
    auto it = s.labels.find(name);
    return it == s.labels.end() ? std::string() : it->second;
}

// Bytes are taken as unsigned so that the shift gives an index of 0 to 15 and isalnum gets a value
// it accepts: '{' is 0x7B and becomes %7B.
std::string percent_encoded(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class HttpPrometheus : public PrometheusApi {
public:
    explicit HttpPrometheus(std::string base) : base_(std::move(base)) {
        HttpOptions o;
        o.attempts = 3;
        client_ = std::make_unique<HttpClient>(o);
    }
    std::string query(const std::string& promql) override {
        // A refused query answers 400 or 422 with the reason in its body.
        Fetched f = client_->fetch(base_ + "api/v1/query?query=" + percent_encoded(promql));
        // fetch has already thrown for a 5xx that outlasted its tries, so this meets answers such
        // as 404. A body with a status field goes on to parse_vector, which reports Prometheus'
        // own reason.
        if (f.status != 200 && f.body.find("\"status\"") == std::string::npos)
            throw HttpError("Prometheus at " + base_ + " answered HTTP " + std::to_string(f.status), f.status);
        return f.body;
    }

private:
    std::string base_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace

std::unique_ptr<PrometheusApi> prometheus_at(const std::string& base_url) {
    if (base_url.rfind("http://", 0) != 0 && base_url.rfind("https://", 0) != 0)
        throw FormatError("the Prometheus address must start with http:// or https://, got " + printable(base_url));
    // query appends a relative path, so the base must end in a slash. The scheme test above has
    // ruled out an empty text, which back() could not take.
    return std::make_unique<HttpPrometheus>(base_url.back() == '/' ? base_url : base_url + "/");
}

std::vector<Sample> parse_vector(const std::string& body) {
    // With exceptions off, a broken text gives a discarded value, which is no object and fails the
    // next test.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) throw FormatError("Prometheus answered something that is not JSON");
    if (j.value("status", "") != "success")
        throw FormatError("Prometheus refused the query: " +
                          printable(j.value("error", std::string("no reason given"))));
    // On this non-const object a missing key yields null, which the is_object test turns into a
    // FormatError.
    const auto& data = j["data"];
    if (!data.is_object() || data.value("resultType", "") != "vector" || !data["result"].is_array())
        throw FormatError("Prometheus answered no instant vector");
    std::vector<Sample> out;
    for (const auto& r : data["result"]) {
        if (!r.is_object() || !r["metric"].is_object() || !r["value"].is_array() || r["value"].size() != 2 ||
            !r["value"][1].is_string())
            throw FormatError("Prometheus answered a sample of an unknown shape");
        Sample s;
        for (const auto& [k, v] : r["metric"].items())
            if (v.is_string()) s.labels[k] = v.get<std::string>();
        const std::string text = r["value"][1].get<std::string>();
        try {
            // stod also reads NaN and +Inf, which Prometheus can answer, so a caller must expect
            // them.
            s.value = std::stod(text);
        } catch (const std::exception&) {
            throw FormatError("Prometheus answered a value that is not a number: " + printable(text));
        }
        out.push_back(std::move(s));
    }
    return out;
}

HealthVerdict ring_health(PrometheusApi& prometheus, const Ring& ring, const std::string& release,
                          const HealthRule& rule) {
    HealthVerdict v;
    const std::string sel = "ring=" + quoted(ring.name) + ",release=" + quoted(release);
    const std::string window = "[" + std::to_string(rule.minutes) + "m]";
    auto ask = [&](const std::string& promql) {
        auto samples = parse_vector(prometheus.query(promql));
        v.evidence.push_back(promql + " -> " + answer_text(samples));
        return samples;
    };
    const std::string pct = number(rule.min_up_to_date * 100) + " %";

    // The ring as a whole: the lowest share up to date over the window, and
    // the most registers failing in it.
    const std::string ratio_series = "kalsrv:ring_up_to_date:ratio{" + sel + "}";
    const auto ratio = ask("min_over_time(" + ratio_series + window + ")");
    const auto failing = ask("max_over_time(kalsrv:ring_failing:sum{" + sel + "}" + window + ")");
    // Reported already at the window's start: a shorter history is no proof.
    const auto at_start = ask(ratio_series + " offset " + std::to_string(rule.minutes) + "m");
    const std::string mins = std::to_string(rule.minutes) + " min";

    // At most one reason comes from the share. The negated >= also catches NaN, which a plain <
    // would let pass. With a rule of 0.95 over 30 minutes, a single dip to 0.93 gives a reason,
    // and so does a steady 0.99 that has no sample 30 minutes back.
    if (ratio.empty())
        v.reasons.push_back("ring " + ring.name + ": no register reports release " + release + " up to date");
    else if (!(ratio.front().value >= rule.min_up_to_date))
        v.reasons.push_back("ring " + ring.name + ": " + number(ratio.front().value * 100) +
                            " % of its registers up to date on " + release + " at the lowest in the last " + mins +
                            ", below " + pct);
    else if (at_start.empty())
        v.reasons.push_back("ring " + ring.name + ": release " + release + " has been reported for less than " + mins);
    // No failing series counts as none failing; the ratio above is what demands that data exist.
    const double failing_max = failing.empty() ? 0 : failing.front().value;
    if (failing_max > 0)
        v.reasons.push_back("ring " + ring.name + ": up to " + number(failing_max) + " registers failing on " +
                            release + " in the last " + mins);

    // Store by store, now: who holds the ring back.
    // A store names its code and ring in its info series.
    const std::string in_ring = " * on (job, instance) group_left (store, ring) " + std::string(metric::kInfo) +
                                "{ring=" + quoted(ring.name) + "}";
    const auto serving = ask("max by (store, release) (" + std::string(metric::kServed) + in_ring + ")");
    std::set<std::string> reporting;
    for (const auto& s : serving) {
        const std::string store = label(s, "store"), rel = label(s, "release");
        reporting.insert(store);
        if (rel != release) v.holding.push_back("store " + store + ": still serves release " + rel);
    }
    // The ring of all others lists no codes, so this loop adds nothing for it.
    for (const auto& code : ring.stores)
        if (!reporting.count(code))
            v.reasons.push_back("store " + code + ": reports nothing (down, not following, or not scraped)");
    const auto registers = ask("sum by (store, release, state) (" + std::string(metric::kRegisters) +
                               "{state!=\"silent\"}" + in_ring + ") > 0");
    for (const auto& s : registers) {
        const std::string rel = label(s, "release"), state = label(s, "state");
        if (rel == release && state == "up_to_date") continue;
        v.holding.push_back("store " + label(s, "store") + ": " + number(s.value) + " register" +
                            (s.value == 1 ? "" : "s") + " " + state + " on release " + (rel.empty() ? "?" : rel) +
                            " (its /status page names them)");
    }
    // holding has no say here: with a rule of 0.95, 2 registers of 100 still updating are listed
    // there while the ring passes.
    v.healthy = v.reasons.empty();
    return v;
}

}  // namespace kalsrv::chain
