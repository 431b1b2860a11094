#pragma once
// Remote calls as JSON over HTTP: GET /rpc/MODULE opens, POST /rpc/MODULE
// with {"method": ..., "params": [...]} calls, {"result": ...} answers.
#include <cstdint>
#include <string>

#include "platform/Http.h"
#include "platform/TextCodec.h"
#include "runtimepkg/TNetConnection.h"

namespace runtimepkg {

class HttpRpcChannel : public RpcChannel {
public:
    static constexpr std::uint32_t kConnectTimeoutMs = 5000;
    static constexpr std::uint32_t kAnswerTimeoutMs = 30000;
    // A remote call's answer is held whole: the largest one accepted (a file list is a few KiB).
    static constexpr std::uint64_t kMaxAnswerBytes = 16u << 20;

    // settingsNote: a setting that fell back to its default (a malformed
    // port), added to every failure so that it is not missed.
    HttpRpcChannel(platform::HttpClient& http, platform::TextCodec& codec, std::string settingsNote = {})
        : http_(http), codec_(codec), note_(std::move(settingsNote)) {}

    void Open(const std::string& host, int port, const std::string& module) override;
    Variant Call(const std::string& host, int port, const std::string& module, const std::string& method,
                 const std::vector<Variant>& params) override;

    // The JSON body of a call, UTF-8; and the result of an answer's body, ANSI.
    std::string EncodeCall(const std::string& method, const std::vector<Variant>& params);
    Variant DecodeReply(const std::string& body, const std::string& what);

private:
    [[noreturn]] void Fail(const std::string& message);
    platform::HttpClient& http_;
    platform::TextCodec& codec_;
    std::string note_;
};

// Every string of v (values and object keys, at any depth) through convert.
Variant ConvertStrings(const Variant& v, const std::function<std::string(const std::string&)>& convert);

// %-escapes every byte of a UTF-8 path segment outside the unreserved set.
std::string UrlEscape(const std::string& utf8);

}  // namespace runtimepkg
