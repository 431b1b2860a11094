/*
 * Generates an elliptic-curve key with OpenSSL and issues signatures that can be checked against
 * its public half. A record is built in steps: the bytes are hashed, the hash joins the name and
 * stamp in a text statement, Sign signs that statement, and the raw signature goes into the JSON
 * as base64.
 */
#include "ReleaseKey.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "runtimepkg/Base64.h"

namespace doubles {

ReleaseKey::ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (!key_) throw std::runtime_error("EC key generation failed");
}

ReleaseKey::~ReleaseKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ReleaseKey::PublicKeyDer() const {
    // A null pointer makes i2d_PUBKEY allocate the buffer, so the bytes are copied out before
    // OPENSSL_free releases it.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(static_cast<EVP_PKEY*>(key_), &der);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

std::string ReleaseKey::PublicKeyBase64() const { return runtimepkg::Base64Encode(PublicKeyDer()); }

std::string ReleaseKey::Sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string der;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
            1) {
        // The first call gave an upper bound for the DER length; the second sets the real one,
        // which may be shorter, hence the second resize. A failure leaves der empty and throws
        // below.
        der.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            len = 0;
        der.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (der.empty()) throw std::runtime_error("ECDSA signing failed");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string raw(64, '\0');
    // DER integers vary in length, so each number is left-padded with zeros to 32 bytes: r fills
    // bytes 0 to 31, s bytes 32 to 63.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

std::string ReleaseKey::SignatureRecord(const std::string& name, const std::string& stamp,
                                        const std::string& bytes) const {
    const std::string sha = Sha256Hex(bytes);
    nlohmann::json j;
    j["name"] = name;
    j["stamp"] = stamp;
    j["sha256"] = sha;
    // The hash signed here is the same hex text as in the record, and each of the four lines ends
    // in a line feed.
    j["signature"] = runtimepkg::Base64Encode(Sign("KALSIG1\n" + name + "\n" + stamp + "\n" + sha + "\n"));
    return j.dump();
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return runtimepkg::HexLower(std::string(reinterpret_cast<char*>(md), n));
}

}  // namespace doubles
