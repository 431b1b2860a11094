#include "updater/frmAtualizaArqs.h"

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "updater/UpdaterContext.h"

namespace {

const std::string Q = "\"";
const std::string CRLF = "\r\n";
constexpr std::size_t kPosicaoFid = 6;  // KalFid.exe, position 7 of the list

bool PendingExtension(const std::string& name) {
    const std::string last = name.size() < 4 ? name : name.substr(name.size() - 4);
    return last == ".bpl" || last == ".exe" || last == ".dll";
}

// The refused value in one log line: a control character would split it.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return s;
}

// A bare file name of the installation folder that the command interpreter
// cannot read as anything but a name.
bool ProgramaSeguro(const std::string& stPrograma) {
    bool nameChar = false;
    for (const char c : stPrograma) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool other = c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' || c == ')';
        if (!alnum && !other) return false;
        if (c != ' ' && c != '.') nameChar = true;
    }
    // Only dots and blanks would name the folder itself or its parent.
    return nameChar;
}

}  // namespace

void AtualizaArquivos(UpdaterContext& ctx, const std::string& stPrograma) {
    if (!ctx.frmAtualizaArqs) ctx.frmAtualizaArqs = std::make_unique<TfrmAtualizaArqs>(ctx);
    try {
        ctx.GravaLog(" " + CR + "--------------------- LOG DA COPIA DE ARQUIVOS ---------------------");
        ctx.frmAtualizaArqs->CopiaArquivos(stPrograma);
    } catch (...) {
        ctx.GravaLog("Except - AtualizaArquivos");
    }
}

void TfrmAtualizaArqs::CopiaArquivos(const std::string& stPrograma) {
    VerificaAtualizacao();
    if (!boExisteAtualizacao) return;
    FinalizaAplicacoes();
    CriaArquivoAtualizacao(stPrograma);
    IniciaArquivoAtualizacao();
    // The script's first line pauses, so the updater is gone before anything moves.
    ctx_.os.window.PostCloseRequest();
}

void TfrmAtualizaArqs::VerificaAtualizacao() {
    ctx_.GravaLog(" " + CR + "Verifica se existem arquivos para serem atualizados");
    boExisteAtualizacao = false;
    ctx_.os.fs.FindFiles(ctx_.stDirBpl + "*", platform::kAttrAnyFile, [this](const platform::FileEntry& e) {
        if (PendingExtension(e.name)) boExisteAtualizacao = true;
        return !boExisteAtualizacao;
    });
    ctx_.GravaLog("VerificaAtualizacao() - Final");
}

void TfrmAtualizaArqs::FinalizaAplicacoes() {
    ctx_.GravaLog(" " + CR + "Finalizando aplica\xE7\xF5""es que est\xE3o sendo executados");
    for (std::size_t i = 0; i < ExecutaveisSistema.size(); ++i) {
        const std::string stNome = ExecutaveisSistema[i];
        // The updater itself stays running.
        if (platform::AsciiUpper(stNome) == "KALBPL.EXE") continue;
        ctx_.GravaLog("Verifica se o " + stNome + " esta sendo executado");
        if (i == kPosicaoFid) boReiniciaFid = true;
        EncerraProcesso(stNome);
        ctx_.GravaLog(stNome + " encerrado");
        ctx_.os.clock.Sleep(1000);
    }
}

void TfrmAtualizaArqs::EncerraProcesso(const std::string& stNome) {
    const auto processos = ctx_.os.processes.Snapshot();
    if (!processos) return;
    const std::string alvo = platform::AsciiUpper(stNome);
    for (const auto& p : *processos) {
        if (platform::AsciiUpper(platform::ExtractFileName(p.exeFile)) == alvo ||
            platform::AsciiUpper(p.exeFile) == alvo)
            ctx_.os.processes.Terminate(p.id, 0);  // one that cannot be opened is passed over
    }
}

void TfrmAtualizaArqs::CriaArquivoAtualizacao(const std::string& stPrograma) {
    ctx_.GravaLog(" " + CR + "Criando arquivo de atualiza\xE7\xE3o");
    const std::string& sis = ctx_.stDirSistema;
    const std::string& bpl = ctx_.stDirBpl;
    std::string script;
    script += "ping -n 2 127.0.0.1 > NUL" + CRLF;
    script += "move " + Q + bpl + "*.bpl" + Q + " " + Q + sis + Q + CRLF;
    script += "move " + Q + bpl + "*.exe" + Q + " " + Q + sis + Q + CRLF;
    script += "ping -n 4 127.0.0.1 > NUL" + CRLF;
    // "start" lets the script go on instead of waiting for each program.
    if (!stPrograma.empty()) {
        if (ProgramaSeguro(stPrograma))
            script += "start \"\" " + Q + sis + stPrograma + Q + CRLF;
        else
            ctx_.GravaLog("Programa a reiniciar recusado, nome inv\xE1lido: \"" + OneLine(stPrograma) + "\"");
    }
    if (boReiniciaFid) script += "start \"\" " + Q + sis + ExecutaveisSistema[kPosicaoFid] + Q + CRLF;
    script += "del /S /F /Q " + Q + bpl + "del.bat" + Q + CRLF;
    // The command interpreter reads batch files in the OEM code page.
    ctx_.os.fs.WriteAll(bpl + "del.bat", ctx_.os.codec.AnsiToOem(script));
    ctx_.GravaLog("Arquivo .bat criado para realizar a copia dos arquivos");
    ctx_.GravaLog(" " + CR + "Arquivo de atualiza\xE7\xE3o criado");
}

void TfrmAtualizaArqs::IniciaArquivoAtualizacao() {
    const std::string arquivo = ctx_.stDirBpl + "del.bat";
    ctx_.os.shell.ShellExecute(false, "Open", arquivo, "", "", platform::kSwHide);
    ctx_.GravaLog("Arquivo " + ctx_.stDirBpl + "del.bat iniciado");
}
