/*
 * Implements the platform interfaces for tests, with no dependence on the machine's regional
 * settings, processes, dialogs or network. The fakes answer from members filled beforehand, such
 * as queues, lists and handlers, and several record what they were asked so that a test can
 * compare it afterwards. Text conversion and cryptography are real, done by iconv and OpenSSL. An
 * HTTP request is recorded and answered first, then the scripted faults and the body limit act on
 * the answer.
 */
#include "Doubles.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Iconv.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace doubles {

std::string FixedRegional::ShortDate(platform::DateTime t) {
    const auto p = t.Decode();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.day, p.month, p.year);
    return buf;
}

std::string FixedRegional::LongTime(platform::DateTime t) {
    const auto p = t.Decode();
    char buf[24];
    // For five minutes and nine seconds past midnight the forms give "00:05", "12:05:09 AM" and
    // "00:05:09". Hours 0 and 12 both show as 12 in the AM/PM form.
    if (timeForm == TimeForm::NoSeconds)
        std::snprintf(buf, sizeof buf, "%02d:%02d", p.hour, p.minute);
    else if (timeForm == TimeForm::AmPm)
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", p.hour % 12 == 0 ? 12 : p.hour % 12, p.minute, p.second,
                      p.hour < 12 ? "AM" : "PM");
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return buf;
}

// The date is required and the time optional. sscanf checks only the shape, and TryEncode decides
// whether the numbers make a date.
std::optional<platform::DateTime> FixedRegional::ParseDateTime(const std::string& text) {
    platform::DateParts p;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d%n", &p.day, &p.month, &p.year, &consumed) != 3) return std::nullopt;
    std::string rest = text.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty()) {
        int used = 0;
        // %n does not count in sscanf's result but gives the length read. Comparing it with the
        // rest refuses trailing text, so "10:20:30 AM" does not parse.
        const bool full = std::sscanf(rest.c_str(), " %2d:%2d:%2d%n", &p.hour, &p.minute, &p.second, &used) == 3 &&
                          static_cast<std::size_t>(used) == rest.size();
        // The second scan overwrites hour and minute but not the second, so what a failed first
        // scan left there is cleared, along with its length.
        used = 0;
        p.second = full ? p.second : 0;
        const bool noSeconds = !full && timeForm == TimeForm::NoSeconds &&
                               std::sscanf(rest.c_str(), " %2d:%2d%n", &p.hour, &p.minute, &used) == 2 &&
                               static_cast<std::size_t>(used) == rest.size();
        if (!full && !noSeconds) return std::nullopt;
    }
    return platform::DateTime::TryEncode(p);
}

using testtext::Iconv;

std::string IconvCodec::AnsiToUtf8(const std::string& a) { return Iconv("UTF-8", "CP1252", a); }
std::string IconvCodec::Utf8ToAnsi(const std::string& u) { return Iconv("CP1252", "UTF-8", u); }
std::optional<std::string> IconvCodec::Utf8ToAnsiExact(const std::string& u) {
    bool lost = false;
    std::string ansi = Iconv("CP1252", "UTF-8", u, &lost);
    if (lost) return std::nullopt;
    return ansi;
}
std::string IconvCodec::OemToUtf8(const std::string& o) { return Iconv("UTF-8", "CP850", o); }
// Refuses text that OEM cannot hold instead of passing on a '?': the euro sign exists in CP1252
// but not in CP850.
std::optional<std::string> IconvCodec::AnsiToOem(const std::string& a) {
    bool lost = false;
    std::string oem = Iconv("CP850", "CP1252", a, &lost);
    if (lost) return std::nullopt;
    return oem;
}

std::optional<std::vector<platform::ProcessEntry>> FakeProcesses::Snapshot() {
    // Counted before the failure is considered, so failed snapshots count too.
    ++snapshots;
    if (snapshotFails) return std::nullopt;
    return running;
}

bool FakeProcesses::Terminate(std::uint32_t id, std::uint32_t exitCode) {
    // An id listed as unopenable is refused even while it runs, and stays in the list. Only a
    // success is recorded, which keeps terminated and exitCodes parallel by index.
    if (std::find(unopenable.begin(), unopenable.end(), id) != unopenable.end()) return false;
    auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.id == id; });
    if (it == running.end()) return false;
    running.erase(it);
    terminated.push_back(id);
    exitCodes.push_back(exitCode);
    return true;
}

bool ScriptedDialogs::ConfirmYesNo(const std::string& text) {
    confirmations.push_back(text);
    // The question is recorded even when no answer is queued, and then the answer is No.
    if (confirmAnswers.empty()) return false;
    const bool a = confirmAnswers.front();
    confirmAnswers.pop_front();
    return a;
}

int ScriptedDialogs::Alert(const std::string&, const std::string& text, platform::AlertType type,
                           const std::vector<std::string>& buttons) {
    alerts.push_back(text);
    alertButtons.push_back(buttons);
    alertTypes.push_back(type);
    // With the queue empty the result is -1. Text, buttons and type are stored for each alert at
    // the same index, and the title is dropped.
    if (alertAnswers.empty()) return -1;
    const int a = alertAnswers.front();
    alertAnswers.pop_front();
    return a;
}

void MapProfile::Set(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) {
    // File, section and key are joined and upper-cased, so lookups ignore ASCII case as Windows
    // profile reads do: "a.ini", "S", "k" becomes "A.INI|S|K".
    values[platform::AsciiUpper(file + "|" + section + "|" + key)] = value;
}

