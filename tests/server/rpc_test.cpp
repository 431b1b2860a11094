// The remote methods as a register sees them, against the real kalsrv.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "test_support.hpp"

using nlohmann::json;

namespace {

// This name goes into the path after /rpc/ and picks the module that answers. Methods belong to
// one module: the bad-request cases expect GetFileVersion sent to kExport to give 404, so a call
// has to be paired with the right constant.
const std::string kStructure = "qor.rdmAtualizaEstrutura";
const std::string kExport = "qor.rdmExpDados";

// Wraps a call in the object with "method" and "params" that the server expects. A braced list
// passed as params becomes a JSON array, so {"BPL&Kal.exe"} is sent as an array of one text.
std::string call_body(const std::string& method, const json& params) {
    return json{{"method", method}, {"params", params}}.dump();
}

// The tests of this fixture share one release folder and one kalsrv, made before the first test
// and ended after the last. Nothing is reset in between: a test that changes the folder has to put
// it back, and the log also holds the lines of earlier tests.
class RpcTest : public ::testing::Test {
protected:
    // The release is written before the server that is told to read it starts. The name given with
    // --server-name is the one the Host header test expects back in the lists.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kt::TempDir>();
        kt::make_release(dir_->path());
        server_ = std::make_unique<kt::Kalsrv>(std::vector<std::string>{"--release", dir_->path().string(), "--key",
                                                                        kt::test_key().pem.string(), "--server-name",
                                                                        "caixa-servidor"});
    }
    static void TearDownTestSuite() {
        // The server goes before the folder its --release option points to.
        server_.reset();
        dir_.reset();
    }

    // The result of a successful call.
    static json result(const std::string& module, const std::string& method, const json& params) {
        auto r = server_->call(module, call_body(method, params));
        // A function that returns a value cannot use ASSERT, so the failure is recorded and a null
        // value returned, which then differs from the text or array the caller compares it with.
        if (!r) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        // A wrong status is reported with its body first. If the body then has no "result", at()
        // throws, and GoogleTest counts that as a failure too.
        EXPECT_EQ(r->status, 200) << r->body;
        return json::parse(r->body).at("result");
    }

    static std::string base(const std::string& folder) { return server_->url() + "/arquivos/" + folder + "/"; }

    // Static because SetUpTestSuite runs without a test object, and inline so that no definition
    // is needed outside the class.
    static inline std::unique_ptr<kt::TempDir> dir_;
    static inline std::unique_ptr<kt::Kalsrv> server_;
};

TEST_F(RpcTest, ModulesAnswerTheConnectionCheck) {
    auto c = server_->client();
    EXPECT_EQ(c.Get("/rpc/" + kStructure)->status, 200);
    EXPECT_EQ(c.Get("/rpc/" + kExport)->status, 200);
    auto unknown = c.Get("/rpc/qor.rdmOutro");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_FALSE(json::parse(unknown->body)["error"]["message"].get<std::string>().empty());
}

