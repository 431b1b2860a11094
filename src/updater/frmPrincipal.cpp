/*
 * Turns the updater's first command-line argument into one run. FormCreate takes the
 * single-instance mutex, and TrataParametros leaves a run mode in inParam and a program name in
 * stPrograma, which IniciaExecucao uses to choose between the full update and the file update
 * alone. The full update hands over a waiting copy of the executable, then runs the executable,
 * package, DLL and homologated phases in that order, and ends with the file update if a program
 * was named. Progress goes through GravaLog to both the log file and the window.
 */
#include "updater/frmPrincipal.h"

#include <charconv>
#include <stdexcept>

#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Trace.h"
#include "updater/UpdateLog.h"
#include "updater/UpdaterContext.h"
#include "updater/frmAtualizaArqs.h"
#include "updater/frmBaixaBpl.h"
#include "updater/frmBaixaDll.h"
#include "updater/frmBaixaExe.h"
#include "updater/frmBaixaHomologado.h"

namespace updater {

namespace {

// The run mode: an optional sign and decimal digits that fit 32 bits.
// Nothing else converts (no blanks, no hexadecimal).
std::int32_t ToInteger(const TfrmPrincipal::ParamValue& v) {
    if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
    const std::string* s = std::get_if<std::string>(&v);
    const std::string text = s ? *s : std::string();
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars reads a minus sign but not a plus, so the plus is stepped over here: "+2" gives
    // 2.
    if (first != last && *first == '+') ++first;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be used up: "2x" fails because ptr stops at the x, and "4294967296"
    // fails through ec. An unassigned element reads as empty text and fails too.
    if (text.empty() || ec != std::errc() || ptr != last || first == last)
        throw std::invalid_argument("'" + text + "' is not a valid integer value");
    return value;
}

std::string ToText(const TfrmPrincipal::ParamValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
    return std::string();
}

// Empty text counts as blanks, so a run without an argument takes the same path as one with
// spaces. A tab does not count.
bool OnlyBlanks(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

void TfrmPrincipal::FormCreate() {
    // The mutex comes before any window or log work, so a second instance asks its window to close
    // and aborts without writing a line.
    if (ctx_.os.system.CreateNamedMutex("KALBPL") == platform::MutexResult::AlreadyExists) {
        ctx_.os.window.PostCloseRequest();
        throw platform::Abort();
    }
    IniciaExecucao();
}

void TfrmPrincipal::IniciaExecucao() {
    ctx_.os.window.Show();
    GravaLog("Iniciando Execut\xE1vel");
    try {
        TrataParametros(ctx_.os.system.CommandLineArgument(1));
    } catch (...) {
        // TrataParametros swallows its own failures, so this is reached when reading the argument
        // fails or when logging itself throws. The full update is then the fallback.
        inParam = 1;
    }
    // A parse failure that was logged leaves inParam at its earlier value, 0 on a new object, and
    // so ends in the default branch.
    switch (inParam) {
        case 1: AtualizaSistema(); break;
        case 2: AtualizaArquivos(ctx_, stPrograma); break;
        default: GravaLog("Par\xE2metro " + std::to_string(inParam) + " inv\xE1lido!" + CR); break;
    }
}

void TfrmPrincipal::TrataParametros(std::string stParametros) {
    try {
        GravaLog("TrataParametros(" + stParametros + ") - Inicio");
        // Ten elements bound the number of fields. The first two start as empty text, so "2_"
        // leaves the program name empty.
        oleParametros.assign(10, ParamValue{});
        oleParametros[0] = std::string();
        oleParametros[1] = std::string();
        GravaLog("stParametros: " + stParametros);
        // An argument made only of blanks is taken as no argument at all.
        if (OnlyBlanks(stParametros)) {
            stParametros.clear();
            oleParametros[0] = std::int32_t{1};
            oleParametros[1] = std::string();
        }
        std::size_t i = 0;
        while (!stParametros.empty()) {
            const auto underscore = stParametros.find('_');
            // p is the length to cut, underscore included, and 0 means no underscore is left.
            // "2_ABC_" stores "2" and then "ABC". A rest without an underscore is never shortened,
            // so the index check below is what ends the loop.
            const std::size_t p = underscore == std::string::npos ? 0 : underscore + 1;
            if (i >= oleParametros.size()) throw std::out_of_range("Variant or safe array index out of bounds");
            oleParametros[i] = p == 0 ? std::string() : stParametros.substr(0, p - 1);
            ++i;
            stParametros.erase(0, p);
        }
        GravaLog("inParam: " + std::to_string(ToInteger(oleParametros[0])));
        // ToInteger throws before either member is assigned, so a bad mode changes neither inParam
        // nor stPrograma.
        inParam = ToInteger(oleParametros[0]);
        GravaLog("Reiniciar Sistema: " + ToText(oleParametros[1]));
        stPrograma = ToText(oleParametros[1]);
        GravaLog("TrataParametros - Final");
    } catch (...) {
        GravaLog("Exception - TrataParametros");
    }
}

std::string TfrmPrincipal::DateTimeText() { return platform::DateTimeToStr(ctx_.os.regional, ctx_.os.clock.Now()); }

void TfrmPrincipal::GravaLog(std::string stMensagem) {
    auto& fs = ctx_.os.fs;
    if (!fs.DirectoryExists(ctx_.stDirBpl)) fs.ForceDirectories(ctx_.stDirBpl);
    // The path is taken once per message, so all lines of one message land in the same file.
    const std::string stArquivoLog = UpdateLogPath(ctx_.stDirBpl, ctx_.os.clock.Now());

    // Only the truly empty rest ends the message: a rest of blanks is written.
    while (!stMensagem.empty()) {
        const auto cr = stMensagem.find('\r');
        std::string stLinha;
        if (cr != std::string::npos) {
            stLinha = stMensagem.substr(0, cr);
            // The carriage return goes with its line: "a\rb" writes two lines, and "a\r" writes
            // only one. A line feed does not split.
            stMensagem.erase(0, cr + 1);
        } else {
            stLinha = std::move(stMensagem);
            stMensagem.clear();
        }
        GravaLinha(stArquivoLog, stLinha);
    }
}

void TfrmPrincipal::GravaLinha(const std::string& stArquivoLog, const std::string& stLinha) {
    {
        // The inner block limits the timing to the file write. If that write throws, the window
        // does not get the line either.
        platform::trace::Scope timed(platform::trace::Stage::LogFile);
        AppendUpdateLogLine(ctx_.os.fs, ctx_.os.regional, ctx_.os.clock.Now(), stArquivoLog, stLinha);
    }
    ctx_.os.window.AppendLogLine(DateTimeText() + " - " + stLinha);
}

void TfrmPrincipal::AtualizaSistema() {
    // The exit timer starts however the run ends, also when its last log line
    // cannot be written: an unattended register must not keep the updater,
    // and with it the single-instance guard, open behind an error box.
    struct ExitTimer {
        platform::MainWindow& window;
        ~ExitTimer() { window.EnableExitTimer(); }
    } exitTimer{ctx_.os.window};
    try {
        VerificaTrocaExecutavel();
        GravaLog(" " + CR + "---------------------LOG DE ATUALIZA\xC7\xC3O DE ARQUIVOS---------------------");
        // A setting of _dll.ini that cannot be used would otherwise only show
        // as downloads that fail.
        for (const std::string& note : ctx_.pacote.TakeSettingsNotes()) GravaLog(note);
        if (!ctx_.os.fs.DirectoryExists(ctx_.stDirBpl)) ctx_.os.fs.CreateDirectory(ctx_.stDirBpl);
        // An exception that leaves one phase skips the phases after it and the file update, but
        // the closing log line is still attempted.
        AtualizaExe(ctx_);
        AtualizaBpl(ctx_);
        AtualizaDll(ctx_);
        AtualizaHomologados(ctx_);
        ctx_.os.window.SetFinalMessageCaption("Finalizado o download os arquivos");
        if (!stPrograma.empty()) AtualizaArquivos(ctx_, stPrograma);
        ctx_.os.window.SetFinalMessageCaption("Arquivos atualizados");
    } catch (...) {
        GravaLog("Exception - Baixa de arquivos finalizada");
    }
    // The literal is split because the hexadecimal escape would otherwise take the following "da"
    // as further digits.
    GravaLog(
        "Atualiza\xE7\xE3o conclu\xED"
        "da");
}

// The handover spans two runs. One finds a waiting KalBpl.exe, writes the marker and starts
// ChangeExe.exe, and a later one finds the marker and removes both files. The marker must be
// tested first, or a copy still lying there would start another handover.
void TfrmPrincipal::VerificaTrocaExecutavel() {
    auto& fs = ctx_.os.fs;
    const std::string stExecutavel = ctx_.os.system.ExecutablePath();
    const std::string stProprioNome = platform::ExtractFileName(stExecutavel);

    // An earlier run handed over: the marker and the waiting copy go.
    if (fs.FileExists(ctx_.pacote.WorkingDirectory() + "atu_arquivs")) {
        fs.DeleteFile(ctx_.pacote.WorkingDirectory() + "atu_arquivs");
        fs.DeleteFile(ctx_.pacote.WorkingDirectory() + stProprioNome);
        return;
    }

    bool boCopiaEmEspera = false;
    fs.FindFiles(ctx_.pacote.WorkingDirectory() + "KalBpl.exe", platform::kAttrAnyFile,
                 [&](const platform::FileEntry&) {
                     boCopiaEmEspera = true;
                     return false;
                 });
    if (!boCopiaEmEspera) return;

    fs.WriteAll(ctx_.pacote.WorkingDirectory() + "atu_arquivs", "KalBpl.exe\r\n");
    const std::string stDirPrograma = platform::ExtractFilePath(stExecutavel);
    const std::string stChangeExe = stDirPrograma + "ChangeExe.exe";
    if (!fs.FileExists(stChangeExe)) return;

    const std::string stParametros = platform::CommandLine()
                                         .Quoted(stExecutavel)
                                         .Quoted(ctx_.pacote.WorkingDirectory() + stProprioNome)
                                         .Quoted("KalBpl.exe\r\n")
                                         .Text();
    // The working folder is the companion's folder, without its final
    // backslash unless it is a drive's root.
    std::string stDirChangeExe = stDirPrograma;
    // "C:\" has three characters and keeps its backslash, while "C:\Kal\" becomes "C:\Kal".
    if (stDirChangeExe.size() > 3 && stDirChangeExe.back() == '\\') stDirChangeExe.pop_back();
    ctx_.os.shell.ShellExecute(true, "", stChangeExe, stParametros, stDirChangeExe, platform::kSwShowNormal);
    ctx_.os.window.PostCloseRequest();
}

void TfrmPrincipal::timCloseKalBplTimer() { ctx_.os.window.TerminateApplication(); }

}  // namespace updater
