// ChangeExe.exe's logic: its arguments, the check of the waiting copy, the
// wait for the updater to end and the replacement with its backup.
#include <gtest/gtest.h>

#include <functional>

#include "MemoryFileSystem.h"
#include "ReleaseKey.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "changeexe/ChangeExe.h"
#include "platform/Text.h"
#include "runtimepkg/Dwnldftp.h"

namespace {

using changeexe::Outcome;

// The installed updater, the file to be replaced. ScriptedFileSystem compares targets with this
// constant, so its scripted refusals and damage touch no other path.
const std::string kAlvo = "C:\\Kal\\KalBpl.exe";
// The waiting copy. Its proof lies beside it under the same path with .zip and .zip.sig added, and
// the copy itself must survive each run that does not delete it on purpose.
const std::string kEspera = "C:\\Kal\\Dados\\Trabalho\\KalBpl.exe";
const std::string kLog = "C:\\Kal\\Dados\\Kal_Bpl\\Log_Baixa0624.txt";
const std::string kStamp = "20240617103000";  // the release's signed moment
// Earlier than kStamp, so the default release counts as newer than the installed file. The case
// with an older release signs a moment before this one.
const platform::DateTime kInstalada = platform::DateTime::Encode({2024, 5, 2, 8, 0, 0, 0});

// Writes four bytes, lowest first, as the executable format stores its numbers: 0x3F0 becomes F0
// 03 00 00. The string must already reach past at + 3, since nothing is enlarged.
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A small Windows executable: DOS header, "PE" header at 0x40, an optional
// header of 0xF0 bytes and one section of 0x200 bytes at 0x200.
std::string Executable(const std::string& tail = {}) {
    // 0x400 bytes is exactly where the only section ends, 0x200 + 0x200, so any cut makes the file
    // incomplete.
    std::string b(0x400, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // The DOS header holds the position of the PE header at 0x3C; the check has to follow this
    // value to find the signature.
    Put32(b, 0x3C, 0x40);
    // The length is given because a plain literal would end at its first zero byte; replacing four
    // bytes with two would shift everything behind them.
    b.replace(0x40, 4, std::string("PE\0\0", 4));
    b[0x40 + 6] = 1;                         // one section
    b[0x40 + 20] = static_cast<char>(0xF0);  // size of the optional header
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header: 0x40 + 0x18 + 0xF0 = 0x148. The size written just above must agree with the 0xF0
    // used here.
    const std::size_t section = 0x40 + 24 + 0xF0;
    b.replace(section, 5, ".text");
    Put32(b, section + 16, 0x200);  // size of raw data
    Put32(b, section + 20, 0x200);  // pointer to raw data
    return b + tail;
}

// The updater's mutex held by another process for the first `busy` calls.
class ScriptedSystem : public doubles::FakeSystem {
public:
    // With busy = 2 the first and second calls are refused and the third succeeds, since the
    // counter is raised before it is compared. Calls after that would succeed too, so a test reads
    // calls to see that none were made.
    int busy = 0, calls = 0;
    std::function<void()> whileBusy;  // called at each refusal
    platform::MutexResult CreateNamedMutex(const std::string& name) override {
        mutexesCreated.push_back(name);
        if (++calls > busy) return platform::MutexResult::Created;
        // Runs before the refusal is returned, which lets a test look at the files, or change
        // them, while the updater still counts as running.
        if (whileBusy) whileBusy();
        return platform::MutexResult::AlreadyExists;
    }
};

// The executable still mapped by the ending updater for the first `busy` checks.
class ScriptedLocks : public changeexe::FileLocks {
public:
    int busy = 0, checks = 0;
    // Counts like the mutex above: busy = 1 gives one refusal, then success. The two counters are
    // separate, so a test can script the end of the process and the release of its file one after
    // the other.
    bool OpensUnshared(const std::string&) override { return ++checks > busy; }
};

// A file system whose target refuses the first `refusals` replacements (a
// program started meanwhile maps it) and whose first copy onto the target
// may come out different.
class ScriptedFileSystem : public doubles::MemoryFileSystem {
public:
    int refusals = 0;
    bool corrupt = false;
    bool ReplaceFileSafely(const std::string& from, const std::string& to) override {
        // Only replacements of the updater are refused; writing the backup or another file does
        // not use up a refusal.
        if (refusals > 0 && platform::SameTextAscii(to, kAlvo)) {
            --refusals;
            return false;
        }
        if (!MemoryFileSystem::ReplaceFileSafely(from, to)) return false;
        if (corrupt && platform::SameTextAscii(to, kAlvo)) {
            // Cleared at the first damaged copy, so that a later replacement of the same target,
            // such as putting the backup back, arrives intact.
            corrupt = false;
            AddFile(to, "damaged on the way");
        }
        return true;
    }
};

// A machine on which a plain Run() succeeds: old updater installed, new one waiting, key
// configured and proof in place. Each test changes one thing from there, so an unexpected outcome
// points to that change.
struct Companion {
    ScriptedFileSystem fs;
    doubles::FakeClock clock;
    doubles::FixedRegional regional;
    ScriptedSystem system;
    ScriptedLocks locks;
    doubles::OpenSslCrypto crypto;
    doubles::IconvCodec codec;
    doubles::MapProfile profile;
    doubles::ReleaseKey key;
    // Declared after the doubles because members are built in declaration order and this one is
    // made from them. Tests alter the doubles after construction and the run sees the changes.
    changeexe::Machine machine{fs, clock, regional, system, locks, crypto, codec, profile};
    // A wait of 2000 ms in steps of 250 ms, so eight sleeps at most. The expected texts with 2,0 s
    // depend on the first number, and the shorter waits are multiples of the second.
    changeexe::Options options{2000, 250};

    Companion() {
        system.executablePath = "C:\\Kal\\ChangeExe.exe";
        fs.AddFile(system.executablePath, "companion");
        fs.AddFile(kAlvo, Executable("old updater"), kInstalada);
        fs.ForceDirectories("C:\\Kal\\Dados\\Trabalho");
        fs.AddFile(kEspera, Executable("new updater"));
        // The public half of the key that signs in Prove. It sits in the profile double and not in
        // the file system, so no ini file shows up in folder listings.
        profile.Set("C:\\Kal\\_dll.ini", "Seguranca", "ChavePublica", key.PublicKeyBase64());
        // The archive must hold the very bytes of the waiting copy, because the proof covers the
        // archive and the copy is then compared with the member inside it.
        Prove(doubles::ZipBuilder().Add("KalBpl.exe", Executable("new updater")).Bytes());
    }
    // The signed archive and its record beside the waiting copy, as the download leaves them.
    void Prove(const std::string& archive, const std::string& record) {
        fs.AddFile(kEspera + ".zip", archive);
        fs.AddFile(kEspera + ".zip.sig", record);
    }
    // The record binds three things: the archive's name, the signed moment and the bytes. The
    // tests of failed proofs change one of them at a time through the two-argument overload.
    void Prove(const std::string& archive) { Prove(archive, key.SignatureRecord("KalBpl.exe.zip", kStamp, archive)); }
    // The third argument ends in CR LF by default, as the updater passes it; the start line in the
    // log must show it without the line end.
    Outcome Run(std::vector<std::string> args = {kAlvo, kEspera, "KalBpl.exe\r\n"}) {
        return changeexe::Run(machine, args, options);
    }
    // The log's texts without their date-time.
    std::vector<std::string> Log() {
        std::vector<std::string> out;
        // A log that was never written gives an empty list, so a comparison fails normally instead
        // of reading a missing file.
        if (!fs.FileExists(kLog)) return out;
        const std::string text = fs.Contents(kLog);
        std::size_t start = 0;
        // Takes only lines closed by CR LF; an unfinished last line is left out and shows as a
        // missing entry. The date and time fill 19 characters and the separator 3, so the text
        // begins at 22. A line without that shape is marked and cannot match an expected text.
        for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2) {
            const std::string line = text.substr(start, p - start);
            // "dd/mm/yyyy hh:nn:ss - " before the text
            out.push_back(line.size() >= 22 && line.compare(19, 3, " - ") == 0 ? line.substr(22) : "<no stamp>" + line);
        }
        return out;
    }
};

const std::string kInicio =
    "ChangeExe - Inicio: \"C:\\Kal\\KalBpl.exe\" \"C:\\Kal\\Dados\\Trabalho\\KalBpl.exe\" \"KalBpl.exe\"";
// The literal is split after \xED because a hex escape swallows each hex digit that follows it,
// and the d of "do" is one. The same holds for the other split texts in these tests.
const std::string kNada =
    "; nada foi substitu\xED"
    "do";
// Includes the 12 characters of "ChangeExe - ", which the failure cases cut off with substr(12)
// because their test adds the prefix itself.
const std::string kProvada =
    "ChangeExe - C\xF3pia em espera provada pela chave de release: KalBpl.exe.zip de " + kStamp;

TEST(IsCompleteExecutable, TellsWholeProgramsFromEverythingElse) {
    const std::string pe = Executable();
    std::string noSignature = pe;
    noSignature[0x40] = 'X';
    std::string headerOutside = pe;
    // The position itself is inside the 0x400 bytes, but signature and file header need 24 bytes
    // and would end at 0x408. Checking just the start of the header would accept this file.
    Put32(headerOutside, 0x3C, 0x3F0);
    std::string noSections = pe;
    noSections[0x40 + 6] = 0;
    const struct {
        const char* name;
        std::string bytes;
        bool complete;
    } cases[] = {
        {"whole", pe, true},
        {"bytes appended", pe + "appended", true},
        {"empty", "", false},
        {"text", "KalBpl.exe is not here, this is a note\r\n", false},
        {"MZ alone", "MZ", false},
        {"no PE signature", noSignature, false},
        {"PE header beyond the end", headerOutside, false},
        {"no sections", noSections, false},
        {"cut inside its section", pe.substr(0, 0x300), false},
        {"cut inside the section table", pe.substr(0, 0x140), false},
    };
    for (const auto& c : cases) {
        // A new file system for each case, so no bytes from the case before can influence the
        // result.
        doubles::MemoryFileSystem fs;
        fs.AddFile("C:\\x.exe", c.bytes);
        EXPECT_EQ(changeexe::IsCompleteExecutable(fs, "C:\\x.exe"), c.complete) << c.name;
    }
    // A missing file has to give false, not an exception, because the caller treats it like an
    // incomplete copy.
    doubles::MemoryFileSystem fs;
    EXPECT_FALSE(changeexe::IsCompleteExecutable(fs, "C:\\missing.exe"));
}

// Follows the whole successful path: two mutex refusals and one mapped-file refusal make three
// sleeps of 250 ms, 750 ms in all, which the log shows cut to 0,7 s.
TEST(ChangeExe, ReplacesOnceTheUpdaterHasEndedAndKeepsTheWaitingCopy) {
    Companion c;
    c.system.busy = 2;  // the updater still runs
    c.locks.busy = 1;   // then its image is still mapped
    bool writtenWhileBusy = false;
    // The updater may be writing the same log, so nothing may be put there before the mutex is
    // ours. The flag keeps its value once set, so a single early write is enough to fail.
    c.system.whileBusy = [&] { writtenWhileBusy = writtenWhileBusy || c.fs.FileExists(kLog); };
    EXPECT_EQ(c.Run(), Outcome::Replaced);
    EXPECT_FALSE(writtenWhileBusy);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("new updater"));
    EXPECT_EQ(c.fs.Contents(kEspera), Executable("new updater"));
    EXPECT_FALSE(c.fs.EntryExists(kAlvo + ".anterior"));
    // The exact listing also shows that neither the backup nor a temporary file is left beside the
    // updater.
    EXPECT_EQ(c.fs.List("C:\\Kal"), (std::vector<std::string>{"ChangeExe.exe", "Dados", "KalBpl.exe"}));
    // The date is not cosmetic: a later run compares a release's signed moment with the installed
    // file's date and turns down an older one.
    EXPECT_EQ(c.fs.LastWriteTime(kAlvo), Dwnldftp::ParseStamp(kStamp)) << "dated with the signed moment";
    EXPECT_EQ(c.Log(), (std::vector<std::string>{kInicio, kProvada, "ChangeExe - Aguardou 0,7 s o fim do KalBpl.exe",
                                                 "ChangeExe - C:\\Kal\\KalBpl.exe substitu\xED"
                                                 "do pela c\xF3pia em espera " +
                                                     kEspera}));
    // The mutex is taken once and kept: no second attempt after it was ours.
    EXPECT_EQ(c.system.calls, 3);
    EXPECT_EQ(c.system.mutexesCreated.front(), "KALBPL");
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::function<void(ScriptedFileSystem&)> setup;
    // The reason without its "ChangeExe - " prefix, which the test adds.
    std::string line;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ChangeExeRefuses : public ::testing::TestWithParam<Refusal> {};

// These faults are visible before any waiting, so the run must give its reason and stop. Two log
// lines are demanded: the start and the reason.
TEST_P(ChangeExeRefuses, LeavesEverythingAsItWas) {
    const Refusal& r = GetParam();
    Companion c;
    r.setup(c.fs);
    // One case deletes the updater, so its contents are read only if it is there; the comparison
    // after the run is guarded in the same way.
    const std::string before = c.fs.FileExists(kAlvo) ? c.fs.Contents(kAlvo) : "";
    EXPECT_EQ(c.Run(r.args), Outcome::Refused);
    const auto log = c.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "ChangeExe - " + r.line);
    if (c.fs.FileExists(kAlvo)) {
        EXPECT_EQ(c.fs.Contents(kAlvo), before);
    }
    EXPECT_EQ(c.system.calls, 1) << "the mutex taken only to write the log";
    // With the mutex free at once and no replacement to wait for, any sleep would mean that the
    // arguments or the copy were checked too late.
    EXPECT_TRUE(c.clock.sleeps.empty());
}

