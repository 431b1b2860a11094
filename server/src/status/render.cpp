#include "status/render.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kalsrv::status {

using nlohmann::json;

namespace {

// Worst first: what IT must look at leads the table.
int severity(State s) {
    switch (s) {
        case State::Failing: return 0;
        case State::Stuck: return 1;
        case State::Behind: return 2;
        case State::Silent: return 3;
        case State::Updating: return 4;
        case State::UpToDate: return 5;
    }
    return 6;
}

// The server's local time for people, UTC in ISO 8601 for programs.
std::string time_text(TimePoint t, bool utc) {
    const time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
std::string local_text(TimePoint t) { return time_text(t, false); }
std::string utc_text(TimePoint t) { return time_text(t, true); }

std::string ago(TimePoint then, TimePoint now) {
    long long s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (s < 0) s = 0;
    if (s < 120) return std::to_string(s) + " s ago";
    if (s < 7200) return std::to_string(s / 60) + " min ago";
    if (s < 172800) return std::to_string(s / 3600) + " h ago";
    return std::to_string(s / 86400) + " days ago";
}

std::string bytes_text(uint64_t b) {
    char buf[32];
    if (b < 10000)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
    else if (b < 10'000'000)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(b) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(b) / 1e6);
    return buf;
}

std::vector<const RegisterView*> sorted(const Snapshot& s, SortBy by) {
    std::vector<const RegisterView*> v;
    for (const auto& r : s.registers) v.push_back(&r);
    std::stable_sort(v.begin(), v.end(), [by](const RegisterView* a, const RegisterView* b) {
        const TimePoint ta = a->reg.runs.back().end, tb = b->reg.runs.back().end;
        switch (by) {
            case SortBy::State:
                if (severity(a->verdict.state) != severity(b->verdict.state))
                    return severity(a->verdict.state) < severity(b->verdict.state);
                return ta > tb;
            case SortBy::Contact: return ta > tb;
            case SortBy::Register: return a->reg.key < b->reg.key;
        }
        return false;
    });
    return v;
}

std::string summary_text(const Snapshot& s) {
    std::string t = std::to_string(s.registers.size()) + (s.registers.size() == 1 ? " register: " : " registers: ");
    for (size_t i = 0; i < kStates.size(); ++i) {
        if (i) t += ", ";
        t += std::to_string(s.counts[i]) + " " + std::string(state_text(kStates[i]));
    }
    return t;
}

std::string display_name(const Register& r) {
    if (r.store.empty() && r.caixa.empty()) return "(not named yet)";
    return "store " + r.store + ", register " + r.caixa;
}

std::string duration_text(TimePoint a, TimePoint b) {
    long long s = std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
    return s < 120 ? std::to_string(s) + " s" : std::to_string(s / 60) + " min";
}

constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0;padding:0 .8em 1em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:.6em 0 .2em}h2{font-size:1.1em;margin:1em 0 .3em}
.wrap{overflow-x:auto}table{border-collapse:collapse;width:100%;background:#fff;font-size:.92em}
th,td{border:1px solid #ddd;padding:.35em .5em;text-align:left;vertical-align:top}
th{background:#eee}th a{color:inherit}td.files{font-size:.9em}
.state{font-weight:600;white-space:nowrap;border-radius:.3em;padding:.1em .4em}
.up_to_date{background:#d9f2d9}.updating{background:#d9e8fb}.stuck{background:#ffd9b3}
.failing{background:#f8c8c8}.silent{background:#e4e4e4}.behind{background:#fff0a0}
#summary{font-size:1.05em;margin:.3em 0 .8em}.alert{background:#fff3cd;border:1px solid #e0c060;padding:.4em .6em}.note{color:#666;font-size:.85em}
ul{margin:.2em 0;padding-left:1.1em}details summary{cursor:pointer;color:#555}
@media (max-width:700px){#registers thead{display:none}#registers tr{display:block;
border:1px solid #ccc;margin:0 0 .6em;background:#fff}#registers td{display:block;border:0;
padding:.15em .5em}#registers td::before{content:attr(data-label) ": ";color:#666;font-size:.85em}
#sort a{margin-right:.8em}}
@media (min-width:701px){#sort{display:none}}
)";

}  // namespace

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view name) {
    for (std::string_view q = query; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

SortBy sort_from_query(std::string_view query) {
    for (std::string_view q = query; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair == "sort=contact") return SortBy::Contact;
        if (pair == "sort=register") return SortBy::Register;
    }
    return SortBy::State;
}

std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, SortBy sort,
                        const Settings& settings, size_t page) {
    const auto rows = sorted(s, sort);
    const size_t pages = std::max<size_t>(1, (rows.size() + kPerPage - 1) / kPerPage);
    page = std::clamp<size_t>(page, 1, pages);
    const char* sort_name = sort == SortBy::Contact ? "contact" : sort == SortBy::Register ? "register" : "state";
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"30\">"
         "<title>kalsrv: registers</title><style>";
    h += kStyle;
    h += "</style></head><body>\n<h1>Registers</h1>\n";
    if (!s.store_problem.empty())
        h += "<p id=\"store-problem\" class=\"alert\">" + html_escape(s.store_problem) + "</p>\n";
    h += "<p id=\"summary\">" + html_escape(summary_text(s)) + "</p>\n";
    h += "<p class=\"note\">" + local_text(s.now) + ", server time; sorted by " + sort_name + "; silent after " +
         std::to_string(settings.silent_after.count() / 3600) +
         " h without a run; this page refreshes every 30 s.</p>\n";
    h += "<p id=\"sort\">Sort by <a href=\"?sort=state\">state</a><a href=\"?sort=contact\">last "
         "contact</a><a href=\"?sort=register\">register</a></p>\n";
    h += "<div class=\"wrap\"><table id=\"registers\"><thead><tr>"
         "<th><a href=\"?sort=register\">Register</a></th><th>Address</th>"
         "<th><a href=\"?sort=state\">State</a></th>"
         "<th><a href=\"?sort=contact\">Last contact</a></th><th>Last run</th>"
         "<th>Files of the last run</th></tr></thead><tbody>\n";
    for (size_t i = (page - 1) * kPerPage; i < rows.size() && i < page * kPerPage; ++i) {
        const RegisterView* v = rows[i];
        const Run& run = v->reg.runs.back();
        const std::string key(state_key(v->verdict.state));
        h += "<tr data-key=\"" + html_escape(v->reg.key) + "\" data-state=\"" + key + "\">";
        h += "<td class=\"register\" data-label=\"Register\">" + html_escape(display_name(v->reg)) + "</td>";
        h += "<td class=\"address\" data-label=\"Address\">" + html_escape(v->reg.address) + "</td>";
        h += "<td class=\"state-cell\" data-label=\"State\"><span class=\"state " + key + "\">" +
             std::string(state_text(v->verdict.state)) + "</span>";
        if (v->verdict.in_progress) h += " <span class=\"note\">(run in progress)</span>";
        const Verdict& vd = v->verdict;
        if (!vd.stuck.empty() || !vd.problems.empty() || !vd.behind.empty() || !vd.silent_reason.empty()) {
            h += "<ul class=\"why\">";
            if (!vd.silent_reason.empty()) h += "<li>" + html_escape(vd.silent_reason) + "</li>";
            if (vd.stuck_since) h += "<li>stuck since " + local_text(*vd.stuck_since) + "</li>";
            for (const auto& x : vd.stuck) h += "<li>fetched again: " + html_escape(x) + "</li>";
            if (vd.behind_since) h += "<li>behind since " + local_text(*vd.behind_since) + "</li>";
            for (const auto& x : vd.behind) h += "<li>" + html_escape(x) + "</li>";
            for (const auto& x : vd.problems) h += "<li>" + html_escape(x) + "</li>";
            h += "</ul>";
        }
        h += "</td>";
        h += "<td class=\"contact\" data-label=\"Last contact\">" + local_text(run.end) + "<br><span class=\"note\">" +
             ago(run.end, s.now) + "</span></td>";
        h += "<td class=\"run\" data-label=\"Last run\">" + local_text(run.start) + ", " +
             duration_text(run.start, run.end) + ", " + std::to_string(run.requests) + " requests";
        if (!run.peripheral_switch.empty()) h += "<br>peripherals: " + html_escape(run.peripheral_switch);
        h += "</td><td class=\"files\" data-label=\"Files\">";
        if (run.fetches.empty()) {
            h += "nothing fetched";
        } else {
            h += "<ul>";
            for (const auto& f : run.fetches) {
                h += "<li>" + html_escape(f.name) + (f.stamp.empty() ? "" : " of " + html_escape(stamp_date(f.stamp))) +
                     ", " + bytes_text(f.bytes);
                if (!f.complete)
                    h += ", cut short";
                else if (!f.signature)
                    h += ", no signature";
                h += "</li>";
            }
            h += "</ul>";
        }
        if (!run.listed.empty()) {
            h += "<details><summary>" + std::to_string(run.listed.size()) +
                 (run.listed.size() == 1 ? " file" : " files") + " listed</summary><ul>";
            for (const auto& l : run.listed)
                h += "<li>" + html_escape(l.area) + "/" + html_escape(l.name) + " " + html_escape(stamp_date(l.stamp)) +
                     "</li>";
            h += "</ul></details>";
        }
        h += "</td></tr>\n";
    }
    h += "</tbody></table></div>\n";
    if (pages > 1) {
        h += "<p id=\"pages\">Page " + std::to_string(page) + " of " + std::to_string(pages) + ":";
        for (size_t p = 1; p <= pages; ++p)
            h += p == page ? " <b>" + std::to_string(p) + "</b>"
                           : " <a href=\"?sort=" + std::string(sort_name) + "&amp;page=" + std::to_string(p) + "\">" +
                                 std::to_string(p) + "</a>";
        h += "</p>\n";
    }
    h += "<h2>Release</h2>\n<div class=\"wrap\"><table id=\"release\">"
         "<thead><tr><th>Folder</th><th>File</th><th>Stamp</th><th>Size</th></tr></thead><tbody>\n";
    for (const auto& f : release)
        h += "<tr><td>" + html_escape(f.area) + "</td><td>" + html_escape(f.name) + "</td><td>" +
             html_escape(stamp_date(f.stamp)) + "</td><td>" + bytes_text(f.size) + "</td></tr>\n";
    h += "</tbody></table></div>\n<p class=\"note\">Also as <a href=\"/status.json\">JSON</a> "
         "and <a href=\"/metrics\">metrics</a>.</p>\n";
    if (s.signed_in)
        h += "<form method=\"post\" action=\"/status/logout\"><button type=\"submit\">Sign out</button></form>\n";
    h += "</body></html>\n";
    return h;
}

std::string render_json(const Snapshot& s, const std::vector<ReleaseFile>& release, const Settings& settings,
                        size_t page) {
    json counts = json::object();
    for (size_t i = 0; i < kStates.size(); ++i) counts[std::string(state_key(kStates[i]))] = s.counts[i];
    json regs = json::array();
    const auto rows = sorted(s, SortBy::Register);
    const size_t pages = std::max<size_t>(1, (rows.size() + kPerPage - 1) / kPerPage);
    page = std::clamp<size_t>(page, 1, pages + 1);
    for (size_t i = (page - 1) * kPerPage; i < rows.size() && i < page * kPerPage; ++i) {
        const RegisterView* v = rows[i];
        const Run& run = v->reg.runs.back();
        json fetched = json::array(), listed = json::array();
        for (const auto& f : run.fetches)
            fetched.push_back({{"area", f.area},
                               {"name", f.name},
                               {"stamp", f.stamp},
                               {"bytes", f.bytes},
                               {"complete", f.complete},
                               {"signature", f.signature}});
        for (const auto& l : run.listed) listed.push_back({{"area", l.area}, {"name", l.name}, {"stamp", l.stamp}});
        regs.push_back(
            {{"key", v->reg.key},
             {"store", v->reg.store},
             {"register", v->reg.caixa},
             {"address", v->reg.address},
             {"state", state_key(v->verdict.state)},
             {"in_progress", v->verdict.in_progress},
             {"stuck", v->verdict.stuck},
             {"stuck_since", v->verdict.stuck_since ? json(utc_text(*v->verdict.stuck_since)) : json(nullptr)},
             {"behind", v->verdict.behind},
             {"behind_since", v->verdict.behind_since ? json(utc_text(*v->verdict.behind_since)) : json(nullptr)},
             {"silent_reason", v->verdict.silent_reason},
             {"conflicts",
              [&] {
                  json c = json::array();
                  for (const auto& x : v->reg.conflicts) c.push_back(x.address);
                  return c;
              }()},
             {"problems", v->verdict.problems},
             {"last_contact", utc_text(run.end)},
             {"runs_known", v->runs_known},
             {"last_run",
              {{"start", utc_text(run.start)},
               {"end", utc_text(run.end)},
               {"requests", run.requests},
               {"peripheral_switch", run.peripheral_switch},
               {"errors", run.errors},
               {"fetched", fetched},
               {"listed", listed}}}});
    }
    json rel = json::array();
    for (const auto& f : release)
        rel.push_back({{"area", f.area}, {"name", f.name}, {"stamp", f.stamp}, {"size", f.size}});
    json doc{{"generated", utc_text(s.now)},
             {"silent_after_seconds", settings.silent_after.count()},
             {"summary", counts},
             {"state_file_problem", s.store_problem.empty() ? json(nullptr) : json(s.store_problem)},
             {"registers_total", rows.size()},
             {"page", page},
             {"pages", pages},
             {"per_page", kPerPage},
             {"next", page < pages ? json("/status.json?page=" + std::to_string(page + 1)) : json(nullptr)},
             {"registers", regs},
             {"release", rel}};
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string render_metrics(const Snapshot& s) {
    std::string m;
    m += "# HELP kalsrv_registers Registers in each state.\n# TYPE kalsrv_registers gauge\n";
    for (size_t i = 0; i < kStates.size(); ++i)
        m += "kalsrv_registers{state=\"" + std::string(state_key(kStates[i])) + "\"} " + std::to_string(s.counts[i]) +
             "\n";
    m += "# HELP kalsrv_requests_total Requests answered, by kind and HTTP status.\n"
         "# TYPE kalsrv_requests_total counter\n";
    for (const auto& [k, n] : s.counters.requests)
        m += "kalsrv_requests_total{kind=\"" + k.first + "\",code=\"" + std::to_string(k.second) + "\"} " +
             std::to_string(n) + "\n";
    m += "# HELP kalsrv_sent_bytes_total Body bytes sent, by kind of request.\n"
         "# TYPE kalsrv_sent_bytes_total counter\n";
    for (const auto& [k, n] : s.counters.bytes)
        m += "kalsrv_sent_bytes_total{kind=\"" + k + "\"} " + std::to_string(n) + "\n";
    return m;
}

std::string render_login(bool failed, long long wait_seconds) {
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>kalsrv: sign in</title><style>";
    h += kStyle;
    h += "</style></head><body><h1>Registers</h1><p>This page lists the store's registers. "
         "From another computer it needs the admin token kalsrv was started with.</p>";
    if (failed) h += "<p id=\"failed\"><b>That token is not right.</b></p>";
    if (wait_seconds > 0)
        h += "<p id=\"wait\">Too many wrong tokens from this computer: try again in " + std::to_string(wait_seconds) +
             " s.</p>";
    h += "<form method=\"post\" action=\"/status/login\"><input type=\"password\" name=\"token\" "
         "autocomplete=\"current-password\" aria-label=\"admin token\"> "
         "<button type=\"submit\">Sign in</button></form></body></html>\n";
    return h;
}

}  // namespace kalsrv::status