std::string MapProfile::ReadString(const std::string& file, const std::string& section, const std::string& key,
                                   const std::string& def) {
    auto it = values.find(platform::AsciiUpper(file + "|" + section + "|" + key));
    // The default serves only a key that was not set; a stored empty value comes back empty.
    return it == values.end() ? def : it->second;
}

namespace {

class OpenSslSha256 : public platform::Sha256 {
public:
    OpenSslSha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~OpenSslSha256() override { EVP_MD_CTX_free(ctx_); }
    void Update(const char* data, std::size_t size) override { EVP_DigestUpdate(ctx_, data, size); }
    // Returns the 32 raw digest bytes, not hexadecimal text, and finishes the digest, so no Update
    // may follow.
    std::string Final() override {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return std::string(reinterpret_cast<char*>(md), len);
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<platform::Sha256> OpenSslCrypto::NewSha256() { return std::make_unique<OpenSslSha256>(); }

bool OpenSslCrypto::VerifyEcdsaP256(const std::string& publicKeyDer, const std::string& message,
                                    const std::string& signature) {
    if (signature.size() != 64) return false;
    // A check is a pure function of its three inputs, and the fault campaigns
    // check the same few records thousands of times: each answer is kept.
    thread_local std::map<std::string, bool> answers;
    // The lengths keep different splits apart: key "ab" with message "c" starts "2:ab1:c", key "a"
    // with "bc" starts "1:a2:bc". The signature needs none, being 64 bytes by now.
    std::string question = std::to_string(publicKeyDer.size()) + ":" + publicKeyDer + std::to_string(message.size()) +
                           ":" + message + signature;
    if (const auto it = answers.find(question); it != answers.end()) return it->second;
    // Emptying the whole table bounds its memory and costs only repeated checks.
    if (answers.size() >= 1024) answers.clear();
    return answers[std::move(question)] = Verify(publicKeyDer, message, signature);
}

bool OpenSslCrypto::Verify(const std::string& publicKeyDer, const std::string& message, const std::string& signature) {
    // The last key read, per thread: decoding it costs more than the check,
    // and a run checks every archive against the same key.
    struct LastKey {
        std::string der;
        EVP_PKEY* key = nullptr;
        ~LastKey() { EVP_PKEY_free(key); }
    };
    thread_local LastKey last;
    if (!last.key || last.der != publicKeyDer) {
        // Freeing null is allowed, which covers the first call. A key that does not decode stays
        // null and is tried again next time.
        EVP_PKEY_free(last.key);
        const auto* p = reinterpret_cast<const unsigned char*>(publicKeyDer.data());
        last.key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDer.size()));
        last.der = publicKeyDer;
    }
    EVP_PKEY* key = last.key;
    if (!key) return false;
    // r||s to the DER form OpenSSL verifies.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
    // The signature object takes ownership of r and s here, so freeing it frees them as well.
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for an error, so
    // only 1 counts as valid.
    bool ok = derLen > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

platform::HttpResponse ScriptedHttp::Answer(const platform::HttpRequest& r) {
    std::unique_lock lock(mutex_);
    requests.push_back(r);
    if (!handler) throw platform::NetError("Connection refused");
    // By default the handler runs under the lock, one request at a time. With answersTogether
    // calls may overlap, and the handler must guard its own state.
    if (answersTogether) lock.unlock();
    return handler(r);
}

// Takes the same mutex as Answer, so it may be called only after Answer has returned and released
// it.
ScriptedHttp::NetFault ScriptedHttp::FaultAt(const platform::HttpRequest& r) {
    const std::lock_guard lock(mutex_);
    return readFault ? readFault(r) : NetFault::None;
}

platform::HttpResponse ScriptedHttp::Send(const platform::HttpRequest& r) {
    platform::HttpResponse resp = Answer(r);
    switch (FaultAt(r)) {
        case NetFault::Reset: throw platform::NetError("Connection reset by peer");
        // A short read is silent: a body of 101 bytes becomes 50 and the status stays as it was.
        case NetFault::Short: resp.body.resize(resp.body.size() / 2); break;
        case NetFault::None: break;
    }
    platform::BodyLimit limit(r, resp);
    limit.OnBody(resp.body.size());
    return resp;
}

platform::HttpResponse ScriptedHttp::Download(const platform::HttpRequest& r, const platform::BodySink& sink) {
    platform::HttpResponse resp = Answer(r);
    platform::BodyLimit limit(r, resp);
    // A body with another status stays in the response and does not reach the sink.
    if (resp.status != 200) {
        if (FaultAt(r) == NetFault::Reset) throw platform::NetError("Connection reset by peer");
        limit.OnBody(resp.body.size());
        return resp;
    }
    // Delivered in small pieces, as a network would.
    for (std::size_t i = 0; i < resp.body.size(); i += chunkSize) {
        // Ten bytes with a chunkSize of 4 arrive as 4, 4 and 2. chunkSize must be above zero for
        // the loop to advance.
        const std::size_t n = std::min<std::size_t>(chunkSize, resp.body.size() - i);
        // Asked again for each piece, so a readFault that counts its calls can break the transfer
        // midway.
        const NetFault fault = FaultAt(r);
        if (fault == NetFault::Short) break;
        if (fault == NetFault::Reset) {
            // Half the piece arrives before the reset, so the caller is left with partial data to
            // deal with.
            sink(resp.body.data() + i, n / 2);
            throw platform::NetError("Connection reset by peer");
        }
        limit.OnBody(n);
        sink(resp.body.data() + i, n);
    }
    // The sink already has the bytes, so the caller gets the response without a body.
    resp.body.clear();
    return resp;
}

}  // namespace doubles
