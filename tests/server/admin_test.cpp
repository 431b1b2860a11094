// The administrator's mistakes, caught at start and while serving: a bad
// release, a forgotten "kalsrv pack", a readable key, loopback only, a
// crashed run's cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.hpp"

using nlohmann::json;

namespace {

const std::string kStructure = "qor.rdmAtualizaEstrutura";
const std::string kExport = "qor.rdmExpDados";

// A failed call or a status other than 200 gives a null value, so the caller's comparison fails
// with a readable message. A 200 answer without "result" makes at() throw instead.
json result(const kt::Kalsrv& server, const std::string& module, const std::string& method, const json& params) {
    auto r = server.call(module, json{{"method", method}, {"params", params}}.dump());
    if (!r || r->status != 200) return json();
    return json::parse(r->body).at("result");
}

// Waits up to 10 s (the release is checked every few seconds).
bool eventually_logged(const kt::Kalsrv& server, const std::string& text) {
    // The loop has no pause of its own; the wait lasts as long as ten calls of log_contains take.
    for (int i = 0; i < 10; ++i)
        if (server.log_contains(text)) return true;
    return false;
}

// Goes through three states of one release: the sample with its single fault, the same without it,
// and one with five faults made on purpose. The exit code is 1 whenever something is reported and
// 0 with empty output otherwise.
TEST(Check, NamesEveryProblemOfAReleaseOnce) {
    kt::TempDir dir;
    const auto rel = dir / "rel";
    kt::make_release(rel);
    auto clean = kt::run_kalsrv({"check", "--release", rel.string()});
    // The sample release has exactly one fault: a short module package name.
    EXPECT_EQ(clean.exit_code, 1);
    EXPECT_EQ(clean.out,
              "pacotes/PKG_X.bpl has not 12 characters plus \".bpl\": registers take "
              "the first 20 characters of its list line as the archive name\n");

    fs::remove(rel / "pacotes/PKG_X.bpl");
    auto none = kt::run_kalsrv({"check", "--release", rel.string()});
    EXPECT_EQ(none.exit_code, 0) << none.out;
    EXPECT_EQ(none.out, "");

    kt::write_file(rel / "pacotes/Outro.bpl", "x");
    kt::write_file(rel / "programas/a&b.exe", "x");
    kt::write_file(rel / "programas/Futuro.exe", "x");
    // One day ahead, far enough that no clock or time zone difference on the machine hides it.
    kt::set_mtime(rel / "programas/Futuro.exe", time(nullptr) + 86400);
    kt::write_file(rel / "caixas.csv", "0001;001;S\n0001;002;X\n*;*;N\n");
    fs::remove_all(rel / "perifericos");
    auto bad = kt::run_kalsrv({"check", "--release", rel.string()});
    EXPECT_EQ(bad.exit_code, 1);
    for (const char* expected :
         {"pacotes/Outro.bpl is not a module package", "programas/a&b.exe is never served: '&' or '='",
          "programas/Futuro.exe is dated in the future",
          "caixas.csv line 2 is not store;register;S|N and is ignored: 0001;002;X",
          "release folder has no perifericos/"})
        EXPECT_NE(bad.out.find(expected), std::string::npos) << expected << "\n" << bad.out;
    // The texts above are searched for one by one, so this total is what shows that nothing else
    // was reported: the package name, the '&', the future date, the second line of caixas.csv and
    // the missing folder.
    EXPECT_NE(bad.err.find("5 problems"), std::string::npos) << bad.err;
}

TEST(Check, ReportsAFileThatKeepsChanging) {
    kt::TempDir dir;
    const auto rel = dir / "rel";
    kt::make_release(rel);
    fs::remove(rel / "pacotes/PKG_X.bpl");
    // One file written once just now, another appended to all along.
    kt::write_file(rel / "programas/KalSinc.exe", "new build");
    // Atomic because the writer thread reads it while the test thread sets it.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(rel / "programas/Kal.exe", std::ios::binary | std::ios::app);
        while (!stop) {
            // Flushed every 100 ms so that the file on disk grows several times within the one
            // second of settling that the check is given.
            out << std::string(4096, 'x') << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto r = kt::run_kalsrv({"check", "--release", rel.string(), "--settle", "1"});
    // Stops and joins the writer before the checks: destroying a thread that is still joinable
    // would terminate the whole test program.
    stop = true;
    writer.join();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("programas/Kal.exe keeps changing"), std::string::npos) << r.out;
    // KalSinc.exe was written once just before the check, so it has to settle and go unmentioned.
    // Being recent is not the fault, changing again is.
    EXPECT_EQ(r.out.find("KalSinc.exe"), std::string::npos) << r.out;
}

// One server runs through the whole test while the release changes under it and is packed again.
// It must follow both changes without a restart.
TEST(Pack, ManifestKeepsStaleFilesOutOfTheListsUntilTheNextPack) {
    kt::TempDir dir;
    const auto rel = dir / "rel", www = dir / "www";
    const std::string key = kt::test_key().pem.string();
    kt::make_release(rel);
    auto pack = [&] {
        auto r = kt::run_kalsrv({"pack", "--release", rel.string(), "--key", key, "--out", www.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    };
    pack();
    ASSERT_TRUE(fs::exists(www / "manifest.json"));

    kt::Kalsrv server(
        {"--release", rel.string(), "--key", key, "--public-url", "http://cdn.example/kal", "--packed", www.string()});
    // The stamp is the file's date written as year to second, so 20240618080002 stands for 18 June
    // 2024, 08:00:02.
    const std::string listed = "http://cdn.example/kal/programas/\r\nKalSinc.exe.zip=20240618080002&0";
    EXPECT_EQ(result(server, kStructure, "GetFileVersion", {"&KalSinc.exe"}), listed);

    // The release changes and nobody packs: the register is not sent to a
    // stale archive whose stamp would not match.
    kt::set_mtime(rel / "programas/KalSinc.exe", kt::local_time(2024, 7, 1, 8, 0, 0));
    kt::set_mtime(rel / "perifericos/SWMFD.dll", kt::local_time(2024, 7, 1, 8, 0, 0));
    // The name has the twelve characters a package needs, so its absence from the list below can
    // only come from its not being packed.
    kt::write_file(rel / "pacotes/PKG_NOV00003.bpl", "new");
    EXPECT_EQ(result(server, kStructure, "GetFileVersion", {"&KalSinc.exe"}), "");
    // The changed SWMFD.dll is answered with "-1", while pcscale.dll, which was not touched, still
    // gets its date. One stale file does not hold back the others.
    EXPECT_EQ(result(server, kExport, "getDataArqs", {{"SWMFD.dll", "pcscale.dll"}, "1"}),
              json({"-1", "09/07/2024 01:02:03"}));
    EXPECT_EQ(result(server, kStructure, "getVersaoBPL", {"Kal.exe"}).get<std::string>().find("PKG_NOV"),
              std::string::npos);
    EXPECT_TRUE(server.log_contains("NOT OFFERED: programas/KalSinc.exe changed since kalsrv pack"));
    EXPECT_TRUE(eventually_logged(server, "programas/KalSinc.exe (20240701080000) is not packed as it is now"));
    auto check = kt::run_kalsrv({"check", "--release", rel.string(), "--packed", www.string()});
    EXPECT_NE(check.out.find("pacotes/PKG_NOV00003.bpl"), std::string::npos) << check.out;

    // A file that left the release loses its archive at the next pack.
    fs::remove(rel / "programas/Kal.exe");
    auto again = pack();
    // The two files are the archive of the deleted program and its signature, both checked below.
    EXPECT_NE(again.err.find("removed 2 files"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(www / "programas/Kal.exe.zip"));
    EXPECT_FALSE(fs::exists(www / "programas/Kal.exe.zip.sig"));
    EXPECT_TRUE(fs::exists(www / "programas/KalSinc.exe.zip"));
    // The listing is back with the new date, 1 July 2024 at 08:00:00, which now agrees with the
    // archive.
    EXPECT_EQ(result(server, kStructure, "GetFileVersion", {"&KalSinc.exe"}),
              "http://cdn.example/kal/programas/\r\nKalSinc.exe.zip=20240701080000&0");
    EXPECT_TRUE(eventually_logged(server, "resolved: programas/KalSinc.exe"));
}

TEST(Startup, WarnsAboutTheAdministratorsMistakes) {
    kt::TempDir dir;
    const auto rel = dir / "rel";
    kt::make_release(rel);
    const auto key = dir / "open-key.pem";
    fs::copy_file(kt::test_key().pem, key);
    // The mode is set explicitly, since a copied file takes over the permissions of its source.
    // Read and write for the owner plus read for group and others make the 0644 of the expected
    // warning.
    fs::permissions(key,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    kt::Kalsrv server({"--release", rel.string(), "--key", key.string(), "--public-url", "http://cdn.example/kal"});
    for (const std::string& expected :
         {"can be read by group or others (mode 0644): chmod 600 " + key.string(),
          std::string("listening on loopback only: registers on other machines cannot reach"),
          std::string("give --packed WWW"), std::string("warning: pacotes/PKG_X.bpl has not 12 characters")})
        EXPECT_TRUE(server.log_contains(expected)) << expected << "\n" << server.log();

    // A mistake made while serving shows within seconds, once.
    kt::write_file(rel / "caixas.csv", "0001;001;S\n0001;002\n*;*;N\n");
    EXPECT_TRUE(eventually_logged(server, "caixas.csv line 2 is not store;register;S|N"));
    // Leaves time for further checks of the unchanged release, which would repeat the warning if
    // it were not remembered.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::string log = server.log();
    // The first and the last place of the text are the same only when it occurs once.
    EXPECT_EQ(log.find("caixas.csv line 2"), log.rfind("caixas.csv line 2")) << log;
}

// Sets up three cache folders: one whose owner has ended, one whose owner is this test, and one
// that names no owner. Only the first may be removed when a server starts.
TEST(Startup, RemovesThePrivateCacheOfARunThatDied) {
    kt::TempDir tmp;
    // A process that has ended, and one that runs: this test.
    pid_t gone = fork();
    // The child leaves with _exit so that it runs none of the exit handlers or buffered output it
    // shares with the test.
    if (gone == 0) _exit(0);
    // Waiting also reaps the child. Until then it would remain as a zombie whose process number
    // still exists, and its folder would seem to have a living owner.
    waitpid(gone, nullptr, 0);
    kt::write_file(tmp / "kalsrv-cache-dead01/owner.pid", std::to_string(gone) + "\n");
    kt::write_file(tmp / "kalsrv-cache-dead01/x.zip", "old");
    kt::write_file(tmp / "kalsrv-cache-live01/owner.pid", std::to_string(getpid()) + "\n");
    kt::write_file(tmp / "kalsrv-cache-nopid1/x.zip", "unknown owner: kept");

    kt::TempDir rel;
    kt::make_release(rel.path());
    const std::string key = kt::test_key().pem.string();  // made outside the folder watched
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    // Set before the server is started, which inherits the environment and takes its folder for
    // temporary files from it.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        kt::Kalsrv server({"--release", rel.path().string(), "--key", key});
        EXPECT_TRUE(server.log_contains("removed the cache folder " + (tmp / "kalsrv-cache-dead01").string()));
    }
    // An unset variable is removed again and not set to an empty text, which later tests would see
    // as a different setting.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_FALSE(fs::exists(tmp / "kalsrv-cache-dead01"));
    EXPECT_TRUE(fs::exists(tmp / "kalsrv-cache-live01"));
    EXPECT_TRUE(fs::exists(tmp / "kalsrv-cache-nopid1"));
    // The server's own folder went with it when it stopped.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Checks the complete content of the folder, so a cache left by the stopped server would show
    // up as a third name.
    EXPECT_EQ(left, (std::vector<std::string>{"kalsrv-cache-live01", "kalsrv-cache-nopid1"}));
}

TEST(Commands, PubkeyAndVersion) {
    auto line = kt::run_kalsrv({"pubkey", "--key", kt::test_key().pem.string()});
    EXPECT_EQ(line.exit_code, 0);
    EXPECT_EQ(line.out, "ChavePublica=" + kt::test_key().public_b64 + "\n");
    auto version = kt::run_kalsrv({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Only the beginning is compared, so the test need not change with each version number.
    EXPECT_EQ(version.out.rfind("kalsrv ", 0), 0u) << version.out;
}

}  // namespace
