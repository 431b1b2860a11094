#include "changeexe/ChangeExe.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/Text.h"
#include "platform/Zip.h"
#include "runtimepkg/Base64.h"
#include "runtimepkg/Dwnldftp.h"
#include "runtimepkg/ReleaseVerifier.h"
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
                    updater::AppendUpdateLogLine(m_.fs, m_.regional, when, updater::UpdateLogPath(dirBpl_, when), line);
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
Step Replace(Machine& m, Log& log, const std::string& target, const std::string& waiting, const std::string& proven) {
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
    // What is kept is checked, not what was copied: the installed bytes must
    // be the release's member and a whole program.
    bool same = false;
    try {
        const std::string installed = m.fs.ReadAll(target);
        same = installed == proven && IsCompleteExecutable(installed);
    } catch (const std::exception&) {}
    if (!same) {
        if (m.fs.ReplaceFileSafely(backup, target)) {
            m.fs.DeleteFile(backup);
            log("O arquivo instalado difere da c\xF3pia provada; o execut\xE1vel anterior foi restaurado");
        } else {
            log("O arquivo instalado difere da c\xF3pia provada e o execut\xE1vel anterior n\xE3o p\xF4"
                "de ser "
                "restaurado; ele est\xE1 em " +
                backup);
        }
        return Step::Failed;
    }
    m.fs.DeleteFile(backup);
    return Step::Done;
}

// Collects what is written, for a member small enough to hold in memory.
class StringWriter : public platform::FileWriter {
public:
    void Write(const char* data, std::size_t size) override {
        if (bytes.size() + size > kMaxExecutable) throw platform::ZipError("the member is too large for a program");
        bytes.append(data, size);
    }
    void Close() override {}
    std::string bytes;
    static constexpr std::size_t kMaxExecutable = std::size_t{512} << 20;
};

struct Proof {
    std::string member;  // the release's bytes of the copy
    std::string stamp;   // the signed moment, YYYYMMDDhhmmss
    platform::DateTime signedAt;
};

// The moment cut to the second: file times carry fractions, stamps do not.
platform::DateTime ToTheSecond(platform::DateTime t) {
    auto parts = t.Decode();
    parts.millisecond = 0;
    return platform::DateTime::Encode(parts);
}

// Whether the waiting copy comes from the release key: the signed archive and
// its record beside it, verified here and now, whose member is the copy.
// Empty with the reason in why.
std::optional<Proof> Prove(Machine& m, const std::string& target, const std::string& waiting, std::string& why) {
    const std::string name = platform::ExtractFileName(waiting);
    const std::string archive = waiting + ".zip";
    const std::string record = archive + ".sig";
    const std::string ini = platform::ExtractFilePath(m.system.ExecutablePath()) + "_dll.ini";
    try {
        const auto key =
            runtimepkg::Base64Decode(platform::Trim(m.profile.ReadString(ini, "Seguranca", "ChavePublica", "")));
        if (!key || key->empty()) {
            why = "sem [Seguranca] ChavePublica em " + ini;
            return std::nullopt;
        }
        if (!m.fs.FileExists(archive) || !m.fs.FileExists(record)) {
            why = "o arquivo assinado " + archive + " e sua assinatura " + record + " n\xE3o est\xE3o ao lado dela";
            return std::nullopt;
        }
        // One handle: the bytes hashed are the bytes the member is read from.
        auto in = m.fs.OpenRead(archive);
        auto sha = m.crypto.NewSha256();
        std::string piece(1 << 16, '\0');
        in->Seek(0);
        for (std::size_t n; (n = in->Read(piece.data(), piece.size())) != 0;) sha->Update(piece.data(), n);
        std::string stamp;
        const auto signedRecord = releasesig::ParseSignatureRecord(m.fs.ReadAll(record), record);
        releasesig::ReleaseVerifier(m.crypto, *key)
            .Check(
                signedRecord, m.codec.AnsiToUtf8(name + ".zip"), name + ".zip", runtimepkg::HexLower(sha->Final()),
                [&](const std::string& s) {
                    stamp = s;
                    return s.size() == 14 && Dwnldftp::ParseStamp(s).has_value();
                },
                "YYYYMMDDhhmmss");
        const platform::DateTime signedAt = *Dwnldftp::ParseStamp(stamp);
        // Rollback: an older release, genuine as it may be, never replaces a newer one.
        if (const auto installed = m.fs.LastWriteTime(target); installed && signedAt < ToTheSecond(*installed)) {
            why = name + ".zip foi assinado em " + stamp + ", antes da data do execut\xE1vel instalado (" +
                  Dwnldftp::Stamp(*installed) + ")";
            return std::nullopt;
        }
        platform::ZipArchive zip(m.fs, m.codec, std::move(in), archive);
        const platform::ZipMember* member = zip.Find(name);
        if (!member) {
            why = archive + " n\xE3o tem " + name;
            return std::nullopt;
        }
        StringWriter bytes;
        zip.ExtractTo(*member, bytes);
        if (m.fs.ReadAll(waiting) != bytes.bytes) {
            why = "a c\xF3pia em espera difere do " + name + " de " + archive;
            return std::nullopt;
        }
        return Proof{std::move(bytes.bytes), stamp, signedAt};
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
}

}  // namespace

