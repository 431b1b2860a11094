#pragma once
#include "platform/Crypto.h"

namespace win32 {

// SHA-256 and ECDSA P-256 through Windows CNG.
class BCryptCrypto : public platform::Crypto {
public:
    std::unique_ptr<platform::Sha256> NewSha256() override;
    bool VerifyEcdsaP256(const std::string& publicKeyDer, const std::string& message,
                         const std::string& signature) override;
};

}  // namespace win32
