// The answer of a remote call: JSON to the call's variant (UTF-8 to ANSI),
// that variant sent back as a parameter (ANSI to UTF-8) and read again, and
// the variant as the phases read it: file-list text or dataset packet.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Doubles.h"
#include "platform/Errors.h"
#include "runtimepkg/Consiste.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "updater/filelist.h"

using namespace updater;

namespace {

class EchoHttp : public platform::HttpClient {
public:
    std::string reply;
    int status = 200;
    platform::HttpResponse Send(const platform::HttpRequest& r) override {
        platform::HttpResponse resp;
        resp.status = status;
        resp.body = r.method == "POST" && echo ? "{\"result\":" + ParamOf(r.body) + "}" : reply;
        return resp;
    }
    platform::HttpResponse Download(const platform::HttpRequest& r, const platform::BodySink&) override {
        return Send(r);
    }
    bool echo = false;

private:
    static std::string ParamOf(const std::string& body) {
        return runtimepkg::Variant::parse(body).at("params").at(0).dump();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static doubles::IconvCodec codec;
    EchoHttp http;
    runtimepkg::HttpRpcChannel channel(http, codec);
    std::string body(reinterpret_cast<const char*>(data), size);
    // The first byte picks the HTTP status: a server error may still carry a message.
    if (!body.empty() && body[0] == '!') {
        http.status = 500;
        body.erase(0, 1);
    }
    http.reply = body;
    runtimepkg::Variant result;
    try {
        result = channel.Call("127.0.0.1", 8090, "qor.rdmExpDados", "getCxServidor", {"1", "2"});
    } catch (const platform::NetError&) {
        return 0;
    }
    // Back to the server and again: ANSI text survives the trip unchanged.
    http.echo = true;
    const runtimepkg::Variant again = channel.Call("127.0.0.1", 8090, "qor.rdmExpDados", "echo", {result});
    if (again != result) std::abort();

    try {
        (void)filelist::TextoRetorno(result);
    } catch (const std::exception&) {}
    try {
        const runtimepkg::DataSet ds = Consiste::CheckResultServ(result, true, 1);
        for (const auto& row : ds.rows)
            if (row.size() != ds.fields.size()) std::abort();
        if (!ds.fields.empty()) (void)ds.FieldByName(ds.fields[0]);
    } catch (const std::runtime_error&) {}
    (void)Consiste::CheckResultServ(result, false, 0);
    return 0;
}
