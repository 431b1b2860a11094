/*
 * Turns a Snapshot of the registers into the text of an answer: the HTML table, one register's
 * page, the sign-in form, CSV, JSON and Prometheus metrics. A query string becomes a PageQuery in
 * page_query; select then sorts and filters the registers by it, render_html shows one page of the
 * result and render_csv writes all of it. render_json has pages too, but takes no filter. The
 * selected rows are pointers into the caller's snapshot, and each register must have at least one
 * run, because runs.back() is read without a check. Nothing is kept between calls, so the output
 * depends on the arguments, the server's time zone and, for the metrics, /proc.
 */
#include "status/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace kalsrv::status {

using nlohmann::json;

namespace {

// Worst first: what IT must look at leads the table.
int severity(State s) {
    // The numbers matter only relative to each other: sorted() puts the smaller one first. There
    // is no default case, so a compiler that warns about switches can point out a State added
    // later without a rank here.
    switch (s) {
        case State::Failing: return 0;
        case State::Stuck: return 1;
        case State::Behind: return 2;
        case State::Silent: return 3;
        case State::Updating: return 4;
        case State::UpToDate: return 5;
    }
    // Reached only by a value outside the enum, which then sorts after the known states.
    return 6;
}

// The server's local time for people, UTC in ISO 8601 for programs.
std::string time_text(TimePoint t, bool utc) {
    // Whole seconds are enough for both formats; the fraction of the time point is lost here. The
    // _r functions below fill the local tm instead of a buffer shared by the process, so two
    // threads can render at once.
    const time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    // The longer format gives 20 characters, as in 2024-06-17T10:30:00Z, so 32 bytes hold it with
    // its terminating zero.
    char buf[32];
    std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
// "-03 (UTC-0300)": the zone the page's times are in.
std::string zone_text(TimePoint t) {
    // The zone is the one in force at t, not at the time of the call: where clocks change for
    // summer, a winter t and a summer t give different offsets.
    const time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Z (UTC%z)", &tm);
    return buf;
}

// Goes into the page as markup, without escaping, so it must stay a constant. The meanings are
// written out by hand and have to follow what evaluate() decides when a rule there changes.
constexpr const char* kLegend =
    "<details id=\"legend\"><summary>What the states mean</summary><ul>"
    "<li><b>up to date</b>: its last run was offered the release as it is now and fetched nothing</li>"
    "<li><b>updating</b>: its last run fetched archives, all complete and signed; the next run tells whether they "
    "were installed</li>"
    "<li><b>behind</b>: the release changed since its last run</li>"
    "<li><b>stuck</b>: it fetched the same archive run after run: it is not being installed</li>"
    "<li><b>failing</b>: its last run had an error, a cut transfer, a missing signature, stopped half way, or "
    "another address sent its codes</li>"
    "<li><b>silent</b>: no request for longer than the silent time</li></ul></details>\n";
// Used where programs read the result, in the CSV and JSON; the HTML pages use local_text instead.
std::string utc_text(TimePoint t) { return time_text(t, true); }

// Each unit is kept until two of the next one are full, so the rounding down never hides more than
// half of the value: 119 s stays "119 s ago", 120 s becomes "2 min ago", 7199 s is "119 min ago"
// and 172800 s is "2 days ago".
std::string ago(TimePoint then, TimePoint now) {
    long long s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    // A time after now, as when the system clock was set back, counts as 0 s rather than showing a
    // negative age.
    if (s < 0) s = 0;
    if (s < 120) return std::to_string(s) + " s ago";
    if (s < 7200) return std::to_string(s / 60) + " min ago";
    if (s < 172800) return std::to_string(s / 3600) + " h ago";
    return std::to_string(s / 86400) + " days ago";
}

// Units are decimal, and each is left only when the number grows long: 9999 gives "9999 B", 10000
// gives "10 KB", 2500000 gives "2500 KB" and 10000000 gives "10.0 MB". The cast to unsigned long
// long matches %llu whatever type uint64_t is on the platform.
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

// Orders pointers instead of copying registers with their runs. They point into s.registers, so
// the snapshot must neither change nor go away while the result is in use.
std::vector<const RegisterView*> sorted(const Snapshot& s, SortBy by) {
    std::vector<const RegisterView*> v;
    for (const auto& r : s.registers) v.push_back(&r);
    // Stable, so registers that compare equal keep the order of the snapshot, which is by key.
    // Without that, rows with equal times could change places between two loads of the page.
    std::stable_sort(v.begin(), v.end(), [by](const RegisterView* a, const RegisterView* b) {
        const TimePoint ta = a->reg.runs.back().end, tb = b->reg.runs.back().end;
        switch (by) {
            case SortBy::State:
                if (severity(a->verdict.state) != severity(b->verdict.state))
                    return severity(a->verdict.state) < severity(b->verdict.state);
                // Within one state the latest contact comes first.
                return ta > tb;
            case SortBy::Contact: return ta > tb;
            case SortBy::Register: return a->reg.key < b->reg.key;
            case SortBy::Store:
                if (a->reg.store != b->reg.store) return a->reg.store < b->reg.store;
                // The key breaks ties inside a store, which groups its registers in a fixed order.
                return a->reg.key < b->reg.key;
        }
        // For a value outside the enum everything compares equal, which is still a valid ordering
        // for the sort and leaves the snapshot's order.
        return false;
    });
    return v;
}

// States with a count of zero are written too, so the line keeps its shape: "2 registers: 1 up to
// date, 0 updating, 1 stuck, ...". counts[i] belongs to kStates[i], so both arrays must keep the
// same order.
std::string summary_text(const Snapshot& s) {
    std::string t = std::to_string(s.registers.size()) + (s.registers.size() == 1 ? " register: " : " registers: ");
    for (size_t i = 0; i < kStates.size(); ++i) {
        if (i) t += ", ";
        t += std::to_string(s.counts[i]) + " " + std::string(state_text(kStates[i]));
    }
    return t;
}

std::string display_name(const Register& r) {
    // Both codes must be missing; with only one of them known, the name is still written, with the
    // other left blank.
    if (r.store.empty() && r.caixa.empty()) return "(not named yet)";
    return "store " + r.store + ", register " + r.caixa;
}

// Rounds down to minutes from 120 s on, so 150 s reads "2 min". Unlike ago(), it does not clamp,
// and expects a to be no later than b.
std::string duration_text(TimePoint a, TimePoint b) {
    long long s = std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
    return s < 120 ? std::to_string(s) + " s" : std::to_string(s / 60) + " min";
}

// The state classes are named after state_key(), which the pages use as the class of the state
// label. Up to 700 px wide, the table head is hidden and each cell becomes a block labelled from
// its data-label attribute, so the links in #sort take over from those in the head. The space
// between attr(data-label) and the quote matters: a closing parenthesis directly before a quote
// would end this raw string.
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

// The public form of time_text for people, for callers outside this unit as well as the pages
// here.
std::string local_text(TimePoint t) { return time_text(t, false); }

// Escapes both kinds of quote as well, so the result fits inside a quoted attribute and not just
// between tags. It goes over the input once, so an ampersand it writes is not escaped again: a<b
// gives a&lt;b. Escaping a text twice would show the entities to the reader. Other bytes pass
// unchanged, so UTF-8 stays as it was.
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

// Gives the first value of that name, still encoded; callers that expect free text pass it through
// form_decode. The query must be split before it is decoded, or an encoded ampersand (%26) inside
// a value would look like a separator. A missing name, a name without "=" and an empty value all
// give "".
std::string query_value(std::string_view query, std::string_view name) {
    for (std::string_view q = query; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        // With no further ampersand, q becomes empty, which ends the loop after this last pair.
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = pair.find('=');
        // Only the first "=" separates, so q=a=b gives "a=b".
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

// Takes the first pair it knows and passes over the rest, so sort=x&sort=store sorts by store.
// "sort=state" has no branch of its own: it ends in the default below, like a missing or unknown
// sort.
SortBy sort_from_query(std::string_view query) {
    for (std::string_view q = query; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair == "sort=contact") return SortBy::Contact;
        if (pair == "sort=register") return SortBy::Register;
        if (pair == "sort=store") return SortBy::Store;
    }
    return SortBy::State;
}

// Decodes a form value: "+" is a space and %XX a byte, so "a%2Fb+c" becomes "a/b c". A percent
// sign without two hex digits after it is kept as it is, so bad input never fails. The result may
// hold any byte, zero and invalid UTF-8 included, and has to be escaped again before it is written
// out.
std::string form_decode(std::string_view v) {
    std::string out;
    // Gives the digit's value, or -1 for a character that is not a hex digit, which the condition
    // below relies on.
    auto hexv = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < v.size(); ++i) {
        // This must be seen before decoding, so that an encoded plus (%2B) stays a plus.
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && hexv(v[i + 1]) >= 0 && hexv(v[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The two digits are then skipped
            // here, and the percent sign by the loop's own step.
            out += static_cast<char>(hexv(v[i + 1]) * 16 + hexv(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

namespace {

// The reverse of form_decode, for values in links. The result has no ampersand, quote or angle
// bracket, so it can stand in an HTML attribute without html_escape. A space becomes %20 rather
// than "+".
std::string url_encode(std::string_view v) {
    std::string out;
    // Unsigned on purpose: a negative char is not a valid argument of isalnum, and %02X would
    // print it with more than two digits, past the four bytes of buf.
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The words must be those sort_from_query reads, since href and the filter form send them back.
// State falls through to the end because it is also the default there.
const char* sort_key(SortBy s) {
    switch (s) {
        case SortBy::Contact: return "contact";
        case SortBy::Register: return "register";
        case SortBy::Store: return "store";
        case SortBy::State: break;
    }
    return "state";
}

// A link to the page with the query changed as given.
std::string href(PageQuery q, const std::function<void(PageQuery&)>& change) {
    // q is a copy, so the change affects this link alone and the caller's query stays as it is for
    // the next one.
    change(q);
    // With only a query, the link stays on the path of the page it stands in; render_html also
    // appends it to /status.csv. Parts at their default are left out, so an unfiltered first page
    // by state gives just "?sort=state". The separators are written &amp; because the result goes
    // straight into an href attribute.
    std::string h = "?sort=" + std::string(sort_key(q.sort));
    if (q.reverse) h += "&amp;dir=desc";
    if (!q.state.empty()) h += "&amp;state=" + url_encode(q.state);
    if (!q.store.empty()) h += "&amp;store=" + url_encode(q.store);
    if (!q.search.empty()) h += "&amp;q=" + url_encode(q.search);
    if (q.page > 1) h += "&amp;page=" + std::to_string(q.page);
    return h;
}

// Only the letters A to Z are folded, whatever the locale, so accented letters must match exactly,
// byte for byte. An empty needle matches everything, which is how a query without a search keeps
// all rows.
bool contains_ci(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return low(a) == low(b); }) != hay.end();
}

// The one place where a query's order and filters apply, so that the table and the CSV linked from
// it show the same registers. The filters add up: a row must pass all those that are set.
std::vector<const RegisterView*> select(const Snapshot& s, const PageQuery& q) {
    auto rows = sorted(s, q.sort);
    // Turns the whole order round, ties included: by state, the best state then comes first, and
    // within a state the oldest contact.
    if (q.reverse) std::reverse(rows.begin(), rows.end());
    std::erase_if(rows, [&](const RegisterView* v) {
        if (!q.state.empty() && state_key(v->verdict.state) != q.state) return true;
        // The store must match exactly, so "1" does not bring up store 12; the search below
        // accepts parts of a text.
        if (!q.store.empty() && v->reg.store != q.store) return true;
        // The codes are also tried with a space between them, as a person may type them: for store
        // 12 and register 3, both "12/3" (the key) and "12 3" find it.
        return !(contains_ci(v->reg.key, q.search) || contains_ci(v->reg.address, q.search) ||
                 contains_ci(v->reg.store + " " + v->reg.caixa, q.search));
    });
    return rows;
}

}  // namespace

// Nothing a client sends makes this fail: an unknown value falls back to its default and long
// texts are cut. The page number is not checked against the number of pages here, as that depends
// on the rows left by the filters.
PageQuery page_query(std::string_view query) {
    PageQuery q;
    q.sort = sort_from_query(query);
    q.reverse = query_value(query, "dir") == "desc";
    q.state = form_decode(query_value(query, "state"));
    // An unknown state would match no register and give an empty table, so it is dropped and
    // counts as "all".
    if (std::none_of(kStates.begin(), kStates.end(), [&](State st) { return state_key(st) == q.state; }))
        q.state.clear();
    // Cut after decoding, so the limit counts real bytes: 64 here, twice what a store code may
    // have, and 100 for the search. Both come back in the form and in each link of the page, which
    // these limits keep short.
    q.store = form_decode(query_value(query, "store")).substr(0, 2 * kMaxCode);
    q.search = form_decode(query_value(query, "q")).substr(0, 100);
    const std::string p = query_value(query, "page");
    // At most six digits and nothing else, so stoul can neither throw nor overflow; "1234567" or
    // "2x" leaves the default. "0" gets through and is raised to 1 by the clamp in render_html.
    if (!p.empty() && p.size() < 7 && p.find_first_not_of("0123456789") == std::string::npos) q.page = std::stoul(p);
    return q;
}

// For callers that have just an order and a page: the filters keep their defaults, and the
// overload below does the work.
std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, SortBy sort,
                        const Settings& settings, size_t page) {
    PageQuery q;
    q.sort = sort;
    q.page = page;
    return render_html(s, release, q, settings);
}

// Builds the page from top to bottom: notices, summary, filter form, registers, stores, release.
// Only the register table follows the query; the summary and the two tables after it count the
// whole snapshot, so a filter never hides trouble in another store.
std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, const PageQuery& query,
                        const Settings& settings) {
    const auto rows = select(s, query);
    // Division rounded up: with 50 rows per page, 101 rows give (101 + 49) / 50 = 3. At least one
    // page remains when there are no rows, which the clamp below needs, as its lower bound must
    // not exceed the upper one.
    const size_t pages = std::max<size_t>(1, (rows.size() + kPerPage - 1) / kPerPage);
    // A page past the end shows the last one, as when a link was saved before registers dropped
    // out.
    const size_t page = std::clamp<size_t>(query.page, 1, pages);
    std::string h;
    // The refresh names no address, so the browser loads the same one again and keeps the order,
    // filters and page.
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"30\">"
         "<title>kalsrv: registers</title><style>";
    h += kStyle;
    h += "</style></head><body>\n<h1>Registers</h1>\n";
    // Put before the figures, because what follows may not be saved while the state file has a
    // problem.
    if (!s.store_problem.empty())
        h += "<p id=\"store-problem\" class=\"alert\">" + html_escape(s.store_problem) + "</p>\n";
    for (const auto& n : s.notices) h += "<p class=\"alert chain\">" + html_escape(n) + "</p>\n";
    h += "<p id=\"summary\">" + html_escape(summary_text(s)) + "</p>\n";
    // The silent time is shown in whole hours, rounded down: 86400 s gives 24, and 5400 s would
    // give 1.
    h += "<p class=\"note\">" + local_text(s.now) + " " + zone_text(s.now) +
         ", server time, as every time here; sorted by " + sort_key(query.sort) + (query.reverse ? " (reversed)" : "") +
         "; silent after " + std::to_string(settings.silent_after.count() / 3600) +
         " h without a run; this page refreshes every 30 s.</p>\n";
    h += kLegend;

    // Filters that work without script: a plain GET form.
    h += "<form id=\"filter\" method=\"get\" action=\"/status\"><input type=\"hidden\" name=\"sort\" value=\"" +
         std::string(sort_key(query.sort)) + "\"><label>State <select name=\"state\"><option value=\"\">all</option>";
    // The option values are the keys page_query accepts, so the state chosen comes back selected.
    // Keys and texts come from the enum and not from a client, and are written without escaping.
    for (State st : kStates) {
        const std::string k(state_key(st));
        h += "<option value=\"" + k + "\"" + (k == query.state ? " selected" : "") + ">" + std::string(state_text(st)) +
             "</option>";
    }
    h += "</select></label> <label>Store <input name=\"store\" size=\"6\" value=\"" + html_escape(query.store) +
         "\"></label> <label>Search <input name=\"q\" size=\"14\" value=\"" + html_escape(query.search) +
         "\"></label> <button type=\"submit\">Show</button> <a href=\"/status\">all</a></form>\n";
    // Shown only when a filter left something out, so that a short table is not taken for the
    // whole fleet.
    if (rows.size() != s.registers.size())
        h += "<p id=\"shown\">" + std::to_string(rows.size()) + " of " + std::to_string(s.registers.size()) +
             " registers shown.</p>\n";

    // Makes a column's link. A click on the current column turns its order round, and another
    // column starts in its normal direction: while sorted by store, the Store link has dir=desc
    // and the State link does not. Both go to page 1, since the rows of the current page move
    // elsewhere. The arrow marks the current column only.
    auto sort_link = [&](SortBy by, const char* label) {
        const bool same = query.sort == by;
        return "<a href=\"" +
               href(query,
                    [&](PageQuery& x) {
                        x.sort = by;
                        x.reverse = same && !query.reverse;
                        x.page = 1;
                    }) +
               "\">" + label + (same ? (query.reverse ? " &#9650;" : " &#9660;") : "") + "</a>";
    };
    h += "<p id=\"sort\">Sort by " + sort_link(SortBy::State, "state") + sort_link(SortBy::Contact, "last contact") +
         sort_link(SortBy::Register, "register") + sort_link(SortBy::Store, "store") + "</p>\n";
    h += "<div class=\"wrap\"><table id=\"registers\"><thead><tr>"
         "<th>" +
         sort_link(SortBy::Register, "Register") + "</th><th>" + sort_link(SortBy::Store, "Store") +
         "</th><th>Address</th><th>" + sort_link(SortBy::State, "State") + "</th><th>" +
         sort_link(SortBy::Contact, "Last contact") +
         "</th><th>Last run</th><th>Files of the last run</th></tr></thead><tbody>\n";
    // i counts over all selected rows: with 50 per page, page 2 covers 50 to 99, or fewer when the
    // rows end sooner. Without rows the loop body never runs.
    for (size_t i = (page - 1) * kPerPage; i < rows.size() && i < page * kPerPage; ++i) {
        const RegisterView* v = rows[i];
        const Run& run = v->reg.runs.back();
        // Serves both as the CSS class that colours the label and as data-state, by which scripts
        // and tests can find the row.
        const std::string key(state_key(v->verdict.state));
        h += "<tr data-key=\"" + html_escape(v->reg.key) + "\" data-state=\"" + key + "\">";
        // The same key is escaped in two ways: for a URL in the link, where an ampersand would end
        // the value, and for HTML in data-key above. The "/" of the key becomes %2F.
        h += "<td class=\"register\" data-label=\"Register\"><a href=\"/status/register?key=" + url_encode(v->reg.key) +
             "\">" + html_escape(display_name(v->reg)) + "</a></td>";
        // The link narrows the current view to this store and keeps the order, state and search. A
        // register without a store gets an empty cell, as an empty filter would mean all stores.
        h += "<td class=\"store\" data-label=\"Store\">" +
             (v->reg.store.empty() ? std::string()
                                   : "<a href=\"" +
                                         href(query,
                                              [&](PageQuery& x) {
                                                  x.store = v->reg.store;
                                                  x.page = 1;
                                              }) +
                                         "\">" + html_escape(v->reg.store) + "</a>") +
             "</td>";
        h += "<td class=\"address\" data-label=\"Address\">" + html_escape(v->reg.address) + "</td>";
        h += "<td class=\"state-cell\" data-label=\"State\"><span class=\"state " + key + "\">" +
             std::string(state_text(v->verdict.state)) + "</span>";
        if (v->verdict.in_progress) h += " <span class=\"note\">(run in progress)</span>";
        const Verdict& vd = v->verdict;
        // Opens the list only when there is a reason to put in it. The two dates are not tested:
        // they go with the lists of stuck and behind files, and alone would not open it.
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
        // Empty means the run did not ask for it, so the line is left out; "none" is an answer and
        // is shown.
        if (!run.peripheral_switch.empty()) h += "<br>peripherals: " + html_escape(run.peripheral_switch);
        h += "</td><td class=\"files\" data-label=\"Files\">";
        if (run.fetches.empty()) {
            h += "nothing fetched";
        } else {
            h += "<ul>";
            for (const auto& f : run.fetches) {
                h += "<li>" + html_escape(f.name) + (f.stamp.empty() ? "" : " of " + html_escape(stamp_date(f.stamp))) +
                     ", " + bytes_text(f.bytes);
                // A transfer cut short is reported as just that: its missing signature follows
                // from it and would only add noise.
                if (!f.complete)
                    h += ", cut short";
                else if (!f.signature)
                    h += ", no signature";
                h += "</li>";
            }
            h += "</ul>";
        }
        // Folded by default, since a list can have hundreds of entries and there is one per row.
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
    // The links keep the order and the filters and change only the page. The current page is bold
    // text, not a link.
    if (pages > 1) {
        h += "<p id=\"pages\">Page " + std::to_string(page) + " of " + std::to_string(pages) + ":";
        for (size_t p = 1; p <= pages; ++p)
            h += p == page ? " <b>" + std::to_string(p) + "</b>"
                           : " <a href=\"" + href(query, [&](PageQuery& x) { x.page = p; }) + "\">" +
                                 std::to_string(p) + "</a>";
        h += "</p>\n";
    }

    // Stores, worst first: the most failing, then stuck, behind, silent.
    std::map<std::string, std::array<size_t, kStates.size()>> stores;
    // A store's entry starts with all counts at zero when first named here. The state's enum value
    // is the index, so the columns match the head written from kStates only while both have the
    // same order. Registers not named yet gather under the empty store.
    for (const auto& v : s.registers) ++stores[v.reg.store][static_cast<size_t>(v.verdict.state)];
    std::vector<const std::pair<const std::string, std::array<size_t, kStates.size()>>*> by_worst;
    // Map nodes stay in place, and the map is not changed any more, so these pointers hold until
    // the table is written.
    for (const auto& e : stores) by_worst.push_back(&e);
    // Arrays compare from the first element on, so one failing register outweighs any number of
    // stuck ones: {1,0,0,0} is greater than {0,5,0,0}. Updating and up to date do not count.
    // Stores with equal weight stay in the map's order, by store code.
    auto weight = [](const std::array<size_t, kStates.size()>& c) {
        return std::array<size_t, 4>{c[static_cast<size_t>(State::Failing)], c[static_cast<size_t>(State::Stuck)],
                                     c[static_cast<size_t>(State::Behind)], c[static_cast<size_t>(State::Silent)]};
    };
    std::stable_sort(by_worst.begin(), by_worst.end(),
                     [&](const auto* a, const auto* b) { return weight(a->second) > weight(b->second); });
    h += "<h2>Stores</h2>\n<div class=\"wrap\"><table id=\"stores\"><thead><tr><th>Store</th><th>Registers</th>";
    for (State st : kStates) h += "<th>" + std::string(state_text(st)) + "</th>";
    h += "</tr></thead><tbody>\n";
    for (const auto* e : by_worst) {
        size_t total = 0;
        for (size_t c : e->second) total += c;
        // Unlike the link in a register's row, this one starts from an empty query: the table
        // counts all registers, so the link must drop the current filters to show as many as the
        // row says.
        h += "<tr data-store=\"" + html_escape(e->first) + "\"><td>" +
             (e->first.empty() ? std::string("(not named yet)")
                               : "<a href=\"" + href(PageQuery{}, [&](PageQuery& x) { x.store = e->first; }) + "\">" +
                                     html_escape(e->first) + "</a>") +
             "</td><td>" + std::to_string(total) + "</td>";
        for (size_t c : e->second) h += "<td>" + std::to_string(c) + "</td>";
        h += "</tr>\n";
    }
    h += "</tbody></table></div>\n";

    // How many registers were last offered each file at its stamp now, and at another.
    std::map<std::string, std::pair<size_t, size_t>> offered;
    std::map<std::string, std::string> now_stamp;
    // Both sides go through current_key, so a listed "Kal.exe.zip" finds its file whatever the
    // case of its letters or the ".zip" at its end.
    for (const auto& f : release) now_stamp[current_key(f.area, f.name)] = f.stamp;
    for (const auto& v : s.registers)
        for (const auto& l : v.reg.runs.back().listed) {
            auto n = now_stamp.find(current_key(l.area, l.name));
            // A file the release no longer has gets no row in the table, so what was listed of it
            // is not counted.
            if (n == now_stamp.end()) continue;
            auto& c = offered[n->first];
            // The condition chooses which of the two counters the single increment raises: the
            // first when the stamps are equal, the second when they differ.
            ++(n->second == l.stamp ? c.first : c.second);
        }
    h += "<h2>Release</h2>\n<div class=\"wrap\"><table id=\"release\">"
         "<thead><tr><th>Folder</th><th>File</th><th>Stamp</th><th>Size</th><th>Registers last offered it</th>"
         "<th>Registers last offered an older one</th></tr></thead><tbody>\n";
    for (const auto& f : release) {
        // A file no register was offered has no entry yet; the lookup creates one with both counts
        // at zero, so it still gets its row.
        const auto c = offered[current_key(f.area, f.name)];
        h += "<tr><td>" + html_escape(f.area) + "</td><td>" + html_escape(f.name) + "</td><td>" +
             html_escape(stamp_date(f.stamp)) + "</td><td>" + bytes_text(f.size) + "</td><td>" +
             std::to_string(c.first) + "</td><td>" + std::to_string(c.second) + "</td></tr>\n";
    }
    // The CSV link keeps the order and the filters, so the download holds the registers chosen
    // here. The page is reset because render_csv writes all of them.
    h += "</tbody></table></div>\n<p class=\"note\">Also as <a href=\"/status.json\">JSON</a>, "
         "<a href=\"/status.csv" +
         href(query, [](PageQuery& x) { x.page = 1; }) +
         "\">CSV</a> "
         "and <a href=\"/metrics\">metrics</a>.</p>\n";
    // Without a session there is nothing to end. A form with POST is used rather than a link, so
    // that merely fetching an address does not sign anyone out.
    if (s.signed_in)
        h += "<form method=\"post\" action=\"/status/logout\"><button type=\"submit\">Sign out</button></form>\n";
    h += "</body></html>\n";
    return h;
}

// Shows one register with all its runs in memory, while render_html shows just the last. The
// register must have at least one run. This page does not refresh itself, so a reader going
// through old runs is not interrupted.
std::string render_register(const Register& reg, const Verdict& v, TimePoint now) {
    const std::string key(state_key(v.state));
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>kalsrv: " +
         html_escape(display_name(reg)) + "</title><style>";
    h += kStyle;
    h += "</style></head><body>\n<p><a href=\"/status\">All registers</a></p>\n<h1 id=\"register\">" +
         html_escape(display_name(reg)) + "</h1>\n";
    // The list of reasons is opened in any case here, and stays empty for a register with nothing
    // to report.
    h += "<p id=\"state\"><span class=\"state " + key + "\">" + std::string(state_text(v.state)) + "</span>" +
         (v.in_progress ? " <span class=\"note\">(run in progress)</span>" : "") + "</p>\n<ul class=\"why\">";
    if (!v.silent_reason.empty()) h += "<li>" + html_escape(v.silent_reason) + "</li>";
    if (v.stuck_since) h += "<li>stuck since " + local_text(*v.stuck_since) + "</li>";
    for (const auto& x : v.stuck) h += "<li>fetched again: " + html_escape(x) + "</li>";
    if (v.behind_since) h += "<li>behind since " + local_text(*v.behind_since) + "</li>";
    for (const auto& x : v.behind) h += "<li>" + html_escape(x) + "</li>";
    for (const auto& x : v.problems) h += "<li>" + html_escape(x) + "</li>";
    // The date is the end of the last run, which is when the address was last heard from.
    h += "</ul>\n<h2>Addresses</h2>\n<ul id=\"addresses\"><li>" + html_escape(reg.address) + " (last seen " +
         local_text(reg.runs.back().end) + ")</li>";
    for (const auto& c : reg.conflicts)
        h += "<li>" + html_escape(c.address) + " also sent these codes, " + local_text(c.seen) + "</li>";
    // With "reversed" the browser counts down, so the oldest run kept is number 1 and the newest
    // has the highest number.
    h += "</ul>\n<h2>Runs, newest first</h2>\n<p class=\"note\">" + zone_text(now) + "; the " +
         std::to_string(reg.runs.size()) + " runs kept in memory.</p>\n<ol id=\"runs\" reversed>";
    // Runs are stored oldest first, so walking backwards gives the order the heading promises.
    for (auto it = reg.runs.rbegin(); it != reg.runs.rend(); ++it) {
        const Run& run = *it;
        h += "<li class=\"run\"><b>" + local_text(run.start) + "</b>, " + duration_text(run.start, run.end) + ", " +
             std::to_string(run.requests) + " requests from " + html_escape(run.peer) + "<ul>";
        // Earlier runs have lost their list but kept the count: with listed_count 120 and an empty
        // list this gives 120. The larger of the two also covers a run whose count is lower than
        // the entries it still holds.
        h += "<li>listed " + std::to_string(std::max(run.listed_count, run.listed.size())) + " files</li>";
        for (const auto& f : run.fetches)
            h += "<li>fetched " + html_escape(f.name) +
                 (f.stamp.empty() ? "" : " of " + html_escape(stamp_date(f.stamp))) + ", " + bytes_text(f.bytes) +
                 (!f.complete    ? ", cut short"
                  : !f.signature ? ", no signature"
                                 : ", complete and signed") +
                 "</li>";
        if (run.fetches.empty()) h += "<li>fetched nothing</li>";
        // A run that got as far as asking for the peripherals went through the phases before it,
        // so any answer, "none" included, is shown as completed.
        h += run.peripheral_switch.empty()
                 ? "<li>did not reach the peripheral phase</li>"
                 : "<li>completed: peripherals " + html_escape(run.peripheral_switch) + "</li>";
        for (const auto& e : run.errors) h += "<li class=\"error\">" + html_escape(e) + "</li>";
        // Tells the reader that the lists above are not the whole run, because it reached the caps
        // on entries.
        if (run.dropped) h += "<li>" + std::to_string(run.dropped) + " more entries not kept</li>";
        h += "</ul></li>\n";
    }
    h += "</ol>\n</body></html>\n";
    return h;
}

namespace {

// A CSV field: quoted, and a leading character a spreadsheet would run as a
// formula made plain text.
std::string csv_field(std::string_view v) {
    // Every field is quoted, so commas and line breaks inside it do not split the row. Names come
    // from the registers, and =1+1 would be calculated when the file is opened; it is written as
    // "'=1+1", which a spreadsheet shows as text.
    std::string out = "\"";
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
        out += '\'';
    // A quote inside the field is doubled, as CSV readers expect: a"b becomes "a""b".
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Puts a list into a single CSV field: {"a", "b"} gives "a; b", and an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : "; ") + x;
    return out;
}

}  // namespace

// Writes all registers the query selects and ignores its page, so a download is never cut at a
// page. Times are in UTC and lines end in CR LF.
std::string render_csv(const Snapshot& s, const PageQuery& q) {
    std::string out =
        "key,store,register,address,state,in_progress,last_contact_utc,last_run_start_utc,requests,fetched,"
        "stuck,behind,problems\r\n";
    for (const RegisterView* v : select(s, q)) {
        const Run& run = v->reg.runs.back();
        std::vector<std::string> fetched;
        for (const auto& f : run.fetches)
            fetched.push_back(f.name + (f.stamp.empty() ? "" : " " + stamp_date(f.stamp)) +
                              (!f.complete    ? " (cut short)"
                               : !f.signature ? " (no signature)"
                                              : ""));
        // A copy, because the snapshot is const. The silent reason has no column of its own and
        // leads the problems instead.
        std::vector<std::string> problems = v->verdict.problems;
        if (!v->verdict.silent_reason.empty()) problems.insert(problems.begin(), v->verdict.silent_reason);
        // The order here must follow the header line above, column by column: nothing else ties a
        // value to its name.
        const std::string fields[] = {v->reg.key,
                                      v->reg.store,
                                      v->reg.caixa,
                                      v->reg.address,
                                      std::string(state_key(v->verdict.state)),
                                      v->verdict.in_progress ? "yes" : "no",
                                      utc_text(run.end),
                                      utc_text(run.start),
                                      std::to_string(run.requests),
                                      joined(fetched),
                                      joined(v->verdict.stuck),
                                      joined(v->verdict.behind),
                                      joined(problems)};
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out += ',';
            out += csv_field(f);
            first = false;
        }
        out += "\r\n";
    }
    return out;
}

// Always in the order of the keys, so that a program following "next" from page to page meets the
// registers in an order that new contacts do not change. The summary and the release are complete
// on each page.
std::string render_json(const Snapshot& s, const std::vector<ReleaseFile>& release, const Settings& settings,
                        size_t page) {
    json counts = json::object();
    for (size_t i = 0; i < kStates.size(); ++i) counts[std::string(state_key(kStates[i]))] = s.counts[i];
    json regs = json::array();
    const auto rows = sorted(s, SortBy::Register);
    const size_t pages = std::max<size_t>(1, (rows.size() + kPerPage - 1) / kPerPage);
    // One page past the end is allowed and has no registers, so a client that counts pages itself
    // gets an empty list instead of the last page again: with 3 pages, page 9 becomes 4. Page 0
    // becomes 1.
    page = std::clamp<size_t>(page, 1, pages + 1);
    for (size_t i = (page - 1) * kPerPage; i < rows.size() && i < page * kPerPage; ++i) {
        const RegisterView* v = rows[i];
        const Run& run = v->reg.runs.back();
        json fetched = json::array(), listed = json::array();
        // Inside the braces, a list of pairs that start with a string becomes a JSON object, so an
        // entry added here must keep that form.
        for (const auto& f : run.fetches)
            fetched.push_back({{"area", f.area},
                               {"name", f.name},
                               {"stamp", f.stamp},
                               {"bytes", f.bytes},
                               {"complete", f.complete},
                               {"signature", f.signature}});
        for (const auto& l : run.listed) listed.push_back({{"area", l.area}, {"name", l.name}, {"stamp", l.stamp}});
        // The two dates are null when they do not apply, so a reader need not treat an empty
        // string as a date. For conflicts only the addresses are given, without the time seen; the
        // lambda builds that array in place.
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
    // registers_total counts all registers, not those of this page. next is null on the last page
    // and past it, which is where a client following it stops.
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
    // With "replace", bytes that are not valid UTF-8 become the replacement character; the default
    // would throw, and one odd name would cost the whole answer. Other non-ASCII text is written
    // as it is.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// This process, from /proc: what a Prometheus client library would export.
void process_metrics(std::string& m) {
    // Both are needed to convert what /proc gives: memory in pages and times in clock ticks.
    long page = sysconf(_SC_PAGESIZE), ticks = sysconf(_SC_CLK_TCK);
    std::ifstream statm("/proc/self/statm");
    unsigned long long vsize = 0, rss = 0;
    // The first two numbers are the total and resident size in pages: 2560 resident pages of 4096
    // bytes are 10485760 bytes. If the file cannot be read, both metrics are left out rather than
    // reported as 0.
    if (statm >> vsize >> rss) {
        m += "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
             "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes " +
             std::to_string(rss * static_cast<unsigned long long>(page)) + "\n";
        m += "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
             "# TYPE process_virtual_memory_bytes gauge\nprocess_virtual_memory_bytes " +
             std::to_string(vsize * static_cast<unsigned long long>(page)) + "\n";
    }
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
        // The second field is the program's name in parentheses, and may itself hold spaces and
        // parentheses. Splitting therefore starts after the last ")" and the space behind it,
        // which makes the state f[0].
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
        // Fields from the state on: utime is the 12th, stime the 13th, starttime the 20th.
        if (f.size() > 19 && ticks > 0) {
            // User and system time are added and turned into seconds: with 100 ticks per second,
            // 150 + 50 ticks are 2.00 s.
            const double cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f", cpu);
            m += "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
                 "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total " +
                 std::string(buf) + "\n";
            std::ifstream up("/proc/stat");
            std::string key;
            long long btime = 0;
            // Reads word by word until the boot time is found; when it is missing, btime stays 0
            // and the start time is left out.
            while (up >> key)
                if (key == "btime" && up >> btime) break;
            if (btime > 0) {
                // The start time is counted in ticks since boot, so the boot time is added:
                // 1700000000 + 5000 / 100 gives 1700000050.00. Fixed decimals are used because
                // number() would round this to six digits.
                std::snprintf(buf, sizeof buf, "%.2f",
                              static_cast<double>(btime) + std::stod(f[19]) / static_cast<double>(ticks));
                m += "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
                     "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds " +
                     std::string(buf) + "\n";
            }
        }
    }
    // The error code keeps a missing or unreadable directory from throwing; the count is then 0.
    // The descriptor that reads the directory is open meanwhile and is counted too.
    std::error_code ec;
    size_t fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++fds;
    m += "# HELP process_open_fds Number of open file descriptors.\n# TYPE process_open_fds gauge\nprocess_open_fds " +
         std::to_string(fds) + "\n";
}

// Six significant digits without trailing zeros, so the bucket limits read "0.005" or "120". Large
// sums turn into the exponent form, as in 1.23457e+06, which Prometheus reads.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

// Writes the Prometheus text format: each metric has its HELP and TYPE lines once, followed by all
// its series, so a new series belongs in its metric's loop.
std::string render_metrics(const Snapshot& s, const std::vector<ReleaseFile>& release) {
    std::string m;
    // The version is what follows the first space of kVersion. Without a space, find gives npos,
    // and npos + 1 wraps to 0, so the whole text is used.
    m += "# HELP kalsrv_build_info The kalsrv build serving.\n# TYPE kalsrv_build_info gauge\n"
         "kalsrv_build_info{version=\"" +
         std::string(kVersion).substr(std::string(kVersion).find(' ') + 1) + "\"} 1\n";
    // One series per folder: the newest stamp says which release is out.
    std::map<std::string, std::pair<size_t, std::string>> areas;
    for (const auto& f : release) {
        auto& a = areas[f.area];
        ++a.first;
        // Stamps are compared as text, which for 14 digits is also the order in time:
        // "20240617103000" comes before "20261201103000".
        a.second = std::max(a.second, f.stamp);
    }
    m += "# HELP kalsrv_release_files Files of the release, by folder.\n# TYPE kalsrv_release_files gauge\n";
    for (const auto& [area, a] : areas)
        m += "kalsrv_release_files{folder=\"" + area + "\"} " + std::to_string(a.first) + "\n";
    m += "# HELP kalsrv_release_newest_stamp The newest stamp of a folder's files (YYYYMMDDhhmmss, server time).\n"
         "# TYPE kalsrv_release_newest_stamp gauge\n";
    // The stamp is the sample's value and must be a number, so a folder whose newest stamp is a
    // date text gets no series here; a single line Prometheus cannot read would spoil the whole
    // answer.
    for (const auto& [area, a] : areas)
        if (!a.second.empty() && a.second.find_first_not_of("0123456789") == std::string::npos)
            m += "kalsrv_release_newest_stamp{folder=\"" + area + "\"} " + a.second + "\n";
    m += "# HELP kalsrv_registers Registers in each state.\n# TYPE kalsrv_registers gauge\n";
    // States without registers are written as 0, so that their series do not come and go and an
    // alert on them always has a value.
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
    m += "# HELP kalsrv_request_duration_seconds Time from a request to the end of its answer, by kind.\n"
         "# TYPE kalsrv_request_duration_seconds histogram\n";
    for (const auto& [k, d] : s.counters.durations) {
        // The recorder counts each request in one bucket, while a Prometheus bucket includes all
        // smaller ones, hence the running sum: 3, 2, 0 becomes 3, 5, 5.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
            cumulative += d.at_most[i];
            m += "kalsrv_request_duration_seconds_bucket{kind=\"" + k + "\",le=\"" + number(kDurationBuckets[i]) +
                 "\"} " + std::to_string(cumulative) + "\n";
        }
        // Taken from count and not from the running sum, because this bucket must cover all
        // requests, also those slower than the largest limit, and must equal the _count series
        // below.
        m += "kalsrv_request_duration_seconds_bucket{kind=\"" + k + "\",le=\"+Inf\"} " + std::to_string(d.count) + "\n";
        m += "kalsrv_request_duration_seconds_sum{kind=\"" + k + "\"} " + number(d.sum) + "\n";
        m += "kalsrv_request_duration_seconds_count{kind=\"" + k + "\"} " + std::to_string(d.count) + "\n";
    }
    const Health& h = s.health;
    m += "# HELP kalsrv_status_sign_ins_total Sign-ins to the status pages, by outcome.\n"
         "# TYPE kalsrv_status_sign_ins_total counter\n"
         "kalsrv_status_sign_ins_total{outcome=\"signed_in\"} " +
         std::to_string(h.sign_ins_ok) + "\nkalsrv_status_sign_ins_total{outcome=\"refused\"} " +
         std::to_string(h.sign_ins_refused) + "\nkalsrv_status_sign_ins_total{outcome=\"waited\"} " +
         std::to_string(h.sign_ins_waited) + "\n";
    m += "# HELP kalsrv_status_store_ok 1 when the state file is open and its last write went through.\n"
         "# TYPE kalsrv_status_store_ok gauge\nkalsrv_status_store_ok " +
         std::string(h.store_ok ? "1" : "0") + "\n";
    m += "# HELP kalsrv_status_store_write_failures_total Writes of the state file that failed (and were retried).\n"
         "# TYPE kalsrv_status_store_write_failures_total counter\nkalsrv_status_store_write_failures_total " +
         std::to_string(h.store_write_failures) + "\n";
    // Indexed by Limit, so the names must stay in the order of that enum. A new Limit needs its
    // name here before limit_hits grows, or the loop below would read past the end of this array.
    static const char* const kLimitNames[] = {"registers", "runs_per_address", "registers_per_address", "run_entries",
                                              "codes"};
    m += "# HELP kalsrv_status_limited_total What a bound of the status kept out, by bound.\n"
         "# TYPE kalsrv_status_limited_total counter\n";
    for (size_t i = 0; i < h.limit_hits.size(); ++i)
        m += "kalsrv_status_limited_total{bound=\"" + std::string(kLimitNames[i]) + "\"} " +
             std::to_string(h.limit_hits[i]) + "\n";
    process_metrics(m);
    return m;
}

// The two notes are independent: the caller may ask for either, both or none, and a wait of 0 or
// less shows no second note. The form remains usable during a wait, so refusing a token sent too
// early is up to the caller.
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
    // Sent by POST, so the token travels in the body and does not end up in the address or the
    // browser's history.
    h += "<form method=\"post\" action=\"/status/login\"><input type=\"password\" name=\"token\" "
         "autocomplete=\"current-password\" aria-label=\"admin token\"> "
         "<button type=\"submit\">Sign in</button></form></body></html>\n";
    return h;
}

}  // namespace kalsrv::status
