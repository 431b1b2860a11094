// Downloads of signed archives through the package over a scripted server:
// what is placed, what is refused, and that nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "DownloadFixture.h"
#include "platform/Text.h"

namespace {

using namespace downloadtest;

TEST(RuntimePackageDownloadTest, GetBPLFilePlacesThePackageWithItsDate) {
    DownloadFixture f;
    // Puts the archive and its signed record on the scripted server; the arguments are the
    // address, the archive's name, the member inside, its bytes and the stamp to sign.
    f.Publish(kBase + "PKG_ESTOQUE1.bpl.zip", "PKG_ESTOQUE1.bpl.zip", "PKG_ESTOQUE1.bpl", "package bytes", kStamp);
    f.pacote->GetBPLFile(kStage + "PKG_ESTOQUE1.bpl", "PKG_ESTOQUE1.bpl.zip", kDate, kBase);
    EXPECT_EQ(f.p.fs.Contents(kStage + "PKG_ESTOQUE1.bpl"), "package bytes");
    // The placed file carries the date the caller passed, not the time of the download.
    EXPECT_EQ(f.p.fs.LastWriteTime(kStage + "PKG_ESTOQUE1.bpl"), kDate);
    // The archive is asked for first and its record second, each once.
    EXPECT_EQ(f.Urls(), (std::vector<std::string>{kBase + "PKG_ESTOQUE1.bpl.zip", kBase + "PKG_ESTOQUE1.bpl.zip.sig"}));
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, GetBPLFileCutsAnArchiveNameThatRunsIntoTheStamp) {
    DownloadFixture f;
    f.Publish(kBase + "_rtl.bpl.zip", "_rtl.bpl.zip", "_rtl.bpl", "rtl", kStamp);
    // The name runs on into "=2024061", a piece of the server line. What follows ".zip" must be
    // dropped before the address is built, or the request would miss.
    f.pacote->GetBPLFile(kStage + "_rtl.bpl", "_rtl.bpl.zip=2024061", kDate, kBase);
    EXPECT_EQ(f.p.fs.Contents(kStage + "_rtl.bpl"), "rtl");
    EXPECT_EQ(f.Urls().front(), kBase + "_rtl.bpl.zip");
}

TEST(RuntimePackageDownloadTest, ReplacesAnOlderCopyAtTheTarget) {
    DownloadFixture f;
    // An existing target with an older date, so both the content and the date have to change.
    f.p.fs.AddFile(kStage + "_vcl.bpl", "old", DateTime::Encode({2023, 1, 1, 0, 0, 0, 0}));
    f.Publish(kBase + "_vcl.bpl.zip", "_vcl.bpl.zip", "_vcl.bpl", "new", kStamp);
    f.pacote->GetBPLFile(kStage + "_vcl.bpl", "_vcl.bpl.zip", kDate, kBase);
    EXPECT_EQ(f.p.fs.Contents(kStage + "_vcl.bpl"), "new");
    EXPECT_EQ(f.p.fs.LastWriteTime(kStage + "_vcl.bpl"), kDate);
}

// Every download function against every way of breaking the transfer of a
// published archive; the breaks the signature catches are the verifier's.
const Tamper kTampers[] = {
    {"missingKey", [](DownloadFixture&, const Published&) {}, "No release key is configured", false},
    {"truncatedBody",
     [](DownloadFixture& f, const Published& p) {
         // Seven bytes are missing while the content length still gives the full size. The
         // transfer is therefore reported as truncated before the signature comes into it.
         f.server[p.url] = Ok(p.zip.substr(0, p.zip.size() - 7), {{"content-length", std::to_string(p.zip.size())}});
     },
     "truncated"},
    {"reprDigestMismatch",
     [](DownloadFixture& f, const Published& p) {
         // A well-formed header with a digest of the right length, 32 bytes, but the wrong value.
         // Body and record stay good, so this header is the only thing that can cause the refusal.
         f.server[p.url].headers["repr-digest"] = "sha-256=:" + runtimepkg::Base64Encode(std::string(32, 'x')) + ":";
     },
     "Repr-Digest"},
    {"archiveNotFound", [](DownloadFixture& f, const Published& p) { f.server.erase(p.url); }, "HTTP status 404"},
    {"signatureNotFound", [](DownloadFixture& f, const Published& p) { f.server.erase(p.url + ".sig"); },
     "not fetched: HTTP status 404"},
    {"connectionRefused",
     [](DownloadFixture& f, const Published&) {
         // Replaces the whole server: every request ends in a network error, whichever function is
         // downloading.
         f.p.http.handler = [](const platform::HttpRequest&) -> HttpResponse {
             throw platform::NetError("Connection refused");
         };
     },
     "Connection refused"},
};

// Same pairing as in the signature tests, here with faults of the transfer and of the
// configuration.
class RuntimePackageDownloadRefusalTest : public ::testing::TestWithParam<std::tuple<Via, Tamper>> {};

TEST_P(RuntimePackageDownloadRefusalTest, FailsAndLeavesNoFile) {
    const auto& [via, tamper] = GetParam();
    ExpectRefusedLeavingNoFile(via, tamper);
}

// ViaTamperName builds the test name from the pair, so a failure shows both the function and the
// fault.
INSTANTIATE_TEST_SUITE_P(Downloads, RuntimePackageDownloadRefusalTest,
                         ::testing::Combine(::testing::ValuesIn(kVias), ::testing::ValuesIn(kTampers)),
                         [](const auto& info) { return ViaTamperName(info.param); });

const std::string kUrl = kBase + "KalSinc.exe.zip";

TEST(RuntimePackageDownloadTest, DamagedArchiveWithAGoodSignatureIsNotInstalled) {
    DownloadFixture f;
    doubles::BuiltZip z = doubles::ZipBuilder().Add("KalSinc.exe", "MZ program", false).Build();
    // Flips one bit in the data of the first member, after the archive was built with the checksum
    // of the good data.
    z.bytes[z.members[0].data] ^= 1;
    f.server[kUrl] = Ok(z.bytes);
    // Signed after the damage, so digest and signature agree with the damaged bytes. Only the
    // member's CRC can still show it.
    f.server[kUrl + ".sig"] = Ok(f.key.SignatureRecord("KalSinc.exe.zip", kStamp, z.bytes));
    EXPECT_NE(What([&] { f.pacote->GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase); }).find("CRC"),
              std::string::npos);
    // The failure appears while the member is being written, so the target folder is looked at as
    // well as the working folder.
    EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{});
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, ArchiveWithoutTheTargetMemberIsRefused) {
    DownloadFixture f;
    // A correctly signed archive whose only member has another name; the signature says nothing
    // about that, and the extraction must find it out.
    f.Publish(kUrl, "KalSinc.exe.zip", "Outro.exe", "MZ", kStamp);
    EXPECT_NE(What([&] {
                  f.pacote->GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase);
              }).find("holds no KalSinc.exe"),
              std::string::npos);
    EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{});
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