TEST(ChangeExe, WritesNothingIntoTheLogWhileTheUpdaterRuns) {
    Companion c;
    c.system.busy = 3;
    bool writtenWhileBusy = false;
    c.system.whileBusy = [&] { writtenWhileBusy = writtenWhileBusy || c.fs.FileExists(kLog); };
    // The refusal is already certain, yet its lines must wait for the mutex: three refusals give
    // three sleeps of 250 ms before the log is written.
    c.fs.AddFile(kEspera, "not a program");
    EXPECT_EQ(c.Run(), Outcome::Refused);
    EXPECT_FALSE(writtenWhileBusy);
    EXPECT_EQ(c.clock.sleeps, (std::vector<std::uint32_t>{250, 250, 250}));
    ASSERT_EQ(c.Log().size(), 2u);
    // Each line carries the moment of its event, not of its writing.
    EXPECT_EQ(c.fs.Contents(kLog).substr(0, 22), doubles::kLogStamp);
}

// A third argument made only of a line end counts as missing. The second path in SameFileTwice
// differs from kAlvo in case and slashes, so paths must be normalised before they are compared.
// The short copy has 0x280 of its 0x400 bytes: its headers are whole, but its section is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeExeRefuses,
    ::testing::Values(
        Refusal{"NoArguments", {}, [](auto&) {}, "Faltam argumentos" + kNada},
        Refusal{"TwoArguments", {kAlvo, kEspera}, [](auto&) {}, "Faltam argumentos" + kNada},
        Refusal{"ThirdOnlyALineEnd", {kAlvo, kEspera, "\r\n"}, [](auto&) {}, "Faltam argumentos" + kNada},
        Refusal{"SameFileTwice",
                {kAlvo, "c:/kal/KALBPL.EXE", "KalBpl.exe\r\n"},
                [](auto&) {},
                "O execut\xE1vel e a c\xF3pia em espera s\xE3o o mesmo arquivo" + kNada},
        Refusal{"WaitingCopyNotAnExecutable",
                {kAlvo, kEspera, "KalBpl.exe\r\n"},
                [](auto& fs) { fs.AddFile(kEspera, "a page of text, not a program"); },
                "A c\xF3pia em espera n\xE3o \xE9 um execut\xE1vel completo do Windows: " + kEspera + kNada},
        Refusal{"WaitingCopyCutShort",
                {kAlvo, kEspera, "KalBpl.exe\r\n"},
                [](auto& fs) { fs.AddFile(kEspera, Executable().substr(0, 0x280)); },
                "A c\xF3pia em espera n\xE3o \xE9 um execut\xE1vel completo do Windows: " + kEspera + kNada},
        Refusal{"WaitingCopyMissing",
                {kAlvo, kEspera, "KalBpl.exe\r\n"},
                [](auto& fs) { fs.DeleteFile(kEspera); },
                "A c\xF3pia em espera n\xE3o \xE9 um execut\xE1vel completo do Windows: " + kEspera + kNada},
        Refusal{"UpdaterMissing",
                {kAlvo, kEspera, "KalBpl.exe\r\n"},
                [](auto& fs) { fs.DeleteFile(kAlvo); },
                "Execut\xE1vel n\xE3o encontrado: " + kAlvo + kNada}),
    [](const auto& info) { return std::string(info.param.name); });

