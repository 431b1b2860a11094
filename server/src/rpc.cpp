/*
 * Answers the remote calls that arrive as JSON bodies. Rpc::call() checks the body's shape, parses
 * it, finds the row of kMethods for the module and method, checks the number of parameters and
 * runs that row's handler. The handlers read the release catalogue, pass the files through
 * offered() and return a JSON value, which call() wraps as the result. Helpers and handlers report
 * a refused call by throwing RpcError, which call() turns into an error reply.
 */
#include "rpc.hpp"

#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "registers.hpp"
#include "util.hpp"

namespace kalsrv {

using nlohmann::json;

namespace {

// Thrown anywhere below Rpc::call() to end the call; status and message become those of the reply.
struct RpcError {
    int status;
    std::string message;
};

const char* const kRuntimePackages[] = {"_rtl.bpl", "_vcl.bpl", "_db.bpl", "_dll.bpl"};

// Bytes that are not UTF-8 are replaced in the output; the library's default is to throw, and
// call() catches only RpcError around its use of this.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Here i counts from 0 and the message from 1. The parameter must exist, since indexing a const
// array past its end is undefined; call() ensures it by running expect_count() before the handler.
std::string text_param(const json& params, size_t i, std::string_view method) {
    if (!params[i].is_string())
        throw RpcError{400, std::string(method) + ": parameter " + std::to_string(i + 1) + " must be a text, got " +
                                params[i].type_name()};
    return params[i].get<std::string>();
}

void expect_count(const json& params, size_t n, std::string_view method) {
    if (params.size() != n)
        throw RpcError{400, std::string(method) + " takes " + std::to_string(n) + " parameter" + (n == 1 ? "" : "s") +
                                ", got " + std::to_string(params.size())};
}

std::string list_stamp(const FileInfo& fi) { return fi.stamp.empty() ? stamp14(fi.mtime) : fi.stamp; }

// With the stamp 20240617103000, the file a.bpl gives "a.bpl.zip=20240617103000".
std::string entry(const FileInfo& fi) { return fi.name + ".zip=" + list_stamp(fi); }

// A peripheral's date as getDataArqs tells it: the stamp the head office
// fixed, field by field, or the file's local date.
std::string list_date(const FileInfo& fi, std::string_view pattern) {
    return fi.stamp.empty() ? format_date(fi.mtime, pattern) : format_stamp(fi.stamp, pattern);
}

// The file of that name among files: exact spelling first, then ignoring
// ASCII letter case.
const FileInfo* pick(const std::vector<FileInfo>& files, std::string_view name) {
    for (const auto& f : files)
        if (f.name == name) return &f;
    for (const auto& f : files)
        if (iequals_ascii(f.name, name)) return &f;
    return nullptr;
}

}  // namespace

// Scans the text once, without recursion, so that call() can refuse a body before the parser
// builds anything from it. It counts one value at the start, one for each opening bracket and one
// for each comma: {"a":[1,2]} comes to 4 values and depth 2. An empty array or object counts one
// too many. It does not check syntax; unbalanced brackets are left to the parser. An empty result
// means the text is within the limits.
std::string json_shape_problem(std::string_view text, int max_depth, size_t max_values) {
    int depth = 0;
    size_t values = 1;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string. Brackets and commas
            // inside a string are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return "nested deeper than " + std::to_string(max_depth) + " levels";
                ++values;
                break;
            case ']':
            case '}': --depth; break;
            case ',':
                if (++values > max_values) return "more than " + std::to_string(max_values) + " values";
                break;
            default: break;
        }
    }
    return {};
}

std::string json_error(std::string_view message) { return dump(json{{"error", {{"message", message}}}}); }

// The line break goes between entries, never after the last: first line F with entries a and b and
// confirm set gives F, a and b on three lines, ending in "b&1". With no entries the reply is F, a
// line break and "&1".
std::string file_list_reply(const std::string& first_line, const std::vector<std::string>& entries, bool confirm) {
    std::string r = first_line + "\r\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) r += "\r\n";
        r += entries[i];
    }
    r += '&';
    r += confirm ? '1' : '0';
    return r;
}

Rpc::Rpc(const Catalogue& release, const Config& config, Log& log, const PackedFolder* packed)
    : release_(release), config_(config), log_(log), packed_(packed) {}

// Without a packed folder every file is offered. The warning's key holds the stamp as well as the
// name, so a file that changes again to another stamp is warned about again.
bool Rpc::offered(Area area, const FileInfo& fi) const {
    if (!packed_ || packed_->current(area, fi)) return true;
    log_.warn_once("unpacked:" + std::string(area_folder(area)) + "/" + fi.name + list_stamp(fi),
                   "NOT OFFERED: " + std::string(area_folder(area)) + "/" + printable(fi.name) +
                       " changed since kalsrv pack; run kalsrv pack again");
    return false;
}

