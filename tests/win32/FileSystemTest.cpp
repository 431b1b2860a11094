#include <gtest/gtest.h>

#include <set>

#include "Win32TestSupport.h"
#include "platform/Errors.h"
#include "platform/win32/Win32FileSystem.h"

namespace {

using platform::DateTime;

class Win32FileSystemTest : public ::testing::Test {
protected:
    void Make(const std::string& name, const std::string& bytes, DWORD attributes = 0) {
        fs.WriteAll(dir / name, bytes);
        if (attributes) SetFileAttributesW(win32::Widen(dir / name).c_str(), attributes);
    }
    std::set<std::string> Names(const std::string& pattern, std::uint32_t mask, bool* started = nullptr) {
        std::set<std::string> names;
        const bool ok = fs.FindFiles(pattern, mask, [&](const platform::FileEntry& e) {
            names.insert(e.name);
            return true;
        });
        if (started) *started = ok;
        return names;
    }

    win32test::ScratchFolder dir;
    win32::FileSystem fs;
};

TEST_F(Win32FileSystemTest, SearchListsOnlyWhatTheMaskAdmits) {
    Make("a.txt", "a");
    Make("h.txt", "h", FILE_ATTRIBUTE_HIDDEN);
    Make("s.txt", "s", FILE_ATTRIBUTE_SYSTEM);
    Make("r.txt", "r", FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(fs.CreateDirectory(dir / "sub"));

    struct Case {
        const char* pattern;
        std::uint32_t mask;
        std::set<std::string> names;
    } cases[] = {
        {"*", 0, {"a.txt", "r.txt"}},
        {"*", platform::kAttrAnyFile, {".", "..", "a.txt", "h.txt", "s.txt", "r.txt", "sub"}},
        {"*", platform::kAttrDirectory, {".", "..", "a.txt", "r.txt", "sub"}},
        {"*", platform::kAttrHidden, {"a.txt", "h.txt", "r.txt"}},
        {"*", platform::kAttrSystem | platform::kAttrHidden, {"a.txt", "h.txt", "s.txt", "r.txt"}},
        {"*.txt", platform::kAttrAnyFile, {"a.txt", "h.txt", "s.txt", "r.txt"}},
        {"?.TXT", 0, {"a.txt", "r.txt"}},
        {"su*", 0, {}},
        {"su*", platform::kAttrDirectory, {"sub"}},
    };
    for (const auto& c : cases) {
        bool started = false;
        EXPECT_EQ(Names(dir / c.pattern, c.mask, &started), c.names) << c.pattern << " mask " << c.mask;
        EXPECT_EQ(started, !c.names.empty()) << c.pattern << " mask " << c.mask;
    }
}

TEST_F(Win32FileSystemTest, SearchReportsSizeAttributesAndStops) {
    Make("one.bin", std::string(1234, 'x'), FILE_ATTRIBUTE_HIDDEN);
    Make("two.bin", "22");
    std::vector<platform::FileEntry> seen;
    EXPECT_TRUE(fs.FindFiles(dir / "one.bin", platform::kAttrAnyFile, [&](const platform::FileEntry& e) {
        seen.push_back(e);
        return true;
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, 1234u);
    EXPECT_TRUE(seen[0].attributes & platform::kAttrHidden);

    int visits = 0;
    EXPECT_TRUE(fs.FindFiles(dir / "*.bin", platform::kAttrAnyFile, [&](const platform::FileEntry&) {
        ++visits;
        return false;
    }));
    EXPECT_EQ(visits, 1);
    bool started = true;
    EXPECT_TRUE(Names(dir / "missing\\*", platform::kAttrAnyFile, &started).empty());
    EXPECT_FALSE(started);
}

TEST_F(Win32FileSystemTest, LastWriteTimeIsSetAndReadInLocalTime) {
    Make("f.txt", "x");
    const DateTime dates[] = {
        DateTime::Encode({2024, 6, 17, 10, 30, 0}),
        DateTime::Encode({2023, 1, 2, 23, 59, 58}),
        DateTime::Encode({1999, 12, 31, 0, 0, 0}),
    };
    for (const DateTime d : dates) {
        ASSERT_TRUE(fs.SetLastWriteTime(dir / "f.txt", d));
        EXPECT_EQ(fs.LastWriteTime(dir / "f.txt"), d);
        fs.FindFiles(dir / "f.txt", 0, [&](const platform::FileEntry& e) {
            EXPECT_EQ(e.lastWrite, d);
            return true;
        });
    }
    EXPECT_FALSE(fs.SetLastWriteTime(dir / "missing.txt", dates[0]));
    EXPECT_FALSE(fs.LastWriteTime(dir / "missing.txt").has_value());
}

TEST_F(Win32FileSystemTest, MoveReplacesAnExistingTarget) {
    Make("new.bpl", "new contents");
    Make("old.bpl", "old");
    EXPECT_TRUE(fs.MoveFileReplace(dir / "new.bpl", dir / "old.bpl"));
    EXPECT_FALSE(fs.FileExists(dir / "new.bpl"));
    EXPECT_EQ(fs.ReadAll(dir / "old.bpl"), "new contents");

    EXPECT_FALSE(fs.MoveFileReplace(dir / "gone.bpl", dir / "old.bpl"));
    EXPECT_FALSE(fs.MoveFileReplace(dir / "old.bpl", dir / "nofolder\\old.bpl"));
    EXPECT_EQ(fs.ReadAll(dir / "old.bpl"), "new contents");
}

TEST_F(Win32FileSystemTest, SafeReplacementPlacesTheWholeFileOrLeavesTheTargetAsItWas) {
    const DateTime sourceDate = DateTime::Encode({2024, 6, 17, 10, 30, 0});
    enum class Target { Missing, Plain, HeldWithoutSharing, ReadOnly };
    struct Case {
        const char* what;
        Target target;
        bool sourceThere;
        bool replaced;
    } cases[] = {
        {"new file", Target::Missing, true, true},
        {"existing file", Target::Plain, true, true},
        {"target held open without sharing", Target::HeldWithoutSharing, true, false},
        {"read-only target", Target::ReadOnly, true, false},
        {"missing source", Target::Plain, false, false},
    };
    for (const auto& c : cases) {
        win32test::ScratchFolder folder;
        const std::string src = folder / "src.dll", dst = folder / "dst.dll";
        const std::string bytes(200000, 'n');  // more than one buffer of the copy
        if (c.sourceThere) {
            fs.WriteAll(src, bytes);
            ASSERT_TRUE(fs.SetLastWriteTime(src, sourceDate));
        }
        if (c.target != Target::Missing) fs.WriteAll(dst, "old");
        if (c.target == Target::ReadOnly) SetFileAttributesW(win32::Widen(dst).c_str(), FILE_ATTRIBUTE_READONLY);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.target == Target::HeldWithoutSharing) {
            held = CreateFileW(win32::Widen(dst).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }

        EXPECT_EQ(fs.ReplaceFileSafely(src, dst), c.replaced) << c.what;
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        SetFileAttributesW(win32::Widen(dst).c_str(), FILE_ATTRIBUTE_NORMAL);

        std::set<std::string> expected;
        if (c.sourceThere) expected.insert("src.dll");
        if (c.replaced || c.target != Target::Missing) expected.insert("dst.dll");
        EXPECT_EQ(Names(folder / "*", 0), expected) << c.what << ": no temporary file stays behind";
        if (c.replaced) {
            EXPECT_TRUE(fs.ReadAll(dst) == bytes) << c.what;
            EXPECT_EQ(fs.LastWriteTime(dst), sourceDate) << c.what;
        } else if (c.target != Target::Missing) {
            EXPECT_EQ(fs.ReadAll(dst), "old") << c.what;
        }
    }
    Make("s.dll", "s");
    EXPECT_FALSE(fs.ReplaceFileSafely(dir / "s.dll", dir / "no\\such\\folder.dll")) << "missing target folder";
}

TEST_F(Win32FileSystemTest, CopyKeepsOrReplacesTheTarget) {
    Make("a", "A");
    Make("b", "B");
    EXPECT_FALSE(fs.CopyFile(dir / "a", dir / "b", true));
    EXPECT_EQ(fs.ReadAll(dir / "b"), "B");
    EXPECT_TRUE(fs.CopyFile(dir / "a", dir / "b", false));
    EXPECT_EQ(fs.ReadAll(dir / "b"), "A");
    EXPECT_TRUE(fs.DeleteFile(dir / "a"));
    EXPECT_FALSE(fs.EntryExists(dir / "a"));
}

TEST_F(Win32FileSystemTest, WritersCreateAppendAndReportFailures) {
    const std::string log = dir / "Log_Baixa0624.txt";
    fs.WriteAll(log, "first\r\n");
    {
        auto w = fs.OpenWrite(log, platform::WriteMode::Append);
        w->Write("second\r\n");
        w->Close();
    }
    EXPECT_EQ(fs.ReadAll(log), "first\r\nsecond\r\n");
    fs.WriteAll(log, "x");
    EXPECT_EQ(fs.ReadAll(log), "x");

    auto r = fs.OpenRead(log);
    EXPECT_EQ(r->Size(), 1u);

    try {
        fs.OpenWrite(dir / "no\\such\\folder.txt", platform::WriteMode::CreateAlways);
        ADD_FAILURE() << "no error";
    } catch (const platform::IOError& e) {
        EXPECT_NE(std::string(e.what()).find("folder.txt"), std::string::npos) << e.what();
    }
    EXPECT_THROW(fs.OpenRead(dir / "missing.txt"), platform::IOError);
    // A folder of that name is no file to write.
    ASSERT_TRUE(fs.CreateDirectory(dir / "folder"));
    EXPECT_THROW(fs.OpenWrite(dir / "folder", platform::WriteMode::Append), platform::IOError);
}

TEST_F(Win32FileSystemTest, ForceDirectoriesCreatesEveryMissingParent) {
    const std::string deep = dir / "Dados\\Kal_Bpl\\";
    EXPECT_FALSE(fs.CreateDirectory(dir / "x\\y"));  // one level only
    EXPECT_TRUE(fs.ForceDirectories(deep));
    EXPECT_TRUE(fs.DirectoryExists(deep));
    EXPECT_FALSE(fs.FileExists(deep));
    EXPECT_TRUE(fs.EntryExists(dir / "Dados"));
    EXPECT_TRUE(fs.ForceDirectories(deep));  // already there
    Make("file", "f");
    EXPECT_FALSE(fs.ForceDirectories(dir / "file\\below"));
    EXPECT_TRUE(fs.RemoveDirectory(dir / "Dados\\Kal_Bpl"));
    EXPECT_FALSE(fs.DirectoryExists(deep));
}

TEST_F(Win32FileSystemTest, AnsiNamesSurviveTheRoundTrip) {
    const std::string name = "Atualiza\xE7\xE3o.txt";
    Make(name, "x");
    EXPECT_TRUE(fs.FileExists(dir / name));
    EXPECT_EQ(Names(dir / "Atualiza*", 0), std::set<std::string>{name});
    EXPECT_TRUE(GetFileAttributesW((win32::Widen(dir.Path()) + L"\\Atualiza\u00E7\u00E3o.txt").c_str()) !=
                INVALID_FILE_ATTRIBUTES);
}

}  // namespace
