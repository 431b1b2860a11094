#pragma once
// A release key pair made for one test, and the signature records that the
// server publishes beside each archive.
#include <string>

namespace doubles {

class ReleaseKey {
public:
    ReleaseKey();  // a fresh ECDSA P-256 key
    ~ReleaseKey();
    ReleaseKey(const ReleaseKey&) = delete;
    ReleaseKey& operator=(const ReleaseKey&) = delete;

    std::string PublicKeyDer() const;                    // SubjectPublicKeyInfo
    std::string PublicKeyBase64() const;                 // the ChavePublica value
    std::string Sign(const std::string& message) const;  // 64 bytes r||s
    // {"name", "stamp", "sha256", "signature"} over the statement of the
    // release format; sha256 of the given bytes.
    std::string SignatureRecord(const std::string& name, const std::string& stamp, const std::string& bytes) const;

private:
    void* key_;  // EVP_PKEY
};

std::string Sha256Hex(const std::string& bytes);

}  // namespace doubles
