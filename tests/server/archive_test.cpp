// Archives and their signatures as a register downloads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.hpp"

using nlohmann::json;

namespace {

// Downloads zip archives and their .sig objects over HTTP from a running kalsrv and holds them
// against the release files they were made from. The ArchiveTest cases share one server and one
// release folder, set up once for the suite, so what a case does to a release file stays for the
// cases that run after it. expect_signed_archive takes a body that is already downloaded, checks
// the zip against the release folder and then fetches the .sig itself. The ArchiveCache, Settling
// and Links cases start servers of their own, because they need other options or other folder
// contents.
class ArchiveTest : public ::testing::Test {
protected:
    // The release has to be on disk before the server starts on it. files_ keeps the modification
    // times that the Last-Modified checks compare with.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<kt::TempDir>();
        files_ = kt::make_release(dir_->path());
        server_ = std::make_unique<kt::Kalsrv>(
            std::vector<std::string>{"--release", dir_->path().string(), "--key", kt::test_key().pem.string()});
    }
    // The server object is destroyed before the folder it was started on.
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }

    // Checks that body is a one-member zip of the release file rel and that
    // its .sig object signs it under sig_name with stamp.
    static void expect_signed_archive(const std::string& url, const std::string& body, const std::string& rel,
                                      const std::string& member, const std::string& sig_name,
                                      const std::string& stamp) {
        kt::TempDir tmp;
        const auto zip = tmp / "a.zip";
        kt::write_file(zip, body);
        // unzip -t tests the member's CRC, so a damaged body shows up here.
        auto t = kt::run_shell("unzip -t " + zip.string());
        EXPECT_EQ(t.exit_code, 0) << t.out;
        auto names = kt::run_shell("unzip -Z1 " + zip.string());
        // unzip -Z1 prints one name per line and nothing else, so equality with a single line also
        // shows that there is no second member.
        EXPECT_EQ(names.out, member + "\n");
        auto x = kt::run_shell("cd " + tmp.path().string() + " && unzip -q a.zip");
        EXPECT_EQ(x.exit_code, 0) << x.out;
        // Compared inside EXPECT_TRUE, so that a mismatch prints the path and not two binary
        // files.
        EXPECT_TRUE(kt::read_file(tmp / member) == kt::read_file(dir_->path() / rel)) << rel;

        auto sig = server_->client().Get(url + ".sig");
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_EQ(sig->status, 200) << url;
        auto j = json::parse(sig->body);
        EXPECT_EQ(j["name"], sig_name);
        EXPECT_EQ(j["stamp"], stamp);
        // The digest is taken from the bytes the caller downloaded, so a .sig that belongs to
        // another build of the same archive fails here.
        EXPECT_EQ(j["sha256"], kt::sha256_hex(body));
        // The signed statement is four lines, each ended by a newline: the KALSIG1 tag, the
        // archive's name, its stamp and the SHA-256 in hex. It is rebuilt here from the expected
        // values, so a signature over any other name, stamp or digest does not verify.
        const std::string statement = "KALSIG1\n" + sig_name + "\n" + stamp + "\n" + kt::sha256_hex(body) + "\n";
        EXPECT_TRUE(kt::verify_signature(kt::test_key().public_b64, statement, j["signature"].get<std::string>()))
            << url;
    }

    // Static because googletest makes a new fixture object for each test, while these must last
    // from SetUpTestSuite to TearDownTestSuite.
    static inline std::unique_ptr<kt::TempDir> dir_;
    static inline kt::ReleaseFiles files_;
    static inline std::unique_ptr<kt::Kalsrv> server_;
};

