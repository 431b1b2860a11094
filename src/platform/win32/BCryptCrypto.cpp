#include "platform/win32/BCryptCrypto.h"

#include <stdexcept>

namespace win32 {

std::unique_ptr<platform::Sha256> BCryptCrypto::NewSha256() { throw std::runtime_error("SHA-256 not available"); }

bool BCryptCrypto::VerifyEcdsaP256(const std::string&, const std::string&, const std::string&) { return false; }

}  // namespace win32
