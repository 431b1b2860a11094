#pragma once
// The package's settings: _dll.ini in the installation folder.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Profile.h"

namespace Quandor {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 8090;
constexpr const char* kDefaultWorkingFolder = "Dados\\Trabalho\\";

struct Settings {
    std::string iniPath;
    std::string host = kDefaultHost;    // WebURL
    int port = kDefaultPort;            // WebPort
    std::string workingDirectory;       // absolute, ends with '\'
    std::string publicKeyDer;           // empty: no release key, nothing is installed
    std::uint64_t maxArchiveMB = 1024;  // [Limites] ArquivoMaximoMB: the largest archive
    std::uint64_t keepFreeMB = 512;     // [Limites] EspacoLivreMB: left free on the disk
    // One line per setting that could not be used and fell back to its
    // default, for the caller's log and for the connection's failures.
    std::vector<std::string> notes;
    std::string portNote;  // the note about Porta, if any
};

// Reads [Servidor] Host and Porta, [Pastas] Trabalho (relative to installDir
// unless absolute) and [Seguranca] ChavePublica (base64 of the DER
// SubjectPublicKeyInfo), [Limites] ArquivoMaximoMB and EspacoLivreMB. Missing file or keys, and blank values, give the
// defaults; a malformed value gives the default and a note.
Settings ReadSettings(platform::Profile& profile, const std::string& installDir);

}  // namespace Quandor