// The remote methods, one row each: a call is answered by the row of its
// module and method (letter case ignored, as late-bound names are), after its
// number of parameters was checked.
const Rpc::Method Rpc::kMethods[] = {
    {kModuleStructure, "GetFileVersion", 1, &Rpc::get_file_version},
    {kModuleStructure, "getVersaoBPL", 1, &Rpc::get_versao_bpl},
    {kModuleExport, "getConnexStr", 0, &Rpc::get_connex_str},
    {kModuleExport, "getCxServidor", 2, &Rpc::get_cx_servidor},
    {kModuleExport, "getDataArqs", 2, &Rpc::get_data_arqs},
};

bool is_module(std::string_view module) {
    for (const auto& m : Rpc::kMethods)
        if (iequals_ascii(module, m.module)) return true;
    return false;
}

// Fills the reply step by step, so an error reply still carries the method and parameters if they
// were read before the failure. Only RpcError becomes a reply here; any other exception goes on to
// the caller.
RpcReply Rpc::call(std::string_view module, std::string_view body, const std::string& base) const {
    RpcReply reply;
    try {
        json req;
        // Must come before the parse, since its limits are there to bound what the parser is
        // given.
        if (auto problem = json_shape_problem(body, kMaxJsonDepth, kMaxJsonValues); !problem.empty())
            throw RpcError{400, "call body refused: " + problem};
        try {
            req = json::parse(body);
        } catch (const json::exception& e) {
            throw RpcError{400, std::string("malformed JSON body: ") + e.what()};
        }
        if (!req.is_object())
            throw RpcError{400, "the body must be a JSON object {\"method\": ..., \"params\": [...]}"};
        auto m = req.find("method");
        if (m == req.end() || !m->is_string()) throw RpcError{400, "the body has no text \"method\""};
        const std::string method = m->get<std::string>();
        reply.method = method;
        // A body without "params" counts as one with an empty list, which is enough for a method
        // that takes none.
        json params = json::array();
        if (auto p = req.find("params"); p != req.end()) {
            if (!p->is_array()) throw RpcError{400, "\"params\" must be an array"};
            params = std::move(*p);
        }
        reply.params = params;

        const Method* row = nullptr;
        for (const auto& candidate : kMethods)
            if (iequals_ascii(module, candidate.module) && iequals_ascii(method, candidate.name)) row = &candidate;
        // A known module with an unknown method gets its own message, hence the second look
        // through the table.
        if (!row && !is_module(module)) throw RpcError{404, "unknown module " + std::string(module)};
        if (!row) throw RpcError{404, "unknown method " + method + " of module " + std::string(module)};
        expect_count(params, row->arity, row->name);
        json result = (this->*row->handler)(params, base);
        // The body is made from a copy of result, so the move into the reply has to come after it.
        reply.body = dump(json{{"result", result}});
        reply.result = std::move(result);
    } catch (const RpcError& e) {
        reply.status = e.status;
        reply.body = json_error(e.message);
        reply.error = e.message;
    }
    return reply;
}

// The argument is split at its first "&". "BPL&a.bpl" lists a.bpl and then the runtime packages,
// "&a.exe" lists that file alone, and "BPL&" lists only the runtime packages. Files that are not
// found or not offered are left out without an error.
json Rpc::get_file_version(const json& params, const std::string& base) const {
    const std::string arg = text_param(params, 0, "GetFileVersion");
    const size_t amp = arg.find('&');
    if (amp == std::string::npos) throw RpcError{400, "GetFileVersion expects \"KIND&NAME\", got \"" + arg + "\""};
    const std::string kind = arg.substr(0, amp), name = arg.substr(amp + 1);
    const bool with_runtime = iequals_ascii(kind, "BPL");
    if (!kind.empty() && !with_runtime)
        throw RpcError{400, "GetFileVersion: unknown kind \"" + kind + "\" (expected \"BPL\" or none)"};
    std::vector<FileInfo> listed;
    if (!name.empty())
        if (auto fi = release_.find(Area::Programs, name); fi && offered(Area::Programs, *fi)) listed.push_back(*fi);
    if (with_runtime)
        for (const char* rt : kRuntimePackages)
            if (auto fi = release_.find(Area::Programs, rt); fi && offered(Area::Programs, *fi)) {
                // The file asked for may itself be a runtime package. Comparing the names the
                // catalogue returned, not the text of the request, lists it once even if the
                // caller used other letter case.
                bool dup = false;
                for (const auto& l : listed) dup = dup || l.name == fi->name;
                if (!dup) listed.push_back(*fi);
            }
    // With nothing to list the answer is an empty text, without the address line or the confirm
    // flag.
    if (listed.empty()) return "";
    std::vector<std::string> entries;
    for (const auto& fi : listed) entries.push_back(entry(fi));
    return file_list_reply(base + "programas/", entries, config_.confirm);
}

