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

enum class SortBy { State, Contact, Register };
// From the query "sort=state|contact|register"; State otherwise.
SortBy sort_from_query(std::string_view query);

std::string render_html(const Snapshot& s, const std::vector<ReleaseFile>& release, SortBy sort,
                        const Settings& settings);
std::string render_json(const Snapshot& s, const std::vector<ReleaseFile>& release, const Settings& settings);
// Prometheus text format 0.0.4.
std::string render_metrics(const Snapshot& s);
// The form that asks a remote browser for the admin token.
std::string render_login(bool failed);

std::string html_escape(std::string_view s);

}  // namespace kalsrv::status
