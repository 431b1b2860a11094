/*
 * Reads a signature record from JSON and decides whether it vouches for a given archive name,
 * digest and stamp. Parsing only checks that the fields are there and are strings; Check then
 * proves them, and each failure raises SignatureError with its own message.
 */
#include "runtimepkg/ReleaseVerifier.h"

#include "platform/Text.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/Variant.h"

namespace releasesig {

SignatureRecord ParseSignatureRecord(const std::string& body, const std::string& where) {
    const runtimepkg::Variant sig = runtimepkg::Variant::parse(body, nullptr, false);
    auto field = [&](const char* name) -> std::string {
        // The tests run in this order because indexing a const object by a missing key is
        // undefined. An unparsable body is not an object, so it fails here on "name".
        if (!sig.is_object() || !sig.contains(name) || !sig[name].is_string())
            throw SignatureError("Signature " + where + " is not a signature record (" + name + ")");
        return sig[name].get<std::string>();
    };
    SignatureRecord r;
    r.name = field("name");
    r.stamp = field("stamp");
    r.sha256 = field("sha256");
    const auto signature = runtimepkg::Base64Decode(field("signature"));
    if (!signature) throw SignatureError("Signature " + where + " is not a signature record (signature)");
    r.signature = *signature;
    return r;
}

void ReleaseVerifier::Check(const SignatureRecord& r, const std::string& nameUtf8, const std::string& shown,
                            const std::string& digestHex, const std::string& stamp) const {
    // The exact form: the stamp must be equal character for character, and it also serves as the
    // wanted text.
    Check(
        r, nameUtf8, shown, digestHex, [&](const std::string& s) { return s == stamp; }, stamp);
}

void ReleaseVerifier::Check(const SignatureRecord& r, const std::string& nameUtf8, const std::string& shown,
                            const std::string& digestHex, const std::function<bool(const std::string&)>& stampMatches,
                            const std::string& wanted) const {
    // Rebuilt from the record's own fields, each ended by a newline; any change in order or
    // separators makes existing signatures fail.
    const std::string statement = "KALSIG1\n" + r.name + "\n" + r.stamp + "\n" + r.sha256 + "\n";
    // Comes first, so that the name, digest and stamp compared below are known to be the signed
    // ones.
    if (!crypto_.VerifyEcdsaP256(publicKeyDer_, statement, r.signature))
        throw SignatureError("Signature of " + shown + " does not verify with the release key");
    // The signed bytes themselves: a conversion to ANSI would map look-alikes
    // (a full-width letter) onto the name asked for.
    if (!platform::SameTextAscii(r.name, nameUtf8))
        throw SignatureError("Signature is for " + r.name + ", not for " + shown);
    if (!platform::SameTextAscii(r.sha256, digestHex))
        throw SignatureError("Download of " + shown + " does not match its signature (sha256 " + digestHex + ")");
    if (!stampMatches(r.stamp))
        throw SignatureError("Signature of " + shown + " is for the stamp " + r.stamp + ", not " + wanted);
}

}  // namespace releasesig
