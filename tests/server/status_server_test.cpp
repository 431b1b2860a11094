// kalsrv's fleet status from outside: the page a real browser renders after a
// few simulated registers ran against kalsrv, and who may see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "HeadlessChromium.h"
#include "test_support.hpp"

namespace {

using nlohmann::json;

// HTTP/1.1 exchanges from one local address, as one register would make them.
struct FakeRegister {
    int port;
    std::string source;

    // Writes the request by hand and returns the raw reply, with status line and headers. Each
    // line in headers must bring its own \r\n, since they are followed directly by the blank line.
    // Connection: close has the server end the connection after its answer, which marks the end of
    // the reply.
    std::string send(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "", const std::string& to = "127.0.0.1") const {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + to + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n" + headers;
        if (method == "POST")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return kt::raw_exchange(to, port, req + "\r\n" + body, source);
    }
    // The reply is dropped, so a call that fails here shows up only later, in the state the page
    // gives the register.
    void call(const std::string& module, const std::string& method, json params) const {
        send("POST", "/rpc/" + module, json{{"method", method}, {"params", params}}.dump());
    }
    // The calls of one update run: the program list, the archives named (each
    // with its signature unless unsigned), the packages, the register's codes.
    void run(const std::string& store, const std::string& caixa, const std::vector<std::string>& fetch,
             bool unsigned_archive = false) const {
        send("GET", "/rpc/qor.rdmAtualizaEstrutura");
        call("qor.rdmAtualizaEstrutura", "GetFileVersion", {"BPL&Kal.exe"});
        for (const auto& f : fetch) {
            send("GET", "/arquivos/programas/" + f);
            if (!unsigned_archive) send("GET", "/arquivos/programas/" + f + ".sig");
        }
        // This second check of the same module opens the package phase and does not start another
        // run: the stuck register calls run() twice and the page counts 2 runs in a row.
        send("GET", "/rpc/qor.rdmAtualizaEstrutura");
        call("qor.rdmAtualizaEstrutura", "getVersaoBPL", {"BPL&Kal.exe"});
        send("GET", "/rpc/qor.rdmExpDados");
        call("qor.rdmExpDados", "getConnexStr", json::array());
        // The codes come last, so the server has to credit the earlier requests of the run to a
        // register it can name only now.
        call("qor.rdmExpDados", "getCxServidor", {store, caixa});
    }
};

// "HTTP/1.1 " has 9 characters, so the three digits start at position 9. An empty reply, or one
// that starts otherwise, gives -1, which equals no status a test expects.
int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : -1;
}

