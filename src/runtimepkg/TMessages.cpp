/*
 * Looks up message texts by key, first in the lines a form supplied, then in a fixed product
 * table; an unknown key yields a visible text naming it, not an error.
 */
#include "runtimepkg/TMessages.h"

namespace runtimepkg {
namespace {

// Texts of the product for keys that a form's own catalogue does not hold.
const std::map<std::string, std::string>& ProductCatalogue() {
    // "\xF5" ends its literal because the following "e" is a hex digit and would join the escape.
    static const std::map<std::string, std::string> kTexts = {
        {"Err_Conex",
         "N\xE3o foi poss\xEDvel buscar as informa\xE7\xF5"
         "es no servidor de aplica\xE7\xE3o."},
        {"DsErro", "Erro: "},
        {"Reestab_Conex", "Deseja tentar novamente?"},
        {"Sim", "Sim"},
        {"Nao", "N\xE3o"},
    };
    return kTexts;
}

}  // namespace

void TMessages::SetLines(const std::vector<std::string>& lines) {
    entries_.clear();
    for (const auto& line : lines) {
        // Only the first bar splits: "A|B|C" gives key "A" and text "B|C".
        const auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        // emplace keeps the first text when a key repeats.
        entries_.emplace(line.substr(0, bar), line.substr(bar + 1));
    }
}

std::string TMessages::Msg(const std::string& key) const {
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    const auto& product = ProductCatalogue();
    if (auto it = product.find(key); it != product.end()) return it->second;
    return "Mensagem n\xE3o cadastrada: " + key;
}

}  // namespace runtimepkg