// The member is inflated while its archive arrives and placed once the
// archive is verified; when the verified archive does not confirm what was
// inflated (the member is not its first), it is extracted again from it.
TEST(RuntimePackageDownloadTest, TheMemberInflatedOnTheWayIsPlacedOnlyWhenTheArchiveConfirmsIt) {
    const struct {
        const char* what;
        bool first;
        // Files expected to be created in the target folder: one when the member inflated on the
        // way can be used, two when it has to be extracted again.
        int extractions;
    } cases[] = {{"member first", true, 1}, {"member after another", false, 2}};
    for (const auto& c : cases) {
        DownloadFixture f;
        doubles::ZipBuilder zb;
        // The order of the two members is the only difference between the cases; their contents
        // are the same.
        if (!c.first) zb.Add("leia.txt", "not the package");
        zb.Add("_db.bpl", "package bytes");
        if (c.first) zb.Add("leia.txt", "not the package");
        const std::string zip = zb.Bytes();
        f.server[kBase + "_db.bpl.zip"] = Ok(zip);
        f.server[kBase + "_db.bpl.zip.sig"] = Ok(f.key.SignatureRecord("_db.bpl.zip", kStamp, zip));
        int created = 0;
        f.p.fs.faultPlan = [&](const std::string& op, const std::string& path) {
            // Counts new files in the target folder by their path, in capitals so that letter case
            // does not matter. The plan only watches and lets every operation succeed.
            if (op == "CreateExclusive" && platform::AsciiUpper(path).find("KAL_BPL\\") != std::string::npos) ++created;
            return doubles::MemoryFileSystem::Fault::None;
        };
        f.pacote->GetBPLFile(kStage + "_db.bpl", "_db.bpl.zip", kDate, kBase);
        EXPECT_EQ(f.p.fs.Contents(kStage + "_db.bpl"), "package bytes") << c.what;
        EXPECT_EQ(created, c.extractions) << c.what;
        // The discarded first extraction must be gone as well, leaving the final name alone in the
        // folder.
        EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{"_db.bpl"}) << c.what;
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{}) << c.what;
    }
}

TEST(RuntimePackageDownloadTest, FailedMoveIntoPlaceKeepsTheOldTargetAndNoTemporaryFile) {
    DownloadFixture f;
    f.p.fs.AddFile(kStage + "_db.bpl", "old");
    // Set after AddFile, so the old copy can be stored first; from here on the target refuses to
    // be replaced.
    f.p.fs.FailWritesTo(kStage + "_db.bpl");
    f.Publish(kBase + "_db.bpl.zip", "_db.bpl.zip", "_db.bpl", "new", kStamp);
    EXPECT_NE(What([&] { f.pacote->GetBPLFile(kStage + "_db.bpl", "_db.bpl.zip", kDate, kBase); }).find("into place"),
              std::string::npos);
    // The new bytes are written to a separate file and moved over the target, so a refused move
    // leaves the old one whole.
    EXPECT_EQ(f.p.fs.Contents(kStage + "_db.bpl"), "old");
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, StaleTemporaryFilesOfACutShortRunAreRemoved) {
    DownloadFixture f;
    f.p.fs.ForceDirectories(kWork);
    // Named like the temporary files of an earlier run that ended before it could remove them.
    f.p.fs.AddFile(kWork + "~kalbpl123_1.tmp", "half");
    // Another file of the same folder that does not have such a name. The sweep goes by the name
    // and must leave this one alone.
    f.p.fs.AddFile(kWork + "atu_arquivs", "KalBpl.exe\r\n");
    f.Publish(kBase + "_db.bpl.zip", "_db.bpl.zip", "_db.bpl", "new", kStamp);
    f.pacote->GetBPLFile(kStage + "_db.bpl", "_db.bpl.zip", kDate, kBase);
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{"atu_arquivs"});
}

