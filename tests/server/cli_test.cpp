// kalsrv's command line: keygen, pack, start-up errors, --help, --log, --cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

using nlohmann::json;

namespace {

// The key goes into a directory that does not exist beforehand. The expected public key comes from
// the openssl tool and not from kalsrv, so an error in kalsrv's own encoding cannot confirm
// itself.
TEST(Keygen, WritesAPrivateKeyOnlyOnceAndPrintsThePublicKeyLine) {
    kt::TempDir dir;
    auto r = kt::run_kalsrv({"keygen", "--out", (dir / "keys").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto pem = dir / "keys/release-key.pem";
    struct stat st {};
    ASSERT_EQ(stat(pem.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. 0600 is read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The line matches what OpenSSL itself derives from the private key.
    auto pub = kt::run_shell("openssl ec -in " + pem.string() + " -pubout -outform DER 2>/dev/null | base64 -w0");
    ASSERT_EQ(pub.exit_code, 0);
    // base64 -w0 adds no line break, so the newline belongs to keygen's own output. The comparison
    // covers all of stdout: one extra line of text there fails the test.
    EXPECT_EQ(r.out, "ChavePublica=" + pub.out + "\n");

    // The bytes are taken before the second run, so a run that reports an error but has already
    // truncated or replaced the key is still caught.
    const std::string before = kt::read_file(pem);
    auto again = kt::run_kalsrv({"keygen", "--out", (dir / "keys").string()});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    EXPECT_EQ(kt::read_file(pem), before);
}

// Each row of the table is a complete command line that must fail with its own message. The files
// made first are wrong in one way each, so that each reaches a different check of the key.
TEST(Startup, ClearErrorsAndNonZeroExit) {
    kt::TempDir dir;
    kt::make_release(dir / "rel");
    kt::write_file(dir / "garbage.pem", "not a key\n");
    // This is a well-formed private key on another curve: it passes the PEM and private-key checks
    // and can fail only on the curve.
    ASSERT_EQ(
        kt::run_shell("openssl ecparam -name secp384r1 -genkey -noout -out " + (dir / "p384.pem").string()).exit_code,
        0);
    // The public half of the valid test key is sound PEM of the wrong kind, which must give a
    // different message from the garbage file.
    ASSERT_EQ(kt::run_shell("openssl ec -in " + kt::test_key().pem.string() + " -pubout -out " +
                            (dir / "public.pem").string())
                  .exit_code,
              0);
    const std::string rel = (dir / "rel").string(), key = kt::test_key().pem.string();
    // This server runs through the whole table. Its port is the one the "already in use" row tries
    // to take, and it must still answer at the end.
    kt::Kalsrv running({"--release", rel, "--key", key});
    const std::string busy = "127.0.0.1:" + std::to_string(running.port());

    struct Case {
        std::vector<std::string> args;
        // A part of stderr, not the whole of it. The token row sits right on its limit:
        // "fifteen-bytes.." has 7 + 1 + 5 + 2 = 15 bytes, one short of the required 16.
        std::string message;
    } cases[] = {
        {{"--release", (dir / "none").string(), "--key", key}, "does not exist"},
        {{"--release", rel, "--key", (dir / "none.pem").string()}, "cannot read release key"},
        {{"--release", rel, "--key", (dir / "garbage.pem").string()}, "is not a private key in PEM form"},
        {{"--release", rel, "--key", (dir / "public.pem").string()}, "is a public key: give the release-key.pem"},
        {{"--release", rel, "--key", (dir / "p384.pem").string()}, "not an ECDSA P-256 key"},
        {{"--release", rel}, "--key KEY is required"},
        {{"--release", rel, "--key", key, "--listen", busy}, "cannot listen on " + busy + ": Address already in use"},
        {{"--release", rel, "--key", key, "--listen", "127.0.0.1:70000"}, "bad port"},
        {{"--release", rel, "--key", key, "--public-url", "ftp://x/"}, "http://"},
        {{"--release", rel, "--key", key, "--verbose"}, "unknown option --verbose"},
        {{"--release", rel, "--key", key, "--date-format", "dd/mm/yyyy"}, "it has no 'h'"},
        {{"--release", rel, "--key", key, "--date-format", "DD/MM/YYYY HH:MM:SS 'h"}, "quote is not closed"},
        {{"--release", rel, "--key", key, "--date-format", "dd/mm/yyyy hh:nn:ss t"}, "'t' is not a field"},
        {{"--release", rel, "--key", key, "--packed", (dir / "rel").string()}, "goes with --public-url"},
        {{"--release", rel, "--key", key, "--request-timeout", "0"}, "--request-timeout wants seconds"},
        {{"--release", rel, "--key", key, "--admin-token-file", (dir / "none").string()},
         "cannot read the admin token from"},
        {{"--release", rel, "--key", key, "--admin-token", " "}, "--admin-token must not be empty"},
        {{"--release", rel, "--key", key, "--admin-token", "fifteen-bytes.."},
         "the admin token is 15 bytes; it must have at least 16"},
        {{"--release", rel, "--key", key, "--silent-after", "0"}, "--silent-after wants"},
        {{"pack", "--release", rel, "--key", (dir / "garbage.pem").string(), "--out", (dir / "www").string()},
         "is not a private key in PEM form"},
        {{"pubkey", "--key", (dir / "public.pem").string()}, "is a public key"},
    };
    for (const auto& c : cases) {
        auto r = kt::run_kalsrv(c.args);
        EXPECT_NE(r.exit_code, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused start must not have announced itself first. The busy-port message says "cannot
        // listen on", which does not contain "listening", so the check holds for that row too.
        EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
    }
    // The running server was not disturbed.
    EXPECT_EQ(running.client().Get("/rpc/qor.rdmExpDados")->status, 200);
}

// Help asked for is a success, so the text is looked for on stdout with exit code 0. Only the
// presence of each word is checked, so the layout may change, but a renamed option must be renamed
// here too.
TEST(Help, ExplainsEveryOption) {
    auto r = kt::run_kalsrv({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* word : {"--release",     "--key",  "--listen",          "--public-url", "--confirm",
                             "--date-format", "--log",  "--cache",           "--threads",    "keygen",
                             "pack",          "--out",  "ChavePublica",      "caixas.csv",   "--packed",
                             "check",         "pubkey", "--request-timeout", "--version",    "time zone"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// The archives and their .sig files are checked with unzip and with digests computed here, so the
// test relies on pack's output alone and starts no server.
TEST(Pack, WritesSignedArchivesForAStaticWebServer) {
    kt::TempDir dir;
    auto files = kt::make_release(dir / "rel");
    auto r = kt::run_kalsrv({"pack", "--release", (dir / "rel").string(), "--key", kt::test_key().pem.string(), "--out",
                             (dir / "www").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t zips = 0;
    // A signature file such as Kal.exe.zip.sig has the extension ".sig", so it is not counted. The
    // 13 depends on what make_release writes and must follow it when files are added there.
    for (auto& e : fs::recursive_directory_iterator(dir / "www"))
        if (e.path().extension() == ".zip") ++zips;
    EXPECT_EQ(zips, 13u);

    struct Case {
        std::string rel, stamp;
        time_t mtime;
    } cases[] = {{"programas/Kal.exe", "20240617103000", files.kal},
                 {"pacotes/PKG_X.bpl", "20240507070706", files.pkg_short},
                 {"perifericos/SWMFD.dll", "20240501120000", files.swmfd}};
    for (const auto& c : cases) {
        const auto zip = dir / "www" / (c.rel + ".zip");
        const std::string body = kt::read_file(zip);
        // unzip -p writes only the stored contents to stdout. The comparison sits inside
        // EXPECT_TRUE, so a mismatch prints the path and not two binary files.
        EXPECT_TRUE(kt::run_shell("unzip -p " + zip.string()).out == kt::read_file(dir / "rel" / c.rel)) << c.rel;
        EXPECT_EQ(fs::last_write_time(zip), fs::last_write_time(dir / "rel" / c.rel));
        auto j = json::parse(kt::read_file(zip.string() + ".sig"));
        // The signed name has no directory: programas/Kal.exe is signed as "Kal.exe.zip".
        const std::string name = fs::path(c.rel).filename().string() + ".zip";
        EXPECT_EQ(j["name"], name);
        EXPECT_EQ(j["stamp"], c.stamp);
        EXPECT_EQ(j["sha256"], kt::sha256_hex(body));
        // The signed text is four lines, each ended by a newline, the last one too. It is rebuilt
        // from the table and the archive's bytes instead of the JSON fields, so a change in order,
        // separator or digest breaks the verification.
        EXPECT_TRUE(kt::verify_signature(kt::test_key().public_b64,
                                         "KALSIG1\n" + name + "\n" + c.stamp + "\n" + kt::sha256_hex(body) + "\n",
                                         j["signature"].get<std::string>()));
    }
}

TEST(Options, LogFileAndPersistentCache) {
    kt::TempDir dir;
    kt::make_release(dir / "rel");
    // Every start below uses these same arguments, so each server finds the log and the cache left
    // by the one before it.
    const std::vector<std::string> args{
        "--release", (dir / "rel").string(),        "--key",   kt::test_key().pem.string(),
        "--log",     (dir / "kalsrv.log").string(), "--cache", (dir / "cache").string()};
    std::string first;
    {
        // The server lives only in this block: its object is destroyed before the log is read
        // below, and before the next server opens the same cache.
        kt::Kalsrv server(args);
        first = server.client().Get("/arquivos/programas/Kal.exe.zip")->body;
    }
    const std::string log1 = kt::read_file(dir / "kalsrv.log");
    EXPECT_NE(log1.find("built archive Kal.exe.zip"), std::string::npos) << log1;
    EXPECT_NE(log1.find("GET /arquivos/programas/Kal.exe.zip 200"), std::string::npos) << log1;
    {
        // A restart serves the kept archive without building it again.
        kt::Kalsrv server(args);
        EXPECT_EQ(server.client().Get("/arquivos/programas/Kal.exe.zip")->body, first);
        EXPECT_EQ(server.log().find("built archive"), std::string::npos);
    }
    // This relies on a restart appending to the log. Were the file started afresh, the offset
    // would cut in the wrong place, or substr would throw when the file is shorter than log1.
    const std::string log2 = kt::read_file(dir / "kalsrv.log").substr(log1.size());
    EXPECT_EQ(log2.find("built archive"), std::string::npos) << log2;
    EXPECT_NE(log2.find("GET /arquivos/programas/Kal.exe.zip 200"), std::string::npos) << log2;

    // A damaged digest file is neither served nor a failure: the archive is built again.
    struct Damage {
        std::string digest;
        // False replaces the size too. The three rows are 64 characters that are not hex, a hex
        // digest with size 1, and a hex digest with the true size, which only a comparison with
        // the archive's contents can expose.
        bool keep_size;
    } damages[] = {{std::string(64, 'z'), true}, {std::string(64, 'a'), false}, {std::string(64, 'b'), true}};
    for (const Damage& d : damages) {
        for (const auto& e : std::filesystem::directory_iterator(dir / "cache"))
            if (e.path().extension() == ".sha256") {
                const std::string meta = kt::read_file(e.path());
                // What follows the first space is kept or replaced by "1\n". With keep_size,
                // "<digest> 1234\n" becomes "bbb...b 1234\n"; without it, "aaa...a 1\n".
                kt::write_file(e.path(), d.digest + " " + (d.keep_size ? meta.substr(meta.find(' ') + 1) : "1\n"));
            }
        // The log keeps growing over the rounds, so each one notes where its own part begins.
        // Otherwise the "built archive" line of the first run would satisfy every round.
        const std::size_t before = kt::read_file(dir / "kalsrv.log").size();
        {
            kt::Kalsrv server(args);
            auto r = server.client().Get("/arquivos/programas/Kal.exe.zip");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << d.digest;
            EXPECT_EQ(r->body, first) << d.digest;
            // The header carries the 32 raw digest bytes in base64 between colons, not the hex
            // form used in the .sig files. Comparing with first also demands that a rebuilt
            // archive is identical byte for byte.
            EXPECT_EQ(r->get_header_value("Repr-Digest"), "sha-256=:" + kt::base64_encode(kt::sha256_raw(first)) + ":");
        }
        const std::string log = kt::read_file(dir / "kalsrv.log").substr(before);
        EXPECT_NE(log.find("built archive Kal.exe.zip"), std::string::npos) << log;
    }
}

}  // namespace