bool IsCompleteExecutable(platform::FileSystem& fs, const std::string& path) {
    try {
        return IsCompleteExecutable(fs.ReadAll(path));
    } catch (const std::exception&) {
        return false;
    }
}

bool IsCompleteExecutable(const std::string& b) {
    const std::uint64_t size = b.size();
    if (size < 64 || b[0] != 'M' || b[1] != 'Z') return false;
    const std::uint64_t pe = Le32(b, 0x3C);
    // Signature and file header (24 bytes) must lie inside the file.
    if (pe + 24 > size) return false;
    if (b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
    const std::uint16_t sections = Le16(b, pe + 6);
    const std::uint16_t optionalSize = Le16(b, pe + 20);
    const std::uint64_t table = pe + 24 + optionalSize;
    if (sections == 0 || table + 40ull * sections > size) return false;
    for (std::size_t i = 0; i < sections; ++i) {
        const std::uint64_t rawSize = Le32(b, table + i * 40 + 16);
        const std::uint64_t rawAt = Le32(b, table + i * 40 + 20);
        if (rawSize != 0 && rawAt + rawSize > size) return false;  // cut short
    }
    return true;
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

    std::optional<Proof> proof;
    const std::string program = platform::ExtractFileName(target);
    // del.bat installs what is staged, after the updater has ended too: a
    // staged copy of the updater is the later one, and it is left to del.bat.
    const std::string staged =
        platform::IncludeTrailingBackslash(platform::ExtractFilePath(m.system.ExecutablePath())) + "Dados\\Kal_Bpl\\" +
        program;
    bool attempted = false;
    for (;;) {
        // The mutex first: once it is ours, no updater can start and run.
        if (wait.TakeMutex() && m.locks.OpensUnshared(target)) {
            if (!m.fs.FileExists(waiting)) {
                log("A c\xF3pia em espera " + waiting + " n\xE3o existe mais" + nada);
                return wait.Finish(Outcome::Refused);
            }
            if (m.fs.FileExists(staged)) {
                log("Uma c\xF3pia de " + program + " aguarda em " + staged + " para o del.bat" + nada);
                return wait.Finish(Outcome::Refused);
            }
            // Proven once the updater has ended: no download of this run is
            // still writing the copy or its archive.
            if (!proof) {
                std::string why;
                proof = Prove(m, target, waiting, why);
                if (!proof) {
                    log("A c\xF3pia em espera n\xE3o foi provada pela chave de release: " + why + nada);
                    return wait.Finish(Outcome::Unproven);
                }
                log("C\xF3pia em espera provada pela chave de release: " + platform::ExtractFileName(waiting) +
                    ".zip de " + proof->stamp);
            }
            attempted = true;
            const std::int64_t waited = wait.Waited();
            switch (Replace(m, log, target, waiting, proof->member)) {
                case Step::Done:
                    // The signed moment is the installed program's date: no older release goes over it.
                    if (!m.fs.SetLastWriteTime(target, proof->signedAt))
                        log("Falha ao gravar a data do arquivo " + target);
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