// Found by the fault campaign: the disk refusing once to remove a temporary
// file left it in the working folder after the call.
TEST(RuntimePackageDownloadTest, TemporaryFileWhoseRemovalFailsOnceDoesNotOutliveTheCall) {
    DownloadFixture f;
    f.Publish(kBase + "_db.bpl.zip", "_db.bpl.zip", "_db.bpl", "new", kStamp);
    int refused = 0;
    f.p.fs.faultPlan = [&](const std::string& op, const std::string& path) {
        // The counter comes last in the condition, so it moves only for deletions of temporary
        // files. The first of those fails and the later ones pass.
        const bool first = op == "DeleteFile" && path.find("~kalbpl") != std::string::npos && refused++ == 0;
        return first ? doubles::MemoryFileSystem::Fault::Fail : doubles::MemoryFileSystem::Fault::None;
    };
    f.pacote->GetBPLFile(kStage + "_db.bpl", "_db.bpl.zip", kDate, kBase);
    // The file is tried twice: once where it would normally be removed, and once more by the
    // sweep.
    EXPECT_EQ(refused, 2) << "one refused removal, then the sweep on the way out";
    EXPECT_EQ(f.p.fs.Contents(kStage + "_db.bpl"), "new");
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, GetExeFilePlacesEachExecutableInTheWorkingFolderOnce) {
    DownloadFixture f;
    const DateTime sincDate = DateTime::Encode({2024, 6, 18, 8, 0, 2, 0});
    f.Publish(kBase + "Kal.exe.zip", "Kal.exe.zip", "Kal.exe", "MZ kal", kStamp);
    f.Publish(kBase + "KalSinc.exe.zip", "KalSinc.exe.zip", "KalSinc.exe", "MZ sinc", "20240618080002");
    // Paths and lines belong together by position. Kal.exe and KalSinc.exe are fetched; the .bpl
    // and the entry whose extension is in capitals are passed over without a request.
    const std::vector<std::string> paths = {"C:\\Kal\\Kal.exe", "C:\\Kal\\_rtl.bpl", "C:\\Kal\\KalSinc.exe",
                                            "C:\\Kal\\Leia.EXE"};
    // A line is the archive's name, an equals sign and a stamp of 14 digits. What follows the
    // digits, such as "xyz", is ignored, and the stamp gives the file its date.
    const std::vector<std::string> lines = {"Kal.exe.zip=" + kStamp, "_rtl.bpl.zip=" + kStamp,
                                            "KalSinc.exe.zip=20240618080002xyz", "Leia.EXE.zip=" + kStamp};
    bool flag = false;
    // The last argument is an output: true when this call fetched something, false when everything
    // was already there.
    f.pacote->GetExeFile(paths, lines, kBase, flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(f.p.fs.Contents(kWork + "Kal.exe"), "MZ kal");
    EXPECT_EQ(f.p.fs.LastWriteTime(kWork + "Kal.exe"), kDate);
    EXPECT_EQ(f.p.fs.Contents(kWork + "KalSinc.exe"), "MZ sinc");
    EXPECT_EQ(f.p.fs.LastWriteTime(kWork + "KalSinc.exe"), sincDate);
    EXPECT_EQ(f.WorkFiles(), (std::vector<std::string>{"Kal.exe", "KalSinc.exe"}));
    // Each archive and its record once, asked for side by side.
    std::vector<std::string> urls = f.Urls();
    // Sorted first, because archives received side by side may be asked for in a different order
    // from run to run.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{kBase + "Kal.exe.zip", kBase + "Kal.exe.zip.sig",
                                              kBase + "KalSinc.exe.zip", kBase + "KalSinc.exe.zip.sig"}));

    // The same lists again (once per executable of the reply): nothing is fetched.
    f.p.http.requests.clear();
    // Both files are still in the working folder with the dates this downloader gave them, so the
    // call makes no request and resets the flag.
    f.pacote->GetExeFile(paths, lines, kBase, flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(f.Urls(), std::vector<std::string>{});

    // The caller moved Kal.exe away; a copy of another date does not count.
    f.p.fs.DeleteFile(kWork + "Kal.exe");
    // Two seconds earlier than the stamp in the line, which is enough for the copy to be taken as
    // a different file.
    f.p.fs.SetLastWriteTime(kWork + "KalSinc.exe", DateTime::Encode({2024, 6, 18, 8, 0, 0, 0}));
    f.pacote->GetExeFile(paths, lines, kBase, flag);
    // Two archives and their two records: the missing file and the one with the wrong date are
    // both fetched again.
    EXPECT_EQ(f.Urls().size(), 4u);
    EXPECT_EQ(f.p.fs.LastWriteTime(kWork + "KalSinc.exe"), sincDate);
}

// The updater's own copy is proven again by its companion: the verified
// archive and its record stay beside it, as received.
TEST(RuntimePackageDownloadTest, GetExeFileKeepsTheUpdatersArchiveAndRecordBesideItsCopy) {
    DownloadFixture f;
    // Publish returns the archive's bytes, kept here to compare with the copy in the working
    // folder.
    const std::string zip = f.Publish(kBase + "KalBpl.exe.zip", "KalBpl.exe.zip", "KalBpl.exe", "MZ updater", kStamp);
    bool flag = false;
    f.pacote->GetExeFile({"C:\\Kal\\KalBpl.exe"}, {"KalBpl.exe.zip=" + kStamp}, kBase, flag);
    // For KalBpl.exe three files stay. The test above shows that for Kal.exe and KalSinc.exe only
    // the program remains.
    EXPECT_EQ(f.WorkFiles(), (std::vector<std::string>{"KalBpl.exe", "KalBpl.exe.zip", "KalBpl.exe.zip.sig"}));
    EXPECT_EQ(f.p.fs.Contents(kWork + "KalBpl.exe"), "MZ updater");
    EXPECT_EQ(f.p.fs.Contents(kWork + "KalBpl.exe.zip"), zip);
    EXPECT_EQ(f.p.fs.Contents(kWork + "KalBpl.exe.zip.sig"), f.server[kBase + "KalBpl.exe.zip.sig"].body);
}

