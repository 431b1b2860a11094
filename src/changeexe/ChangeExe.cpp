#include "changeexe/ChangeExe.h"

#include <algorithm>
#include <exception>

#include "platform/Text.h"
#include "updater/UpdateLog.h"

namespace changeexe {
namespace {

std::uint32_t Le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t Le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::string SamePathKey(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return platform::AnsiUpper(path);
}

std::string Seconds(std::int64_t ms) {
    return std::to_string(ms / 1000) + "," + std::to_string(ms % 1000 / 100) + " s";
}

// The updater's monthly log below the companion's own folder. While the
// updater runs it opens that file for every line and refuses to share it
// with another writer, so the lines are kept here and written once the
// updater has ended (the companion holds its mutex) or the wait is over.
// A line that cannot be written is dropped: the log must not stop the
// replacement.
class Log {
public:
    explicit Log(Machine& m)
        : m_(m),
          dirBpl_(platform::IncludeTrailingBackslash(platform::ExtractFilePath(m.system.ExecutablePath())) +
                  "Dados\\Kal_Bpl\\") {}

    void operator()(const std::string& text) {
        pending_.emplace_back(m_.clock.Now(), "ChangeExe - " + text);
        if (direct_) Flush();
    }

    // Writes what is kept, and from now on every line at once.
    void Flush() {
        direct_ = true;
        for (const auto& [when, line] : pending_) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                try {
                    if (!m_.fs.DirectoryExists(dirBpl_)) m_.fs.ForceDirectories(dirBpl_);
                    AppendUpdateLogLine(m_.fs, m_.regional, when, UpdateLogPath(dirBpl_, when), line);
                    break;
                } catch (const std::exception&) {
                    m_.clock.Sleep(20);
                }
            }
        }
        pending_.clear();
    }

private:
    Machine& m_;
    std::string dirBpl_;
    std::vector<std::pair<platform::DateTime, std::string>> pending_;
    bool direct_ = false;
};

// The wait for the updater to end: the first holder of its mutex, which is
// kept once taken, and the time spent.
class Wait {
public:
    Wait(Machine& m, Log& log, const Options& o) : m_(m), log_(log), o_(o), start_(m.clock.Now()) {}

    bool TakeMutex() {
        if (!held_ && m_.system.CreateNamedMutex(kUpdaterMutex) == platform::MutexResult::Created) {
            held_ = true;
            log_.Flush();
        }
        return held_;
    }
    std::int64_t Waited() const { return std::max(m_.clock.Now().Milliseconds() - start_.Milliseconds(), slept_); }
    bool Over() const { return Waited() >= o_.waitMs; }
    void Pause() {
        m_.clock.Sleep(o_.pollMs);
        slept_ += o_.pollMs;
    }
    // The end of the program: the kept lines go in once the updater has
    // ended, or at the end of the wait all the same.
    Outcome Finish(Outcome outcome) {
        while (!TakeMutex() && !Over()) Pause();
        log_.Flush();
        return outcome;
    }

private:
    Machine& m_;
    Log& log_;
    const Options& o_;
    platform::DateTime start_;
    std::int64_t slept_ = 0;
    bool held_ = false;
};

enum class Step { Done, Busy, Failed };

// Puts the waiting copy in place of the executable. The old executable is
// kept as a backup until the new one is verified in place; every copy goes
// through a flushed temporary file and one replacing move, so the target is
// at every moment either the old program or the whole new one.
Step Replace(Machine& m, Log& log, const std::string& target, const std::string& waiting) {
    const std::string backup = target + ".anterior";
    if (!m.fs.ReplaceFileSafely(target, backup)) {
        log("N\xE3o foi poss\xEDvel guardar a c\xF3pia de seguran\xE7"
            "a " +
            backup);
        return Step::Failed;
    }
    if (!m.fs.ReplaceFileSafely(waiting, target)) {
        m.fs.DeleteFile(backup);
        return Step::Busy;  // the target is as it was: in use again, or the copy failed
    }
    bool same = false;
    try {
        same = m.fs.ReadAll(target) == m.fs.ReadAll(waiting);
    } catch (const std::exception&) {}
    if (!same) {
        if (m.fs.ReplaceFileSafely(backup, target)) {
            m.fs.DeleteFile(backup);
            log("O arquivo instalado difere da c\xF3pia em espera; o execut\xE1vel anterior foi restaurado");
        } else {
            log("O arquivo instalado difere da c\xF3pia em espera e o execut\xE1vel anterior n\xE3o p\xF4"
                "de ser "
                "restaurado; ele est\xE1 em " +
                backup);
        }
        return Step::Failed;
    }
    m.fs.DeleteFile(backup);
    return Step::Done;
}

}  // namespace

