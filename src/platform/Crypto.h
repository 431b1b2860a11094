#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Sha256 {
public:
    virtual ~Sha256() = default;
    virtual void Update(const char* data, std::size_t size) = 0;
    virtual std::string Final() = 0;  // the 32 raw bytes
};

class Crypto {
public:
    virtual ~Crypto() = default;
    virtual std::unique_ptr<Sha256> NewSha256() = 0;
    // ECDSA P-256 over SHA-256 of message; signature is the 64 bytes r||s and
    // publicKey the DER SubjectPublicKeyInfo. False for any mismatch or a key
    // that does not load.
    virtual bool VerifyEcdsaP256(const std::string& publicKeyDer, const std::string& message,
                                 const std::string& signature) = 0;
};

}  // namespace platform
