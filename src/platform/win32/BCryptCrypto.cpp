/*
 * Hashes with SHA-256 and checks ECDSA P-256 signatures through CNG. To verify, the curve point is
 * cut out of the DER public key, the message is hashed with the same class that NewSha256 hands
 * out, and the point is packed into a key blob that CNG imports. The hash class throws when CNG
 * fails, whereas verification answers false.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/BCryptCrypto.h"

#include <bcrypt.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace win32 {
namespace {

// Negative NTSTATUS values are warnings and errors; zero and above are success or information.
bool Ok(NTSTATUS s) { return s >= 0; }

// Owns a provider handle. A failed open does not throw but leaves the handle null, so whoever
// makes one tests get() before use.
class Algorithm {
public:
    Algorithm(const wchar_t* id) {
        if (!Ok(BCryptOpenAlgorithmProvider(&h_, id, nullptr, 0))) h_ = nullptr;
    }
    ~Algorithm() {
        if (h_) BCryptCloseAlgorithmProvider(h_, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return h_; }

private:
    BCRYPT_ALG_HANDLE h_ = nullptr;
};

class CngSha256 : public platform::Sha256 {
public:
    CngSha256() : alg_(BCRYPT_SHA256_ALGORITHM) {
        // With no buffer given, CNG allocates the hash object itself. When this throws, the
        // destructor of CngSha256 does not run, but alg_ is already complete and closes its
        // provider.
        if (!alg_.get() || !Ok(BCryptCreateHash(alg_.get(), &hash_, nullptr, 0, nullptr, 0, 0)))
            throw std::runtime_error("SHA-256 is not available (CNG)");
    }
    ~CngSha256() override {
        if (hash_) BCryptDestroyHash(hash_);
    }
    void Update(const char* data, std::size_t size) override {
        while (size > 0) {
            // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1
            // GiB: 2.5 GiB takes three calls.
            const ULONG n = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
            if (!Ok(BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), n, 0)))
                throw std::runtime_error("SHA-256 failed (CNG)");
            data += n;
            size -= n;
        }
    }
    std::string Final() override {
        std::string out(32, '\0');
        // The hash was created without the reusable flag, so nothing can be added after this and a
        // new message needs a new object.
        if (!Ok(BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), 32, 0)))
            throw std::runtime_error("SHA-256 failed (CNG)");
        return out;
    }

private:
    // Outlives the hash made from it: the destructor's body destroys hash_ before the members go.
    Algorithm alg_;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// A DER reader just large enough for a SubjectPublicKeyInfo.
struct Der {
    const unsigned char* p;
    std::size_t n;
    // The next element with this tag; its contents, and the reader moves past it.
    std::optional<Der> Take(unsigned char tag) {
        if (n < 2 || p[0] != tag) return std::nullopt;
        // A length below 0x80 is the byte itself. Otherwise its low seven bits count the length
        // bytes that follow: 82 01 00 gives bytes = 2, len = 256 and head = 4.
        std::size_t len = p[1], head = 2;
        if (len & 0x80) {
            const std::size_t bytes = len & 0x7F;
            // DER has no indefinite length (bytes == 0), and two length bytes already reach 65535.
            if (bytes == 0 || bytes > 2 || n < 2 + bytes) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | p[2 + i];
            head += bytes;
        }
        // n is at least head here, so the subtraction cannot wrap, as adding head to an unchecked
        // length might. On failure the reader has not moved.
        if (len > n - head) return std::nullopt;
        Der inner{p + head, len};
        p += head + len;
        n -= head + len;
        return inner;
    }
    bool Is(const unsigned char* bytes, std::size_t size) const {
        return n == size && std::memcmp(p, bytes, size) == 0;
    }
};

// X||Y of an uncompressed P-256 point in a SubjectPublicKeyInfo.
std::optional<std::string> P256PointOf(const std::string& spki) {
    static const unsigned char kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static const unsigned char kPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    Der all{reinterpret_cast<const unsigned char*>(spki.data()), spki.size()};
    auto info = all.Take(0x30);
    // Bytes left over after an element are refused, here and at the inner levels, so a key with
    // anything appended is not accepted.
    if (!info || all.n != 0) return std::nullopt;
    auto algorithm = info->Take(0x30);
    if (!algorithm) return std::nullopt;
    auto oid = algorithm->Take(0x06);
    auto curve = algorithm->Take(0x06);
    if (!oid || !curve || algorithm->n != 0 || !oid->Is(kEcPublicKey, sizeof kEcPublicKey) ||
        !curve->Is(kPrime256v1, sizeof kPrime256v1))
        return std::nullopt;
    auto bits = info->Take(0x03);
    // The 66 bytes are the count of unused bits (0), the mark of an uncompressed point (0x04),
    // then X and Y of 32 bytes each.
    if (!bits || info->n != 0 || bits->n != 66 || bits->p[0] != 0 || bits->p[1] != 0x04) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bits->p + 2), 64);
}

}  // namespace

std::unique_ptr<platform::Sha256> BCryptCrypto::NewSha256() { return std::make_unique<CngSha256>(); }

bool BCryptCrypto::VerifyEcdsaP256(const std::string& publicKeyDer, const std::string& message,
                                   const std::string& signature) {
    // The signature is r and s side by side, 32 bytes each, the form CNG takes, not a DER
    // sequence.
    if (signature.size() != 64) return false;
    const auto point = P256PointOf(publicKeyDer);
    if (!point) return false;
    std::string digest;
    try {
        CngSha256 sha;
        sha.Update(message.data(), message.size());
        digest = sha.Final();
    } catch (const std::exception&) {
        return false;
    }
    Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
    if (!alg.get()) return false;
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    // The blob is this header, with the size of one coordinate, followed by X and Y. Both are
    // big-endian in the DER key as well, so they are copied unchanged.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, point->data(), 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!Ok(BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                static_cast<ULONG>(blob.size()), 0)))
        return false;
    const NTSTATUS s = BCryptVerifySignature(key, nullptr, reinterpret_cast<PUCHAR>(digest.data()), 32,
                                             reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())), 64, 0);
    // Released before the result is looked at, so both outcomes free it, and before alg closes its
    // provider.
    BCryptDestroyKey(key);
    // Stricter than Ok: an informational status would pass there, but only plain success means
    // that the signature matches.
    return s == 0;
}

}  // namespace win32