struct Failure {
    const char* name;
    std::function<void(Companion&)> setup;
    Outcome outcome;
    // Given without the common prefix. The whole log is compared, so an extra line fails the test
    // just as a missing one does.
    std::vector<std::string> lines;  // after the start line
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class ChangeExeFails : public ::testing::TestWithParam<Failure> {};

// Whatever goes wrong after the checks, the old updater and the waiting copy keep their bytes and
// no backup remains, so that a later run can try again.
TEST_P(ChangeExeFails, KeepsTheOldUpdater) {
    const Failure& f = GetParam();
    Companion c;
    f.setup(c);
    EXPECT_EQ(c.Run(), f.outcome);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("old updater"));
    EXPECT_EQ(c.fs.Contents(kEspera), Executable("new updater"));
    EXPECT_FALSE(c.fs.EntryExists(kAlvo + ".anterior")) << "no backup left behind";
    std::vector<std::string> expected{kInicio};
    for (const auto& l : f.lines) expected.push_back("ChangeExe - " + l);
    EXPECT_EQ(c.Log(), expected);
}

// 1000 refusals outlast the eight sleeps that fit into 2000 ms. The two timed-out cases lack the
// kProvada line because the proof comes after the wait, while the other three have it. When the
// mutex is never obtained the lines are still written at the end, so the failure leaves a trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeExeFails,
    ::testing::Values(Failure{"UpdaterNeverEnds",
                              [](Companion& c) { c.system.busy = 1000; },
                              Outcome::TimedOut,
                              {"O KalBpl.exe n\xE3o terminou em 2,0 s" + kNada}},
                      Failure{"ExecutableStaysInUse",
                              [](Companion& c) { c.locks.busy = 1000; },
                              Outcome::TimedOut,
                              {"O KalBpl.exe n\xE3o terminou em 2,0 s" + kNada}},
                      Failure{"TargetRefusesTheMove",
                              [](Companion& c) { c.fs.FailWritesTo(kAlvo); },
                              Outcome::Failed,
                              {kProvada.substr(12),
                               "Falha ao substituir " + kAlvo + " em 2,0 s; o execut\xE1vel anterior foi mantido"}},
                      Failure{"BackupCannotBeWritten",
                              [](Companion& c) { c.fs.FailWritesTo(kAlvo + ".anterior"); },
                              Outcome::Failed,
                              {kProvada.substr(12),
                               "N\xE3o foi poss\xEDvel guardar a c\xF3pia de seguran\xE7"
                               "a " +
                                   kAlvo + ".anterior",
                               "O execut\xE1vel anterior foi mantido"}},
                      Failure{
                          "InstalledFileDiffersAndTheBackupIsRestored",
                          [](Companion& c) { c.fs.corrupt = true; },
                          Outcome::Failed,
                          {kProvada.substr(12),
                           "O arquivo instalado difere da c\xF3pia provada; o execut\xE1vel anterior foi restaurado",
                           "O execut\xE1vel anterior foi mantido"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeExe, TargetRefusingTheMoveForAMomentIsTriedAgain) {
    Companion c;
    // Mutex and image are free, so the whole wait comes from the two refused replacements: 2 x 250
    // ms is logged as 0,5 s. The line is the third, after the start and the proof.
    c.fs.refusals = 2;
    EXPECT_EQ(c.Run(), Outcome::Replaced);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("new updater"));
    EXPECT_FALSE(c.fs.EntryExists(kAlvo + ".anterior"));
    EXPECT_EQ(c.Log()[2], "ChangeExe - Aguardou 0,5 s o fim do KalBpl.exe");
}

TEST(ChangeExe, GivesUpAtTheEndOfItsWait) {
    Companion c;
    c.system.busy = 1'000'000;
    // Returns to the default options, replacing the short wait that the other tests use.
    c.options = {};  // the real wait: half an hour
    EXPECT_EQ(c.Run(), Outcome::TimedOut);
    std::uint64_t slept = 0;
    for (auto ms : c.clock.sleeps) slept += ms;
    // The sleeps must add up to exactly 1800 s, so the last one may not run past the limit.
    EXPECT_EQ(slept, 1'800'000u);
    EXPECT_EQ(c.Log().back(), "ChangeExe - O KalBpl.exe n\xE3o terminou em 1800,0 s" + kNada);
}

// A copy whose proof fails is never installed: one line says why.
struct Unproven {
    const char* name;
    std::function<void(Companion&)> setup;
    // Only a fragment, because the test checks the opening and the closing words of the line
    // separately and the text between them may say more.
    std::string why;  // found in the line
};

void PrintTo(const Unproven& u, std::ostream* os) { *os << u.name; }

class ChangeExeUnproven : public ::testing::TestWithParam<Unproven> {};

TEST_P(ChangeExeUnproven, InstallsNothing) {
    const Unproven& u = GetParam();
    Companion c;
    u.setup(c);
    EXPECT_EQ(c.Run(), Outcome::Unproven);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("old updater"));
    // The date counts as well as the bytes: a changed one would shift the age check of the next
    // run.
    EXPECT_EQ(c.fs.LastWriteTime(kAlvo), kInstalada);
    EXPECT_FALSE(c.fs.EntryExists(kAlvo + ".anterior"));
    const auto log = c.Log();
    ASSERT_EQ(log.size(), 2u);
    const std::string prefix = "ChangeExe - A c\xF3pia em espera n\xE3o foi provada pela chave de release: ";
    EXPECT_EQ(log[1].substr(0, prefix.size()), prefix) << log[1];
    EXPECT_NE(log[1].find(u.why), std::string::npos) << log[1];
    EXPECT_EQ(log[1].substr(log[1].size() - kNada.size()), kNada);
}

