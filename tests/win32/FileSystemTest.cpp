/*
 * Exercises the Win32 file system on real files: searches by attribute mask, dates, moves, safe
 * replacement, writers, folder creation and exclusive streams. Tests prepare files in the
 * fixture's scratch folder, call the file system, then look at the result through it or directly
 * through the Win32 API. Failures matter as much as successes: after a refused operation the
 * target must hold its old bytes. Most operations report failure by their return value, while
 * opening or creating a stream throws IOError.
 */
#include <gtest/gtest.h>

#include <set>

#include "Win32TestSupport.h"
#include "platform/Errors.h"
#include "platform/win32/Win32FileSystem.h"

namespace {

using platform::DateTime;

class Win32FileSystemTest : public ::testing::Test {
protected:
    // The attributes come after the writing, since a file that is already read-only could not be
    // opened for it. With 0 the file keeps what it was created with.
    void Make(const std::string& name, const std::string& bytes, DWORD attributes = 0) {
        fs.WriteAll(dir / name, bytes);
        if (attributes) SetFileAttributesW(win32::Widen(dir / name).c_str(), attributes);
    }
    // Collects names in a set, so tests do not depend on the order in which the system lists them.
    // The callback returns true to go on to the next entry.
    std::set<std::string> Names(const std::string& pattern, std::uint32_t mask,
                                platform::FindResult* result = nullptr) {
        std::set<std::string> names;
        const platform::FindResult ok = fs.FindFiles(pattern, mask, [&](const platform::FileEntry& e) {
            names.insert(e.name);
            return true;
        });
        if (result) *result = ok;
        return names;
    }

    win32test::ScratchFolder dir;
    win32::FileSystem fs;
};

// Plain and read-only files are listed whatever the mask. Hidden files, system files and folders
// appear only when their own bit is asked for, and "." and ".." count as folders.
TEST_F(Win32FileSystemTest, SearchListsOnlyWhatTheMaskAdmits) {
    Make("a.txt", "a");
    Make("h.txt", "h", FILE_ATTRIBUTE_HIDDEN);
    Make("s.txt", "s", FILE_ATTRIBUTE_SYSTEM);
    Make("r.txt", "r", FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(fs.CreateDirectory(dir / "sub"));

    // "?.TXT" finds a.txt because matching ignores case, while "su*" with mask 0 finds nothing
    // because sub is a folder.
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
        // Starts from a value no row expects, so a result that was never set shows up.
        platform::FindResult result = platform::FindResult::Failed;
        EXPECT_EQ(Names(dir / c.pattern, c.mask, &result), c.names) << c.pattern << " mask " << c.mask;
        EXPECT_EQ(result, c.names.empty() ? platform::FindResult::NoMatch : platform::FindResult::Found)
            << c.pattern << " mask " << c.mask;
    }
}

TEST_F(Win32FileSystemTest, SearchReportsSizeAttributesAndStops) {
    Make("one.bin", std::string(1234, 'x'), FILE_ATTRIBUTE_HIDDEN);
    Make("two.bin", "22");
    std::vector<platform::FileEntry> seen;
    // A full name without wildcards works as a pattern and yields exactly that file.
    EXPECT_EQ(fs.FindFiles(dir / "one.bin", platform::kAttrAnyFile,
                           [&](const platform::FileEntry& e) {
                               seen.push_back(e);
                               return true;
                           }),
              platform::FindResult::Found);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, 1234u);
    EXPECT_TRUE(seen[0].attributes & platform::kAttrHidden);

    int visits = 0;
    // Both files match, but the callback answers false at the first one and the search ends there.
    // Stopping early still counts as Found.
    EXPECT_EQ(fs.FindFiles(dir / "*.bin", platform::kAttrAnyFile,
                           [&](const platform::FileEntry&) {
                               ++visits;
                               return false;
                           }),
              platform::FindResult::Found);
    EXPECT_EQ(visits, 1);
    // "No match" and "cannot search" are told apart.
    platform::FindResult result = platform::FindResult::Found;
    // A folder that does not exist cannot be searched, unlike an existing folder with no matching
    // file.
    EXPECT_TRUE(Names(dir / "missing\\*", platform::kAttrAnyFile, &result).empty());
    EXPECT_EQ(result, platform::FindResult::Failed);
    EXPECT_TRUE(Names(dir / "*.none", platform::kAttrAnyFile, &result).empty());
    EXPECT_EQ(result, platform::FindResult::NoMatch);
    EXPECT_TRUE(Names(dir / "one.bin", 0, &result).empty());  // hidden, not asked for
    EXPECT_EQ(result, platform::FindResult::NoMatch);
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
        // The date is checked by a second route, since a search entry carries its own lastWrite.
        fs.FindFiles(dir / "f.txt", 0, [&](const platform::FileEntry& e) {
            EXPECT_EQ(e.lastWrite, d);
            return true;
        });
    }
    // A missing file gives false or an empty value here, not an exception.
    EXPECT_FALSE(fs.SetLastWriteTime(dir / "missing.txt", dates[0]));
    EXPECT_FALSE(fs.LastWriteTime(dir / "missing.txt").has_value());
}

