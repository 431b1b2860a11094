// The signature record of a download: any .sig body beside a good archive.
// The check of the ECDSA signature itself is the platform's; here a record
// "signed" with 64 zero bytes counts as verified, so that the fuzzer reaches
// the checks of name, digest and stamp behind it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ReleaseKey.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "runtimepkg/Dwnldftp.h"

namespace {

const std::string kBase = "http://127.0.0.1:8090/arquivos/pacotes/";
const std::string kTarget = "C:\\Kal\\Dados\\Kal_Bpl\\PKG_KALFISCAL.bpl";
const std::string kWork = "C:\\Kal\\Dados\\Trabalho\\";
const platform::DateTime kDate = platform::DateTime::Encode({2024, 6, 17, 10, 30, 0, 0});

class ZeroSignatureCrypto : public doubles::OpenSslCrypto {
public:
    bool VerifyEcdsaP256(const std::string&, const std::string&, const std::string& signature) override {
        return signature == std::string(64, '\0');
    }
};

const std::string& Archive() {
    static const std::string zip = doubles::ZipBuilder().Add("PKG_KALFISCAL.bpl", "package bytes").Bytes();
    return zip;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The seed of a record that passes every check, for the corpus.
    if (std::getenv("KALBPL_FUZZ_PRINT_SEED"))
        std::printf(
            "{\"name\": \"PKG_KALFISCAL.bpl.zip\", \"stamp\": \"20240617103000\", \"sha256\": \"%s\", "
            "\"signature\": \"%s==\"}\n",
            doubles::Sha256Hex(Archive()).c_str(), std::string(86, 'A').c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sig(reinterpret_cast<const char*>(data), size);
    doubles::TestPlatform p;
    ZeroSignatureCrypto crypto;
    p.fs.ForceDirectories(kWork);
    p.fs.ForceDirectories("C:\\Kal\\Dados\\Kal_Bpl");
    p.http.handler = [&](const platform::HttpRequest& r) {
        platform::HttpResponse resp;
        resp.status = 200;
        resp.body = r.url.ends_with(".sig") ? sig : Archive();
        return resp;
    };
    Dwnldftp::Downloader d({p.fs, p.http, crypto, p.codec, p.clock, [] { return kWork; }, "key"});
    bool placed = false;
    try {
        d.GetBPLFile(kTarget, "PKG_KALFISCAL.bpl.zip", kDate, kBase);
        placed = true;
    } catch (const Dwnldftp::DownloadError&) {}
    if (placed) {
        if (p.fs.Contents(kTarget) != "package bytes" || p.fs.LastWriteTime(kTarget) != kDate) std::abort();
        // Only the true record is accepted: right name, stamp and digest.
        const auto j = runtimepkg::Variant::parse(sig);
        if (j.at("stamp") != "20240617103000" ||
            !platform::SameTextAscii(j.at("sha256").get<std::string>(), doubles::Sha256Hex(Archive())) ||
            !platform::SameTextAscii(j.at("name").get<std::string>(), "PKG_KALFISCAL.bpl.zip"))
            std::abort();
    } else if (p.fs.FileExists(kTarget)) {
        std::abort();
    }
    if (!p.fs.List(kWork).empty()) std::abort();  // no temporary file outlives the call
    return 0;
}