TEST(RuntimePackageDownloadTest, GetExeFileRaisesOnABadLineOrARefusedArchive) {
    DownloadFixture f;
    bool flag = false;
    EXPECT_NE(What([&] {
                  // "2024" is too short for a stamp. Nothing is published yet, so the message
                  // shows that the line was refused for itself and not for a missing archive.
                  f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=2024"}, kBase, flag);
              }).find("Bad server line"),
              std::string::npos);
    // Published with a record signed for an older stamp than the one the line will announce.
    f.Publish(kBase + "Kal.exe.zip", "Kal.exe.zip", "Kal.exe", "MZ", "20230101000000");
    EXPECT_NE(What([&] {
                  f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=" + kStamp}, kBase, flag);
              }).find("is for the stamp"),
              std::string::npos);
    // Neither failure leaves a file behind.
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, GetAtuGerKalHoldsTheVerifiedArchiveAndPlacesItsFile) {
    DownloadFixture f;
    const std::string base = "http://127.0.0.1:8090/arquivos/perifericos/";
    // The member's name in UTF-8, flagged so, as the release's packer writes it.
    doubles::ZipEntrySpec membro;
    // The c with cedilla is two bytes in UTF-8. The literal is split because the "a" after it
    // would otherwise count as part of the hex escape.
    membro.name =
        "Balan\xC3\xA7"
        "a.dll";
    membro.data = "dll";
    membro.utf8Flag = true;
    const std::string zip = doubles::ZipBuilder().Add(membro).Bytes();
    // The address carries the UTF-8 bytes in percent form, while the caller below passes the name
    // with the single ANSI byte E7.
    f.server[base + "Balan%C3%A7a.dll.zip"] = Ok(zip);
    // The record signs the name in UTF-8, the form in which it is compared.
    f.server[base + "Balan%C3%A7a.dll.zip.sig"] = Ok(f.key.SignatureRecord(membro.name + ".zip", kStamp, zip));
    // This function reports a failure with an empty result and a text in LastFailure, instead of
    // raising like GetBPLFile and GetExeFile.
    EXPECT_FALSE(f.pacote->GetAtuGerKal(kWork + "Nada.dll.zip", kBase, kDateText));
    EXPECT_NE(f.pacote->LastFailure(), "");
    auto held = f.pacote->GetAtuGerKal(kWork +
                                           "Balan\xE7"
                                           "a.dll.zip",
                                       base, kDateText);
    // Stops the test here if nothing came back, since the lines below use the held archive.
    ASSERT_TRUE(held);
    EXPECT_EQ(f.pacote->LastFailure(), "") << "a success clears the last failure";
    EXPECT_EQ(held->SignedStamp(), kStamp);
    // Held open in the working folder, nothing stored under the archive's name.
    ASSERT_EQ(f.WorkFiles().size(), 1u);
    // The one file is a temporary one: the archive does not appear under its own name while it is
    // held.
    EXPECT_TRUE(f.WorkFiles()[0].ends_with(".tmp")) << f.WorkFiles()[0];
    // The archive stays open from the check to the placement, and that is why the deletion is
    // refused.
    EXPECT_FALSE(f.p.fs.DeleteFile(kWork + f.WorkFiles()[0])) << "nobody else may remove or rewrite it";
    f.p.fs.AddDirectory("C:\\Kal\\Destino");
    f.p.fs.AddFile(
        "C:\\Kal\\Destino\\Balan\xE7"
        "a.dll",
        "old");
    // The target has the ANSI name and the member the UTF-8 one, so Place must convert before it
    // looks for the member.
    EXPECT_EQ(held->Place("C:\\Kal\\Destino\\Balan\xE7"
                          "a.dll",
                          kDate),
              runtimepkg::Placement::Placed);
    EXPECT_EQ(f.p.fs.Contents("C:\\Kal\\Destino\\Balan\xE7"
                              "a.dll"),
              "dll");
    EXPECT_EQ(f.p.fs.LastWriteTime("C:\\Kal\\Destino\\Balan\xE7"
                                   "a.dll"),
              kDate);
    // The file written beside the target took its place, so exactly one name remains.
    EXPECT_EQ(f.p.fs.List("C:\\Kal\\Destino"), std::vector<std::string>{"Balan\xE7"
                                                                        "a.dll"});
    // Letting go of the held archive closes and removes its temporary file.
    held.reset();
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

// What a placement from the held archive comes to: the file is the archive's
// top-level member of the target's name, written beside the target and moved
// over it; a target that refuses the move stays as it was, with nothing left
// beside it.
TEST(RuntimePackageDownloadTest, APlacementFromTheHeldArchiveIsWholeOrNothing) {
    using runtimepkg::Placement;
    const std::string base = "http://127.0.0.1:8090/arquivos/perifericos/";
    const std::string alvo = "C:\\Kal\\SWMFD.dll";
    struct Case {
        const char* what;
        // "x86\\SWMFD.dll" ends in the right name but lies in a folder of the archive, and only a
        // top-level member counts.
        std::string member;
        // Sets up the trouble for the placement; it is run only after the archive is held, so the
        // download is not affected by it.
        std::function<void(doubles::MemoryFileSystem&)> arrange;
        Placement result;
        std::string contents;
    } cases[] = {
        {"placed", "SWMFD.dll", nullptr, Placement::Placed, "new"},
        {"no such member", "x86\\SWMFD.dll", nullptr, Placement::NotExtracted, "old"},
        {"target in use", "SWMFD.dll", [&](doubles::MemoryFileSystem& fs) { fs.FailWritesTo(alvo); },
         Placement::NotPlaced, "old"},
        {"date refused through the handle", "SWMFD.dll",
         [&](doubles::MemoryFileSystem& fs) {
             // Refuses to set the date on any path but the target, so the new file cannot be dated
             // before it is moved. The bytes arrive all the same, and the result is Undated, not a
             // failure to place.
             fs.faultPlan = [&](const std::string& op, const std::string& path) {
                 return op == "SetLastWriteTime" && path != alvo ? doubles::MemoryFileSystem::Fault::Fail
                                                                 : doubles::MemoryFileSystem::Fault::None;
             };
         },
         Placement::Undated, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadFixture f;
        f.p.fs.AddFile(alvo, "old", DateTime::Encode({2023, 1, 1, 0, 0, 0, 0}));
        f.Publish(base + "SWMFD.dll.zip", "SWMFD.dll.zip", c.member, "new", kStamp);
        // Declared after the fixture and so destroyed before it, also when an assertion ends the
        // test early.
        auto held = f.pacote->GetAtuGerKal(kWork + "SWMFD.dll.zip", base, kDateText);
        ASSERT_TRUE(held) << f.pacote->LastFailure();
        // Two cases have nothing to arrange, and calling an empty std::function would throw.
        if (c.arrange) c.arrange(f.p.fs);
        EXPECT_EQ(held->Place(alvo, kDate), c.result);
        // The plan is taken away before the checks, so that they look at the files without faults.
        f.p.fs.faultPlan = nullptr;
        EXPECT_EQ(f.p.fs.Contents(alvo), c.contents);
        // The date is checked for Placed alone, the result that promises it.
        if (c.result == Placement::Placed) {
            EXPECT_EQ(f.p.fs.LastWriteTime(alvo), kDate);
        }
        // Looks beside the target for a temporary file that a failed placement might have left.
        for (const auto& nome : f.p.fs.List("C:\\Kal")) EXPECT_FALSE(nome.ends_with(".tmp")) << nome;
        held.reset();
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
    }
}

// A peripheral archive must be signed with the server's date of the file, as
// far as the regional text tells it: an archive signed earlier, or with the
// old stamp "-", is a replay.
TEST(RuntimePackageDownloadTest, GetAtuGerKalTakesOnlyTheArchiveSignedWithTheServersDate) {
    // One second earlier or later than the server's date is already refused, and so is a server
    // text that is not a date.
    struct Case {
        const char* signedStamp;
        const char* serverDate;
        bool placed;
    } cases[] = {
        {"20240617103005", "17/06/2024 10:30:05", true},
        {"20240617103004", "17/06/2024 10:30:05", false},
        {"20240617103006", "17/06/2024 10:30:05", false},
        {"20230101000000", "17/06/2024 10:30:05", false},
        {"-", "17/06/2024 10:30:05", false},
        {"20240617103005", "not a date", false},
    };
    for (const auto& c : cases) {
        DownloadFixture f;
        f.Publish(kBase + "SWMFD.dll.zip", "SWMFD.dll.zip", "SWMFD.dll", "dll", c.signedStamp);
        const auto held = f.pacote->GetAtuGerKal(kWork + "SWMFD.dll.zip", kBase, c.serverDate);
        EXPECT_EQ(held != nullptr, c.placed) << c.signedStamp << " for " << c.serverDate;
        // An accepted archive is held as one temporary file; a refused one has been removed by the
        // time the call returns.
        EXPECT_EQ(f.WorkFiles().size(), c.placed ? 1u : 0u) << c.signedStamp << " for " << c.serverDate;
    }
}

// A register whose long time shows no seconds: its text carries minutes.
class MinutesRegional : public doubles::FixedRegional {
public:
    // Keeps the first five characters: "10:30:05" becomes "10:30".
    std::string LongTime(DateTime t) override { return FixedRegional::LongTime(t).substr(0, 5); }
    std::optional<DateTime> ParseDateTime(const std::string& text) override {
        // Adds the missing seconds for the base parser. A text without a blank is a date alone and
        // passes unchanged, since ":00" after it would make it unreadable.
        return FixedRegional::ParseDateTime(text.find(' ') == std::string::npos ? text : text + ":00");
    }
};

// The stamp counts as the same when it agrees with the text in all that the text shows. With
// minutes only, 10:30:00 to 10:30:59 fit "10:30", while 10:29:59 and 10:31:00 do not. A date alone
// fits at 23:59:59 of that day, but not on the day before. Stamps of 13 or 15 digits are refused.
TEST(RuntimePackageDownloadTest, StampReadsAsTheDateToThePrecisionOfItsText) {
    doubles::FixedRegional seconds;
    MinutesRegional minutes;
    struct Case {
        // The regional settings are part of the case, because the precision of the text depends on
        // them.
        platform::Regional* regional;
        const char* stamp;
        const char* text;
        bool same;
    } cases[] = {
        {&seconds, "20240617103005", "17/06/2024 10:30:05", true},
        {&seconds, "20240617103005", "17/06/2024 10:30:06", false},
        {&minutes, "20240617103059", "17/06/2024 10:30", true},
        {&minutes, "20240617103000", "17/06/2024 10:30", true},
        {&minutes, "20240617102959", "17/06/2024 10:30", false},
        {&minutes, "20240617103100", "17/06/2024 10:30", false},
        {&seconds, "20240617235959", "17/06/2024", true},
        {&seconds, "20240616235959", "17/06/2024", false},
        {&seconds, "2024061710300", "17/06/2024 10:30:00", false},
        {&seconds, "202406171030000", "17/06/2024 10:30:00", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dwnldftp::StampReadsAs(*c.regional, c.stamp, c.text), c.same) << c.stamp << " / " << c.text;
}

TEST(RuntimePackageDownloadTest, GetAtuGerKalFalseForANameTheServerLacks) {
    DownloadFixture f;
    EXPECT_FALSE(f.pacote->GetAtuGerKal(kWork + "Nada.dll.zip", kBase, kDateText));
    // Once the archive is not found, its record is not asked for.
    EXPECT_EQ(f.Urls(), std::vector<std::string>{kBase + "Nada.dll.zip"});
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

// ---- What is placed is what was verified ---------------------------------------

TEST(RuntimePackageDownloadTest, TemporaryArchiveCannotBeRewrittenBetweenTheCheckAndThePlacement) {
    DownloadFixture f;
    f.Publish(kUrl, "KalSinc.exe.zip", "KalSinc.exe", "MZ program", kStamp);
    // A well-formed archive with the expected member: if it did get into the temporary file after
    // the check, it would be placed without complaint.
    const std::string evil = doubles::ZipBuilder().Add("KalSinc.exe", "MZ evil").Bytes();
    int rewritten = 0, refused = 0;
    // While the signature is asked for, a probe rewrites every file of the working folder.
    auto sig = f.server[kUrl + ".sig"];
    f.p.http.handler = [&](const platform::HttpRequest& r) {
        if (r.url == kUrl + ".sig") {
            // At this moment the archive has arrived and its signature has not been checked, so
            // whatever lies in the working folder is what will be placed.
            for (const auto& name : f.WorkFiles()) {
                try {
                    f.p.fs.WriteAll(kWork + name, evil);
                    // Counted separately from the refusals, so the test also fails if there was no
                    // file to try.
                    ++rewritten;
                } catch (const platform::IOError&) {
                    ++refused;
                }
            }
            return sig;
        }
        return f.server.count(r.url) ? f.server[r.url] : HttpResponse{404, {}, ""};
    };
    f.pacote->GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase);
    EXPECT_EQ(f.p.fs.Contents(kStage + "KalSinc.exe"), "MZ program");
    EXPECT_EQ(rewritten, 0);
    // Exactly one file was there, the temporary archive, and it was held open against writing.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, GetExeFileNeverTrustsAFileFoundInTheWorkingFolder) {
    DownloadFixture f;
    f.Publish(kBase + "Kal.exe.zip", "Kal.exe.zip", "Kal.exe", "MZ kal", kStamp);
    f.p.fs.ForceDirectories(kWork);
    // Name and date are what a finished download would have, so neither can be the reason to skip
    // the fetch.
    f.p.fs.AddFile(kWork + "Kal.exe", "MZ dropped", kDate);  // the entry's name and date
    bool flag = false;
    f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=" + kStamp}, kBase, flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(f.p.fs.Contents(kWork + "Kal.exe"), "MZ kal");
    // Fetched in spite of the matching file: a copy counts only if this downloader placed it.
    EXPECT_EQ(f.Urls(), (std::vector<std::string>{kBase + "Kal.exe.zip", kBase + "Kal.exe.zip.sig"}));

    // What this run placed is not fetched again; replaced behind its back (another date), it is.
    f.p.http.requests.clear();
    f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=" + kStamp}, kBase, flag);
    EXPECT_FALSE(flag);
    // Overwrites the copy placed by this run with other bytes and a date more than a minute older.
    // The downloader remembers the file, but the date no longer fits.
    f.p.fs.AddFile(kWork + "Kal.exe", "MZ dropped", DateTime::Encode({2024, 6, 17, 10, 29, 0, 0}));
    f.pacote->GetExeFile({"C:\\Kal\\Kal.exe"}, {"Kal.exe.zip=" + kStamp}, kBase, flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(f.p.fs.Contents(kWork + "Kal.exe"), "MZ kal");
}

// A clock that moves on by step at every reading.
class RunningClock : public doubles::FakeClock {
public:
    // Zero leaves the clock standing, which is what the cases not concerned with time want.
    std::int64_t stepMs = 0;
    platform::DateTime Now() override {
        now = DateTime::FromMilliseconds(now.Milliseconds() + stepMs);
        return now;
    }
};

TEST(RuntimePackageDownloadTest, DownloadsAreBoundedInSizeFreeSpaceAndTime) {
    // Bytes that do not compress: the archive is a little larger than they are.
    std::string big(20000, '\0');
    // A fixed seed gives the same bytes in each run. The arithmetic is unsigned and wraps, and the
    // highest byte of each value is used.
    std::uint32_t seed = 12345;
    for (char& ch : big) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    struct Case {
        const char* name;
        // Changes the fixture, the limits and the clock before the downloader is built from them.
        std::function<void(DownloadFixture&, Dwnldftp::Limits&, RunningClock&)> set;
        // A part of the expected message, or empty when the download must succeed.
        std::string message;
    } cases[] = {
        {"withinEveryLimit", [](DownloadFixture&, Dwnldftp::Limits&, RunningClock&) {}, ""},
        {"archiveLimit", [](DownloadFixture&, Dwnldftp::Limits& l, RunningClock&) { l.maxArchiveBytes = 10000; },
         "10000 bytes"},
        {"contentLengthAboveTheLimit",
         [](DownloadFixture& f, Dwnldftp::Limits& l, RunningClock&) {
             // The archive has more than 20000 bytes and now says so in its headers, so it is
             // refused before any of the body arrives.
             l.maxArchiveBytes = 10000;
             f.server[kUrl].headers["content-length"] = std::to_string(f.server[kUrl].body.size());
         },
         "refused (at most 10000)"},
        {"freeSpaceKept",
         [](DownloadFixture& f, Dwnldftp::Limits& l, RunningClock&) {
             // 1010000 free minus 1000000 to be kept leaves 10000 bytes for an archive of more
             // than 20000. The free space thus sets a lower limit than the fixed one.
             l.keepFreeBytes = 1000000;
             f.p.fs.freeBytes = 1010000;
         },
         "10000 bytes"},
        {"diskAlreadyFull",
         [](DownloadFixture& f, Dwnldftp::Limits& l, RunningClock&) {
             // One byte less is free than must stay free, so there is no room even for the first
             // byte, and the message says so.
             l.keepFreeBytes = 1000000;
             f.p.fs.freeBytes = 999999;
         },
         "the disk keeps 1000000 bytes free"},
        {"overallDeadline",
         [](DownloadFixture&, Dwnldftp::Limits& l, RunningClock& c) {
             // The time allowed grows by one second for each 4096 bytes, on top of a base of one
             // second. The clock gains 1.5 seconds at each reading, so it runs ahead of what the
             // arriving bytes earn.
             l.deadlineBaseMs = 1000;
             l.minBytesPerSecond = 4096;  // one more second for each piece of the double
             c.stepMs = 1500;
         },
         "too slow"},
    };
    for (const Case& c : cases) {
        DownloadFixture f;
        f.Publish(kUrl, "KalSinc.exe.zip", "KalSinc.exe", big, kStamp);
        Dwnldftp::Limits limits;
        RunningClock clock;
        c.set(f, limits, clock);
        // Built after the case has set its limits, and declared last, so that it ends before the
        // clock and the fixture it uses.
        DirectDownloader dd(f, limits, &clock);
        const std::string what =
            What([&] { dd.d.GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase); });
        // The case without a limit to break shows that the archive does pass under the default
        // limits, so the refusals come from the values set.
        if (c.message.empty()) {
            EXPECT_EQ(what, "<no failure>") << c.name;
            EXPECT_EQ(f.p.fs.Contents(kStage + "KalSinc.exe"), big) << c.name;
        } else {
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
            // Partly received bytes must not reach the target folder.
            EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{}) << c.name;
        }
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{}) << c.name;
    }
}

TEST(RuntimePackageDownloadTest, ExtractedMemberMustLeaveTheFreeSpaceOfItsFolder) {
    DownloadFixture f;
    // Compresses to almost nothing: the archive passes, the member does not fit.
    f.Publish(kUrl, "KalSinc.exe.zip", "KalSinc.exe", std::string(200000, 'z'), kStamp);
    Dwnldftp::Limits limits;
    // 1100000 free minus 1000000 to keep leaves 100000 bytes: plenty for the compressed archive,
    // too little for the 200000 bytes of the member. The space has to be checked again for the
    // extraction.
    limits.keepFreeBytes = 1000000;
    f.p.fs.freeBytes = 1100000;
    DirectDownloader dd(f, limits);
    EXPECT_NE(What([&] {
                  dd.d.GetBPLFile(kStage + "KalSinc.exe", "KalSinc.exe.zip", kDate, kBase);
              }).find("Not enough free space"),
              std::string::npos);
    EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{});
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

// ---- Receiving the next archive while one is placed ----------------------------

const char* const kPacotes[] = {"PKG_KAL00001", "PKG_KAL00002", "PKG_KAL00003"};

// Describes a coming call of GetBPLFile: the same four values in the same order. The tests pass
// them on unchanged, so the call is recognised as the one announced.
Dwnldftp::ExpectedBPLFile Esperado(const std::string& nome) {
    return {kStage + nome + ".bpl", nome + ".bpl.zip", kDate, kBase};
}

// Publishes what Esperado describes. The member's text contains the name, so a mix-up between
// packages would show in the contents.
void PublishPackage(DownloadFixture& f, const std::string& nome) {
    f.Publish(kBase + nome + ".bpl.zip", nome + ".bpl.zip", nome + ".bpl", "bytes of " + nome, kStamp);
}

// Verifies as the platform does, after asking beforeVerify.
class WatchedCrypto : public doubles::OpenSslCrypto {
public:
    // Called on the thread that verifies, before the real check; a hook that waits therefore holds
    // up the verification.
    std::function<void()> beforeVerify;
    bool VerifyEcdsaP256(const std::string& key, const std::string& message, const std::string& signature) override {
        // An empty hook is skipped, since calling it would throw.
        if (beforeVerify) beforeVerify();
        return OpenSslCrypto::VerifyEcdsaP256(key, message, signature);
    }
};

TEST(RuntimePackageDownloadTest, TheNextExpectedArchiveArrivesWhileOneIsVerifiedAndPlacedInTheOrderAsked) {
    DownloadFixture f;
    std::vector<Dwnldftp::ExpectedBPLFile> expected;
    for (const char* nome : kPacotes) {
        PublishPackage(f, nome);
        expected.push_back(Esperado(nome));
    }
    // Guards the set below, which the threads that receive fill and the verifying one reads.
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> requested;
    // A copy of the fixture's handler, taken before it is replaced; the new handler ends by
    // calling it.
    const auto serve = f.p.http.handler;
    f.p.http.handler = [&](const platform::HttpRequest& r) {
        {
            // Locked only for the insertion. The block ends before the waiting thread is woken and
            // the request answered, so a receiver does not answer while holding the lock.
            const std::lock_guard lock(m);
            requested.insert(r.url);
        }
        cv.notify_all();
        return serve(r);
    };
    // While an archive is verified, the next one is asked for: each
    // verification waits for that (no more than 10 s, a failure then).
    WatchedCrypto crypto;
    std::vector<std::string> whileVerifying;
    std::size_t verified = 0;
    crypto.beforeVerify = [&] {
        // The number of this verification is also the index of the package after it: during the
        // first, next is 1 and names PKG_KAL00002.
        const std::size_t next = ++verified;
        // The last package has none after it, so there is nothing to wait for.
        if (next >= std::size(kPacotes)) return;
        const std::string url = kBase + kPacotes[next] + ".bpl.zip";
        std::unique_lock lock(m);
        // The condition is tested before waiting, so a request that came earlier is not missed.
        // Running out of time is recorded as text and fails the comparison below instead of
        // hanging the test.
        whileVerifying.push_back(cv.wait_for(lock, std::chrono::seconds(10), [&] { return requested.count(url) > 0; })
                                     ? "next asked for"
                                     : "next not asked");
    };
    std::vector<std::string> placed;
    f.p.fs.faultPlan = [&](const std::string& op, const std::string& path) {
        // The fault plan serves as a witness: it notes the target of each move into place and lets
        // every operation go on.
        if (op == "MoveFileReplace") placed.push_back(platform::ExtractFileName(path));
        return doubles::MemoryFileSystem::Fault::None;
    };
    // Declared after the mutex, the condition and the crypto, and so destroyed before them, while
    // its receivers may still be using them. The function passed in creates the working folder
    // when it is asked for.
    Dwnldftp::Downloader d({f.p.fs, f.p.http, crypto, f.p.codec, f.p.clock,
                            [&f] {
                                f.p.fs.ForceDirectories(kWork);
                                return kWork;
                            },
                            *runtimepkg::Base64Decode(f.key.PublicKeyBase64())});
    // Announced before the first call, which is what lets the downloader start on archives nobody
    // has asked for yet.
    d.ExpectBPLFiles(expected);
    for (const auto& e : expected) d.GetBPLFile(e.target, e.archive, e.date, e.firstLine);

    // Two entries for three packages, since the third has no successor.
    EXPECT_EQ(whileVerifying, (std::vector<std::string>{"next asked for", "next asked for"}));
    // Archives may arrive in another order, but the moves follow the calls.
    EXPECT_EQ(placed, (std::vector<std::string>{"PKG_KAL00001.bpl", "PKG_KAL00002.bpl", "PKG_KAL00003.bpl"}));
    for (const char* nome : kPacotes)
        EXPECT_EQ(f.p.fs.Contents(kStage + nome + ".bpl"), std::string("bytes of ") + nome);
    // Three archives and three records: what came ahead was used and not fetched a second time.
    EXPECT_EQ(f.Urls().size(), 6u) << "each archive and its record once";
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

TEST(RuntimePackageDownloadTest, AFailureOfTheArchiveReceivedAheadLeavesTheOneBeforePlacedAndNothingOfItself) {
    // Address of the second package, the one each case breaks while the first stays good.
    const std::string second = kBase + std::string(kPacotes[1]) + ".bpl.zip";
    const struct Case {
        const char* name;
        std::function<void(DownloadFixture&)> breakIt;
        std::string message;
    } cases[] = {
        {"badSignature",
         [&](DownloadFixture& f) {
             // The record fits the archive in name, stamp and bytes, but another key signed it.
             doubles::ReleaseKey other;
             f.server[second + ".sig"] =
                 Ok(other.SignatureRecord(std::string(kPacotes[1]) + ".bpl.zip", kStamp, f.server[second].body));
         },
         "does not verify"},
        {"archiveNotFound", [&](DownloadFixture& f) { f.server.erase(second); }, "HTTP status 404"},
        {"truncated",
         [&](DownloadFixture& f) {
             // Copied before the entry is overwritten. Half of the archive is sent under the full
             // length.
             const std::string zip = f.server[second].body;
             f.server[second] = Ok(zip.substr(0, zip.size() / 2), {{"content-length", std::to_string(zip.size())}});
         },
         "truncated"},
    };
    for (const Case& c : cases) {
        DownloadFixture f;
        PublishPackage(f, kPacotes[0]);
        PublishPackage(f, kPacotes[1]);
        c.breakIt(f);
        DirectDownloader dd(f);
        const auto first = Esperado(kPacotes[0]), next = Esperado(kPacotes[1]);
        // Both are announced, so the broken one may fail while the first is still being verified
        // or placed.
        dd.d.ExpectBPLFiles({first, next});
        // Not wrapped in What: a failure of the second archive must not come out of this call, and
        // the test would fail here if it did.
        dd.d.GetBPLFile(first.target, first.archive, first.date, first.firstLine);
        // The error is kept until the call for its own archive and raised there.
        const std::string what = What([&] { dd.d.GetBPLFile(next.target, next.archive, next.date, next.firstLine); });
        EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{"PKG_KAL00001.bpl"}) << c.name;
        EXPECT_EQ(f.p.fs.Contents(kStage + "PKG_KAL00001.bpl"), "bytes of PKG_KAL00001") << c.name;
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{}) << c.name;
    }
}