TEST_F(Win32FileSystemTest, MoveReplacesAnExistingTarget) {
    Make("new.bpl", "new contents");
    Make("old.bpl", "old");
    EXPECT_TRUE(fs.MoveFileReplace(dir / "new.bpl", dir / "old.bpl"));
    EXPECT_FALSE(fs.FileExists(dir / "new.bpl"));
    EXPECT_EQ(fs.ReadAll(dir / "old.bpl"), "new contents");

    // Neither a missing source nor a missing target folder may cost the existing file its
    // contents, which the last line confirms.
    EXPECT_FALSE(fs.MoveFileReplace(dir / "gone.bpl", dir / "old.bpl"));
    EXPECT_FALSE(fs.MoveFileReplace(dir / "old.bpl", dir / "nofolder\\old.bpl"));
    EXPECT_EQ(fs.ReadAll(dir / "old.bpl"), "new contents");
}

// The replacement is all or nothing. On success the target has the bytes and the date of the
// source, which stays in place; on failure the target keeps its old bytes and the folder gains no
// file.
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
        // A folder for each case, because the exact listing is compared below.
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
            // Share mode 0 lets nobody else open, rename or delete the file while the handle is
            // held.
            held = CreateFileW(win32::Widen(dst).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }

        EXPECT_EQ(fs.ReplaceFileSafely(src, dst), c.replaced) << c.what;
        // Closed before the checks, as the contents could not be read while the file is held.
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        // Windows does not delete read-only files, so the attribute is lifted once the call has
        // been judged. For a target that is not there this simply fails.
        SetFileAttributesW(win32::Widen(dst).c_str(), FILE_ATTRIBUTE_NORMAL);

        // For "missing source" only dst.dll is expected; for "new file" both names are, since the
        // source is copied and not moved.
        std::set<std::string> expected;
        if (c.sourceThere) expected.insert("src.dll");
        if (c.replaced || c.target != Target::Missing) expected.insert("dst.dll");
        EXPECT_EQ(Names(folder / "*", 0), expected) << c.what << ": no temporary file stays behind";
        if (c.replaced) {
            // Compared inside EXPECT_TRUE so that a failure does not print 200000 characters
            // twice.
            EXPECT_TRUE(fs.ReadAll(dst) == bytes) << c.what;
            EXPECT_EQ(fs.LastWriteTime(dst), sourceDate) << c.what;
        } else if (c.target != Target::Missing) {
            EXPECT_EQ(fs.ReadAll(dst), "old") << c.what;
        }
    }
    Make("s.dll", "s");
    EXPECT_FALSE(fs.ReplaceFileSafely(dir / "s.dll", dir / "no\\such\\folder.dll")) << "missing target folder";
}

TEST_F(Win32FileSystemTest, DeleteRemovesTheFile) {
    Make("a", "A");
    EXPECT_TRUE(fs.DeleteFile(dir / "a"));
    EXPECT_FALSE(fs.EntryExists(dir / "a"));
    EXPECT_FALSE(fs.DeleteFile(dir / "a"));
}

TEST_F(Win32FileSystemTest, WritersCreateAppendAndReportFailures) {
    const std::string log = dir / "Log_Baixa0624.txt";
    fs.WriteAll(log, "first\r\n");
    {
        // Append keeps the first line and adds to it, whereas WriteAll below starts the file
        // afresh and leaves only "x".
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
        // The message has to name the file, or a user could not tell which one failed.
        EXPECT_NE(std::string(e.what()).find("folder.txt"), std::string::npos) << e.what();
    }
    EXPECT_THROW(fs.OpenRead(dir / "missing.txt"), platform::IOError);
    // A folder of that name is no file to write.
    ASSERT_TRUE(fs.CreateDirectory(dir / "folder"));
    EXPECT_THROW(fs.OpenWrite(dir / "folder", platform::WriteMode::Append), platform::IOError);
}

TEST_F(Win32FileSystemTest, ForceDirectoriesCreatesEveryMissingParent) {
    // The trailing backslash is deliberate: creation and the existence checks have to accept it.
    const std::string deep = dir / "Dados\\Kal_Bpl\\";
    EXPECT_FALSE(fs.CreateDirectory(dir / "x\\y"));  // one level only
    EXPECT_TRUE(fs.ForceDirectories(deep));
    EXPECT_TRUE(fs.DirectoryExists(deep));
    EXPECT_FALSE(fs.FileExists(deep));
    EXPECT_TRUE(fs.EntryExists(dir / "Dados"));
    EXPECT_TRUE(fs.ForceDirectories(deep));  // already there
    Make("file", "f");
    // A plain file stands where a parent folder is needed, so the path cannot be created.
    EXPECT_FALSE(fs.ForceDirectories(dir / "file\\below"));
}

