// The release signature: each check of a record, with the text a store's
// IT reads in the log, and every download function refusing what a
// signature does not vouch for, leaving nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DownloadFixture.h"
#include "runtimepkg/ReleaseVerifier.h"

namespace {

using namespace downloadtest;

// Every download function against every way of breaking a published archive
// that only its signature record can catch.
const Tamper kTampers[] = {
    {"digestMismatch",
     [](DownloadFixture& f, const Published& p) {
         // Signed with the right key, name and stamp, but over other bytes: the signature itself
         // holds and the digest is what fails.
         f.server[p.url + ".sig"] = Ok(f.key.SignatureRecord(p.name, p.stamp, "other bytes"));
     },
     "does not match its signature"},
    {"wellFormedArchiveOfOtherBytes",
     [](DownloadFixture& f, const Published& p) {
         // Takes ".zip" off the name, so Kal.exe.zip holds Kal.exe. The archive opens and has the
         // expected member, which leaves the digest as the only thing wrong.
         std::string member = p.name.substr(0, p.name.size() - 4);
         f.server[p.url] = Ok(doubles::ZipBuilder().Add(member, "MZ other bytes").Bytes());
     },
     "does not match its signature"},
    {"badSignature",
     [](DownloadFixture& f, const Published& p) {
         // Name, stamp and bytes are right; the record is merely signed by a second key.
         doubles::ReleaseKey other;
         f.server[p.url + ".sig"] = Ok(other.SignatureRecord(p.name, p.stamp, p.zip));
     },
     "does not verify"},
    {"alteredRecord",
     [](DownloadFixture& f, const Published& p) {
         // Alters the record after it was signed. The expected text is about the signature and not
         // about the name, so the signature is checked before the name is compared.
         auto j = nlohmann::json::parse(f.server[p.url + ".sig"].body);
         j["name"] = p.name + " ";
         f.server[p.url + ".sig"] = Ok(j.dump());
     },
     "does not verify"},
    {"wrongName",
     [](DownloadFixture& f, const Published& p) {
         // A genuine record of another archive. The signature holds, so the name comparison has to
         // refuse it.
         f.server[p.url + ".sig"] = Ok(f.key.SignatureRecord("KalFid.exe.zip", p.stamp, p.zip));
     },
     "Signature is for KalFid.exe.zip"},
    {"fullWidthName",
     [](DownloadFixture& f, const Published& p) {
         // Also signed with the right key, so it is again the name comparison that must refuse the
         // look-alike letter.
         f.server[p.url + ".sig"] = Ok(f.key.SignatureRecord(FullWidthFirstLetter(p.name), p.stamp, p.zip));
     },
     "Signature is for"},
    {"replayedOlderStamp",
     [](DownloadFixture& f, const Published& p) {
         // The right key, name and bytes with an older stamp. Without the check of the stamp, an
         // earlier release could be served again as the current one.
         f.server[p.url + ".sig"] = Ok(f.key.SignatureRecord(p.name, "20230101000000", p.zip));
     },
     "is for the stamp 20230101000000"},
    {"truncatedBodyWithoutLength",
     [](DownloadFixture& f, const Published& p) { f.server[p.url] = Ok(p.zip.substr(0, p.zip.size() - 7)); },
     "does not match its signature"},
    {"longerBody", [](DownloadFixture& f, const Published& p) { f.server[p.url] = Ok(p.zip + "trailing"); },
     "does not match its signature"},
    {"signatureNotARecord",
     [](DownloadFixture& f, const Published& p) { f.server[p.url + ".sig"] = Ok("{\"name\": 1}"); },
     "not a signature record"},
};

// Pairs each download function with each tampering, so a function that skipped one check would
// fail under its own test name.
class ReleaseVerifierRefusalTest : public ::testing::TestWithParam<std::tuple<Via, Tamper>> {};

TEST_P(ReleaseVerifierRefusalTest, FailsAndLeavesNoFile) {
    const auto& [via, tamper] = GetParam();
    ExpectRefusedLeavingNoFile(via, tamper);
}

// ValuesIn over both tables: a new entry in either of them is tested against the whole of the
// other without further code.
INSTANTIATE_TEST_SUITE_P(Downloads, ReleaseVerifierRefusalTest,
                         ::testing::Combine(::testing::ValuesIn(kVias), ::testing::ValuesIn(kTampers)),
                         [](const auto& info) { return ViaTamperName(info.param); });

// ---- The checks of one record, without a download -------------------------

struct Signed {
    // Declared before the verifier, whose initializer reads both key and crypto; members are
    // initialised in the order of declaration, so this order must stay.
    doubles::ReleaseKey key;
    doubles::OpenSslCrypto crypto;
    releasesig::ReleaseVerifier verifier{crypto, key.PublicKeyDer()};
    std::string bytes = "MZ release bytes";
    releasesig::SignatureRecord Record(const std::string& name, const std::string& stamp) const {
        // Goes through the text form and the parser, so the checks see a record as it comes out of
        // parsing, not one filled in by hand.
        return releasesig::ParseSignatureRecord(key.SignatureRecord(name, stamp, bytes), "the record");
    }
};

// Turns the outcome of a check into text that can be compared. Only SignatureError is caught; an
// exception of another type escapes and fails the test.
std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const releasesig::SignatureError& e) {
        return e.what();
    }
    return "<no SignatureError>";
}

