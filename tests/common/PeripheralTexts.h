#pragma once
// The peripheral phase's own texts, as the tests expect them in the log.
#include <string>

namespace periphlog {

inline const std::string kBanner =
    "---------------------LOG DE ATUALIZA\xC7\xC3O DOS ARQUIVOS DLL---------------------";
inline const std::string kParametroN = "Par\xE2metro para atualiza\xE7\xE3o dos arquivos dos perif\xE9ricos = N";
inline const std::string kNaoEncontrado = " --> Arquivo n\xE3o encontrado no servidor.";
inline const std::string kNaoPrecisa = " --> Arquivo n\xE3o precisa ser atualizado.";
inline const std::string kNaoBaixado = " --> N\xE3o foi poss\xEDvel efetuar o download do arquivo";
inline const std::string kNaoCopiado = " --> N\xE3o foi poss\xEDvel copiar o arquivo para o diret\xF3rio padr\xE3o";
inline const std::string kAtualizado = " --> Arquivo atualizado corretamente!";
inline const std::string kRegistrado =
    " --> Arquivo atualizado corretamente! Instala\xE7\xE3o do arquivo necess\xE1ria. Instala\xE7\xE3o conclu\xED"
    "da!";

// A row's report line after its own date-time: the name padded to 20 characters, then the outcome.
inline std::string Report(const std::string& file, const std::string& outcome) {
    return " - Arquivo: " + file + std::string(file.size() < 20 ? 20 - file.size() : 0, ' ') + outcome;
}

}  // namespace periphlog