TEST_F(ArchiveTest, ArchivesUnzipToTheReleaseFileWithDigestAndSignature) {
    // rel is the path below the release folder, member the name inside the zip, and sig_name the
    // name in the signed statement, which ends in .zip. The stamp is year, month, day, hour,
    // minute and second without separators.
    struct Case {
        std::string url, rel, member, sig_name, stamp;
        time_t mtime;
    } cases[] = {
        {"/arquivos/programas/Kal.exe.zip", "programas/Kal.exe", "Kal.exe", "Kal.exe.zip", "20240617103000",
         files_.kal},
        {"/arquivos/pacotes/PKG_CMD00001.bpl.zip", "pacotes/PKG_CMD00001.bpl", "PKG_CMD00001.bpl",
         "PKG_CMD00001.bpl.zip", "20240505050504", files_.pkg_cmd},
        // Peripheral files are found as Windows would find them; the member
        // keeps the release's spelling, the signature names what was asked.
        // Their stamp keeps an odd second, as getDataArqs shows their date.
        {"/arquivos/perifericos/PCSCALE.DLL.zip", "perifericos/pcscale.dll", "pcscale.dll", "PCSCALE.DLL.zip",
         "20240709010203", files_.pcscale},
        {"/arquivos/programas/Relat%C3%B3rio.exe.zip", "programas/Relat\xC3\xB3rio.exe", "Relat\xC3\xB3rio.exe",
         "Relat\xC3\xB3rio.exe.zip", "20240301000000", files_.report},
    };
    for (const auto& c : cases) {
        auto r = server_->client().Get(c.url);
        ASSERT_TRUE(r) << c.url;
        ASSERT_EQ(r->status, 200) << c.url;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
        // Repr-Digest holds the raw 32 bytes in base64 between colons, while the .sig gives the
        // same SHA-256 in hex.
        EXPECT_EQ(r->get_header_value("Repr-Digest"), "sha-256=:" + kt::base64_encode(kt::sha256_raw(r->body)) + ":");
        EXPECT_EQ(r->get_header_value("Last-Modified"), kt::http_date(c.mtime));
        // Bit 11 of the general flags marks a UTF-8 member name.
        ASSERT_GT(r->body.size(), 8u);
        // A zip's local header keeps the flags in bytes 6 and 7, low byte first, so bit 11 is bit
        // 3 of byte 7, mask 0x08. The size assertion above keeps the index inside the body.
        const bool utf8_flag = (static_cast<unsigned char>(r->body[7]) & 0x08) != 0;
        // 0xC3 opens the two-byte letter in the Relat...rio name, the one member here outside
        // ASCII. The other three must leave the flag clear.
        EXPECT_EQ(utf8_flag, c.member.find('\xC3') != std::string::npos) << c.url;
        expect_signed_archive(c.url, r->body, c.rel, c.member, c.sig_name, c.stamp);
    }
}

// Takes the archive whole once, then asks for parts and compares each answer with the same slice
// of that first body.
TEST_F(ArchiveTest, RangeRequestsResumeADownload) {
    const std::string url = "/arquivos/programas/Kal.exe.zip";
    auto full = server_->client().Get(url);
    ASSERT_EQ(full->status, 200);
    const std::string body = full->body;
    const size_t n = body.size();
    const std::string etag = full->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    const std::string N = std::to_string(n);

    struct Case {
        std::string range, if_range;
        int status;
        size_t first, length;  // slice of body expected
        std::string content_range;
    } cases[] = {
        {"bytes=100-", "", 206, 100, n - 100, "bytes 100-" + std::to_string(n - 1) + "/" + N},
        {"bytes=0-9", "", 206, 0, 10, "bytes 0-9/" + N},
        {"bytes=-10", "", 206, n - 10, 10, "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + N},
        {"bytes=5-99999999999", "", 206, 5, n - 5, "bytes 5-" + std::to_string(n - 1) + "/" + N},
        {"bytes=" + N + "-", "", 416, 0, 0, "bytes */" + N},
        // Several ranges: the whole archive, which HTTP allows.
        {"bytes=0-1,5-6", "", 200, 0, n, ""},
        // If-Range guards a resume against an archive that changed meanwhile.
        {"bytes=100-", etag, 206, 100, n - 100, "bytes 100-" + std::to_string(n - 1) + "/" + N},
        {"bytes=100-", "\"not-this-one\"", 200, 0, n, ""},
    };
    for (const auto& c : cases) {
        httplib::Headers h{{"Range", c.range}};
        if (!c.if_range.empty()) h.emplace("If-Range", c.if_range);
        auto r = server_->client().Get(url, h);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range << " " << c.if_range;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        if (c.status != 416) {
            EXPECT_TRUE(r->body == body.substr(c.first, c.length)) << c.range;
            // The digest describes the whole archive even in a 206, so a client that has joined
            // its parts can check the result against it.
            EXPECT_EQ(r->get_header_value("Repr-Digest"), full->get_header_value("Repr-Digest"));
        }
    }
    auto head = server_->client().Head(url);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), N);
    EXPECT_TRUE(head->body.empty());
}

