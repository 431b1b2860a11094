// The chain's documents: manifest and channel text, their signatures, ring
// selection and chain stamps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chain/formats.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "util.hpp"

namespace {

using namespace kalsrv::chain;

// Sixty-four lowercase hex digits, the only digest form the parser takes. The bad digests below
// come from it by dropping one character or by using capital letters.
const std::string kSha(64, 'a');

// Entries are given positionally as folder, name, stamp, size and digest. They stand in the folder
// order the printer uses, programas, pacotes, perifericos, which is not alphabetical, so a printer
// that sorted folders by name would fail the index checks of the round trip.
Manifest sample_manifest() {
    return {"B-2026.12",
            "2026-12-19T08:00:00Z",
            {{"programas", "Kal.exe.zip", "20261219080000", 1234, kSha},
             {"pacotes", "KalCmdPkg001.bpl.zip", "20261201120000", 55, std::string(64, '0')},
             {"perifericos", "Balanca.dll.zip", "20261219080001", 7, std::string(64, 'f')}}};
}

// The ring without stores takes the stores no other ring names, and it must stay last. The serial
// must stay 7 as well, because the signature test finds and edits that digit in the printed text.
Channel sample_channel() {
    return {7,
            "2026-12-26T08:00:00Z",
            false,
            {{"canary", {"0001", "0002"}, "B"}, {"wave1", {"0100"}, "A"}, {"rest", {}, "A"}}};
}

TEST(ChainFormats, PrintThenParseGivesTheSameDocument) {
    const Manifest m = sample_manifest();
    const std::string text = print_manifest(m);
    const Manifest back = parse_manifest(text);
    EXPECT_EQ(back.release, m.release);
    EXPECT_EQ(back.files.size(), 3u);
    // Printed in folder order, then by name.
    EXPECT_EQ(back.files[0].folder, "programas");
    EXPECT_EQ(back.files[1].folder, "pacotes");
    EXPECT_EQ(back.files[2].folder, "perifericos");
    // Printing the parsed copy again also covers what is not compared field by field: the creation
    // time, stamps, sizes and digests.
    EXPECT_EQ(print_manifest(back), text);

    const Channel c = sample_channel();
    EXPECT_EQ(parse_channel(print_channel(c)), c);
    // Equal values are not enough, since a signature covers the exact bytes. Printing what was
    // parsed has to give the same text again.
    EXPECT_EQ(print_channel(parse_channel(print_channel(c))), print_channel(c));
}

// Each malformed manifest is refused, and the message says what is wrong.
TEST(ChainFormats, MalformedManifestsAreRefusedWithTheReason) {
    // One valid entry in compact JSON. The single-file cases change one piece of it, so a refusal
    // can be traced to that piece.
    const std::string good_file =
        R"({"folder":"programas","name":"Kal.exe.zip","stamp":"20261219080000","size":1,"sha256":")" + kSha + R"("})";
    // Both arguments are pasted in unescaped, so a case can put in text that is not a file entry
    // at all, such as a bare 1.
    auto doc = [](const std::string& release, const std::string& files) {
        return R"({"release":")" + release + R"(","created":"2026-12-19T08:00:00Z","files":[)" + files + "]}";
    };
    // Replaces the first occurrence only. The text to replace must be in good_file: a failed find
    // gives npos, and replace then throws std::out_of_range instead of building a case.
    auto file_with = [&](const std::string& from, const std::string& to) {
        std::string f = good_file;
        f.replace(f.find(from), from.size(), to);
        return doc("B", f);
    };
    // The unchanged template has to parse first. Otherwise a fault shared by the cases could be
    // what gets them refused.
    ASSERT_NO_THROW(parse_manifest(doc("B", good_file)));
    // The expected text is a fragment of the message, so wording around it may change, but the
    // named field or value must still appear.
    const struct {
        std::string text, expected;
    } cases[] = {
        {"", "not JSON"},
        {"[1]", "not a JSON object"},
        {R"({"release":"B","files":[]})", "\"created\" is missing"},
        {R"({"release":"B","created":"2026-12-19T08:00:00Z","files":[],"extra":1})", "unknown field \"extra\""},
        {R"({"release":"B","created":"2026-12-19 08:00:00","files":[]})", "YYYY-MM-DDThh:mm:ssZ"},
        {R"({"release":"B","created":"2026-12-19T08:00:00Z","files":{}})", "\"files\" is not a list"},
        {doc("..", ""), "does not start with '.'"},
        {doc("a/b", ""), "only letters, digits"},
        {doc("", ""), "1 to 64 characters"},
        {doc("B", "1"), "file 0 is not an object"},
        {file_with("programas", "outros"), "unknown folder \"outros\""},
        {file_with("Kal.exe.zip", "Kal.exe"), "is not NAME.zip"},
        {file_with("Kal.exe.zip", "../Kal.exe.zip"), "name \"../Kal.exe.zip\""},
        {file_with("20261219080000", "2026121908000"), "is not 14 digits"},
        {file_with("20261219080000", "20261319080000"), "not a real date"},
        {file_with("20261219080000", "20260230080000"), "not a real date"},
        {file_with("\"size\":1", "\"size\":-1"), "\"size\" is not a whole number"},
        {file_with("\"size\":1", "\"size\":\"1\""), "\"size\" is not a whole number"},
        {file_with(kSha, kSha.substr(1)), "sha256 is not 64"},
        {file_with(kSha, std::string(64, 'A')), "sha256 is not 64"},
        {file_with("\"stamp\"", "\"date\""), "\"stamp\" is missing"},
        {doc(
             "B", good_file + "," +
                      [&] {
                          // The second entry differs from the first only in case, KAL.EXE.zip
                          // against Kal.exe.zip, and must still count as the same file within its
                          // folder.
                          std::string f = good_file;
                          f.replace(f.find("Kal.exe"), 7, "KAL.EXE");
                          return f;
                      }()),
         "listed twice"},
    };
    for (const auto& c : cases) {
        try {
            // Reaching the next statement means nothing was thrown. ADD_FAILURE does not end the
            // test, so the remaining cases still run, while an exception of another type escapes
            // the loop and fails the test.
            parse_manifest(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.text << "\n  gave: " << e.what() << "\n  wanted: " << c.expected;
        }
    }
}

TEST(ChainFormats, MalformedChannelsAreRefusedWithTheReason) {
    // The head has to end with a comma because the rings field is joined straight onto it.
    auto doc = [](const std::string& head, const std::string& rings) {
        return "{" + head + R"("rings":[)" + rings + "]}";
    };
    const std::string head = R"("serial":3,"expires":"2026-12-26T08:00:00Z","halted":false,)";
    const std::string canary = R"({"name":"canary","stores":["0001"],"release":"B"})";
    const std::string rest = R"({"name":"rest","stores":[],"release":"A"})";
    ASSERT_NO_THROW(parse_channel(doc(head, canary + "," + rest)));
    // Cases about the head vary one field and keep a single good ring. Cases about rings keep the
    // good head. An hour of 24 is refused as a date, and a serial must be whole and not negative.
    const struct {
        std::string text, expected;
    } cases[] = {
        {"{\"serial\":", "not JSON"},
        {doc(head, ""), "no rings"},
        {doc(R"("serial":-3,"expires":"2026-12-26T08:00:00Z","halted":false,)", canary), "\"serial\" is not a whole"},
        {doc(R"("serial":3.5,"expires":"2026-12-26T08:00:00Z","halted":false,)", canary), "\"serial\" is not a whole"},
        {doc(R"("serial":3,"expires":"2026-12-26T08:00:00Z","halted":"no",)", canary), "\"halted\" is not true"},
        {doc(R"("serial":3,"expires":"2026-12-26T24:00:00Z","halted":false,)", canary), "not a real date"},
        {doc(R"("serial":3,"halted":false,)", canary), "\"expires\" is missing"},
        {doc(head, rest + "," + canary), "only the last ring may take all other stores"},
        {doc(head, canary + "," + canary), "ring name canary is used twice"},
        {doc(head, canary + R"(,{"name":"w","stores":["0001"],"release":"A"})"), "store 0001 is in two rings"},
        {doc(head, R"({"name":"c","stores":["00 1"],"release":"A"})"), "store \"00 1\""},
        {doc(head, R"({"name":"c","stores":[1],"release":"A"})"), "a store code is not a text"},
        {doc(head, R"({"name":"","stores":["1"],"release":"A"})"), "name \"\""},
        {doc(head, R"({"name":"c","stores":["1"],"release":"../A"})"), "release \"../A\""},
        {doc(head, R"({"name":"c","stores":["1"],"release":"A","extra":true})"), "unknown field \"extra\""},
    };
    for (const auto& c : cases) {
        try {
            parse_channel(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.text << "\n  gave: " << e.what() << "\n  wanted: " << c.expected;
        }
    }
}

TEST(ChainFormats, RingForStore) {
    const Channel c = sample_channel();
    // Store codes are compared as text, not as numbers: 001 is not 0001, so it falls to the last
    // ring like the unlisted 0999.
    const struct {
        const char* store;
        const char* ring;
    } cases[] = {{"0001", "canary"}, {"0002", "canary"}, {"0100", "wave1"}, {"0999", "rest"}, {"001", "rest"}};
    for (const auto& t : cases) {
        const Ring* r = ring_for_store(c, t.store);
        ASSERT_NE(r, nullptr) << t.store;
        EXPECT_EQ(r->name, t.ring) << t.store;
    }
    Channel no_rest = c;
    // Removes the ring that takes all other stores. An unlisted store then gets a null pointer
    // rather than some default ring, and callers have to check for it.
    no_rest.rings.pop_back();
    EXPECT_EQ(ring_for_store(no_rest, "0999"), nullptr);
}

// Stamps and dates are the same text whatever zone the head office packs in.
TEST(ChainFormats, StampsAreUtcWhateverTheLocalZone) {
    const char* saved = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer getenv gave. Afterwards
    // that pointer is only tested for null, which tells an unset TZ from an empty one.
    const std::string old = saved ? saved : "";
    // The odd second is deliberate, as it makes the rounding visible: with true as second argument
    // 08:00:01 becomes 080000, with false it stays 080001.
    const std::time_t t = 1797667201;  // 2026-12-19T08:00:01Z
    for (const char* zone : {"America/Sao_Paulo", "Asia/Tokyo", "UTC"}) {
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again, so that local-time conversions follow the new zone.
        tzset();
        EXPECT_EQ(chain_stamp(t, false), "20261219080001") << zone;
        EXPECT_EQ(chain_stamp(t, true), "20261219080000") << zone;
        EXPECT_EQ(utc_text(t), "2026-12-19T08:00:01Z") << zone;
        EXPECT_EQ(chain_stamp_time("20261219080001"), t) << zone;
        EXPECT_EQ(parse_utc_text("2026-12-19T08:00:01Z"), t) << zone;
    }
    // TZ belongs to the whole process, so tests that run later would otherwise inherit the last
    // zone of the loop.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Fourteen characters are not enough: the first text ends in a letter, and the second has
    // digits only but an hour of 25.
    EXPECT_THROW(chain_stamp_time("2026121908000x"), FormatError);
    EXPECT_THROW(chain_stamp_time("20261219250000"), FormatError);
}

// A document's signature holds for exactly its bytes and the release key.
TEST(ChainSignatures, SignedDocumentsVerifyAndNothingElseDoes) {
    const auto& key = kt::test_key();
    const kalsrv::Signer signer = kalsrv::Signer::load(key.pem);
    const kalsrv::Verifier verifier = kalsrv::Verifier::from_base64(key.public_b64);
    const std::string doc = print_channel(sample_channel());
    const std::string sig = sign_document(signer, doc);
    EXPECT_NO_THROW(verify_document(verifier, doc, sig));

    std::string changed = doc;
    // The offset of 10 skips the quoted name, the colon and the space, and lands on the digit. The
    // edit keeps the length and leaves a well-formed channel with serial 8.
    changed[changed.find("\"serial\": 7") + 10] = '8';
    try {
        verify_document(verifier, changed, sig);
        ADD_FAILURE() << "a changed document verified";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("SHA-256 differs"), std::string::npos) << e.what();
    }

    // The digest swapped too: the signature no longer matches.
    auto digest = kalsrv::sha256(changed);
    std::string forged = sig;
    // The offset of 11 is the length of the quoted field name, colon, space and opening quote, so
    // the 64 characters after it are the digest.
    const std::string old_hex = forged.substr(forged.find("\"sha256\": \"") + 11, 64);
    forged.replace(forged.find(old_hex), 64, kalsrv::to_hex(digest.data(), digest.size()));
    // Digest and text agree again here, so the refusal has to come from the signature itself.
    EXPECT_THROW(verify_document(verifier, changed, forged), FormatError);

    // Another key's signature, or no usable signature text.
    kt::TempDir other;
    ASSERT_EQ(kt::run_kalsrv({"keygen", "--out", other.path().string()}).exit_code, 0);
    // This statement carries the right digest for the unchanged text. Only the key differs, which
    // shows that a matching digest alone does not pass.
    const std::string other_sig = sign_document(kalsrv::Signer::load(other / "release-key.pem"), doc);
    EXPECT_THROW(verify_document(verifier, doc, other_sig), FormatError);
    EXPECT_THROW(verify_document(verifier, doc, "not json"), FormatError);
    // The digest is the right one for the document, so the digest check cannot be what refuses it.
    EXPECT_THROW(verify_document(verifier, doc, R"({"sha256":")" + old_hex + R"(","signature":"AAAA"})"), FormatError);
    // An archive's signature statement is never a document's.
    EXPECT_FALSE(verifier.verify(kalsrv::signed_statement("channel.json", "", old_hex),
                                 signer.sign(document_statement(old_hex))));
}

TEST(ChainSignatures, PublicKeyFilesInEveryFormKalsrvPrints) {
    const auto& key = kt::test_key();
    const kalsrv::Signer signer = kalsrv::Signer::load(key.pem);
    const std::string sig = signer.sign("message");
    kt::TempDir dir;
    // The labelled form ends in a newline and the bare form does not, so the loader has to cope
    // with both.
    kt::write_file(dir / "line.txt", "ChavePublica=" + key.public_b64 + "\n");
    kt::write_file(dir / "bare.txt", key.public_b64);
    // Derives the PEM form from the same private key, so one signature can be checked against the
    // three files. This needs openssl on the path.
    ASSERT_EQ(
        kt::run_shell("openssl pkey -in '" + key.pem.string() + "' -pubout -out '" + (dir / "pub.pem").string() + "'")
            .exit_code,
        0);
    for (const char* f : {"line.txt", "bare.txt", "pub.pem"}) {
        const auto v = kalsrv::Verifier::load(dir / f);
        EXPECT_TRUE(v.verify("message", sig)) << f;
        EXPECT_FALSE(v.verify("messagf", sig)) << f;
    }
    // Three ways to hold no public key: text outside the base64 alphabet, good base64 whose bytes
    // are no key, and a private key file, which gets a message of its own.
    const struct {
        std::string content, expected;
    } bad[] = {{"ChavePublica=abc!", "not base64"},
               {"ChavePublica=QUJDRA==", "not a DER public key"},
               {kt::read_file(key.pem), "private key"}};
    for (const auto& b : bad) {
        kt::write_file(dir / "bad.txt", b.content);
        try {
            kalsrv::Verifier::load(dir / "bad.txt");
            ADD_FAILURE() << "accepted " << b.content;
        } catch (const kalsrv::Fatal& e) {
            EXPECT_NE(std::string(e.what()).find(b.expected), std::string::npos) << e.what();
        }
    }
    // A missing file raises the same exception type as a malformed one, so callers handle both in
    // one place.
    EXPECT_THROW(kalsrv::Verifier::load(dir / "missing.txt"), kalsrv::Fatal);
}

}  // namespace
