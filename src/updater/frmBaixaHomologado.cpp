#include "updater/frmBaixaHomologado.h"

#include <vector>

#include "platform/Zip.h"
#include "updater/Phase.h"
#include "updater/UpdaterContext.h"

namespace updater {

namespace {

// The names of the files (not folders) directly in a folder that match mask.
std::vector<std::string> Arquivos(platform::FileSystem& fs, const std::string& stDir, const std::string& stMascara) {
    std::vector<std::string> nomes;
    fs.FindFiles(stDir + stMascara, platform::kAttrAnyFile, [&](const platform::FileEntry& e) {
        if (!(e.attributes & platform::kAttrDirectory)) nomes.push_back(e.name);
        return true;
    });
    return nomes;
}

}  // namespace

void AtualizaHomologados(UpdaterContext& ctx) {
    RunPhase(ctx, ctx.frmBaixaHomologado,
             {" " + CR + "--------------------- LOG DE ATUALIZA\xC7\xC3O ARQUIVOS HOMOLOGADOS ---------------------",
              "Exception - AtualizaHomologados", true},
             [](TfrmBaixaHomologado& frm) { frm.BaixaHomologados(); });
}

void TfrmBaixaHomologado::BaixaHomologados() {
    auto& fs = ctx_.os.fs;
    ctx_.GravaLog("-------- BaixaHomologados --------");
    const std::string stDirTmp = ctx_.stDirSistema + "Dados\\TmpKAL\\";
    const std::string stDirArquivos = ctx_.stDirSistema + "Dados\\Arquivos\\";
    const std::string stArquivoPkg = "PKG_KALXXXXX.bpl";

    for (const std::string& stDir : {stDirTmp, stDirArquivos}) {
        if (!fs.DirectoryExists(stDir)) {
            ctx_.GravaLog("ForceDirectories(" + stDir + ")");
            fs.ForceDirectories(stDir);
        }
    }

    // What the last run extracted goes; folders below stay.
    for (const std::string& stNome : Arquivos(fs, stDirTmp, "*.*")) fs.DeleteFile(stDirTmp + stNome);

    // A package that does not extract whole installs nothing: the scratch
    // folder holds none of it then, and what an earlier run could not delete
    // there is not installed in its stead.
    bool boExtraido = false;
    try {
        try {
            ctx_.GravaLog("zpmTableData - Inicio");
            const std::string stZip = ctx_.stDirSistema + stArquivoPkg;
            ctx_.GravaLog("zpmTableData - ZipFileName: " + stZip);
            ctx_.GravaLog("zpmTableData - ExtrBaseDir: " + stDirTmp);
            Extrai(stZip, stDirTmp);
            ctx_.GravaLog("zpmTableData - Extract");
            boExtraido = true;
        } catch (...) {
            ctx_.GravaLog("Erro para extrair os arquivos - pkg_kalxxxxx.bpl");
        }
    } catch (...) {
        ctx_.GravaLog("zpmTableData - Fim");
        throw;
    }
    ctx_.GravaLog("zpmTableData - Fim");

    if (!boExtraido) return;
    Copia(stDirTmp, "*.exe", ctx_.stDirSistema);
    Copia(stDirTmp, "*.dll", stDirArquivos);
}

void TfrmBaixaHomologado::Extrai(const std::string& stArquivo, const std::string& stDirTmp) {
    if (!ctx_.os.fs.FileExists(stArquivo)) return;
    platform::ZipArchive zpmTableData(ctx_.os.fs, ctx_.os.codec, stArquivo);
    zpmTableData.ExtractAll(stDirTmp);
}

void TfrmBaixaHomologado::Copia(const std::string& stDirTmp, const std::string& stMascara,
                                const std::string& stDestino) {
    for (const std::string& stNome : Arquivos(ctx_.os.fs, stDirTmp, stMascara)) {
        ctx_.GravaLog("Copiando arquivo: " + stNome);
        // A program still running refuses the move, as it would a copy; the
        // next full run tries again. The log says so.
        if (!ctx_.os.fs.ReplaceFileSafely(stDirTmp + stNome, stDestino + stNome))
            ctx_.GravaLog("Falha ao copiar o arquivo: " + stNome);
    }
}

}  // namespace updater
