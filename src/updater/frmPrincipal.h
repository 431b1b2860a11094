#pragma once
// The main window's logic: start-up, the command line, the log and the run.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace updater {

struct UpdaterContext;

class TfrmPrincipal {
public:
    explicit TfrmPrincipal(UpdaterContext& ctx) : ctx_(ctx) {}

    // An element of oleParametros: unassigned, a text or an integer.
    using ParamValue = std::variant<std::monostate, std::string, std::int32_t>;

    std::int32_t inParam = 0;
    std::string stPrograma;
    std::vector<ParamValue> oleParametros;

    void FormCreate();
    void IniciaExecucao();
    void TrataParametros(std::string stParametros);
    void GravaLog(std::string stMensagem);
    void AtualizaSistema();
    void VerificaTrocaExecutavel();
    void timCloseKalBplTimer();

private:
    void GravaLinha(const std::string& stArquivoLog, const std::string& stLinha);
    std::string DateTimeText();

    UpdaterContext& ctx_;
};

}  // namespace updater
