// Remote calls over HTTP: the JSON of calls and answers, ANSI text in and
// out, opening a module, and every way a call fails.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "runtimepkg/RuntimePackageFactory.h"
#include "runtimepkg/TNetConnection.h"

namespace {

using platform::HttpResponse;
using runtimepkg::Variant;

HttpResponse Answer(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// p is declared before channel because members are built in declaration order and channel is
// constructed from p.http and p.codec. Swapping the two would hand channel members that do not
// exist yet.
struct RpcFixture {
    doubles::TestPlatform p;
    runtimepkg::HttpRpcChannel channel{p.http, p.codec};
};

// Text is UTF-8 on the wire and ANSI on the caller's side, so the same letter is two bytes in the
// handler's answer (C3 A7) and one byte in the expected value (E7). The bytes are written as hex
// escapes, which swallow every hex digit that follows: a letter from a to f right after one would
// change the byte, while the o and v used here end it.
TEST(RuntimePackageRpcTest, CallSendsUtf8JsonAndGivesTheResultInAnsi) {
    RpcFixture f;
    f.p.http.handler = [](const platform::HttpRequest&) {
        return Answer(200, "{\"result\": {\"descri\xC3\xA7\xC3\xA3o\": [\"Jo\xC3\xA3o\", 7, null, [\"\xC3\x89\"]]}}");
    };
    // The arguments nest an array inside an array and, below, an accented object key, so a
    // conversion that handled only top-level strings or only values would fail the comparison of
    // the body.
    const Variant stores = Variant::array({"S\xE3o Paulo", Variant::array({"\xC9vora"})});
    const Variant result = f.channel.Call("10.0.0.5", 8091, "qor.rdmExpDados", "getDataArqs",
                                          {stores, "109", 3, Variant::object({{"cora\xE7\xE3o", "ma\xE7\xE3"}})});
    // The number and the null must come through unchanged between converted strings, and the
    // answer's key is converted just as its values are.
    EXPECT_EQ(result, Variant::object(
                          {{"descri\xE7\xE3o", Variant::array({"Jo\xE3o", 7, nullptr, Variant::array({"\xC9"})})}}));

    // ASSERT rather than EXPECT: it leaves the test when the count is wrong, before requests[0] is
    // read from an empty list.
    ASSERT_EQ(f.p.http.requests.size(), 1u);
    const auto& r = f.p.http.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://10.0.0.5:8091/rpc/qor.rdmExpDados");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.connectTimeoutMs, 5000u);
    EXPECT_EQ(r.receiveTimeoutMs, 30000u);
    // Both sides are parsed before comparing, so spacing and key order in the body do not matter
    // here.
    EXPECT_EQ(Variant::parse(r.body),
              Variant::parse("{\"method\": \"getDataArqs\", \"params\": [[\"S\xC3\xA3o Paulo\", [\"\xC3\x89vora\"]], "
                             "\"109\", 3, {\"cora\xC3\xA7\xC3\xA3o\": \"ma\xC3\xA7\xC3\xA3\"}]}"));
}

TEST(RuntimePackageRpcTest, CallWithoutArgumentsSendsAnEmptyList) {
    RpcFixture f;
    f.p.http.handler = [](const platform::HttpRequest&) { return Answer(200, R"({"result": "http://x/"})"); };
    EXPECT_EQ(f.channel.Call("h", 1, "qor.rdmExpDados", "getConnexStr", {}), "http://x/");
    // Compared as raw text, unlike the body in the test above: this pins the compact form and an
    // empty params list, not a null or a missing key.
    EXPECT_EQ(f.p.http.requests[0].body, R"({"method":"getConnexStr","params":[]})");
}

struct FailureCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the suite and
    // hold only letters and digits.
    const char* name;
    // Plays the server for one call. Returning gives an HTTP answer of some kind; throwing
    // NetError stands for a transport that got none.
    std::function<HttpResponse(const platform::HttpRequest&)> server;
    std::string message;  // a piece of the failure's text
};

class RuntimePackageRpcFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RuntimePackageRpcFailureTest, CallRaisesWithTheReason) {
    RpcFixture f;
    f.p.http.handler = GetParam().server;
    try {
        f.channel.Call("127.0.0.1", 8090, "qor.rdmAtualizaEstrutura", "GetFileVersion", {"&Kal.exe"});
        // Reached only when Call returns normally. An exception of a type other than NetError is
        // not caught here and fails the test by itself.
        ADD_FAILURE() << "no failure";
    } catch (const platform::NetError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// An error message in the body takes precedence over the status: 500 with a JSON error reports
// "Unknown method", while 502 with an HTML body falls back to "HTTP status 502". Status 200 is no
// guarantee either, since the body must be a JSON object that holds a result.
INSTANTIATE_TEST_SUITE_P(
    Calls, RuntimePackageRpcFailureTest,
    ::testing::Values(
        FailureCase{"serverError",
                    [](const platform::HttpRequest&) {
                        return Answer(200, "{\"error\": {\"message\": \"Tabela n\xC3\xA3o encontrada\"}}");
                    },
                    "Tabela n\xE3o encontrada"},
        FailureCase{
            "serverErrorWithStatus",
            [](const platform::HttpRequest&) { return Answer(500, R"({"error": {"message": "Unknown method"}})"); },
            "Unknown method"},
        FailureCase{"answerTooLarge",
                    [](const platform::HttpRequest&) {
                        // 17 << 20 is 17,825,792 characters. The JSON is well formed and has a
                        // result, so size is the one thing left to refuse.
                        return Answer(200, "{\"result\": \"" + std::string(17 << 20, 'x') + "\"}");
                    },
                    "refused"},
        FailureCase{"otherStatus", [](const platform::HttpRequest&) { return Answer(502, "<html>"); },
                    "HTTP status 502"},
        FailureCase{"notJson", [](const platform::HttpRequest&) { return Answer(200, "<html>ok</html>"); },
                    "not a JSON object"},
        FailureCase{"noResult", [](const platform::HttpRequest&) { return Answer(200, R"({"resultado": 1})"); },
                    "has no result"},
        FailureCase{"jsonArray", [](const platform::HttpRequest&) { return Answer(200, R"([1, 2])"); },
                    "not a JSON object"},
        FailureCase{"timeOut",
                    [](const platform::HttpRequest&) -> HttpResponse {
                        // The expected text shows that the channel puts module, method, host and
                        // port in front of the transport's own message.
                        throw platform::NetError("Timed out waiting for the answer");
                    },
                    "qor.rdmAtualizaEstrutura.GetFileVersion on 127.0.0.1:8090: Timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenCase {
    const char* name;
    std::function<HttpResponse(const platform::HttpRequest&)> server;
    std::string message;  // empty: opens
};

class RuntimePackageRpcOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(RuntimePackageRpcOpenTest, SettingConnectedRunsBeforeConnectThenOpensTheModule) {
    RpcFixture f;
    f.p.http.handler = GetParam().server;
    runtimepkg::TNetConnection net(f.channel);
    net.ServerName = "qor.rdmAtualizaEstrutura";
    std::vector<std::string> events;
    // The handler records how many requests exist when it runs, then sets the host and port. The
    // URL checked below carries these values, which proves they are read after the handler
    // returns.
    net.BeforeConnect = [&](runtimepkg::TNetConnection& c) {
        events.push_back("before, requests " + std::to_string(f.p.http.requests.size()));
        c.Host = "192.168.0.9";
        c.Port = 9001;
    };
    std::string failure;
    try {
        net.SetConnected(true);
    } catch (const platform::NetError& e) {
        failure = e.what();
    }
    // Comparing the whole list also checks that the handler ran exactly once.
    EXPECT_EQ(events, std::vector<std::string>{"before, requests 0"});
    ASSERT_EQ(f.p.http.requests.size(), 1u);
    EXPECT_EQ(f.p.http.requests[0].method, "GET");
    EXPECT_EQ(f.p.http.requests[0].url, "http://192.168.0.9:9001/rpc/qor.rdmAtualizaEstrutura");
    EXPECT_EQ(f.p.http.requests[0].connectTimeoutMs, 5000u);
    // The empty message needs its own branch: find("") returns 0 for any text, so the search below
    // would pass even if opening had failed.
    if (GetParam().message.empty()) {
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(net.Connected());
    } else {
        EXPECT_NE(failure.find(GetParam().message), std::string::npos) << failure;
        EXPECT_FALSE(net.Connected());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, RuntimePackageRpcOpenTest,
    ::testing::Values(
        OpenCase{"open", [](const platform::HttpRequest&) { return Answer(200, "{}"); }, ""},
        OpenCase{"unknownModule", [](const platform::HttpRequest&) { return Answer(404, ""); },
                 "192.168.0.9:9001 has no module qor.rdmAtualizaEstrutura"},
        OpenCase{"otherStatus", [](const platform::HttpRequest&) { return Answer(503, ""); }, "HTTP status 503"},
        OpenCase{"refused",
                 [](const platform::HttpRequest&) -> HttpResponse { throw platform::NetError("Connection refused"); },
                 "Cannot connect to the application server 192.168.0.9:9001 (module qor.rdmAtualizaEstrutura): "
                 "Connection refused"},
        OpenCase{"timeOut",
                 [](const platform::HttpRequest&) -> HttpResponse {
                     throw platform::NetError("Connection timed out after 5 s");
                 },
                 "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimePackageRpcTest, AppServerCallsGoToTheOpenModule) {
    RpcFixture f;
    f.p.http.handler = [](const platform::HttpRequest& r) {
        // Opening is a GET and a call is a POST to the same URL. The empty body given to the GET
        // shows that opening needs no JSON in the answer.
        return r.method == "GET" ? Answer(200, "") : Answer(200, R"({"result": "lista"})");
    };
    runtimepkg::TNetConnection net(f.channel);
    net.ServerName = "qor.rdmAtualizaEstrutura";
    net.Host = "127.0.0.1";
    net.Port = 8090;
    // Before the connection is opened the call must fail locally, with no request sent.
    // EXPECT_THROW also accepts types derived from runtime_error.
    EXPECT_THROW(net.AppServer().Call("GetFileVersion", {"&Kal.exe"}), std::runtime_error);
    EXPECT_TRUE(f.p.http.requests.empty());
    net.SetConnected(true);
    EXPECT_EQ(net.AppServer().Call("GetFileVersion", {"&Kal.exe"}), "lista");
    EXPECT_EQ(f.p.http.requests.back().url, "http://127.0.0.1:8090/rpc/qor.rdmAtualizaEstrutura");
}

TEST(RuntimePackageRpcTest, AMalformedPortIsNamedInTheConnectionsFailure) {
    doubles::TestPlatform p;
    // "80a" must be rejected whole, not read as 80. The port falls back to 8090 and the package
    // still gets created; the bad setting surfaces only in the text of a later connection failure.
    p.profile.Set("C:\\Kal\\_dll.ini", "Servidor", "Porta", "80a");
    auto pacote = runtimepkg::CreateRuntimePackage(p.os, "C:\\Kal\\");
    EXPECT_EQ(pacote->WebPort(), 8090);
    runtimepkg::TNetConnection net(pacote->Channel());
    net.ServerName = "qor.rdmExpDados";
    net.Host = pacote->WebURL();
    net.Port = pacote->WebPort();
    try {
        net.SetConnected(true);
        ADD_FAILURE() << "no failure";
    } catch (const platform::NetError& e) {
        // The full text is compared, so the note on the rejected port must follow the refusal in
        // parentheses, naming file, section, key and the port used, with its accents as ANSI
        // bytes.
        EXPECT_EQ(
            std::string(e.what()),
            "Cannot connect to the application server 127.0.0.1:8090 (module qor.rdmExpDados): Connection "
            "refused (C:\\Kal\\_dll.ini: [Servidor] Porta=80a n\xE3o \xE9 uma porta de 1 a 65535; usada a porta 8090)");
    }
}

}  // namespace
