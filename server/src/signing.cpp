/*
 * Makes and checks ECDSA P-256 signatures and handles the keys for them. generate_release_key
 * stores a private key and returns its public line; Signer::load reads the former and
 * Verifier::load accepts the latter. Signatures travel as base64 of r and s at 32 bytes each,
 * while OpenSSL works in DER, so sign converts one way and verify the other. Unusable keys throw
 * Fatal on loading, whereas a malformed signature only makes verify return false.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "util.hpp"

namespace kalsrv {

namespace {

// Reports the oldest queued error and empties the queue, so that a later failure is not described
// by leftovers of this one.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Refuses a passphrase prompt: the server runs unattended.
int no_passphrase(char*, int, int, void*) { return -1; }

// An EC key may be on another curve, so the group name is checked too. OpenSSL knows this curve by
// both names below.
bool is_p256(EVP_PKEY* key) {
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
    return std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256";
}

// Strict base64 (with padding); nullopt on anything else.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "=" counts as padding only in the last two places, and in the last but one only when
        // another "=" follows: "QQ==" passes, "QQ=A" does not.
        const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) return std::nullopt;
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3. "QQ==" gives
    // 3, and the two "=" bring that down to the 1 real byte.
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    size_t len = static_cast<size_t>(n);
    if (text.back() == '=') --len;
    if (text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

}  // namespace

// A signature covers these exact bytes, so signing and verifying must build them alike. Changing
// the order, the first line or a line break makes existing signatures fail.
std::string signed_statement(std::string_view name, std::string_view stamp, std::string_view sha256_hex) {
    std::string s = "KALSIG1\n";
    s += name;
    s += '\n';
    s += stamp;
    s += '\n';
    s += sha256_hex;
    s += '\n';
    return s;
}

std::string signature_json(std::string_view name, std::string_view stamp, std::string_view sha256_hex,
                           std::string_view signature_b64) {
    // ordered_json keeps the order of insertion; the plain json type would sort the keys.
    nlohmann::ordered_json j;
    j["name"] = name;
    j["stamp"] = stamp;
    j["sha256"] = sha256_hex;
    j["signature"] = signature_b64;
    // Compact output on one line. The strict handler throws on text that is not UTF-8 rather than
    // altering a name that was signed.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Takes ownership of key. Copies of a Signer share it, and the last one frees it.
Signer::Signer(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

Signer Signer::load(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    if (!f) throw Fatal("cannot read release key " + pem.string() + ": " + std::strerror(errno));
    // For an encrypted key the callback's -1 makes the read fail, so it ends in the branch below
    // like any unreadable file.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
    std::fclose(f);
    if (!key) {
        // Name the likely mix-up instead of the decoder's words.
        std::ifstream in(pem, std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Cut to what was read, as a key file is often shorter than the buffer.
        head.resize(static_cast<size_t>(in.gcount()));
        std::string what = "is not a private key in PEM form";
        if (head.find("-----BEGIN PUBLIC KEY-----") != std::string::npos)
            what = "is a public key";
        else if (head.find("ENCRYPTED") != std::string::npos)
            what = "is encrypted with a passphrase, which kalsrv cannot ask for";
        else if (head.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
            what = "is a certificate";
        throw Fatal("release key " + pem.string() + " " + what +
                    ": give the release-key.pem that \"kalsrv keygen\" wrote");
    }
    // The key has no owner until the Signer is built, so this branch must free it itself.
    if (!is_p256(key)) {
        EVP_PKEY_free(key);
        throw Fatal("release key " + pem.string() + " is not an ECDSA P-256 key");
    }
    return Signer(key);
}

std::string Signer::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t der_len = 0;
    // With a null output buffer EVP_DigestSign only gives the largest size the signature can have.
    // The second call signs and sets der_len to the real size, which may be smaller.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed: " + openssl_error());
    std::vector<unsigned char> der(der_len);
    if (EVP_DigestSign(ctx.get(), der.data(), &der_len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed: " + openssl_error());

    // OpenSSL gives DER; registers verify the fixed 32+32 byte form.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)),
                                                              ECDSA_SIG_free);
    if (!sig) throw std::runtime_error("signing gave no ECDSA signature");
    unsigned char raw[64];
    // BN_bn2binpad fills with zeros on the left, so an r that needs only 31 bytes still takes 32
    // and s always starts at byte 32. A number too large for its half gives -1.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
        throw std::runtime_error("ECDSA signature out of range");
    return to_base64(raw, sizeof raw);
}

std::string Signer::public_key_b64() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which must go back through
    // OPENSSL_free.
    int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) throw std::runtime_error("cannot encode public key: " + openssl_error());
    std::string out = to_base64(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

Verifier::Verifier(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

Verifier Verifier::from_base64(std::string_view der_b64) {
    // The qualified name is needed: inside the class, from_base64 means this member, not the
    // decoder above. Trimming lets a line end come along with the text.
    auto der = ::kalsrv::from_base64(trim(der_b64));
    if (!der) throw Fatal("public key is not base64");
    const unsigned char* p = der->data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    // d2i_PUBKEY moves p past what it parsed, so a p short of the end means extra bytes after the
    // key, which are refused.
    if (!key || p != der->data() + der->size()) {
        if (key) EVP_PKEY_free(key);
        throw Fatal("public key is not a DER public key");
    }
    if (!is_p256(key)) {
        EVP_PKEY_free(key);
        throw Fatal("public key is not an ECDSA P-256 key");
    }
    return Verifier(key);
}

Verifier Verifier::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Fatal("cannot read public key " + file.string() + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The messages thrown inside do not name the file. The handler below puts the path before
    // them, including those from from_base64.
    try {
        if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                          BIO_free);
            EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
            if (!key) throw Fatal("it is not a PEM public key");
            if (!is_p256(key)) {
                EVP_PKEY_free(key);
                throw Fatal("it is not an ECDSA P-256 key");
            }
            return Verifier(key);
        }
        // Tested before decoding, so that mixing up the two halves gets this message instead of
        // one about base64.
        if (text.find("PRIVATE KEY") != std::string::npos)
            throw Fatal("it is a private key, which stays at the head office: give the line of \"kalsrv pubkey\"");
        std::string line = trim(text);
        // The setting's name is optional: with or without it, what remains is the base64 of the
        // DER key.
        if (line.rfind("ChavePublica=", 0) == 0) line.erase(0, std::strlen("ChavePublica="));
        return from_base64(line);
    } catch (const Fatal& e) {
        throw Fatal("public key " + file.string() + ": " + e.what());
    }
}

bool Verifier::verify(std::string_view message, std::string_view signature_b64) const {
    auto raw = ::kalsrv::from_base64(signature_b64);
    // Checked before the split, since the code below reads bytes 0 to 31 as r and 32 to 63 as s.
    // In base64 that is 88 characters, two of them padding.
    if (!raw || raw->size() != 64) return false;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(raw->data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw->data() + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 hands r and s over to sig, which then frees them. Only when it did
    // not take them are they freed here; BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    OPENSSL_free(der);
    // A signature that does not match can leave entries in OpenSSL's queue. They are dropped so
    // that openssl_error does not report them for a later, unrelated failure.
    ERR_clear_error();
    return ok;
}

std::string generate_release_key(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Fatal("cannot create " + dir.string() + ": " + ec.message());
    const auto path = dir / "release-key.pem";

    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw) throw Fatal("key generation failed: " + openssl_error());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher writes the key unencrypted, the only form Signer::load can read. The mode
    // 0600 given at open limits who may read it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Fatal("cannot encode the private key: " + openssl_error());
    char* data = nullptr;
    // data points into the BIO's own memory and is not a copy, so bio must outlive the write
    // below.
    long len = BIO_get_mem_data(bio.get(), &data);

    // O_EXCL: never replace a release key by accident; registers trust it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw Fatal("cannot create " + path.string() + ": " + std::strerror(errno) +
                    (errno == EEXIST ? " (remove it first to make a new key)" : ""));
    // A short write counts as failure. In the next two lines the call stands before "&& ok", so
    // the file is synced and closed even after an earlier step failed.
    bool ok = ::write(fd, data, static_cast<size_t>(len)) == len;
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    // A partial file is removed, otherwise O_EXCL would refuse the next attempt because of it.
    if (!ok) {
        ::unlink(path.c_str());
        throw Fatal("cannot write " + path.string());
    }

    // The public line is made only after the private key is on disk, so nobody is given a line
    // whose private half was not kept.
    unsigned char* der = nullptr;
    int dlen = i2d_PUBKEY(key.get(), &der);
    if (dlen <= 0) throw Fatal("cannot encode the public key: " + openssl_error());
    std::string line = "ChavePublica=" + to_base64(der, static_cast<size_t>(dlen));
    OPENSSL_free(der);
    return line;
}

}  // namespace kalsrv