TEST(ReleaseVerifierTest, EachCheckRefusesWithItsOwnErrorAndText) {
    Signed s;
    // Digest of the bytes that Record signs, so a case that passes it on has a matching digest and
    // can fail only for its own reason.
    const std::string digest = doubles::Sha256Hex(s.bytes);
    const struct Case {
        const char* name;
        // Takes the shared Signed as an argument; the cases build their records from it and do not
        // change it.
        std::function<void(Signed&)> check;
        std::string text;  // empty: accepted
    } cases[] = {
        {"accepted",
         [&](Signed& x) {
             x.verifier.Check(x.Record("Kal.exe.zip", kStamp), "Kal.exe.zip", "Kal.exe.zip", digest, kStamp);
         },
         ""},
        {"nameInOtherAsciiCase",
         [&](Signed& x) {
             // Names are compared without regard to ASCII letter case, so the record for
             // KAL.EXE.ZIP is accepted for Kal.exe.zip.
             x.verifier.Check(x.Record("KAL.EXE.ZIP", kStamp), "Kal.exe.zip", "Kal.exe.zip", digest, kStamp);
         },
         ""},
        {"otherKey",
         [&](Signed& x) {
             doubles::ReleaseKey other;
             // The record is signed by x.key but checked with the public key of the other pair.
             releasesig::ReleaseVerifier(x.crypto, other.PublicKeyDer())
                 .Check(x.Record("Kal.exe.zip", kStamp), "Kal.exe.zip", "Kal.exe.zip", digest, kStamp);
         },
         "Signature of Kal.exe.zip does not verify with the release key"},
        {"otherName",
         [&](Signed& x) {
             x.verifier.Check(x.Record("KalFid.exe.zip", kStamp), "Kal.exe.zip", "Kal.exe.zip", digest, kStamp);
         },
         "Signature is for KalFid.exe.zip, not for Kal.exe.zip"},
        {"otherBytes",
         [&](Signed& x) {
             // Has the length of a SHA-256 in hex but not the value. The message repeats the
             // digest it was given, which is the one of the download.
             x.verifier.Check(x.Record("Kal.exe.zip", kStamp), "Kal.exe.zip", "Kal.exe.zip", std::string(64, '0'),
                              kStamp);
         },
         "Download of Kal.exe.zip does not match its signature (sha256 " + std::string(64, '0') + ")"},
        {"otherStamp",
         [&](Signed& x) {
             // Name and digest match, so the check gets as far as the stamp.
             x.verifier.Check(x.Record("Kal.exe.zip", "20230101000000"), "Kal.exe.zip", "Kal.exe.zip", digest, kStamp);
         },
         "Signature of Kal.exe.zip is for the stamp 20230101000000, not " + kStamp},
        {"stampRefusedByTheCaller",
         [&](Signed& x) {
             // The form of Check that leaves the stamp to a function of the caller. That function
             // refuses here, and the last argument is the text the message shows as the expected
             // stamp.
             x.verifier.Check(
                 x.Record("Kal.exe.zip", kStamp), "Kal.exe.zip", "Kal.exe.zip", digest,
                 [](const std::string&) { return false; }, kDateText);
         },
         "Signature of Kal.exe.zip is for the stamp " + kStamp + ", not " + kDateText},
        {"notARecord", [](Signed&) { releasesig::ParseSignatureRecord("{\"name\": 1}", "x.sig"); },
         "Signature x.sig is not a signature record (name)"},
        {"signatureNotBase64",
         [](Signed&) {
             // The other three fields are valid strings, so the parser gets as far as the
             // signature and names that field in its message.
             releasesig::ParseSignatureRecord(
                 R"({"name": "a", "stamp": "b", "sha256": "c", "signature": "not base64!"})", "x.sig");
         },
         "Signature x.sig is not a signature record (signature)"},
        {"notJson", [](Signed&) { releasesig::ParseSignatureRecord("KALSIG1", "x.sig"); },
         "Signature x.sig is not a signature record (name)"},
    };
    // Expectations do not stop the loop, so one failing case still lets the later ones run; the
    // name in the message tells them apart.
    for (const Case& c : cases)
        EXPECT_EQ(Refusal([&] { c.check(s); }), c.text.empty() ? "<no SignatureError>" : c.text) << c.name;
}