json Rpc::get_versao_bpl(const json& params, const std::string& base) const {
    // Called only for its check: a parameter that is not a text is refused.
    text_param(params, 0, "getVersaoBPL");  // names the caller; the list is the same for all
    std::vector<std::string> entries;
    for (const auto& fi : release_.list(Area::Packages)) {
        if (!offered(Area::Packages, fi)) continue;
        std::string e = entry(fi);
        // 12 characters plus ".bpl" make 16, and the ".zip" that entry() adds makes 20. A name of
        // another length is warned about once but still listed.
        if (utf8_length(fi.name) + 4 != 20)
            log_.warn_once("length:" + fi.name, "module package " + printable(fi.name) +
                                                    " has not 12 characters plus \".bpl\": registers take the first 20 "
                                                    "characters of its line \"" +
                                                    printable(e) + "\" as the archive name");
        entries.push_back(std::move(e));
    }
    return file_list_reply(base + "pacotes/", entries, config_.confirm);
}

json Rpc::get_connex_str(const json& /*params*/, const std::string& base) const { return base + "perifericos/"; }

// A match gives one row holding "S" or "N", as in "rows": [["S"]]. No match gives an empty "rows",
// not an error, and is logged on every such call.
json Rpc::get_cx_servidor(const json& params, const std::string& /*base*/) const {
    const std::string store = text_param(params, 0, "getCxServidor");
    const std::string reg = text_param(params, 1, "getCxServidor");
    auto value = register_setting(release_.register_settings(), store, reg, log_);
    json rows = json::array();
    if (value) {
        rows.push_back(json::array({*value}));
    } else {
        log_.warn("register " + printable(store) + "/" + printable(reg) +
                  " has no line in caixas.csv and no \"*;*\" default: empty settings packet");
    }
    return json{{"fields", json::array({"IDBAIXAPERIF"})}, {"rows", rows}};
}

namespace {

// The highest index of the names, as a number or decimal text.
long long highest_index(const json& param) {
    if (param.is_number_integer()) return param.get<long long>();
    if (!param.is_string()) throw RpcError{400, "getDataArqs: parameter 2 must be the highest index as decimal text"};
    const std::string t = param.get<std::string>();
    size_t used = 0;
    long long highest = 0;
    try {
        highest = std::stoll(t, &used);
    } catch (...) {
        // Text that does not start with a number, or one too large for long long, ends up here and
        // is refused by the check below.
        used = 0;
    }
    // stoll stops at the first character it cannot use: for "12x" used is 2 but the length is 3,
    // so the text is refused.
    if (used == 0 || used != t.size())
        throw RpcError{400, "getDataArqs: parameter 2 must be the highest index as decimal text, got \"" + t + "\""};
    return highest;
}

}  // namespace

// Returns one date for each name asked for, in the same order, so the caller can match them by
// position. A file that is absent or not offered gets "-1" in its place.
json Rpc::get_data_arqs(const json& params, const std::string& /*base*/) const {
    if (!params[0].is_array())
        throw RpcError{400,
                       std::string("getDataArqs: parameter 1 must be an array of names, got ") + params[0].type_name()};
    const long long highest = highest_index(params[1]);
    const auto& names = params[0];
    // Three names need a highest index of 2, and an empty array needs -1.
    if (highest != static_cast<long long>(names.size()) - 1)
        throw RpcError{400, "getDataArqs: parameter 2 says the highest index is " + std::to_string(highest) +
                                " but the array holds " + std::to_string(names.size()) + " names"};
    // Listed once for the whole call, and kept in a variable because pick() returns pointers into
    // it.
    const auto files = release_.list(Area::Peripherals);
    json dates = json::array();
    for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].is_string()) throw RpcError{400, "getDataArqs: name " + std::to_string(i) + " is not a text"};
        const FileInfo* fi = pick(files, names[i].get<std::string>());
        if (fi && !offered(Area::Peripherals, *fi)) fi = nullptr;
        dates.push_back(fi ? list_date(*fi, config_.date_format) : std::string("-1"));
    }
    return dates;
}

}  // namespace kalsrv