TEST(StatusServer, BrowserShowsEachRegistersState) {
    kt::TempDir dir;
    kt::make_release(dir / "rel");
    kt::Kalsrv srv({"--release", (dir / "rel").string(), "--key", kt::test_key().pem.string(), "--state",
                    (dir / "state.db").string()});
    // Each name tells the state its requests should lead to: the same archive in two runs, no
    // archive at all, one archive in one run, and an archive whose .sig is not asked for.
    const FakeRegister stuck{srv.port(), "127.0.0.2"}, current{srv.port(), "127.0.0.3"},
        updating{srv.port(), "127.0.0.4"}, failing{srv.port(), "127.0.0.5"};
    stuck.run("0001", "001", {"Kal.exe.zip"});
    stuck.run("0001", "001", {"Kal.exe.zip"});
    current.run("0001", "002", {});
    updating.run("0002", "001", {"KalSinc.exe.zip"});
    failing.run("0002", "002", {"Kal.exe.zip"}, true);

    const std::string url = srv.url() + "/status";
    // --dump-dom prints the page as the browser holds it after loading, so the checks below see
    // what was rendered and not only what was sent. Its own messages are dropped, or they could
    // mix with the page.
    kt::Result dom = kt::run_shell("(" + testbrowser::HeadlessChromium(dir.path().string()) + " --dump-dom " + url +
                                   " 2>/dev/null)");
    ASSERT_EQ(dom.exit_code, 0) << dom.out;
    std::map<std::string, std::string> states;
    // The pattern contains )" itself, which would end a plain raw string early; the re delimiter
    // prevents that.
    const std::regex row(R"re(<tr data-key="([^"]+)" data-state="([^"]+)">)re");
    for (std::sregex_iterator it(dom.out.begin(), dom.out.end(), row), end; it != end; ++it)
        states[(*it)[1]] = (*it)[2];
    const std::map<std::string, std::string> want = {
        {"0001/001", "stuck"}, {"0001/002", "up_to_date"}, {"0002/001", "updating"}, {"0002/002", "failing"}};
    // Comparing whole maps also catches a register too many or one that is missing.
    EXPECT_EQ(states, want) << dom.out;
    EXPECT_NE(dom.out.find("4 registers: 1 up to date, 1 updating, 1 stuck, 1 failing, 0 silent"), std::string::npos);
    EXPECT_NE(dom.out.find("fetched again: Kal.exe.zip of 2024-06-17 10:30:00 (2 runs in a row)"), std::string::npos);
    EXPECT_NE(dom.out.find("Kal.exe.zip fetched without its signature"), std::string::npos);
    EXPECT_NE(dom.out.find("<td>KalSinc.exe</td><td>2024-06-18 08:00:02</td>"), std::string::npos)
        << "the release table";

    // Screenshots as a desk and a phone show the page.
    for (const auto& [file, size] :
         {std::pair{"status-page.png", "1280,900"}, std::pair{"status-page-phone.png", "390,844"}}) {
        const fs::path shot = fs::path(KALSRV_ARTIFACTS) / file;
        fs::create_directories(shot.parent_path());
        // Without this, a picture left by an earlier run could pass the check below when the
        // browser wrote none.
        fs::remove(shot);
        kt::Result r = kt::run_shell("(" + testbrowser::HeadlessChromium(dir.path().string()) +
                                     " --hide-scrollbars --window-size=" + size + " --screenshot=" + shot.string() +
                                     " " + url + " 2>/dev/null)");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // PNG files begin with these eight bytes. This shows that a picture was written, not what
        // is on it.
        EXPECT_EQ(kt::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << file;
    }

    // The filters and the register page as the browser shows them, without script.
    auto rows_of = [&](const std::string& target) {
        // The address is put in single quotes because a bare & would end the shell command there
        // and cut off "sort=register".
        kt::Result r = kt::run_shell("(" + testbrowser::HeadlessChromium(dir.path().string()) + " --dump-dom '" +
                                     srv.url() + target + "' 2>/dev/null)");
        std::string keys;
        // The keys are joined in page order, each with a space after it, so the comparisons cover
        // the order of the rows as well as which ones are shown.
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
            keys += (*it)[1].str() + " ";
        return keys;
    };
    EXPECT_EQ(rows_of("/status?state=stuck"), "0001/001 ");
    EXPECT_EQ(rows_of("/status?store=0002&sort=register"), "0002/001 0002/002 ");
    EXPECT_EQ(rows_of("/status?q=127.0.0.3"), "0001/002 ");
    kt::Result reg = kt::run_shell("(" + testbrowser::HeadlessChromium(dir.path().string()) + " --dump-dom '" +
                                   srv.url() + "/status/register?key=0001%2F001' 2>/dev/null)");
    EXPECT_NE(reg.out.find("stuck since"), std::string::npos) << reg.out;
    EXPECT_NE(reg.out.find("127.0.0.2 (last seen"), std::string::npos) << reg.out;
    for (const auto& [file, size, target] :
         {std::tuple{"status-stuck-filter.png", "1280,900", "/status?state=stuck"},
          std::tuple{"status-filter-phone.png", "390,844", "/status?store=0002"},
          std::tuple{"status-register-phone.png", "390,844", "/status/register?key=0001%2F001"}}) {
        const fs::path shot = fs::path(KALSRV_ARTIFACTS) / file;
        fs::remove(shot);
        kt::Result r = kt::run_shell("(" + testbrowser::HeadlessChromium(dir.path().string()) +
                                     " --hide-scrollbars --window-size=" + size + " --screenshot=" + shot.string() +
                                     " '" + srv.url() + target + "' 2>/dev/null)");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(kt::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << file;
    }

    // The same data as JSON and as metrics.
    const std::string doc = stuck.send("GET", "/status.json");
    // The body starts 4 characters after the place where the blank line's \r\n\r\n is found.
    json j = json::parse(doc.substr(doc.find("\r\n\r\n") + 4));
    EXPECT_EQ(j["summary"]["stuck"], 1);
    EXPECT_EQ(j["registers"].size(), 4u);
    EXPECT_NE(stuck.send("GET", "/metrics").find("kalsrv_registers{state=\"failing\"} 1\n"), std::string::npos);
}

TEST(StatusServer, OtherComputersNeedTheToken) {
    // The test needs a second address that does not count as this computer. Where the two hosts
    // cannot be set up it is skipped with the reason.
    const kt::TwoHosts hosts;
    if (!hosts.ok()) GTEST_SKIP() << hosts.why();
    const std::string here = kt::TwoHosts::server_address(), outside = kt::TwoHosts::other_address();
    kt::TempDir dir;
    kt::make_release(dir / "rel");
    // The process id makes the token particular to this run, so finding it in a reply or in the
    // log could only mean that it leaked.
    const std::string token = "t0ken-" + std::to_string(getpid()) + "-kept-secret";
    kt::write_file(dir / "token", token + "\n");
    // Group read is added on purpose: it makes the mode 0640 that the warning in the log has to
    // name.
    fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::vector<std::string> common = {"--release", (dir / "rel").string(), "--key", kt::test_key().pem.string()};
    auto start = [&](const std::vector<std::string>& args) {
        return hosts.as_server([&] { return std::make_unique<kt::Kalsrv>(args, "0.0.0.0"); });
    };

    // Without a token: this computer only.
    {
        // The server belongs to this block, so it has ended before the one with a token starts.
        const auto srv = start(common);
        const FakeRegister local{srv->port(), "127.0.0.1"}, remote{srv->port(), outside};
        EXPECT_EQ(status_of(hosts.as_server([&] { return local.send("GET", "/status"); })), 200);
        hosts.as_other([&] {
            // The answer is 403 here and 401 further down: without a configured token there is
            // nothing a visitor could sign in with.
            for (const char* page : {"/status", "/status.json", "/metrics"})
                EXPECT_EQ(status_of(remote.send("GET", page, "", "", here)), 403) << page;
            // A register elsewhere is still served, and recorded.
            EXPECT_EQ(status_of(remote.send("GET", "/rpc/qor.rdmAtualizaEstrutura", "", "", here)), 200);
        });
    }

    // With one: a header, or the sign-in form's cookie.
    auto args = common;
    args.insert(args.end(), {"--admin-token-file", (dir / "token").string()});
    const auto srv = start(args);
    const FakeRegister remote{srv->port(), outside};
    auto get = [&](const std::string& page, const std::string& headers = "") {
        return hosts.as_other([&] { return remote.send("GET", page, "", headers, here); });
    };
    auto post_form = [&](const std::string& form) {
        // Built here and not with send(), which would label a POST body as JSON, while a sign-in
        // form is sent URL-encoded.
        const std::string req = "POST /status/login HTTP/1.1\r\nHost: " + here + ":" + std::to_string(srv->port()) +
                                "\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
        return hosts.as_other([&] { return kt::raw_exchange(here, srv->port(), req, outside); });
    };
    const std::string refused = get("/status");
    EXPECT_EQ(status_of(refused), 401);
    EXPECT_NE(refused.find("name=\"token\""), std::string::npos) << "the sign-in form";
    EXPECT_EQ(refused.find("data-key"), std::string::npos);
    EXPECT_EQ(status_of(get("/status.json")), 401);
    // The right token with one more character is refused, so a matching beginning is not enough.
    EXPECT_EQ(status_of(get("/metrics", "Authorization: Bearer " + token + "x\r\n")), 401);
    EXPECT_EQ(status_of(get("/metrics", "Authorization: Bearer " + token + "\r\n")), 200);

    const std::string signed_in = post_form("token=" + token);
    ASSERT_EQ(status_of(signed_in), 303) << signed_in;
    std::smatch m;
    // Captures just the name and the hexadecimal value. The attributes behind them are for the
    // browser and have no place in the Cookie header sent next.
    ASSERT_TRUE(std::regex_search(signed_in, m, std::regex("Set-Cookie: (kalsrv_status=[0-9a-f]+)")));
    EXPECT_EQ(signed_in.find(token), std::string::npos) << "the cookie is not the token";
    EXPECT_EQ(status_of(get("/status", "Cookie: " + m[1].str() + "\r\n")), 200);

    EXPECT_EQ(status_of(post_form("token=wrong")), 401);

    ASSERT_TRUE(srv->log_contains("a sign-in from " + outside + " was refused"));
    EXPECT_TRUE(srv->log_contains("admin token file " + (dir / "token").string() +
                                  " can be read by group or others (mode 0640)"));
    EXPECT_EQ(srv->log().find(token), std::string::npos) << srv->log();
}

}  // namespace