// An answer is the base address, then NAME.zip=STAMP lines parted by \r\n, then & and a digit. A
// kind of BPL adds the runtime packages after the program, in the order _rtl, _vcl, _dll, which is
// not alphabetical.
TEST_F(RpcTest, GetFileVersionListsByteForByte) {
    const std::string p = base("programas");
    const std::string runtime =
        "_rtl.bpl.zip=20240102030404\r\n_vcl.bpl.zip=20240102030406\r\n_dll.bpl.zip=20231231235958";
    // When nothing can be listed the expected text is empty, without even the base or "&0":
    // "&Wmr.exe" gives "", while "BPL&Wmr.exe" still has the three runtime packages to list.
    // result() wants status 200, so names with path parts count as not found and not as errors.
    struct Case {
        std::string arg, expected;
    } cases[] = {
        // The release has no _db.bpl, so the list names the three it holds.
        {"BPL&Kal.exe", p + "\r\nKal.exe.zip=20240617103000\r\n" + runtime + "&0"},
        {"&KalSinc.exe", p + "\r\nKalSinc.exe.zip=20240618080002&0"},
        // Registers spell names their own way; the list keeps the release's.
        {"&kalsinc.EXE", p + "\r\nKalSinc.exe.zip=20240618080002&0"},
        {"&Altera_Permissoes_Quandor.EXE", p + "\r\nAltera_Permissoes_Quandor.exe.zip=20240229120000&0"},
        {"&Relat\xC3\xB3rio.exe", p + "\r\nRelat\xC3\xB3rio.exe.zip=20240301000000&0"},
        {"BPL&Wmr.exe", p + "\r\n" + runtime + "&0"},
        {"&Wmr.exe", ""},
        {"&", ""},
        {"&../pacotes/PKG_CMD00001.bpl", ""},
        {"&..\\caixas.csv", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(result(kStructure, "GetFileVersion", {c.arg}), c.expected) << c.arg;
}

// The odd name is listed all the same and only adds a warning: PKG_CMD00001.bpl and
// PKG_KAL00002.bpl have 16 characters, PKG_X.bpl has 9.
TEST_F(RpcTest, PackageListWarnsAboutNamesOfTheWrongLength) {
    EXPECT_EQ(result(kStructure, "getVersaoBPL", {"BPL&Kal.exe"}),
              base("pacotes") +
                  "\r\nPKG_CMD00001.bpl.zip=20240505050504\r\nPKG_KAL00002.bpl.zip=20240506060606"
                  "\r\nPKG_X.bpl.zip=20240507070706&0");
    EXPECT_TRUE(server_->log_contains("warning: module package PKG_X.bpl"));
    EXPECT_EQ(server_->log().find("module package PKG_CMD00001.bpl"), std::string::npos);
}

TEST_F(RpcTest, PeripheralBaseAndDates) {
    EXPECT_EQ(result(kExport, "getConnexStr", json::array()), base("perifericos"));
    // The text after the names is the last index, not the count: six names go with "5", and the
    // bad-request case with two names and "5" is refused. The answer keeps the order asked and has
    // -1 where there is no date.
    EXPECT_EQ(result(kExport, "getDataArqs",
                     {{"SWMFD.dll", "swmfd.DLL", "PCSCALE.DLL", "Inner.tlb", "../caixas.csv", ""}, "5"}),
              json({"01/05/2024 12:00:00", "01/05/2024 12:00:00", "09/07/2024 01:02:03", "-1", "-1", "-1"}));
}

TEST_F(RpcTest, SettingsPacketFollowsCaixasCsv) {
    const auto csv = dir_->path() / "caixas.csv";
    // Written while the server runs, so the cases also need it to take up the new lines without a
    // restart. 0002/777 has no line of its own and falls to 0002;* (S); 0009/001 falls to *;* (N).
    kt::write_file(csv, "0001;001;S\n0001;002;N\n0002;*;S\n*;*;N\n");
    struct Case {
        std::string store, reg, value;
    } cases[] = {{"0001", "001", "S"}, {"0001", "002", "N"}, {"0002", "777", "S"}, {"0009", "001", "N"}};
    for (const auto& c : cases)
        EXPECT_EQ(result(kExport, "getCxServidor", {c.store, c.reg}),
                  json::parse(R"({"fields":["IDBAIXAPERIF"],"rows":[[")" + c.value + R"("]]})"))
            << c.store << "/" << c.reg;

    // Without a default line an unknown register gets an empty packet (the
    // register reads that as "N") and the server says so in its log.
    kt::write_file(csv, "0001;001;S\n");
    auto r = server_->call(kExport, call_body("getCxServidor", {"0009", "001"}));
    EXPECT_EQ(r->body, R"({"result":{"fields":["IDBAIXAPERIF"],"rows":[]}})");
    EXPECT_TRUE(server_->log_contains("register 0009/001 has no line in caixas.csv"));
    // A register that still has its line gets its value, so the empty packet came from the lookup
    // and not from a file that could not be read.
    EXPECT_EQ(result(kExport, "getCxServidor", {"0001", "001"})["rows"], json::parse(R"([["S"]])"));
    // The folder is shared, and caixas.csv now holds a single line, so the release is made again
    // for the tests that follow.
    kt::make_release(dir_->path());
}

TEST_F(RpcTest, BadRequestsAreAnsweredAndTheServerGoesOn) {
    // Many cases share status 400; message_part is what ties each one to its own reason.
    struct Case {
        std::string module, body;
        int status;
        std::string message_part;
    } cases[] = {
        {kStructure, "not json", 400, "malformed JSON"},
        {kStructure, "[1,2]", 400, "JSON object"},
        {kStructure, R"({"params":[]})", 400, "\"method\""},
        {kStructure, R"({"method":"GetFileVersion","params":"BPL&Kal.exe"})", 400, "array"},
        {kStructure, R"({"method":"GetFileVersion","params":[]})", 400, "1 parameter"},
        {kStructure, R"({"method":"GetFileVersion","params":[5]})", 400, "must be a text"},
        {kStructure, R"({"method":"GetFileVersion","params":["Kal.exe"]})", 400, "KIND&NAME"},
        {kStructure, R"({"method":"GetFileVersion","params":["EXE&Kal.exe"]})", 400, "unknown kind"},
        {kExport, R"({"method":"getDataArqs","params":[["a","b"],"5"]})", 400, "holds 2 names"},
        {kExport, R"({"method":"getDataArqs","params":[["a"],"x"]})", 400, "decimal text"},
        {kExport, R"({"method":"getDataArqs","params":["a","0"]})", 400, "array of names"},
        {kExport, R"({"method":"getDataArqs","params":[[1],"0"]})", 400, "not a text"},
        {kExport, R"({"method":"getCxServidor","params":["0001"]})", 400, "2 parameters"},
        {kExport, R"({"method":"getConnexStr","params":[1]})", 400, "0 parameters"},
        // Each module has its own methods.
        {kExport, R"({"method":"GetFileVersion","params":["&Kal.exe"]})", 404, "unknown method"},
        {kStructure, R"({"method":"Apagar","params":[]})", 404, "unknown method"},
        {"qor.rdmOutro", R"({"method":"getConnexStr","params":[]})", 404, "unknown module"},
    };
    for (const auto& c : cases) {
        auto r = server_->call(c.module, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value, so the next
        // check fails and shows the body.
        auto j = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r->body;
        EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message_part), std::string::npos)
            << c.body << " -> " << r->body;
    }
    EXPECT_EQ(result(kExport, "getConnexStr", json::array()), base("perifericos"));
}

TEST_F(RpcTest, FirstLineNamesAConfiguredHostOrTheAddressTheRequestArrivedOn) {
    // The name matches in any letter case and is written back in the configured spelling, with the
    // port only if one was sent. "80x" is not a port, so that whole Host is dropped and the
    // address used.
    struct Case {
        std::string host, base;
    } cases[] = {
        {"caixa-servidor:8090", "http://caixa-servidor:8090/arquivos/"},
        {"CAIXA-SERVIDOR", "http://caixa-servidor/arquivos/"},
        // Anything else is the client's word, never echoed into the lists.
        {"evil.example:80", server_->url() + "/arquivos/"},
        {"caixa-servidor:80x", server_->url() + "/arquivos/"},
        {"x&1=A.zip", server_->url() + "/arquivos/"},
    };
    for (const auto& c : cases) {
        httplib::Headers h{{"Host", c.host}};
        auto r = server_->client().Post("/rpc/" + kStructure, h, call_body("GetFileVersion", {"&KalSinc.exe"}),
                                        "application/json");
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(json::parse(r->body)["result"], c.base + "programas/\r\nKalSinc.exe.zip=20240618080002&0") << c.host;
    }
}

TEST_F(RpcTest, OneLogLinePerRequestAndNoForgedLines) {
    result(kStructure, "GetFileVersion", {"&KalSinc.exe"});
    // %0A decodes to a newline, which would start a log line of the client's making; the log has
    // to show it as the four characters \x0A.
    server_->client().Get("/x%0A2024-01-01 forged");
    ASSERT_TRUE(server_->log_contains("forged"));
    ASSERT_TRUE(server_->log_contains("GetFileVersion 200"));
    const std::string log = server_->log();
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 127\.0\.0\.1:\d+ POST )"
                                          R"(/rpc/qor\.rdmAtualizaEstrutura GetFileVersion 200 \d+ \d+ms\n)")))
        << log;
    EXPECT_NE(log.find("GET /x\\x0A2024-01-01 forged 404"), std::string::npos) << log;
}

