// Archives from the real archivers of the machine, and a few made byte by
// byte, read as unzip reads them (names, bytes, dates) or refused as a whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "Doubles.h"
#include "Iconv.h"
#include "MemoryFileSystem.h"
#include "platform/Errors.h"
#include "platform/Zip.h"

namespace {

using platform::DateTime;

// Runs a shell command and returns what it prints to standard output. Chunks are appended with
// their length, so zero bytes in an unpacked file survive. An exit code other than 0 fails the
// test but lets it go on.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// The folder is made and filled on the first call only, because the lambda initialises a static.
// Later calls hand back the same path.
const std::string& Corpus() {
    static const std::string dir = [] {
        // mkdtemp writes the final name over the six X's, so the template has to be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/zipcorpus.XXXXXX";
        std::string d = mkdtemp(tmpl);
        const std::string cmd = "python3 " KALBPL_SOURCE_DIR "/tests/zip/make-corpus.py " + d;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "the corpus could not be made: are the archivers installed?";
        return d;
    }();
    return dir;
}

std::string ReadFile(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// The converted text is thrown away: only the flag matters, which Iconv raises when some byte has
// no valid reading as UTF-8.
bool IsUtf8(const std::string& s) {
    bool lost = false;
    testtext::Iconv("UTF-32LE", "UTF-8", s, &lost);
    return !lost;
}

// A hex escape takes in every hex digit that follows it. These names work because the letter after
// the last escaped byte, such as the r in "\xB3rio", is no hex digit; before a letter from a to f
// the literal would have to be split.
const std::set<std::string> kTree = {"Kal.exe", "Relat\xC3\xB3rio.dll", "Leia.txt", "vazio.txt", "drivers/pinpad.dll"};

struct Case {
    const char* archive;
    std::set<std::string> files;  // UTF-8, '/' between folders
    std::string refused;          // else a piece of the one error
};

TEST(ZipCorpusTest, ReadsAsUnzipDoesOrRefusesTheWholeArchive) {
    const Case cases[] = {
        {"infozip.zip", kTree, ""},  // UTF-8 names without the flag
        {"infozip-stored.zip", kTree, ""},
        {"7zz.zip", kTree, ""},
        {"bsdtar-padded.zip", kTree, ""},  // data descriptors, zeros after the end record
        {"bsdtar-cp850.zip", kTree, ""},
        {"python.zip", kTree, ""},
        {"python-stream.zip", kTree, ""},  // ZIP64 data descriptors
        {"windows-cp850.zip", {"Kal.exe", "Relat\xC3\xB3rio.dll", "A\xC3\xA7\xC3\xA3o.dll"}, ""},
        {"unicode-path.zip", {"Kal.exe", "Relat\xC3\xB3rio.dll"}, ""},
        {"unicode-path-stale.zip", {"Kal.exe", "Relat\xC3\xB3rio.dll"}, ""},
        {"infozip-bzip2.zip", {}, "method 12"},
        {"infozip-symlink.zip", {}, "symbolic link"},
        {"7zz-symlink.zip", {}, "symbolic link"},
        {"duplicate-dot.zip", {}, "appears twice"},
        {"duplicate-case.zip", {}, "appears twice"},
        {"device.zip", {}, "name refused: CONOUT$"},
        {"no-ansi.zip", {}, "no form in the ANSI code page"},
        {"local-name-differs.zip", {}, "differ (name)"},
        {"overlap.zip", {}, "overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string path = Corpus() + "/" + c.archive;
        // Every archive gets its own empty file system, so the check that a refusal leaves C:\Out
        // empty cannot be upset by an earlier row.
        doubles::MemoryFileSystem fs;
        doubles::IconvCodec codec;
        fs.AddFile("C:\\a.zip", ReadFile(path));
        fs.AddDirectory("C:\\Out");
        std::set<std::string> names;
        std::string bytes;
        try {
            platform::ZipArchive zip(fs, codec, "C:\\a.zip");
            zip.ExtractAll("C:\\Out");
            // The contents are joined in member order, since "unzip -p" also writes the files one
            // after another in archive order.
            for (const auto& m : zip.Members()) {
                if (m.isDirectory) continue;
                std::string name = codec.AnsiToUtf8(m.name);
                for (char& ch : name) ch = ch == '\\' ? '/' : ch;
                names.insert(name);
                bytes += fs.Contents("C:\\Out\\" + m.name);
            }
            // Reached only when nothing was thrown, so a row that names a refusal fails here.
            EXPECT_EQ(c.refused, "");
        } catch (const platform::ZipError& e) {
            // Searching for an empty piece succeeds at position 0, so this check alone would
            // accept an error from an archive that should be read. The next check catches that
            // case.
            EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
            EXPECT_NE(c.refused, "") << e.what();
            // A refusal must come before anything is written, even if the bad entry is the last
            // one.
            EXPECT_EQ(fs.List("C:\\Out"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(names, c.files);
        // unzip: the same bytes in the same order, the same dates, and the
        // same names wherever it prints them as UTF-8.
        EXPECT_TRUE(bytes == Output("unzip -p '" + path + "'"));
        // -Z -T lists entries with a sortable date, and TZ=UTC keeps the time zone of the machine
        // from shifting the printed times.
        std::istringstream listing(Output("TZ=UTC unzip -Z -T '" + path + "'"));
        std::set<std::string> unzipNames;
        bool allUtf8 = true;
        for (std::string l; std::getline(listing, l);) {
            // "-rw-r--r--  3.0 unx  2048 b- defN 20240617.103000 name"
            std::istringstream fields(l);
            std::string skip, when, raw;
            // Six columns come before the date: permissions, version, system, size, type and
            // method.
            for (int i = 0; i < 6; ++i) fields >> skip;
            fields >> when;
            // Header and total lines have no such date: 8 digits, a dot and 6 digits make 15
            // characters with the dot at index 8. The rest of the line still starts with the
            // separating space, so a real name needs at least two characters.
            if (when.size() != 15 || when[8] != '.' || !std::getline(fields, raw) || raw.size() < 2) continue;
            raw.erase(0, 1);
            if (raw.back() == '/') continue;
            // Raw bytes that are no UTF-8 are the code page 850 of the archive.
            const std::string name = IsUtf8(raw) ? raw : testtext::Iconv("UTF-8", "CP850", raw);
            allUtf8 = allUtf8 && IsUtf8(raw);
            unzipNames.insert(name);
            std::string windows = codec.Utf8ToAnsi(name);
            for (char& ch : windows) ch = ch == '/' ? '\\' : ch;
            if (!c.files.count(name)) continue;
            // For "20240617.103000", at(0, 4) is 2024, at(4, 2) is 6, at(9, 2) is 10 and at(11, 2)
            // is 30.
            auto at = [&](std::size_t from, std::size_t n) { return std::stoi(when.substr(from, n)); };
            const DateTime date = DateTime::Encode({at(0, 4), at(4, 2), at(6, 2), at(9, 2), at(11, 2), at(13, 2), 0});
            EXPECT_EQ(fs.LastWriteTime("C:\\Out\\" + windows), date) << name;
        }
        // The count must agree for every archive, which also covers names skipped above because
        // the table lacks them.
        EXPECT_EQ(unzipNames.size(), c.files.size());
        if (allUtf8) {
            EXPECT_EQ(unzipNames, c.files);
        }
    }
}

}  // namespace