bool IsCompleteExecutable(platform::FileSystem& fs, const std::string& path) {
    try {
        auto in = fs.OpenRead(path);
        const std::uint64_t size = in->Size();
        const std::string dos = platform::ReadAt(*in, 0, 64);
        if (dos.size() < 64 || dos[0] != 'M' || dos[1] != 'Z') return false;
        const std::uint64_t pe = Le32(dos, 0x3C);
        // Signature and file header (24 bytes) must lie inside the file.
        if (pe + 24 > size) return false;
        const std::string head = platform::ReadAt(*in, pe, 24);
        if (head.size() < 24 || head.compare(0, 4, std::string("PE\0\0", 4)) != 0) return false;
        const std::uint16_t sections = Le16(head, 6);
        const std::uint16_t optionalSize = Le16(head, 20);
        const std::uint64_t table = pe + 24 + optionalSize;
        if (sections == 0 || table + 40ull * sections > size) return false;
        const std::string rows = platform::ReadAt(*in, table, 40u * sections);
        for (std::size_t i = 0; i < sections; ++i) {
            const std::uint64_t rawSize = Le32(rows, i * 40 + 16);
            const std::uint64_t rawAt = Le32(rows, i * 40 + 20);
            if (rawSize != 0 && rawAt + rawSize > size) return false;  // cut short
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Outcome Run(Machine& m, const std::vector<std::string>& args, const Options& options) {
    Log log(m);
    Wait wait(m, log, options);
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string target = arg(0), waiting = arg(1), name = platform::Trim(arg(2));
    log("Inicio: \"" + target + "\" \"" + waiting + "\" \"" + name + "\"");

    const std::string nada =
        "; nada foi substitu\xED"
        "do";
    if (target.empty() || waiting.empty() || name.empty()) {
        log("Faltam argumentos" + nada);
        return wait.Finish(Outcome::Refused);
    }
    if (SamePathKey(target) == SamePathKey(waiting)) {
        log("O execut\xE1vel e a c\xF3pia em espera s\xE3o o mesmo arquivo" + nada);
        return wait.Finish(Outcome::Refused);
    }
    if (!m.fs.FileExists(target)) {
        log("Execut\xE1vel n\xE3o encontrado: " + target + nada);
        return wait.Finish(Outcome::Refused);
    }
    if (!IsCompleteExecutable(m.fs, waiting)) {
        log("A c\xF3pia em espera n\xE3o \xE9 um execut\xE1vel completo do Windows: " + waiting + nada);
        return wait.Finish(Outcome::Refused);
    }

    const std::string program = platform::ExtractFileName(target);
    bool attempted = false;
    for (;;) {
        // The mutex first: once it is ours, no updater can start and run.
        if (wait.TakeMutex() && m.locks.OpensUnshared(target)) {
            attempted = true;
            const std::int64_t waited = wait.Waited();
            switch (Replace(m, log, target, waiting)) {
                case Step::Done:
                    log("Aguardou " + Seconds(waited) + " o fim do " + program);
                    log(target +
                        " substitu\xED"
                        "do pela c\xF3pia em espera " +
                        waiting);
                    return wait.Finish(Outcome::Replaced);
                case Step::Failed: log("O execut\xE1vel anterior foi mantido"); return wait.Finish(Outcome::Failed);
                case Step::Busy: break;
            }
        }
        if (wait.Over()) {
            if (attempted) {
                log("Falha ao substituir " + target + " em " + Seconds(wait.Waited()) +
                    "; o execut\xE1vel anterior foi mantido");
                return wait.Finish(Outcome::Failed);
            }
            log("O " + program + " n\xE3o terminou em " + Seconds(wait.Waited()) + nada);
            return wait.Finish(Outcome::TimedOut);
        }
        wait.Pause();
    }
}

}  // namespace changeexe