TEST(ReleaseVerifierTest, SignedNameIsComparedAsUtf8BytesNotAfterAConversion) {
    DownloadFixture f;
    DirectDownloader dd(f);
    // The archive itself is in order and holds the expected member. Only the name in its record is
    // in question.
    const std::string zip = doubles::ZipBuilder().Add("Kal.exe", "MZ evil").Bytes();
    f.server[kBase + "Kal.exe.zip"] = Ok(zip);
    // The name starts with the three UTF-8 bytes of the full-width K. The literal is split because
    // a following "a" would be read as one more digit of the hex escape.
    f.server[kBase + "Kal.exe.zip.sig"] =
        Ok(f.key.SignatureRecord("\xEF\xBC\xAB"
                                 "al.exe.zip",
                                 kStamp, zip));
    // Precondition of the test: this codec does turn the full-width letter into a plain K. Without
    // that, comparing after the conversion would give the same answer and the test would show
    // nothing.
    ASSERT_EQ(dd.codec.Utf8ToAnsi("\xEF\xBC\xAB"
                                  "al.exe.zip"),
              "Kal.exe.zip");
    EXPECT_NE(What([&] { dd.d.GetBPLFile(kStage + "Kal.exe", "Kal.exe.zip", kDate, kBase); }).find("Signature is for"),
              std::string::npos);
    // The refusal comes before anything is placed at the target.
    EXPECT_FALSE(f.p.fs.FileExists(kStage + "Kal.exe"));
    // The same name in other ASCII letter case still verifies.
    f.server[kBase + "Kal.exe.zip.sig"] = Ok(f.key.SignatureRecord("KAL.EXE.ZIP", kStamp, zip));
    dd.d.GetBPLFile(kStage + "Kal.exe", "Kal.exe.zip", kDate, kBase);
    // The bytes were signed with the release key this time, so they are placed; the content plays
    // no part in the decision.
    EXPECT_EQ(f.p.fs.Contents(kStage + "Kal.exe"), "MZ evil");
}

}  // namespace
