#include "updater/frmAtualizaArqs.h"

#include "platform/CommandLine.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "updater/Phase.h"
#include "updater/UpdaterContext.h"

namespace updater {

namespace {

constexpr std::size_t kPosicaoFid = 6;  // KalFid.exe, position 7 of the list

// What del.bat moves: anything else left in the staging folder (a library
// of the peripheral phase that could not be removed) must not close the
// programs run after run.
bool PendingExtension(const std::string& name) {
    const std::string last = name.size() < 4 ? name : name.substr(name.size() - 4);
    return last == ".bpl" || last == ".exe";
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
    RunPhase(ctx, ctx.frmAtualizaArqs,
             {" " + CR + "--------------------- LOG DA COPIA DE ARQUIVOS ---------------------",
              "Except - AtualizaArquivos", /*bannerInsideGuard=*/true},
             [&](TfrmAtualizaArqs& frm) { frm.CopiaArquivos(stPrograma); });
}

void TfrmAtualizaArqs::CopiaArquivos(const std::string& stPrograma) {
    VerificaAtualizacao();
    if (!boExisteAtualizacao) return;
    // Checked before anything is closed: a folder the script cannot name
    // safely would otherwise leave the programs closed on every run.
    if (!PastaSegura()) return;
    FinalizaAplicacoes();
    CriaArquivoAtualizacao(stPrograma);
    IniciaArquivoAtualizacao();
    // The script's first line pauses, so the updater is gone before anything moves.
    ctx_.os.window.PostCloseRequest();
}

void TfrmAtualizaArqs::VerificaAtualizacao() {
    ctx_.GravaLog(" " + CR + "Verifica se existem arquivos para serem atualizados");
    boExisteAtualizacao = false;
    // A search that fails leaves what is staged for the next run; the log says so.
    const platform::FindResult procura =
        ctx_.os.fs.FindFiles(ctx_.stDirBpl + "*", platform::kAttrAnyFile, [this](const platform::FileEntry& e) {
            if (PendingExtension(e.name)) boExisteAtualizacao = true;
            return !boExisteAtualizacao;
        });
    if (procura == platform::FindResult::Failed) ctx_.GravaLog("Falha ao procurar os arquivos de " + ctx_.stDirBpl);
    ctx_.GravaLog("VerificaAtualizacao() - Final");
}

void TfrmAtualizaArqs::FinalizaAplicacoes() {
    ctx_.GravaLog(" " + CR +
                  "Finalizando aplica\xE7\xF5"
                  "es que est\xE3o sendo executados");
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

std::string TfrmAtualizaArqs::MontaScript(const std::string& stPrograma) {
    const std::string& sis = ctx_.stDirSistema;
    const std::string& bpl = ctx_.stDirBpl;
    platform::BatchScript script;
    script.Add(platform::BatchLine("ping -n 2 127.0.0.1 > NUL"));
    script.Add(platform::BatchLine("move").Quoted(bpl, "*.bpl").Quoted(sis));
    script.Add(platform::BatchLine("move").Quoted(bpl, "*.exe").Quoted(sis));
    script.Add(platform::BatchLine("ping -n 4 127.0.0.1 > NUL"));
    // "start" lets the script go on instead of waiting for each program.
    if (!stPrograma.empty()) {
        if (ProgramaSeguro(stPrograma))
            script.Add(platform::BatchLine("start").Quoted("").Quoted(sis + stPrograma));
        else
            ctx_.GravaLog("Programa a reiniciar recusado, nome inv\xE1lido: \"" + OneLine(stPrograma) + "\"");
    }
    if (boReiniciaFid)
        script.Add(platform::BatchLine("start").Quoted("").Quoted(sis + ExecutaveisSistema[kPosicaoFid]));
    script.Add(platform::BatchLine("del /S /F /Q").Quoted(bpl + "del.bat"));
    // The command interpreter reads batch files in the OEM code page; a
    // character without an exact equivalent there could become a quote.
    auto oem = ctx_.os.codec.AnsiToOem(script.Text());
    if (!oem) throw platform::UnsafeCommandText("no OEM equivalent: \"" + OneLine(sis) + "\"");
    return *oem;
}

bool TfrmAtualizaArqs::PastaSegura() {
    try {
        MontaScript("");
        return true;
    } catch (const platform::UnsafeCommandText&) {
        ctx_.GravaLog(
            "Arquivo de atualiza\xE7\xE3o n\xE3o criado, pasta com caractere inseguro: " + OneLine(ctx_.stDirSistema) +
            " - os arquivos ficam em " + OneLine(ctx_.stDirBpl) + " para a pr\xF3xima atualiza\xE7\xE3o");
        return false;
    }
}

void TfrmAtualizaArqs::CriaArquivoAtualizacao(const std::string& stPrograma) {
    ctx_.GravaLog(" " + CR + "Criando arquivo de atualiza\xE7\xE3o");
    ctx_.os.fs.WriteAll(ctx_.stDirBpl + "del.bat", MontaScript(stPrograma));
    ctx_.GravaLog("Arquivo .bat criado para realizar a copia dos arquivos");
    ctx_.GravaLog(" " + CR + "Arquivo de atualiza\xE7\xE3o criado");
}

void TfrmAtualizaArqs::IniciaArquivoAtualizacao() {
    // The interpreter expands "%" in the command line that starts a script,
    // so a path holding "%PATH%" would name another file (starting the script
    // by its path through the shell comes to the same); a bare "del.bat" it
    // reads as its own command del. From the staging folder as ".\del.bat",
    // no part of the folder is in the command line; the folder is handed to
    // CreateProcess as it is. cmd.exe by its full path, never looked up.
    const std::string interpretador =
        platform::IncludeTrailingBackslash(ctx_.os.system.NativeSystemDirectory()) + "cmd.exe";
    const std::string linha = platform::CommandLine().Quoted(interpretador).Word("/c .\\del.bat").Text();
    if (!ctx_.os.shell.Start(interpretador, linha, ctx_.stDirBpl, platform::kSwHide)) {
        ctx_.GravaLog("Falha ao iniciar o arquivo " + ctx_.stDirBpl + "del.bat");
        return;
    }
    ctx_.GravaLog("Arquivo " + ctx_.stDirBpl + "del.bat iniciado");
}

}  // namespace updater
