// Pieces of kalsrv tested in-process: dates, ranges, the zip writer, the
// signature encoding and caixas.csv matching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "archives.hpp"
#include "http.hpp"
#include "log.hpp"
#include "registers.hpp"
#include "release.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "util.hpp"
#include "zipwriter.hpp"

namespace {

// The case-insensitive lookup of a release file follows the folder's changes,
// and reads the folder again only when it changed.
TEST(ReleaseNames, CaseInsensitiveLookupFollowsTheFolder) {
    kt::TempDir dir;
    const auto folder = dir / "programas";
    std::filesystem::create_directories(folder);
    kt::write_file(folder / "Kal.exe", "1");
    kalsrv::Log log;
    kalsrv::Release rel(dir.path(), log);
    auto spelled = [&](const char* name) {
        auto fi = rel.find(kalsrv::Area::Programs, name);
        return fi ? fi->name : std::string("<none>");
    };
    auto set_folder_time = [&](time_t t) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    };
    EXPECT_EQ(spelled("Kal.exe"), "Kal.exe");
    EXPECT_EQ(spelled("KAL.EXE"), "Kal.exe");
    EXPECT_EQ(spelled("KalSinc.exe"), "<none>");
    kt::write_file(folder / "KalSinc.EXE", "2");  // the folder changed just now
    EXPECT_EQ(spelled("kalsinc.exe"), "KalSinc.EXE");
    std::filesystem::remove(folder / "Kal.exe");
    kt::write_file(folder / "kal.EXE", "3");
    EXPECT_EQ(spelled("KAL.EXE"), "kal.EXE");

    // Unchanged for a while: the index is kept, and a file slipped in under
    // the same folder time is not seen until the folder's time moves.
    const time_t old = ::time(nullptr) - 3600;
    set_folder_time(old);
    EXPECT_EQ(spelled("KAL.EXE"), "kal.EXE");
    kt::write_file(folder / "Novo.dll", "4");
    set_folder_time(old);
    EXPECT_EQ(spelled("NOVO.DLL"), "<none>");
    EXPECT_EQ(spelled("Novo.dll"), "Novo.dll");  // the exact spelling never needs the index
    set_folder_time(old + 1);
    EXPECT_EQ(spelled("NOVO.DLL"), "Novo.dll");
}

TEST(FormatDate, RegionalPatterns) {
    const time_t t = kt::local_time(2024, 3, 5, 7, 8, 9);
    struct Case {
        std::string pattern, expected;
    } cases[] = {
        {"dd/mm/yyyy hh:nn:ss", "05/03/2024 07:08:09"}, {"d/m/yy h:n:s", "5/3/24 7:8:9"}, {"mm/dd/yyyy", "03/05/2024"},
        {"yyyy-mm-dd'T'hh", "2024-03-05T07"},           {"dd \"de\" mm", "05 de 03"},
    };
    for (const auto& c : cases) EXPECT_EQ(kalsrv::format_date(t, c.pattern), c.expected) << c.pattern;
}

TEST(Stamp, OddSecondsAreLoweredAsRegistersReadThem) {
    EXPECT_EQ(kalsrv::stamp14(kt::local_time(2024, 6, 17, 10, 30, 1)), "20240617103000");
    EXPECT_EQ(kalsrv::stamp14(kt::local_time(2024, 6, 17, 10, 30, 0)), "20240617103000");
    EXPECT_EQ(kalsrv::stamp14(kt::local_time(2024, 12, 31, 23, 59, 59)), "20241231235958");
}

