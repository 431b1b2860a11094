// The settings file _dll.ini: any text read the way the profile functions
// read it ([section] lines, key=value lines, first match wins, names without
// regard to letter case), then taken in by the package's settings.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Doubles.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "runtimepkg/Quandor.h"

namespace {

class TextProfile : public platform::Profile {
public:
    explicit TextProfile(std::string text) : text_(std::move(text)) {}
    // Scans the text from the start on each call. The unnamed first argument is ignored, so the
    // result depends on text, section and key alone.
    std::string ReadString(const std::string&, const std::string& section, const std::string& key,
                           const std::string& def) override {
        std::string current;
        std::size_t start = 0;
        // At the last line end is text_.size(), so start becomes one more and the loop stops. A
        // "\r\n" pair yields an extra empty line, skipped below.
        while (start <= text_.size()) {
            std::size_t end = text_.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text_.size();
            const std::string line = Trim(text_.substr(start, end - start));
            start = end + 1;
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                const auto close = line.find(']');
                // A header without its closing bracket takes the rest of the line as the section
                // name.
                current = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
                continue;
            }
            // Splits at the first equals sign: "k=a=b" gives "a=b", and "k=" gives an empty
            // string, not def.
            const auto eq = line.find('=');
            if (eq == std::string::npos || !platform::SameTextAscii(current, section)) continue;
            if (platform::SameTextAscii(Trim(line.substr(0, eq)), key)) return Trim(line.substr(eq + 1));
        }
        return def;
    }

private:
    static std::string Trim(const std::string& s) {
        const auto b = s.find_first_not_of(" \t");
        // For " ab " b is 1 and the last kept index 2, so the length is 2 - 1 + 1 = 2. Blank text
        // returns early because substr throws when started at npos.
        return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t") - b + 1);
    }
    std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TextProfile profile(std::string(reinterpret_cast<const char*>(data), size));
    const Quandor::Settings s = Quandor::ReadSettings(profile, "C:\\Kal\\");
    if (s.port < 1 || s.port > 65535 || s.host.empty()) std::abort();
    // Emptiness is tested first, as back() on an empty string is undefined.
    if (s.workingDirectory.empty() || (s.workingDirectory.back() != '\\' && s.workingDirectory.back() != '/'))
        std::abort();
    if (s.publicKeyDer.empty() && s.notes.empty()) std::abort();  // no key is always said
    return 0;
}