TEST(RuntimePackageDownloadTest, WhatWasReceivedAheadAndNotAskedForLeavesNothing) {
    DownloadFixture f;
    for (const char* nome : kPacotes) PublishPackage(f, nome);
    const auto a = Esperado(kPacotes[0]), b = Esperado(kPacotes[1]), c = Esperado(kPacotes[2]);
    {
        DirectDownloader dd(f);
        // Announces two packages and then asks for a third that was not announced.
        dd.d.ExpectBPLFiles({a, b});
        // Another call than the one expected: it is served, what came ahead goes.
        dd.d.GetBPLFile(c.target, c.archive, c.date, c.firstLine);
        EXPECT_EQ(f.p.fs.List(kStage), std::vector<std::string>{"PKG_KAL00003.bpl"});
        // By the time the unexpected call returns, the files received ahead for the other two have
        // been removed.
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
        // Its early copy was given up, so this call has to fetch the archive again, and it does so
        // without a new announcement.
        dd.d.GetBPLFile(a.target, a.archive, a.date, a.firstLine);
        EXPECT_EQ(f.p.fs.Contents(a.target), "bytes of PKG_KAL00001");
        // Given up by an empty list, and by the downloader's end.
        dd.d.ExpectBPLFiles({b});
        // An empty list cancels the announcement before it and removes what had come of it.
        dd.d.ExpectBPLFiles({});
        EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
        // Announced and left alone, so the end of the scope destroys the downloader with work
        // possibly under way.
        dd.d.ExpectBPLFiles({b});
    }
    EXPECT_FALSE(f.p.fs.FileExists(b.target));
    // The two packages that were asked for; the one merely announced has not been placed.
    EXPECT_EQ(f.p.fs.List(kStage).size(), 2u);
    EXPECT_EQ(f.WorkFiles(), std::vector<std::string>{});
}

}  // namespace