TEST(RpcOptions, ConfirmPublicUrlAndDateFormat) {
    kt::TempDir dir;
    kt::make_release(dir.path());
    // These options are given at start, so this test needs a server of its own. --confirm turns
    // the closing &0 into &1, and --date-format changes the dates of getDataArqs but not the
    // stamps in lists.
    kt::Kalsrv server({"--release", dir.path().string(), "--key", kt::test_key().pem.string(), "--confirm",
                       "--public-url", "http://cdn.example/kal", "--date-format", "yyyy-mm-dd hh:nn:ss"});
    auto get = [&](const std::string& module, const std::string& method, const json& params) {
        auto r = server.call(module, call_body(method, params));
        EXPECT_EQ(r->status, 200);
        return json::parse(r->body).at("result");
    };
    EXPECT_EQ(get(kStructure, "GetFileVersion", {"&KalSinc.exe"}),
              "http://cdn.example/kal/programas/\r\nKalSinc.exe.zip=20240618080002&1");
    EXPECT_EQ(get(kStructure, "GetFileVersion", {"&Wmr.exe"}), "");
    EXPECT_EQ(get(kExport, "getConnexStr", json::array()), "http://cdn.example/kal/perifericos/");
    EXPECT_EQ(get(kExport, "getDataArqs", {{"SWMFD.dll", "nada.dll"}, "1"}), json({"2024-05-01 12:00:00", "-1"}));
}

}  // namespace
