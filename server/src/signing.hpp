// The release key: ECDSA P-256 signatures over archive statements.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace kalsrv {

// "KALSIG1\n" name "\n" stamp "\n" sha256hex "\n"
std::string signed_statement(std::string_view name, std::string_view stamp, std::string_view sha256_hex);

// The .sig object served beside an archive.
std::string signature_json(std::string_view name, std::string_view stamp, std::string_view sha256_hex,
                           std::string_view signature_b64);

class Signer {
public:
    // Loads a PEM private key; throws Fatal unless it is an unencrypted
    // ECDSA P-256 key.
    static Signer load(const std::filesystem::path& pem);

    // Base64 of the 64 bytes r||s of the signature over SHA-256(message).
    std::string sign(std::string_view message) const;

    // Base64 of the DER SubjectPublicKeyInfo.
    std::string public_key_b64() const;

private:
    explicit Signer(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

// The public half: checks signatures made by Signer::sign.
class Verifier {
public:
    // From a file holding a PEM public key, or the "ChavePublica=<base64>"
    // line of "kalsrv pubkey" (or the base64 alone); throws Fatal unless it
    // is an ECDSA P-256 public key.
    static Verifier load(const std::filesystem::path& file);
    // From the base64 of the DER SubjectPublicKeyInfo.
    static Verifier from_base64(std::string_view der_b64);

    // True when signature_b64 is the 64-byte r||s form of a signature by
    // this key over SHA-256(message).
    bool verify(std::string_view message, std::string_view signature_b64) const;

private:
    explicit Verifier(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

// Writes DIR/release-key.pem (mode 0600, refuses to overwrite) and returns
// the "ChavePublica=..." line for the registers' settings.
std::string generate_release_key(const std::filesystem::path& dir);

}  // namespace kalsrv
