/*
 * Builds the Settings from the ini file, starting from the defaults in the struct and replacing a
 * value only when the text read for it is usable. Rejected values leave a line in notes instead of
 * raising, so reading goes on to the next setting.
 */
#include "runtimepkg/Quandor.h"

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "runtimepkg/Base64.h"

namespace Quandor {
namespace {

// A leading slash or backslash, or a colon in second place as in "C:\Dados", counts as absolute.
bool IsAbsolute(const std::string& p) {
    return (!p.empty() && (p[0] == '\\' || p[0] == '/')) || (p.size() >= 2 && p[1] == ':');
}

}  // namespace

Settings ReadSettings(platform::Profile& profile, const std::string& installDir) {
    Settings s;
    // Plain concatenation: installDir must already end with '\', here and for the relative folder
    // below.
    s.iniPath = installDir + "_dll.ini";
    auto read = [&](const char* section, const char* key) {
        return platform::Trim(profile.ReadString(s.iniPath, section, key, ""));
    };

    if (const std::string host = read("Servidor", "Host"); !host.empty()) s.host = host;

    if (const std::string port = read("Servidor", "Porta"); !port.empty()) {
        int value = 0;
        // At most 5 digits keeps value within 99999, so it cannot overflow. A sign or an inner
        // space is refused; "00080" reads as 80, "65536" fails the range check.
        bool ok = port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9')
                ok = false;
            else if (ok)
                value = value * 10 + (c - '0');
        }
        if (ok && value >= 1 && value <= 65535) {
            s.port = value;
        } else {
            s.portNote = s.iniPath + ": [Servidor] Porta=" + port +
                         " n\xE3o \xE9 uma porta de 1 a 65535; usada a porta " + std::to_string(kDefaultPort);
            // Kept twice: notes goes to the log, portNote alone is added to connection failures.
            s.notes.push_back(s.portNote);
        }
    }

    std::string folder = read("Pastas", "Trabalho");
    if (folder.empty()) folder = kDefaultWorkingFolder;
    s.workingDirectory = platform::IncludeTrailingBackslash(IsAbsolute(folder) ? folder : installDir + folder);

    // Megabytes, a whole number from 1 to 1048576 (1 TiB).
    auto megabytes = [&](const char* key, std::uint64_t& value) {
        const std::string text = read("Limites", key);
        if (text.empty()) return;
        std::uint64_t v = 0;
        // Seven digits suffice for the upper limit of 1048576. On failure value still holds its
        // default, which the note reports.
        bool ok = text.size() <= 7;
        for (const char c : text) {
            if (c < '0' || c > '9')
                ok = false;
            else if (ok)
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok && v >= 1 && v <= 1048576) {
            value = v;
        } else {
            s.notes.push_back(s.iniPath + ": [Limites] " + key + "=" + text +
                              " n\xE3o \xE9 um n\xFAmero de megabytes de 1 a 1048576; usado " + std::to_string(value));
        }
    };
    megabytes("ArquivoMaximoMB", s.maxArchiveMB);
    megabytes("EspacoLivreMB", s.keepFreeMB);

    if (const std::string key = read("Seguranca", "ChavePublica"); !key.empty()) {
        // Text that decodes to nothing is treated like bad base64: publicKeyDer stays empty and a
        // note tells why.
        if (auto der = runtimepkg::Base64Decode(key); der && !der->empty()) {
            s.publicKeyDer = *der;
        } else {
            // The literal is split after \xFA because the "b" that follows would be read as part
            // of the hex escape.
            s.notes.push_back(s.iniPath +
                              ": [Seguranca] ChavePublica n\xE3o est\xE1 em base64; "
                              "sem chave p\xFA"
                              "blica nenhum arquivo ser\xE1 instalado");
        }
    } else {
        s.notes.push_back(s.iniPath + ": sem [Seguranca] ChavePublica; nenhum arquivo ser\xE1 instalado");
    }
    return s;
}

}  // namespace Quandor
