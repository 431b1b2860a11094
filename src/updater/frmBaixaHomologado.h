#pragma once
// The homologated package: the fixed archive PKG_KALXXXXX.bpl of the
// installation folder is unpacked on every full run and its executables and
// libraries are distributed.
#include <string>

namespace updater {

struct UpdaterContext;

class TfrmBaixaHomologado {
public:
    explicit TfrmBaixaHomologado(UpdaterContext& ctx) : ctx_(ctx) {}

    void BaixaHomologados();

private:
    // zpmTableData's Extract: every member below stDirTmp, folders of the
    // archive recreated. A missing archive extracts nothing; a damaged one,
    // or one with a member that would land outside stDirTmp, raises and
    // leaves none of its files there.
    void Extrai(const std::string& stArquivo, const std::string& stDirTmp);
    // Copies every file directly in stDirTmp that matches stMascara into
    // stDestino, through the safe replacement; a copy that fails is passed over.
    void Copia(const std::string& stDirTmp, const std::string& stMascara, const std::string& stDestino);

    UpdaterContext& ctx_;
};

void AtualizaHomologados(UpdaterContext& ctx);

}  // namespace updater
