#pragma once
// The fixed table of the peripheral files that the peripheral phase keeps
// current: driver libraries of the register's devices and what they need.
#include <array>
#include <string>

namespace updater {

struct TArquivoPeriferico {
    std::string Arquivo;     // the file as installed; its archive is Arquivo + ".zip"
    std::string Diretorio;   // "KALDIR": the installation folder; "SYSTEM32": the system folder
    std::string Registra;    // "S": registered as a COM server once copied
    std::string Indicador;   // carried with the row, read by no step
    std::string DataRemota;  // the server's date text of the last run, "-1" when it lacks the file
};

inline constexpr std::size_t kQuantidadePerifericos = 110;
using TTabelaPerifericos = std::array<TArquivoPeriferico, kQuantidadePerifericos>;

// The table as built in, every DataRemota empty. The process keeps one copy
// (UpdaterContext::TabelaPerifericos) whose DataRemota each run rewrites.
const TTabelaPerifericos& TabelaPerifericosFixa();

}  // namespace updater
