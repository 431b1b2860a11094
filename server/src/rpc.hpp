// The remote methods of the two modules, over JSON bodies.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "log.hpp"
#include "release.hpp"

namespace kalsrv {

inline constexpr std::string_view kModuleStructure = "qor.rdmAtualizaEstrutura";
inline constexpr std::string_view kModuleExport = "qor.rdmExpDados";

// A module of the method table; names compare without regard to letter case, as late-bound
// names do.
bool is_module(std::string_view module);

// NOLINTNEXTLINE(bugprone-exception-escape): seen in nlohmann::json's noexcept move
struct RpcReply {
    int status = 200;
    std::string body;       // {"result": ...} or {"error": {"message": ...}}
    std::string method;     // for the log, when the body named one
    nlohmann::json params;  // null unless the body was a call
    nlohmann::json result;  // when status is 200
    std::string error;      // the message answered otherwise
};

// Largest call body accepted: nesting depth and number of values. A call of
// ours holds a few texts and one array of some hundred names.
inline constexpr int kMaxJsonDepth = 16;
inline constexpr size_t kMaxJsonValues = 10000;

// Why a JSON text is too deep or too large to parse; empty when it is not.
// Scans the bytes without building anything, so a hostile body costs no
// memory or stack.
std::string json_shape_problem(std::string_view text, int max_depth, size_t max_values);

std::string json_error(std::string_view message);

// Builds "first line" CR LF entries "&" flag. Entries are "name.zip=stamp"
// joined by CR LF with no CR LF after the last one: the register's list
// loader would drop a trailing break anyway, and "&" right after the last
// stamp keeps the reply minimal. No entries give "first line" CR LF "&" flag.
std::string file_list_reply(const std::string& first_line, const std::vector<std::string>& entries, bool confirm);

class PackedFolder;

class Rpc {
public:
    // packed: when another web server serves the output of kalsrv pack, the
    // lists name only files packed as they are now.
    Rpc(const Catalogue& release, const Config& config, Log& log, const PackedFolder* packed = nullptr);

    // archives_base: URL of the folder holding programas/, pacotes/ and
    // perifericos/, ending with "/".
    RpcReply call(std::string_view module, std::string_view body, const std::string& archives_base) const;

private:
    friend bool is_module(std::string_view module);

    using Handler = nlohmann::json (Rpc::*)(const nlohmann::json& params, const std::string& archives_base) const;
    struct Method {
        std::string_view module;
        std::string_view name;
        size_t arity;
        Handler handler;
    };
    static const Method kMethods[];

    // One a remote method (the table gives the name registers call it by); params has the
    // row's arity.
    nlohmann::json get_file_version(const nlohmann::json& params, const std::string& archives_base) const;
    nlohmann::json get_versao_bpl(const nlohmann::json& params, const std::string& archives_base) const;
    nlohmann::json get_connex_str(const nlohmann::json& params, const std::string& archives_base) const;
    nlohmann::json get_cx_servidor(const nlohmann::json& params, const std::string& archives_base) const;
    nlohmann::json get_data_arqs(const nlohmann::json& params, const std::string& archives_base) const;

    bool offered(Area area, const FileInfo& fi) const;

    const Catalogue& release_;
    const Config& config_;
    Log& log_;
    const PackedFolder* packed_;
};

}  // namespace kalsrv