// The targets try to climb out with encoded slashes, encoded and plain backslashes, encoded dots,
// plain dots and an absolute path. The rest are ordinary misses: no .zip ending, a file the
// release lacks, a file asked for in the wrong folder, and an unknown folder.
TEST_F(ArchiveTest, RequestsCannotLeaveTheReleaseFolder) {
    const char* targets[] = {
        "/arquivos/programas/..%2F..%2Fcaixas.csv.zip",
        "/arquivos/programas/..%5C..%5Ccaixas.csv.zip",
        "/arquivos/programas/..\\..\\caixas.csv.zip",
        "/arquivos/programas/%2E%2E.zip",
        "/arquivos/programas/../../caixas.csv.zip",
        "/arquivos/programas/%2Fetc%2Fpasswd.zip",
        "/arquivos/caixas.csv",
        "/arquivos/programas/Kal.exe",
        "/arquivos/programas/Nada.exe.zip",
        "/arquivos/pacotes/Kal.exe.zip",
        "/arquivos/outros/Kal.exe.zip",
    };
    for (const char* t : targets) EXPECT_EQ(kt::raw_get_status(server_->port(), t), 404) << t;
    // A control: the same raw request gets 200 for a proper path, so the 404s above come from the
    // targets and not from the way they are sent.
    EXPECT_EQ(kt::raw_get_status(server_->port(), "/arquivos/programas/Kal.exe.zip"), 200);
}

TEST_F(ArchiveTest, AChangedReleaseFileGivesNewStampArchiveAndSignature) {
    const std::string url = "/arquivos/programas/KalSinc.exe.zip";
    const auto file = dir_->path() / "programas/KalSinc.exe";
    // Asks for the version list of this one file. The list and the archive must tell the same
    // story at each step, down to an empty list once the file is gone.
    auto list = [&] {
        auto r = server_->call("qor.rdmAtualizaEstrutura", R"({"method":"GetFileVersion","params":["&KalSinc.exe"]})");
        return json::parse(r->body)["result"].get<std::string>();
    };
    auto before = server_->client().Get(url);
    ASSERT_EQ(before->status, 200);

    // Same size, new content and date.
    std::string v2(100000, 'z');
    v2 += "sinc";
    kt::write_file(file, v2);
    kt::set_mtime(file, kt::local_time(2024, 7, 1, 14, 15, 16));
    // The stamp is the file's modification time in local time: 1 July 2024, 14:15:16 becomes
    // 20240701141516.
    EXPECT_NE(list().find("KalSinc.exe.zip=20240701141516&0"), std::string::npos);
    auto after = server_->client().Get(url);
    ASSERT_EQ(after->status, 200);
    EXPECT_TRUE(after->body != before->body);
    expect_signed_archive(url, after->body, "programas/KalSinc.exe", "KalSinc.exe", "KalSinc.exe.zip",
                          "20240701141516");

    // Replaced by a copy of the same size and date (cp -p of a new build).
    std::string v3(100000, 'y');
    v3 += "sinc";
    const auto tmp = dir_->path() / "programas/.KalSinc.exe.new";
    kt::write_file(tmp, v3);
    kt::set_mtime(tmp, kt::local_time(2024, 7, 1, 14, 15, 16));
    // The rename puts another file in place in one step, with v2's 100004 bytes and v2's date. A
    // server that told versions apart by size and date alone would go on giving v2's archive, and
    // the comparison with the release file below would fail.
    fs::rename(tmp, file);
    auto third = server_->client().Get(url);
    ASSERT_EQ(third->status, 200);
    expect_signed_archive(url, third->body, "programas/KalSinc.exe", "KalSinc.exe", "KalSinc.exe.zip",
                          "20240701141516");

    fs::remove(file);
    // An archive built earlier must not outlive its release file.
    EXPECT_EQ(server_->client().Get(url)->status, 404);
    EXPECT_EQ(list(), "");
}