TEST(ParseRange, SingleRangesOnly) {
    using R = kalsrv::ByteRange;
    struct Case {
        std::string header;
        uint64_t size;
        R::Kind kind;
        uint64_t first, last;
    } cases[] = {
        {"bytes=0-0", 1000, R::Part, 0, 0},          {"bytes=10-", 1000, R::Part, 10, 999},
        {"bytes=990-5000", 1000, R::Part, 990, 999}, {"bytes=-1", 1000, R::Part, 999, 999},
        {"bytes=-5000", 1000, R::Part, 0, 999},      {"bytes=1000-", 1000, R::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, R::Unsatisfiable, 0, 0},  {"bytes=0-", 0, R::Unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, R::Whole, 0, 0},         {"bytes=0-1,4-5", 1000, R::Whole, 0, 0},
        {"items=0-5", 1000, R::Whole, 0, 0},         {"bytes=a-", 1000, R::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = kalsrv::parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == R::Part) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(ZipWriter, ArchivesThatUnzipChecks) {
    struct Case {
        std::string name, content;
        time_t mtime;
        std::string zip_date;  // as zipinfo -T prints it
    } cases[] = {
        {"empty.bpl", "", kt::local_time(2024, 6, 17, 10, 30, 0), "20240617.103000"},
        // DOS dates have two-second steps.
        {"odd.exe", std::string(2'000'000, 'a'), kt::local_time(2024, 6, 17, 10, 30, 1), "20240617.103000"},
        {"Configura\xC3\xA7\xC3\xA3o.dll", kt::pseudo_random(70000, 9), kt::local_time(2010, 1, 1, 0, 0, 0),
         "20100101.000000"},
        {"old.dll", "old", kt::local_time(1975, 5, 5, 5, 5, 5), "19800101.000000"},
    };
    for (const auto& c : cases) {
        kt::TempDir dir;
        const auto src = dir / c.name, zip = dir / "out.zip";
        kt::write_file(src, c.content);
        int in = open(src.c_str(), O_RDONLY), out = open(zip.c_str(), O_RDWR | O_CREAT, 0644);
        auto m = kalsrv::write_single_member_zip(in, c.name, c.mtime, out);
        close(in);
        close(out);
        EXPECT_EQ(m.archive_size, fs::file_size(zip));
        auto t = kt::run_shell("unzip -t " + zip.string());
        EXPECT_EQ(t.exit_code, 0) << t.out;
        auto extract = kt::run_shell("cd " + dir.path().string() + " && mkdir x && cd x && unzip -q ../out.zip");
        EXPECT_EQ(extract.exit_code, 0) << extract.out;
        EXPECT_TRUE(kt::read_file(dir / "x" / c.name) == c.content) << c.name;
        auto info = kt::run_shell("zipinfo -T " + zip.string());
        EXPECT_NE(info.out.find(" defN " + c.zip_date + " "), std::string::npos) << info.out;
    }
}

TEST(Signer, EverySignatureHasTheFixedWidthForm) {
    // r or s below 2^248 happens about once in 128 signatures; a missing pad
    // would show within these.
    auto signer = kalsrv::Signer::load(kt::test_key().pem);
    for (int i = 0; i < 1000; ++i) {
        const std::string msg = kalsrv::signed_statement("Kal.exe.zip", std::to_string(i), "00");
        ASSERT_TRUE(kt::verify_signature(kt::test_key().public_b64, msg, signer.sign(msg))) << i;
    }
    EXPECT_EQ(signer.public_key_b64(), kt::test_key().public_b64);
}

TEST(RegisterSetting, MostSpecificLineWinsAndBadLinesAreSkipped) {
    kt::TempDir dir;
    const auto csv = dir / "caixas.csv";
    kt::write_file(csv,
                   "\xEF\xBB\xBF# store;register;S|N\r\n"
                   "*;*;N\r\n"
                   "*;003;S\r\n"
                   "0001;*;S\r\n"
                   "0001;002;N\r\n"
                   "0001;004;s\r\n"  // lower case: not a value
                   "0001;005\r\n"    // too few fields
                   " 0007 ; 001 ; S \r\n"
                   "\r\n");
    kalsrv::Log log;
    struct Case {
        std::string store, reg;
        std::optional<std::string> value;
    } cases[] = {{"0001", "002", "N"}, {"0001", "003", "S"}, {"0002", "003", "S"}, {"0001", "004", "S"},
                 {"0001", "005", "S"}, {"0009", "009", "N"}, {"0007", "001", "S"}};
    for (const auto& c : cases)
        EXPECT_EQ(kalsrv::register_setting(csv, c.store, c.reg, log), c.value) << c.store << "/" << c.reg;
    kt::write_file(csv, "0001;001;S\n");
    EXPECT_EQ(kalsrv::register_setting(csv, "0001", "002", log), std::nullopt);
    EXPECT_EQ(kalsrv::register_setting(dir / "none.csv", "0001", "001", log), std::nullopt);
}

// The log is written off the request path: every line reaches the file by a
// clean stop, and a disk that takes nothing makes lines drop, never callers wait.
TEST(Log, EveryLineByACleanStopAndNoWaitForAStalledDisk) {
    kt::TempDir dir;
    const auto file = dir / "kalsrv.log";
    {
        kalsrv::Log log;
        log.open_file(file.string());
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 10000; ++i) log.line("line " + std::to_string(t) + "/" + std::to_string(i));
            });
        for (auto& w : writers) w.join();
    }
    const std::string text = kt::read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80000);
    EXPECT_NE(text.find(" line 7/9999\n"), std::string::npos);

    // A pipe nobody reads from yet stands for a disk that takes nothing.
    const auto fifo = dir / "stalled";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string got;
    std::thread drain;
    {
        kalsrv::Log log;
        log.open_file(fifo.string());
        const std::string filler(100, 'x');
        for (int i = 0; i < 200000; ++i) log.line(filler);  // 20 MB, beyond what is kept queued
        log.line("the last line");
        // Now the disk takes it all.
        drain = std::thread([&] {
            fcntl(reader, F_SETFL, 0);
            char buf[65536];
            ssize_t n;
            while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        });
        log.flush();
    }
    drain.join();  // the log closed its end
    close(reader);
    EXPECT_NE(got.find("log lines dropped: the log is written too slowly"), std::string::npos);
    EXPECT_NE(got.find("the last line\n"), std::string::npos);
    // At most a full queue and the batch the writer took before the disk stalled.
    EXPECT_LT(got.size(), 2 * kalsrv::Log::kMaxQueued + (1u << 20));
}

}  // namespace
