// The fleet status as a page, a JSON document and metrics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status/recorder.hpp"

namespace kalsrv::status {

struct ReleaseFile {
    std::string area;  // programas, pacotes, perifericos
    std::string name;
    std::string stamp;
    uint64_t size = 0;
};

enum class SortBy { State, Contact, Register, Store };
// From the query "sort=state|contact|register|store"; State otherwise.
SortBy sort_from_query(std::string_view query);

// What /status and /status.csv are asked for: ?sort=...&dir=desc&state=stuck&store=0003&q=text&page=2
struct PageQuery {
    SortBy sort = SortBy::State;
    bool reverse = false;
    std::string state;   // a state key ("stuck"); "" for all
    std::string store;   // a store code; "" for all
    std::string search;  // part of the register's name, key or address, ASCII case ignored; "" for all
    size_t page = 1;
};
PageQuery page_query(std::string_view query);
// A query value as a form sends it: "+" a blank, %XX a byte.
std::string form_decode(std::string_view v);

// The value of name in a query string, not decoded; "" when absent.
std::string query_value(std::string_view query, std::string_view name);

// Registers per page of /status and /status.json, so no answer grows with the fleet.
inline constexpr size_t kPerPage = 500;

std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, const PageQuery& q,
                        const Settings& settings);
std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, SortBy sort,
                        const Settings& settings, size_t page = 1);
// A register's own page: its runs as a timeline, newest first.
std::string render_register(const Register& reg, const Verdict& v, TimePoint now);

// One line per register the query selects (every page), for a spreadsheet.
std::string render_csv(const Snapshot& s, const PageQuery& q);
// page counts from 1; a page past the last one lists no register.
std::string render_json(const Snapshot& s, const std::vector<ReleaseFile>& release, const Settings& settings,
                        size_t page = 1);
// Prometheus text format 0.0.4.
std::string render_metrics(const Snapshot& s, const std::vector<ReleaseFile>& release = {});
// The form that asks a remote browser for the admin token.
// failed: the last token was wrong; wait_seconds: sign-ins from this address
// wait that long.
std::string render_login(bool failed, long long wait_seconds = 0);

std::string html_escape(std::string_view s);

// The server's local time for people: "2026-12-01 10:30:00".
std::string local_text(TimePoint t);

}  // namespace kalsrv::status