TEST_F(ArchiveTest, FiftyConcurrentDownloadsAllCompleteAndMatch) {
    // KalImp.exe has not been asked for yet: the first requests race to build
    // its archive.
    const std::string url = "/arquivos/programas/KalImp.exe.zip";
    constexpr int kClients = 50;
    // Each thread writes only to its own index of vectors sized beforehand, so no lock is needed.
    // A request that gets no answer leaves status 0, which the checks after the join report.
    std::vector<std::string> bodies(kClients), digests(kClients);
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            auto c = server_->client();
            auto r = c.Get(url);
            if (!r) return;
            statuses[i] = r->status;
            bodies[i] = std::move(r->body);
            digests[i] = r->get_header_value("Repr-Digest");
        });
    for (auto& t : threads) t.join();
    auto sig = json::parse(server_->client().Get(url + ".sig")->body);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_EQ(kt::sha256_hex(bodies[i]), sig["sha256"]) << i;
        EXPECT_EQ(digests[i], digests[0]) << i;
    }
    // One body is enough for the full check, since the loop above held each of them to the same
    // SHA-256.
    expect_signed_archive(url, bodies[kClients - 1], "programas/KalImp.exe", "KalImp.exe", "KalImp.exe.zip",
                          "20240401090000");
    // One build, whatever the number of clients.
    const std::string log = server_->log();
    size_t builds = 0;
    // Searching on from p + 1 counts each log entry once; two clients that both built the archive
    // would give 2.
    for (size_t p = log.find("built archive KalImp.exe.zip"); p != std::string::npos;
         p = log.find("built archive KalImp.exe.zip", p + 1))
        ++builds;
    EXPECT_EQ(builds, 1u);
}

TEST(ArchiveCache, AnArchiveRemovedFromTheCacheIsBuiltAgain) {
    kt::TempDir dir;
    kt::make_release(dir / "rel");
    // The cache folder is named explicitly so that the test can empty it behind the server's back.
    const kt::Kalsrv srv({"--release", (dir / "rel").string(), "--key", kt::test_key().pem.string(), "--cache",
                          (dir / "cache").string()});
    const std::string url = "/arquivos/programas/Kal.exe.zip";
    const auto first = srv.client().Get(url);
    ASSERT_EQ(first->status, 200);
    // A temp cleaner empties the folder while kalsrv still knows the archive.
    size_t removed = 0;
    for (const auto& e : fs::directory_iterator(dir / "cache")) removed += fs::remove(e.path()) ? 1 : 0;
    // Without this the test would pass on an empty folder, having removed nothing.
    ASSERT_GT(removed, 0u);
    // The signature is asked for before the archive, so its digest has to match the archive handed
    // out afterwards. The body must also equal the first one, which holds only if a rebuild gives
    // the same bytes.
    const auto sig = srv.client().Get(url + ".sig");
    ASSERT_EQ(sig->status, 200);
    const auto again = srv.client().Get(url);
    ASSERT_EQ(again->status, 200);
    EXPECT_TRUE(again->body == first->body);
    EXPECT_EQ(json::parse(sig->body)["sha256"], kt::sha256_hex(again->body));
    EXPECT_TRUE(fs::exists(dir / "cache") && !fs::is_empty(dir / "cache"));
}

