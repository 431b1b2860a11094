/*
 * Turns calls on a server module into JSON requests over HTTP and the answers back into Variants.
 * Open only probes the module's address; it keeps no session, so Call sends host, port and module
 * again. In Call the parameters go through EncodeCall to UTF-8 and the answer comes back through
 * DecodeReply as ANSI. Transport failures, unexpected statuses and unreadable answers go through
 * Fail, which throws, so code after it runs only when the check passed.
 */
#include "runtimepkg/HttpRpcChannel.h"

#include "platform/Errors.h"
#include "platform/Trace.h"

namespace runtimepkg {
namespace {

std::string BaseUrl(const std::string& host, int port, const std::string& module) {
    return "http://" + host + ":" + std::to_string(port) + "/rpc/" + UrlEscape(module);
}

}  // namespace

// Recurses through arrays and objects and returns a converted copy; numbers, booleans and null
// come back unchanged. If two keys convert to the same text, the later one replaces the earlier.
Variant ConvertStrings(const Variant& v, const std::function<std::string(const std::string&)>& convert) {
    if (v.is_string()) return convert(v.get<std::string>());
    if (v.is_array()) {
        Variant out = Variant::array();
        for (const auto& item : v) out.push_back(ConvertStrings(item, convert));
        return out;
    }
    if (v.is_object()) {
        Variant out = Variant::object();
        for (const auto& [key, item] : v.items()) out[convert(key)] = ConvertStrings(item, convert);
        return out;
    }
    return v;
}

std::string UrlEscape(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would give a negative index into kHex. The bytes
    // C3 A9 become "%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void HttpRpcChannel::Fail(const std::string& message) {
    throw platform::NetError(note_.empty() ? message : message + " (" + note_ + ")");
}

void HttpRpcChannel::Open(const std::string& host, int port, const std::string& module) {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = BaseUrl(host, port, module);
    req.connectTimeoutMs = kConnectTimeoutMs;
    // The probe waits at most 5 seconds for its answer as well, not the 30 that Call allows for
    // real work.
    req.receiveTimeoutMs = kConnectTimeoutMs;
    req.maxBodyBytes = kMaxAnswerBytes;
    platform::HttpResponse resp;
    try {
        platform::trace::Scope timed(platform::trace::Stage::RemoteCall);
        resp = http_.Send(req);
    } catch (const platform::NetError& e) {
        Fail("Cannot connect to the application server " + host + ":" + std::to_string(port) + " (module " + module +
             "): " + e.what());
    }
    if (resp.status == 200) return;
    if (resp.status == 404)
        Fail("The application server " + host + ":" + std::to_string(port) + " has no module " + module);
    Fail("The application server " + host + ":" + std::to_string(port) + " refused module " + module +
         ": HTTP status " + std::to_string(resp.status));
}

std::string HttpRpcChannel::EncodeCall(const std::string& method, const std::vector<Variant>& params) {
    auto toUtf8 = [this](const std::string& s) { return codec_.AnsiToUtf8(s); };
    Variant body = Variant::object();
    body["method"] = toUtf8(method);
    Variant list = Variant::array();
    // Strings are converted before dump, which accepts only valid UTF-8 and throws on other bytes.
    for (const auto& p : params) list.push_back(ConvertStrings(p, toUtf8));
    body["params"] = std::move(list);
    return body.dump();
}

Variant HttpRpcChannel::DecodeReply(const std::string& body, const std::string& what) {
    // With exceptions turned off, a body that does not parse yields a discarded value, tested on
    // the next line.
    Variant reply = Variant::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) Fail(what + ": the answer is not a JSON object");
    // The presence of "error" decides, even when its value is null, and it wins over a "result"
    // beside it. The generic text stays unless the error is a string or an object with a string
    // "message".
    if (auto e = reply.find("error"); e != reply.end()) {
        std::string message = "the server reported an error";
        if (e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
        if (e->is_string()) message = e->get<std::string>();
        // Thrown directly, not through Fail, so the caller gets the server's own wording without a
        // prefix.
        throw platform::NetError(codec_.Utf8ToAnsi(message));
    }
    auto r = reply.find("result");
    if (r == reply.end()) Fail(what + ": the answer has no result");
    return ConvertStrings(*r, [this](const std::string& s) { return codec_.Utf8ToAnsi(s); });
}

Variant HttpRpcChannel::Call(const std::string& host, int port, const std::string& module, const std::string& method,
                             const std::vector<Variant>& params) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = BaseUrl(host, port, module);
    req.headers["Content-Type"] = "application/json; charset=utf-8";
    req.body = EncodeCall(method, params);
    req.connectTimeoutMs = kConnectTimeoutMs;
    req.receiveTimeoutMs = kAnswerTimeoutMs;
    req.maxBodyBytes = kMaxAnswerBytes;
    const std::string what = module + "." + method + " on " + host + ":" + std::to_string(port);
    platform::HttpResponse resp;
    try {
        platform::trace::Scope timed(platform::trace::Stage::RemoteCall);
        resp = http_.Send(req);
    } catch (const platform::NetError& e) {
        Fail(what + ": " + e.what());
    }
    if (resp.status != 200) {
        // A server error may still carry its message.
        Variant reply = Variant::parse(resp.body, nullptr, false);
        // With "error" present DecodeReply throws, so the status message below is left for bodies
        // without one.
        if (reply.is_object() && reply.contains("error")) DecodeReply(resp.body, what);
        Fail(what + ": HTTP status " + std::to_string(resp.status));
    }
    return DecodeReply(resp.body, what);
}

}  // namespace runtimepkg