namespace {

// Several archives come at once, never more than the downloader's receivers,
// and one at a time when the disk has room for only one at its largest; a
// receiver with an archive ready goes on to the next while the first is still
// to be verified. For packages announced and for executables alike, placed in
// the order asked.
TEST(RuntimePackageDownloadTest, ArchivesAreReceivedSideBySideWhileTheDiskHasRoomForAllOfThem) {
    const Dwnldftp::Limits limits;
    // Room above the reserve for twice the largest archive. That is enough for one at a time and
    // not for a second, since space is reckoned by the largest size allowed and not by the small
    // archives used here.
    const std::uint64_t roomForOne = limits.keepFreeBytes + 2 * limits.maxArchiveBytes;
    const char* const names[] = {"PKG_KAL00001", "PKG_KAL00002", "PKG_KAL00003", "PKG_KAL00004", "PKG_KAL00005"};
    const struct Case {
        const char* name;
        bool executables;
        std::uint64_t freeBytes;
        // The highest number of archive requests that may be open at the same time, and that must
        // be reached.
        int together;
        // With ample room all five are asked for before the first check, although only three are
        // received together, because a receiver moves on when its archive is ready. With room for
        // one, it is that one and the next.
        std::size_t askedBeforeFirstCheck;
    } cases[] = {
        {"packages, room for all", false, std::uint64_t{100} << 30, 3, 5},
        {"packages, room for one", false, roomForOne, 1, 2},
        {"executables, room for all", true, std::uint64_t{100} << 30, 3, 5},
    };
    for (const Case& c : cases) {
        DownloadFixture f;
        std::vector<Dwnldftp::ExpectedBPLFile> expected;
        std::vector<std::string> paths, lines;
        for (const char* nome : names) {
            if (c.executables) {
                const std::string exe = std::string(nome) + ".exe";
                f.Publish(kBase + exe + ".zip", exe + ".zip", exe, "MZ " + exe, kStamp);
                // Executables are described by a path and a server line, packages by an expected
                // entry; the loops further down differ accordingly.
                paths.push_back("C:\\Kal\\" + exe);
                lines.push_back(exe + ".zip=" + kStamp);
            } else {
                PublishPackage(f, nome);
                expected.push_back(Esperado(nome));
            }
        }
        f.p.fs.freeBytes = c.freeBytes;
        // Each archive's answer waits a little for the others to be asked for.
        f.p.http.answersTogether = true;
        std::mutex m;
        std::condition_variable cv;
        // The requests open now and the highest number seen so far. Both are read and changed
        // under the mutex.
        int asking = 0, most = 0;
        std::size_t asked = 0;
        const auto serve = f.p.http.handler;
        f.p.http.handler = [&](const platform::HttpRequest& r) {
            // Records pass straight through, so only archives are counted. The length is tested
            // first, because a shorter address would make the position in substr wrap round.
            if (r.url.size() < 4 || r.url.substr(r.url.size() - 4) != ".zip") return serve(r);
            std::unique_lock lock(m);
            ++asked;
            // The peak is taken at the moment a request enters, so a fourth one beside three would
            // show.
            most = std::max(most, ++asking);
            cv.notify_all();
            // The lock is given up during the wait, so others can enter and be counted. The 300 ms
            // keep the last archives, which have too few companions, from waiting for ever.
            cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return asking >= c.together; });
            --asking;
            // Released before answering; otherwise the answers would be served one after another.
            lock.unlock();
            return serve(r);
        };
        std::vector<std::string> placed;
        f.p.fs.faultPlan = [&](const std::string& op, const std::string& path) {
            // Notes the target names in the order the files are moved into place.
            if (op == "MoveFileReplace") placed.push_back(platform::ExtractFileName(path));
            return doubles::MemoryFileSystem::Fault::None;
        };
        // Before the first archive is checked, as many are asked for as the
        // look-ahead takes (waiting no more than 2 s for them).
        WatchedCrypto crypto;
        // Stays empty until the first verification, which tells the hook to record one value only
        // and lets the check below notice if no verification took place.
        std::optional<std::size_t> askedAtFirstCheck;
        crypto.beforeVerify = [&] {
            if (askedAtFirstCheck) return;
            std::unique_lock lock(m);
            // Returns as soon as enough archives were asked for. If time runs out, the lower count
            // is stored and the comparison reports it.
            cv.wait_for(lock, std::chrono::seconds(2), [&] { return asked >= c.askedBeforeFirstCheck; });
            askedAtFirstCheck = asked;
        };
        BestFitCodec codec;
        Dwnldftp::Downloader d({f.p.fs, f.p.http, crypto, codec, f.p.clock,
                                [&f] {
                                    f.p.fs.ForceDirectories(kWork);
                                    return kWork;
                                },
                                *runtimepkg::Base64Decode(f.key.PublicKeyBase64())});
        if (c.executables) {
            bool fetched = false;
            // One call for all the executables: the lists themselves tell what comes next, so no
            // announcement is needed.
            d.GetExeFile(paths, lines, kBase, fetched);
        } else {
            d.ExpectBPLFiles(expected);
            for (const auto& e : expected) d.GetBPLFile(e.target, e.archive, e.date, e.firstLine);
        }
        // An exact number, so the test fails both when too many are received together and when
        // fewer are than the room allows.
        EXPECT_EQ(most, c.together) << c.name;
        EXPECT_EQ(askedAtFirstCheck, c.askedBeforeFirstCheck) << c.name;
        std::vector<std::string> inOrder;
        for (const char* nome : names) inOrder.push_back(std::string(nome) + (c.executables ? ".exe" : ".bpl"));
        // However the answers overlapped, the files are placed in the order of the list.
        EXPECT_EQ(placed, inOrder) << c.name;
        for (const char* nome : names)
            EXPECT_EQ(c.executables ? f.p.fs.Contents(kWork + nome + ".exe") : f.p.fs.Contents(kStage + nome + ".bpl"),
                      c.executables ? std::string("MZ ") + nome + ".exe" : std::string("bytes of ") + nome)
                << c.name;
        // Ten requests for five archives, so nothing received early was thrown away and fetched
        // again.
        EXPECT_EQ(f.Urls().size(), 2 * std::size(names)) << c.name << ": each archive and its record once";
    }
}

}  // namespace