TEST(Settling, AFileStillBeingWrittenIsNeitherSignedNorServed) {
    kt::TempDir dir;
    kt::make_release(dir.path());
    kt::Kalsrv server({"--release", dir.path().string(), "--key", kt::test_key().pem.string(), "--settle", "1"});
    struct Case {
        const char* what;
        std::string name;
        size_t first_part;  // written before the pause
    } cases[] = {
        {"an in-place copy paused after 256 KB", "KalImp.exe", 262144},
        {"a new file created and not written yet", "Novo.exe", 0},
    };
    for (const auto& c : cases) {
        const std::string content = kt::pseudo_random(3'000'000, 9);
        const std::string url = "/arquivos/programas/" + c.name + ".zip";
        const auto file = dir.path() / "programas" / c.name;
        // One call starts both cases: O_TRUNC empties the existing KalImp.exe in place, and
        // O_CREAT makes Novo.exe. The descriptor stays open until the last byte is written.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // With first_part 0 this writes nothing and returns 0, leaving an empty file. In the other
        // case 262144 of the 3000000 bytes are there and 2737856 follow later.
        ASSERT_EQ(write(fd, content.data(), c.first_part), static_cast<ssize_t>(c.first_part));
        // Neither the archive nor its signature, however long the writer pauses.
        for (int round = 0; round < 2; ++round) {
            for (const std::string& u : {url, url + ".sig"}) {
                auto r = server.client().Get(u);
                ASSERT_TRUE(r) << c.what;
                EXPECT_EQ(r->status, 503) << c.what << " " << u << " round " << round;
                EXPECT_FALSE(r->get_header_value("Retry-After").empty()) << c.what;
            }
            // Nothing is written during this sleep, so the second round meets a file that is idle
            // but still open and unfinished.
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        }
        ASSERT_EQ(write(fd, content.data() + c.first_part, content.size() - c.first_part),
                  static_cast<ssize_t>(content.size() - c.first_part));
        close(fd);
        EXPECT_EQ(server.client().Get(url)->status, 503) << c.what << ": just changed";
        // Once settled: the whole file, signed.
        int status = 0;
        std::string body;
        // Tries every 100 ms, at most 40 times, and stops at the first 200. A status of -1 stands
        // for a request without an answer.
        for (int i = 0; i < 40 && status != 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto r = server.client().Get(url);
            status = r ? r->status : -1;
            if (r) body = r->body;
        }
        ASSERT_EQ(status, 200) << c.what;
        kt::TempDir tmp;
        kt::write_file(tmp / "a.zip", body);
        // unzip -p writes the member's bytes to standard output, so the output is the file itself.
        EXPECT_TRUE(kt::run_shell("unzip -p " + (tmp / "a.zip").string()).out == content) << c.what;
        auto sig = json::parse(server.client().Get(url + ".sig")->body);
        EXPECT_EQ(sig["sha256"], kt::sha256_hex(body)) << c.what;
    }
}

TEST(Links, OnlyLinksThatStayInTheReleaseAreServed) {
    kt::TempDir dir, elsewhere;
    const auto rel = dir / "rel";
    kt::make_release(rel);
    kt::write_file(rel / "versoes/Dentro.exe", "inside");
    kt::write_file(elsewhere / "segredo.txt", "secret");
    // pasta links to the very folder it lies in, so pasta/segredo.txt reaches the outside file
    // through a linked folder.
    fs::create_directory_symlink(elsewhere.path(), elsewhere / "pasta");
    // A relative target starts from the link's own folder, rel/programas. So ../versoes/Dentro.exe
    // stays inside rel, while ../../../ climbs to the parent of the first temp folder and reaches
    // the second one only if both lie side by side there.
    struct Case {
        std::string name, target;
        bool served;
    } cases[] = {
        {"Dentro.exe", "../versoes/Dentro.exe", true},
        {"Fora.exe", (elsewhere / "segredo.txt").string(), false},
        {"Volta.exe", "../../../" + elsewhere.path().filename().string() + "/segredo.txt", false},
        {"Pasta.exe", (elsewhere / "pasta/segredo.txt").string(), false},
    };
    for (const auto& c : cases) fs::create_symlink(c.target, rel / "programas" / c.name);
    kt::Kalsrv server({"--release", rel.string(), "--key", kt::test_key().pem.string()});
    auto check = kt::run_kalsrv({"check", "--release", rel.string()});
    for (const auto& c : cases) {
        auto r = server.client().Get("/arquivos/programas/" + c.name + ".zip");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.served ? 200 : 404) << c.name;
        auto list = server.call("qor.rdmAtualizaEstrutura",
                                json{{"method", "GetFileVersion"}, {"params", {"&" + c.name}}}.dump());
        // A link that is refused as a download must also be missing from the version list, or
        // registers would be told of a file they cannot get.
        EXPECT_EQ(json::parse(list->body)["result"].get<std::string>().find(c.name + ".zip=") != std::string::npos,
                  c.served)
            << c.name;
        EXPECT_EQ(check.out.find("programas/" + c.name + " is a link to") != std::string::npos, !c.served)
            << c.name << "\n"
            << check.out;
    }
    // segredo.txt holds the word "secret" but is not named after it, so the output may show the
    // link's path while the contents may not appear.
    EXPECT_EQ(check.out.find("secret"), std::string::npos);
}

}  // namespace
