// The homologated package under Wine as real archivers make it: names in
// UTF-8 without the flag, in code page 850, in the Unicode Path field; a
// deflate stream that ends as the reader's buffer fills; zeros after the
// end record; and a package with one member that cannot be extracted, which
// installs nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "Harness.h"
#include "LogLines.h"
#include "ZipBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Installation;
using e2e::ReadFile;
using e2e::WriteFile;
using testlog::Lines;

// In UTF-8 the two escaped bytes are one letter, ó. The second escape ends by itself at the r,
// which is no hex digit.
const std::string kRelatorio = "Relat\xC3\xB3rio.dll";  // as Wine names it on the Linux side

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Holds the 256 byte values eight times, 2048 bytes in all. NUL, CR and LF are among them, so an
// extraction that treats the member as text or stops at a zero byte shows up in the comparison.
std::string KalExe() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return Repeat(s, 8);
}

// The static is filled on the first call only, so the script runs once per test process, and the
// process id keeps parallel runs apart. EXPECT_EQ is used because ASSERT_EQ returns without a
// value, which a lambda returning a path cannot do.
const fs::path& Corpus() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zipcorpus-e2e." + std::to_string(::getpid()));
        const std::string cmd = "python3 " KALBPL_SOURCE_DIR "/tests/zip/make-corpus.py " + d.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "the corpus could not be made: are the archivers installed?";
        return d;
    }();
    return dir;
}

struct Package {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must not repeat.
    const char* name;
    // A function and not the bytes themselves, so the corpus is made when a test runs and not when
    // the tests are registered.
    std::string (*bytes)();
    std::map<std::string, std::string> installed;  // path below the installation (Linux names) -> bytes
    // A non-empty list marks the package as one that must be refused as a whole.
    std::vector<std::string> absent;
};

// GoogleTest finds this by its argument's type; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const Package& p, std::ostream* os) { *os << p.name; }

std::string FromCorpus(const char* file) { return ReadFile(Corpus() / file); }

class ArchiveE2e : public ::testing::TestWithParam<Package> {};

TEST_P(ArchiveE2e, HomologatedPackageInstallsWholeWithItsNamesOrNothing) {
    if (e2e::WinePrefix().empty()) GTEST_FAIL() << "run the tests through scripts/with-wine.sh";
    const Package& p = GetParam();
    Installation inst("pkgzip");
    const fs::path dir = inst.UnixDir();
    const std::string bytes = p.bytes();
    // Stops a package without bytes from being tried as if it were a real one.
    ASSERT_FALSE(bytes.empty());
    WriteFile(dir / "PKG_KALXXXXX.bpl", bytes);
    auto kal = inst.Start("1_");
    ASSERT_TRUE(kal->Wait(60s).has_value()) << "the run did not end by itself";

    const Lines texts = inst.LogTexts();
    const auto has = [&](const std::string& l) { return std::find(texts.begin(), texts.end(), l) != texts.end(); };
    const bool whole = p.absent.empty();
    // Both lines are checked in both cases: a whole package logs the first and not the second, a
    // refused one the reverse.
    EXPECT_EQ(has("zpmTableData - Extract"), whole);
    EXPECT_EQ(has("Erro para extrair os arquivos - pkg_kalxxxxx.bpl"), !whole);
    // EXPECT_TRUE on the comparison keeps kilobytes of binary out of a failure's message; the path
    // is enough.
    for (const auto& [path, contents] : p.installed) EXPECT_TRUE(ReadFile(dir / path) == contents) << path;
    for (const auto& path : p.absent) EXPECT_FALSE(fs::exists(dir / path)) << path;
    if (!whole) {
        EXPECT_FALSE(std::any_of(texts.begin(), texts.end(),
                                 [](const std::string& l) { return l.rfind("Copiando arquivo", 0) == 0; }));
        // Folders may stay behind in TmpKAL, but no file may lie directly in it.
        for (const auto& e : fs::directory_iterator(dir / "Dados" / "TmpKAL"))
            EXPECT_TRUE(e.is_directory()) << e.path();
    }
}

// The three members end in three places: the root, Dados/Arquivos and a folder below TmpKAL. The
// bytes must equal what make-corpus.py packs.
const std::map<std::string, std::string> kTree = {
    {"Kal.exe", KalExe()},
    {"Dados/Arquivos/" + kRelatorio, Repeat("relatorio ", 300)},
    {"Dados/TmpKAL/drivers/pinpad.dll", Repeat("pinpad ", 50)},
};

INSTANTIATE_TEST_SUITE_P(
    Packages, ArchiveE2e,
    ::testing::Values(Package{"Utf8WithoutFlag", [] { return FromCorpus("infozip.zip"); }, kTree, {}},
                      Package{"CodePage850", [] { return FromCorpus("bsdtar-cp850.zip"); }, kTree, {}},
                      Package{"UnicodePathField",
                              [] { return FromCorpus("unicode-path.zip"); },
                              {{"Kal.exe", KalExe()}, {"Dados/Arquivos/" + kRelatorio, "field"}},
                              {}},
                      Package{"ZerosAfterTheEndRecord", [] { return FromCorpus("bsdtar-padded.zip"); }, kTree, {}},
                      Package{"StreamEndsAsTheBufferFills",
                              [] {
                                  doubles::ZipEntrySpec e;
                                  e.name = "Grande.dll";
                                  e.data = doubles::BoundaryMember().data;
                                  // The ready-made stream goes in beside its data, since
                                  // compressing the data anew could move the point where the
                                  // stream ends.
                                  e.compressed = doubles::BoundaryMember().compressed;
                                  return doubles::ZipBuilder().Add("Kal.exe", "MZ").Add(e).Bytes();
                              },
                              {{"Kal.exe", "MZ"}, {"Dados/Arquivos/Grande.dll", doubles::BoundaryMember().data}},
                              {}},
                      Package{"OneMemberInBzip2InstallsNothing",
                              [] { return FromCorpus("infozip-bzip2.zip"); },
                              {},
                              {"Kal.exe", "Dados/Arquivos/" + kRelatorio, "Dados/TmpKAL/Kal.exe",
                               "Dados/TmpKAL/Leia.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