TEST_F(Win32FileSystemTest, ExclusiveStreamIsReadBackAndNobodyElseCanTouchIt) {
    auto stream = fs.CreateExclusive(dir / "a.tmp");
    stream->Write("verified bytes");
    const std::wstring w = win32::Widen(dir / "a.tmp");
    // No second writer, no rename, no deletion while it is open.
    HANDLE other = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_FALSE(DeleteFileW(w.c_str()));
    EXPECT_FALSE(fs.MoveFileReplace(dir / "a.tmp", dir / "b.tmp"));
    EXPECT_THROW(fs.OpenWrite(dir / "a.tmp", platform::WriteMode::CreateAlways), platform::IOError);

    // Writing left the position at the end, so reading has to start again from 0. The buffer is
    // larger than the text, and n gives the 14 bytes really read.
    stream->Seek(0);
    char buf[64];
    const std::size_t n = stream->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "verified bytes");
    stream->Close();
    stream.reset();
    EXPECT_THROW(fs.CreateExclusive(dir / "a.tmp"), platform::IOError);  // never an existing file
    EXPECT_TRUE(fs.DeleteFile(dir / "a.tmp"));
}

// The file is dated and renamed while its handle is still open, so at no moment between writing
// and placing can another process change it.
TEST_F(Win32FileSystemTest, ExclusiveStreamIsDatedAndMovedIntoPlaceThroughItsHandle) {
    Make("target.exe", "old");
    auto stream = fs.CreateExclusive(dir / "x.tmp");
    stream->Write("new program");
    const DateTime date = DateTime::Encode({2024, 6, 17, 10, 30, 0});
    // Dated after the last write, because writing would set the time anew.
    ASSERT_TRUE(stream->SetLastWriteTime(date));
    ASSERT_TRUE(stream->MoveTo(dir / "target.exe"));
    // The stream goes first, since its handle would keep others from opening the moved file.
    stream.reset();
    EXPECT_EQ(fs.ReadAll(dir / "target.exe"), "new program");
    EXPECT_EQ(fs.LastWriteTime(dir / "target.exe"), date);
    EXPECT_FALSE(fs.FileExists(dir / "x.tmp"));

    // A target that refuses (a folder of that name): the file stays open where it was.
    ASSERT_TRUE(fs.CreateDirectory(dir / "folder"));
    stream = fs.CreateExclusive(dir / "y.tmp");
    stream->Write("y");
    EXPECT_FALSE(stream->MoveTo(dir / "folder"));
    // The deletion fails because the stream still holds the file, which shows that the refused
    // move did not close it. Once the stream is gone it succeeds.
    EXPECT_FALSE(DeleteFileW(win32::Widen(dir / "y.tmp").c_str()));
    stream.reset();
    EXPECT_TRUE(fs.DeleteFile(dir / "y.tmp"));
}

TEST_F(Win32FileSystemTest, MoveReplacesWithinAndAcrossVolumes) {
    Make("a.bin", "new");
    Make("b.bin", "old");
    EXPECT_TRUE(fs.MoveFileReplace(dir / "a.bin", dir / "b.bin"));
    EXPECT_EQ(fs.ReadAll(dir / "b.bin"), "new");
    EXPECT_FALSE(fs.FileExists(dir / "a.bin"));
    // Another drive of this machine: the file arrives whole and leaves its source.
    const bool onC = dir.Path()[0] == 'C' || dir.Path()[0] == 'c';
    // Picks a path on the drive the scratch folder is not on; under Wine, Z: is the root of the
    // host. The process id keeps runs at the same time apart.
    const std::string other =
        std::string(onC ? "Z:\\tmp\\" : "C:\\windows\\temp\\") + "kalbpl_move_" + std::to_string(GetCurrentProcessId());
    if (!fs.DirectoryExists(platform::ExtractFilePath(other))) GTEST_SKIP() << "no second drive";
    EXPECT_TRUE(fs.MoveFileReplace(dir / "b.bin", other));
    EXPECT_EQ(fs.ReadAll(other), "new");
    EXPECT_FALSE(fs.FileExists(dir / "b.bin"));
    // This file lies outside the scratch folder, so the test deletes it itself.
    fs.DeleteFile(other);
}

TEST_F(Win32FileSystemTest, AnsiNamesSurviveTheRoundTrip) {
    const std::string name = "Atualiza\xE7\xE3o.txt";
    Make(name, "x");
    EXPECT_TRUE(fs.FileExists(dir / name));
    EXPECT_EQ(Names(dir / "Atualiza*", 0), std::set<std::string>{name});
    // Asks the system by the Unicode name as well. Two wrong conversions that cancel out would
    // pass the checks above, but not this one.
    EXPECT_TRUE(GetFileAttributesW((win32::Widen(dir.Path()) + L"\\Atualiza\u00E7\u00E3o.txt").c_str()) !=
                INVALID_FILE_ATTRIBUTES);
}

}  // namespace