// At namespace scope so that the setups, which capture nothing, can name it.
const std::string kArquivo = doubles::ZipBuilder().Add("KalBpl.exe", Executable("new updater")).Bytes();

// Each setup breaks one link of the proof: the files, the key, the copy's own bytes, the signer,
// the digest, the archive's name, the age, the member or the record's form. Everything else stays
// genuine, so the expected fragment shows which check stopped the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeExeUnproven,
    ::testing::Values(
        Unproven{"DroppedCopyWithoutProof",
                 [](Companion& c) {
                     c.fs.DeleteFile(kEspera + ".zip");
                     c.fs.DeleteFile(kEspera + ".zip.sig");
                 },
                 "KalBpl.exe.zip"},
        Unproven{"NoKey", [](Companion& c) { c.profile.values.clear(); }, "ChavePublica"},
        Unproven{"DroppedCopyBesideAGenuineProof",
                 [](Companion& c) { c.fs.AddFile(kEspera, Executable("crafted updater")); }, "difere"},
        Unproven{"SignedByAnotherKey",
                 [](Companion& c) {
                     // The same name, moment and bytes signed with a fresh key, while the profile
                     // still holds the public key of c.key; only the signature check can tell the
                     // difference.
                     doubles::ReleaseKey other;
                     c.Prove(kArquivo, other.SignatureRecord("KalBpl.exe.zip", kStamp, kArquivo));
                 },
                 "does not verify"},
        Unproven{"SignedDigestOfOtherBytes",
                 [](Companion& c) { c.Prove(kArquivo, c.key.SignatureRecord("KalBpl.exe.zip", kStamp, "other")); },
                 "does not match its signature"},
        Unproven{"SignedForAnotherArchive",
                 [](Companion& c) { c.Prove(kArquivo, c.key.SignatureRecord("KalFid.exe.zip", kStamp, kArquivo)); },
                 "Signature is for KalFid.exe.zip"},
        Unproven{"OlderReleaseThanTheInstalledOne",
                 [](Companion& c) {
                     // Properly signed, but for 1 May at 12:00, while the installed file dates
                     // from 2 May at 08:00. A valid signature alone must not bring back an older
                     // release.
                     c.Prove(kArquivo, c.key.SignatureRecord("KalBpl.exe.zip", "20240501120000", kArquivo));
                 },
                 "20240501120000, antes da data do execut\xE1vel instalado (20240502080000)"},
        Unproven{"ArchiveWithoutTheCopy",
                 [](Companion& c) { c.Prove(doubles::ZipBuilder().Add("Outro.exe", Executable()).Bytes()); },
                 "n\xE3o tem KalBpl.exe"},
        Unproven{"RecordNotARecord", [](Companion& c) { c.fs.AddFile(kEspera + ".zip.sig", "{}"); },
                 "not a signature record"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeExe, CopyThatDisappearsDuringTheWaitEndsItWithoutACopy) {
    Companion c;
    c.system.busy = 2;
    // The copy passes the first checks and vanishes during the wait, so its presence has to be
    // tested again on each round or at least before the replacement.
    c.system.whileBusy = [&] { c.fs.DeleteFile(kEspera); };
    EXPECT_EQ(c.Run(), Outcome::Refused);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("old updater"));
    EXPECT_FALSE(c.fs.EntryExists(kAlvo + ".anterior"));
    EXPECT_EQ(c.Log().back(), "ChangeExe - A c\xF3pia em espera " + kEspera + " n\xE3o existe mais" + kNada);
    // Waiting to the limit would take 2000 / 250 = 8 sleeps; fewer than five shows that the loss
    // ends the wait early.
    EXPECT_LT(c.clock.sleeps.size(), 5u);
}

TEST(ChangeExe, StagedCopyIsLeftToTheScript) {
    Companion c;
    c.fs.ForceDirectories("C:\\Kal\\Dados\\Kal_Bpl");
    // A complete program already staged for del.bat takes precedence. Even with a proven waiting
    // copy and the updater ended, the run must step back, or the script would later overwrite what
    // was installed here.
    c.fs.AddFile("C:\\Kal\\Dados\\Kal_Bpl\\KalBpl.exe", Executable("staged updater"));
    EXPECT_EQ(c.Run(), Outcome::Refused);
    EXPECT_EQ(c.fs.Contents(kAlvo), Executable("old updater"));
    EXPECT_EQ(
        c.Log().back(),
        "ChangeExe - Uma c\xF3pia de KalBpl.exe aguarda em C:\\Kal\\Dados\\Kal_Bpl\\KalBpl.exe para o del.bat" + kNada);
}

}  // namespace
