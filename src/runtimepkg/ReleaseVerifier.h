#pragma once
// The release signature of one archive: the record of its .sig file and the
// checks that decide whether the bytes received may be installed. Used by
// the downloads and by ChangeExe, which proves the updater's waiting copy.
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/Crypto.h"

namespace releasesig {

// A signature record that does not read, or bytes it does not vouch for.
class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// {"name": ..., "stamp": ..., "sha256": ..., "signature": ...} of a .sig file.
struct SignatureRecord {
    std::string name;       // UTF-8, as signed
    std::string stamp;      // YYYYMMDDhhmmss
    std::string sha256;     // hex
    std::string signature;  // 64 bytes r||s
};

// Reads a .sig body; throws SignatureError naming where for anything else.
SignatureRecord ParseSignatureRecord(const std::string& body, const std::string& where);

class ReleaseVerifier {
public:
    ReleaseVerifier(platform::Crypto& crypto, std::string publicKeyDer)
        : crypto_(crypto), publicKeyDer_(std::move(publicKeyDer)) {}

    bool HasKey() const { return !publicKeyDer_.empty(); }

    // Throws SignatureError unless the record is signed with the release key,
    // names nameUtf8 (the same bytes; ASCII letters in any case), was made
    // over digestHex and for stamp. shown names the archive in messages.
    void Check(const SignatureRecord& record, const std::string& nameUtf8, const std::string& shown,
               const std::string& digestHex, const std::string& stamp) const;
    // The same with the stamp accepted by stampMatches; wanted names it in the message.
    void Check(const SignatureRecord& record, const std::string& nameUtf8, const std::string& shown,
               const std::string& digestHex, const std::function<bool(const std::string&)>& stampMatches,
               const std::string& wanted) const;

private:
    platform::Crypto& crypto_;
    std::string publicKeyDer_;
};

}  // namespace releasesig
