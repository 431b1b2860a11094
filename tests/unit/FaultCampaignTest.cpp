// Faults of the disk, the network and the server during a full update and the
// installation of what it staged. For every k, the k-th operation of one kind
// fails; afterwards the register must hold old or complete verified new files
// (never a mix), nothing unverified staged, no temporary file, the failure in
// the log, a run that ended; and a clean run right after must bring it fully
// up to date. Every k is tried (scripts/fault-campaign.sh prints the figures).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "DataSetFileWriter.h"
#include "ReleaseKey.h"
#include "TestPlatform.h"
#include "ZipBuilder.h"
#include "platform/Text.h"
#include "runtimepkg/RuntimePackageFactory.h"
#include "updater/CreateMainWindow.h"

using namespace updater;

namespace {

using doubles::MemoryFileSystem;
using doubles::ScriptedHttp;
using platform::DateTime;

const std::string kInstall = "C:\\Kal\\";
const std::string kStage = "C:\\Kal\\Dados\\Kal_Bpl\\";
const std::string kWork = "C:\\Kal\\Dados\\Trabalho\\";
const std::string kServer = "http://127.0.0.1:8090/";
const DateTime kOldDate = DateTime::Encode({2024, 1, 2, 8, 0, 0, 0});
const DateTime kNewDate = DateTime::Encode({2024, 6, 17, 10, 30, 0, 0});
const std::string kNewStamp = "20240617103000";
const std::string kSystem = "C:\\windows\\syswow64\\";  // where a 32-bit program finds system libraries

bool gInScript = false;  // RunUpdate is doing what del.bat does

std::string Bytes(unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// One file of the release and what the register holds of it before the update.
struct ReleaseFile {
    std::string name, area;  // area: the server folder
    bool heldOld;            // the register has an older copy
    bool upToDate;           // the register holds the release's copy already
    std::string oldBytes = {}, newBytes = {};
};

std::vector<ReleaseFile> MakeRelease() {
    std::vector<ReleaseFile> r = {
        {"Kal.exe", "programas", true, false},         {"KalSinc.exe", "programas", false, false},
        {"KalImp.exe", "programas", true, true},       {"_rtl.bpl", "programas", true, false},
        {"_vcl.bpl", "programas", true, true},         {"PKG_KALFISCA.bpl", "pacotes", true, false},
        {"PKG_CMDVENDA.bpl", "pacotes", false, false},
    };
    unsigned seed = 1;
    for (auto& f : r) {
        f.oldBytes = Bytes(seed++, 3000);
        f.newBytes = f.upToDate ? f.oldBytes : Bytes(seed++, 5000);  // a few pieces on the wire each
    }
    return r;
}

// A peripheral file of the release, in the row of the peripheral table that
// names it, and what the register holds of it. The server's copy is newer
// than the register's, with a date of its own (not its archive member's).
struct PeripheralFile {
    std::string name;
    std::size_t row;
    std::string folder;  // where it is installed
    enum class Held { No, Older, Same } held;
    bool registers;  // a COM server, registered once placed
    std::string oldBytes = {}, newBytes = {};
};
const DateTime kPeripheralDate = DateTime::Encode({2024, 6, 17, 12, 0, 0, 0});
const std::string kPeripheralDateText = "17/06/2024 12:00:00";  // as the regional settings write it
const std::string kPeripheralStamp = "20240617120000";
const std::string kFilial = "0001", kCaixa = "002";

std::vector<PeripheralFile> MakePeripherals() {
    using Held = PeripheralFile::Held;
    std::vector<PeripheralFile> r = {
        {"SWMFD.dll", 0, kInstall, Held::Older, false},    {"borlndmm.dll", 1, kInstall, Held::No, false},
        {"cp3240mt.dll", 2, kSystem, Held::Older, false},  {"P05.dll", 3, kInstall, Held::Same, false},
        {"Register.dll", 20, kInstall, Held::Older, true},
    };
    unsigned seed = 201;
    for (auto& f : r) {
        f.oldBytes = Bytes(seed++, 2500);
        f.newBytes = f.held == Held::Same ? f.oldBytes : Bytes(seed++, 3500);
    }
    return r;
}

// The application server and the archive folders, answered in memory, with
// the k-th remote call made to fail when asked.
class ReleaseServer {
public:
    enum class CallFault { None, Reset, Error };

    ReleaseServer() : release_(MakeRelease()), peripherals_(MakePeripherals()) {
        auto serve = [this](const std::string& area, const std::string& name, const std::string& bytes,
                            const std::string& stamp) {
            const std::string url = kServer + "arquivos/" + area + "/" + name + ".zip";
            const std::string zip = doubles::ZipBuilder().Add(name, bytes).Bytes();
            files_[url] = zip;
            files_[url + ".sig"] = key_.SignatureRecord(name + ".zip", stamp, zip);
        };
        for (const auto& f : release_) serve(f.area, f.name, f.newBytes, kNewStamp);
        for (const auto& f : peripherals_) serve("perifericos", f.name, f.newBytes, kPeripheralStamp);
    }
    const std::vector<ReleaseFile>& release() const { return release_; }
    const std::vector<PeripheralFile>& peripherals() const { return peripherals_; }
    std::string publicKey() const { return key_.PublicKeyBase64(); }

    int calls = 0;  // remote calls answered (opens included), for the plan
    std::function<CallFault(int call)> callFault;

    platform::HttpResponse Answer(const platform::HttpRequest& r) {
        platform::HttpResponse resp;
        resp.status = 200;
        if (r.url.starts_with(kServer + "rpc/")) {
            switch (callFault ? callFault(++calls) : (++calls, CallFault::None)) {
                case CallFault::Reset: throw platform::NetError("Connection reset by peer");
                case CallFault::Error:
                    resp.status = 500;
                    resp.body = R"({"error": {"message": "Access violation at address 00401A2B"}})";
                    return resp;
                case CallFault::None: break;
            }
            if (r.method == "GET") return resp;
            resp.body = runtimepkg::Variant{{"result", Call(runtimepkg::Variant::parse(r.body))}}.dump();
        } else if (auto it = files_.find(r.url); it != files_.end()) {
            resp.body = it->second;
            resp.headers["content-length"] = std::to_string(it->second.size());
        } else {
            resp.status = 404;
        }
        return resp;
    }

private:
    runtimepkg::Variant Call(const runtimepkg::Variant& body) {
        const std::string method = body.at("method");
        const auto& params = body.at("params");
        if (method == "GetFileVersion") {
            const std::string arg = params.at(0);
            const std::string name = arg.substr(arg.find('&') + 1);
            std::vector<std::string> names;
            for (const auto& f : release_)
                if (f.area == "programas" && (f.name == name || (arg.starts_with("BPL&") && f.name.ends_with(".bpl"))))
                    names.push_back(f.name);
            return names.empty() ? std::string() : List("programas", names);
        }
        if (method == "getVersaoBPL") {
            std::vector<std::string> names;
            for (const auto& f : release_)
                if (f.area == "pacotes") names.push_back(f.name);
            return List("pacotes", names);
        }
        if (method == "getCxServidor") {
            // Only this register takes peripheral updates: one that misreads its identity stays behind.
            const bool ours = params.at(0) == kFilial && params.at(1) == kCaixa;
            return runtimepkg::Variant{{"fields", {"IDBAIXAPERIF"}}, {"rows", {{ours ? "S" : "N"}}}};
        }
        if (method == "getConnexStr") return kServer + "arquivos/perifericos/";
        if (method == "getDataArqs") {
            runtimepkg::Variant dates = runtimepkg::Variant::array();
            for (const auto& asked : params.at(0)) {
                std::string date = "-1";
                for (const auto& f : peripherals_)
                    if (asked == f.name) date = kPeripheralDateText;
                dates.push_back(date);
            }
            return dates;
        }
        throw std::logic_error("no method " + method);
    }
    static std::string List(const std::string& area, const std::vector<std::string>& names) {
        std::string s = kServer + "arquivos/" + area + "/\r\n";
        for (std::size_t i = 0; i < names.size(); ++i) s += (i ? "\r\n" : "") + names[i] + ".zip=" + kNewStamp;
        return s + "&0";
    }

    doubles::ReleaseKey key_;
    std::vector<ReleaseFile> release_;
    std::vector<PeripheralFile> peripherals_;
    std::map<std::string, std::string> files_;
};

// The homologated package the register holds, and what it distributes: its
// executables to the installation folder, its libraries to Dados\Arquivos\.
struct HomologatedFile {
    std::string name, folder, oldBytes, newBytes;
};
const std::vector<HomologatedFile>& Homologated() {
    static const std::vector<HomologatedFile> files = {
        {"KalTab.exe", kInstall, Bytes(101, 2000), Bytes(102, 4000)},
        {"kalfisc.dll", kInstall + "Dados\\Arquivos\\", Bytes(103, 2000), Bytes(104, 4000)},
    };
    return files;
}
const std::string kHomologatedPackage = "PKG_KALXXXXX.bpl";
const DateTime kMemberDate = DateTime::Encode({2024, 6, 17, 10, 30, 0, 0});  // the builder's default

ReleaseServer& Server() {
    static ReleaseServer server;  // one key and one set of signed archives for every trial
    return server;
}

// The register before the update.
MemoryFileSystem InitialDisk() {
    MemoryFileSystem fs;
    fs.AddFile(kInstall + "KalBpl.exe", "updater", kOldDate);
    fs.AddFile(kInstall + "_dll.ini", "settings", kOldDate);
    fs.AddFile(kInstall + "cdsFilialCaixa.cds", cdsfile::IdentityBinary(kFilial, kCaixa), kOldDate);
    fs.ForceDirectories(kSystem);
    for (const auto& f : Server().peripherals()) {
        if (f.held == PeripheralFile::Held::Older) fs.AddFile(f.folder + f.name, f.oldBytes, kOldDate);
        if (f.held == PeripheralFile::Held::Same) fs.AddFile(f.folder + f.name, f.newBytes, kPeripheralDate);
    }
    fs.ForceDirectories(kStage);
    fs.ForceDirectories(kWork);
    for (const auto& f : Server().release())
        if (f.heldOld) fs.AddFile(kInstall + f.name, f.oldBytes, f.upToDate ? kNewDate : kOldDate);
    doubles::ZipBuilder package;
    for (const auto& h : Homologated()) {
        package.Add(h.name, h.newBytes);
        fs.AddFile(h.folder + h.name, h.oldBytes, kOldDate);
    }
    fs.AddFile(kInstall + kHomologatedPackage, package.Bytes(), kOldDate);
    return fs;
}

// What del.bat does once the updater has ended: its moves and its own removal.
void RunScript(platform::Platform& os) {
    const std::string script = kStage + "del.bat";
    std::string text;
    try {
        text = os.fs.ReadAll(script);
    } catch (const platform::IOError&) {
        return;  // the command interpreter could not read it either
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> quoted;
        for (std::size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q)) {
            const auto end = line.find('"', q + 1);
            quoted.push_back(line.substr(q + 1, end - q - 1));
            q = end + 1;
        }
        if (line.starts_with("move ") && quoted.size() == 2) {
            const std::string folder = platform::ExtractFilePath(quoted[0]);
            std::vector<std::string> names;
            os.fs.FindFiles(quoted[0], platform::kAttrReadOnly | platform::kAttrArchive,
                            [&](const platform::FileEntry& e) {
                                names.push_back(e.name);
                                return true;
                            });
            for (const auto& n : names)
                os.fs.MoveFileReplace(folder + n, platform::IncludeTrailingBackslash(quoted[1]) + n);
        } else if (line.starts_with("del ") && quoted.size() == 1) {
            os.fs.DeleteFile(quoted[0]);
        }
    }
}

// Which copy of each COM server the system has registered, from the
// registration commands the updater ran, as the disk was when each ran.
struct Registrations {
    enum class State { Old, Unregistered, New };
    std::map<std::string, State> state;  // by installed path; the old copies start registered
    std::string fault;                   // a registration that did not follow its unregistration

    Registrations() {
        for (const auto& f : Server().peripherals())
            if (f.registers) state[f.folder + f.name] = State::Old;
    }
    void Ran(MemoryFileSystem& fs, const std::string& commandLine) {
        const std::string program = "\"C:\\windows\\system32\\regsvr32.exe\" ";
        if (!commandLine.starts_with(program)) return;
        const auto open = commandLine.find('"', program.size()), close = commandLine.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) return;
        const std::string path = commandLine.substr(open + 1, close - open - 1);
        const std::string options = commandLine.substr(close + 1);
        const PeripheralFile* f = nullptr;
        for (const auto& c : Server().peripherals())
            if (platform::SameTextAscii(c.folder + c.name, path)) f = &c;
        if (!f || !f->registers) {
            fault = "registered " + path + ", which is no COM server";
            return;
        }
        if (options == " /u /s") {
            state[path] = State::Unregistered;
        } else if (options == " /s") {
            if (state[path] != State::Unregistered) fault = path + " registered without its unregistration first";
            state[path] = fs.FileExists(path) && fs.Contents(path) == f->newBytes ? State::New : State::Old;
        } else {
            fault = "unexpected command " + commandLine;
        }
    }
};

struct RunOutcome {
    bool ended = false;  // the exit timer was started
    bool scriptStarted = false;
};

// One start of the updater in run mode 1, "Kal.exe" to restart, then the
// script it started.
RunOutcome RunUpdate(doubles::TestPlatform& p, Registrations& registrations) {
    p.system.arguments = {"1_Kal.exe_"};
    p.profile.Set(kInstall + "_dll.ini", "Seguranca", "ChavePublica", Server().publicKey());
    p.http.chunkSize = 1024;
    p.http.handler = [](const platform::HttpRequest& r) { return Server().Answer(r); };
    p.shell.onRun = [&](const std::string& commandLine) { registrations.Ran(p.fs, commandLine); };
    Server().calls = 0;
    RunOutcome out;
    {
        auto pacote = runtimepkg::CreateRuntimePackage(p.os, kInstall);
        UpdaterContext ctx(p.os, *pacote);
        // The table's rows all go to the installation folder; one row is sent
        // to the system folder so that its replacement is watched too.
        for (const auto& f : Server().peripherals())
            if (f.folder == kSystem) ctx.TabelaPerifericos.at(f.row).Diretorio = "SYSTEM32";
        CreateMainWindow(ctx);
    }
    out.ended = p.window.exitTimerEnabled;
    for (const auto& call : p.shell.starts)
        if (call.directory == kStage && call.commandLine.ends_with(" /c .\\del.bat")) out.scriptStarted = true;
    gInScript = true;
    if (out.scriptStarted) RunScript(p.os);
    gInScript = false;
    return out;
}

std::string LogOf(MemoryFileSystem& fs) {
    std::string all;
    fs.FindFiles(kStage + "Log_Baixa*.txt", platform::kAttrArchive, [&](const platform::FileEntry& e) {
        all += fs.Contents(kStage + e.name);
        return true;
    });
    return all;
}

bool NamesAFailure(const std::string& log) {
    for (const char* marker :
         {"Falha", "Exception - ", "Except", "tentativas", "Erro", "erro para unzipar", "N\xE3o foi poss\xEDvel"})
        if (log.find(marker) != std::string::npos) return true;
    return false;
}

const ReleaseFile* InRelease(const std::string& name) {
    for (const auto& f : Server().release())
        if (platform::SameTextAscii(f.name, name)) return &f;
    return nullptr;
}

// The new copy of a release file, whole, with the date of its stamp.
bool IsNewCopy(MemoryFileSystem& fs, const std::string& path, const ReleaseFile& f) {
    return fs.Contents(path) == f.newBytes && fs.LastWriteTime(path) == kNewDate;
}

const HomologatedFile* InPackage(const std::string& folder, const std::string& name) {
    for (const auto& h : Homologated())
        if (h.folder == folder && platform::SameTextAscii(h.name, name)) return &h;
    return nullptr;
}

// A file the homologated package distributes: its old copy or the package's, whole.
std::string HomologatedViolation(MemoryFileSystem& fs, const HomologatedFile& h, bool mustBeUpToDate) {
    const std::string path = h.folder + h.name;
    if (!fs.FileExists(path)) return "missing " + path;
    const bool isNew = fs.Contents(path) == h.newBytes && fs.LastWriteTime(path) == kMemberDate;
    const bool isOld = fs.Contents(path) == h.oldBytes && fs.LastWriteTime(path) == kOldDate;
    if (!isNew && !isOld) return path + " is neither the old nor the package's copy";
    if (mustBeUpToDate && !isNew) return path + " is not the package's copy";
    return {};
}

const PeripheralFile* InPeripherals(const std::string& folder, const std::string& name) {
    for (const auto& f : Server().peripherals())
        if (f.folder == folder && platform::SameTextAscii(f.name, name)) return &f;
    return nullptr;
}

// A peripheral file: never lost, its old copy or the server's whole with the
// server's date, and a COM server registered as the copy that is there.
std::string PeripheralViolation(MemoryFileSystem& fs, const PeripheralFile& f, const Registrations& registrations,
                                bool mustBeUpToDate) {
    const std::string path = f.folder + f.name;
    if (!fs.FileExists(path)) {
        if (f.held != PeripheralFile::Held::No) return "lost " + path;
        return mustBeUpToDate ? "missing " + path : "";
    }
    const bool isNew = fs.Contents(path) == f.newBytes && fs.LastWriteTime(path) == kPeripheralDate;
    const bool isOld =
        f.held == PeripheralFile::Held::Older && fs.Contents(path) == f.oldBytes && fs.LastWriteTime(path) == kOldDate;
    // A COM server placed whose registration did not end well keeps a date
    // before the server's: the next run fetches and registers it again.
    const bool pending = f.registers && fs.Contents(path) == f.newBytes && fs.LastWriteTime(path) < kPeripheralDate;
    if (pending && !mustBeUpToDate) return {};
    if (!isNew && !isOld) return "installed " + path + " is neither the old nor the complete new copy with its date";
    if (mustBeUpToDate && !isNew) return "installed " + path + " is not up to date";
    if (f.registers) {
        const auto state = registrations.state.at(path);
        if (isNew && state != Registrations::State::New) return "the new " + path + " is not registered";
        if (isOld && state != Registrations::State::Old) return "the old " + path + " is no longer registered";
    }
    return {};
}

// Every file where the update may leave one; "" when all is as it may be.
std::string Violation(MemoryFileSystem& fs, const Registrations& registrations, bool mustBeUpToDate) {
    if (!registrations.fault.empty()) return registrations.fault;
    for (const auto& name : fs.List(kInstall)) {
        const std::string path = kInstall + name;
        if (fs.DirectoryExists(path)) {
            if (name != "Dados") return "unexpected folder " + path;
            continue;
        }
        if (name == "KalBpl.exe" || name == "_dll.ini" || name == "cdsFilialCaixa.cds" || name == kHomologatedPackage) {
            if (fs.LastWriteTime(path) != kOldDate) return name + " was changed";
            continue;
        }
        if (const HomologatedFile* h = InPackage(kInstall, name)) {
            if (std::string v = HomologatedViolation(fs, *h, mustBeUpToDate); !v.empty()) return v;
            continue;
        }
        if (InPeripherals(kInstall, name)) continue;  // below, with the other folders
        const ReleaseFile* f = InRelease(name);
        if (!f) return "unexpected file " + path;
        const bool isNew = IsNewCopy(fs, path, *f);
        const bool isOld = f->heldOld && fs.Contents(path) == f->oldBytes &&
                           fs.LastWriteTime(path) == (f->upToDate ? kNewDate : kOldDate);
        if (!isNew && !isOld) return "installed " + path + " is neither the old nor the complete new copy";
        if (mustBeUpToDate && !isNew) return "installed " + path + " is not up to date";
    }
    for (const auto& f : Server().release()) {
        if (fs.FileExists(kInstall + f.name)) continue;
        if (f.heldOld) return "lost " + kInstall + f.name;
        if (mustBeUpToDate) return "missing " + kInstall + f.name;
    }
    for (const auto& f : Server().peripherals())
        if (std::string v = PeripheralViolation(fs, f, registrations, mustBeUpToDate); !v.empty()) return v;
    for (const auto& name : fs.List(kSystem))
        if (!InPeripherals(kSystem, name)) return "unexpected " + kSystem + name;
    for (const auto& name : fs.List(kInstall + "Dados"))
        if (name != "Kal_Bpl" && name != "Trabalho" && name != "TmpKAL" && name != "Arquivos" && name != "Kal_Atu")
            return "unexpected " + kInstall + "Dados\\" + name;
    for (const auto& name : fs.List(kInstall + "Dados\\Kal_Atu"))
        return "unexpected " + kInstall + "Dados\\Kal_Atu\\" + name;
    const std::string libraries = kInstall + "Dados\\Arquivos\\";
    for (const auto& name : fs.List(libraries)) {
        const HomologatedFile* h = InPackage(libraries, name);
        if (!h) return "unexpected " + libraries + name;
        if (std::string v = HomologatedViolation(fs, *h, mustBeUpToDate); !v.empty()) return v;
    }
    // The package's scratch folder holds whole members or nothing.
    const std::string scratch = kInstall + "Dados\\TmpKAL\\";
    for (const auto& name : fs.List(scratch)) {
        const HomologatedFile* h = nullptr;
        for (const auto& c : Homologated())
            if (platform::SameTextAscii(c.name, name)) h = &c;
        if (!h || fs.Contents(scratch + name) != h->newBytes) return "left in " + scratch + ": " + name;
    }
    for (const auto& name : fs.List(kStage)) {
        if (name.starts_with("Log_Baixa") || name == "del.bat") continue;
        const ReleaseFile* f = InRelease(name);
        if (!f || !IsNewCopy(fs, kStage + name, *f))
            return "staged " + kStage + name + " is not a complete verified copy";
        if (mustBeUpToDate) return "still staged after the clean run: " + kStage + name;
    }
    for (const auto& name : fs.List(kWork)) {
        const ReleaseFile* f = InRelease(name);
        if (!f || !IsNewCopy(fs, kWork + name, *f)) return "left in the working folder: " + kWork + name;
    }
    return {};
}

// Where the plan's fault fell; inScript: in del.bat's work, after the updater.
struct Hit {
    std::string operation, path;
    bool inScript = false;
};

// The operations a run performs, by name, and how many of them fell in the peripheral phase.
struct Seen {
    std::map<std::string, int> operations;
    int peripheral = 0;
    bool byPhase = true;  // whether to tell the peripheral phase's apart (the run without faults only)
};

// Whether the updater is in the peripheral phase: the last banner it showed is that phase's.
bool InPeripheralPhase(doubles::TestPlatform& p) {
    const auto& lines = p.window.logLines;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("---------------------") != std::string::npos)
            return it->find("ARQUIVOS DLL") != std::string::npos;
    return false;
}

void Count(doubles::TestPlatform& p, Seen& seen, const std::string& operation) {
    ++seen.operations[operation];
    if (seen.byPhase && InPeripheralPhase(p)) ++seen.peripheral;
}

struct Kind {
    const char* name;
    const char* counts;  // what k counts
    // Installs the plan on the platform: fail the k-th operation counted; hit
    // records where it fell. Operations of the run are counted into seen.
    std::function<void(doubles::TestPlatform&, int k, Hit& hit, Seen& seen)> arm;
};

bool IsWrite(const std::string& op) { return op == "Write" || op == "Close"; }

std::vector<Kind> Kinds() {
    auto disk = [](MemoryFileSystem::Fault fault, bool writesOnly) {
        return [=](doubles::TestPlatform& p, int k, Hit& hit, Seen& seen) {
            auto n = std::make_shared<int>(0);
            p.fs.faultPlan = [=, &p, &hit, &seen](const std::string& op, const std::string& path) {
                if (writesOnly && !IsWrite(op)) return MemoryFileSystem::Fault::None;
                Count(p, seen, op);
                if (++*n != k) return MemoryFileSystem::Fault::None;
                hit = {op, path, gInScript};
                return fault;
            };
        };
    };
    auto net = [](ScriptedHttp::NetFault fault) {
        return [=](doubles::TestPlatform& p, int k, Hit& hit, Seen& seen) {
            auto n = std::make_shared<int>(0);
            p.http.readFault = [=, &p, &hit, &seen](const platform::HttpRequest& r) {
                const std::string op = r.method == "POST"                         ? "call"
                                       : r.url.ends_with(".sig")                  ? "signature"
                                       : r.url.find("/rpc/") != std::string::npos ? "open"
                                                                                  : "archive";
                Count(p, seen, op);
                if (++*n != k) return ScriptedHttp::NetFault::None;
                hit = {"read of " + op, r.url};
                return fault;
            };
        };
    };
    auto call = [](ReleaseServer::CallFault fault) {
        return [=](doubles::TestPlatform& p, int k, Hit& hit, Seen& seen) {
            Server().callFault = [=, &p, &hit, &seen](int n) {
                Count(p, seen, "remote call");
                if (n != k) return ReleaseServer::CallFault::None;
                hit = {"remote call", "#" + std::to_string(n)};
                return fault;
            };
        };
    };
    return {
        {"disk: operation fails", "file system operations", disk(MemoryFileSystem::Fault::Fail, false)},
        {"disk: write cut half way", "writes and closes", disk(MemoryFileSystem::Fault::Cut, true)},
        {"network: connection reset", "network reads", net(ScriptedHttp::NetFault::Reset)},
        {"network: short body", "network reads", net(ScriptedHttp::NetFault::Short)},
        {"server: call reset", "remote calls", call(ReleaseServer::CallFault::Reset)},
        {"server: call answers an error", "remote calls", call(ReleaseServer::CallFault::Error)},
    };
}

// Runs every trial of one kind (or a sample) and reports the first violation.
void Campaign(const Kind& kind) {
    // How many operations a run without faults performs.
    Seen seen;
    int total = 0;
    {
        doubles::TestPlatform p;
        p.fs = InitialDisk();
        Hit none;
        Registrations registrations;
        kind.arm(p, 0, none, seen);
        const RunOutcome out = RunUpdate(p, registrations);
        p.fs.faultPlan = nullptr;
        p.http.readFault = nullptr;
        Server().callFault = nullptr;
        ASSERT_TRUE(out.ended && out.scriptStarted) << "the run without faults did not complete";
        ASSERT_EQ(Violation(p.fs, registrations, true), "") << "the run without faults:\n" << LogOf(p.fs);
        ASSERT_FALSE(NamesAFailure(LogOf(p.fs))) << LogOf(p.fs);
        for (const auto& [op, n] : seen.operations) total += n;
    }
    ASSERT_GT(total, 0);
    ASSERT_GT(seen.peripheral, 0) << "no fault of this kind can reach the peripheral phase";

    // Every k by default; KALBPL_FAULTS_STRIDE=n tries every n-th only.
    const char* strideText = std::getenv("KALBPL_FAULTS_STRIDE");
    const int stride = strideText ? std::max(1, std::atoi(strideText)) : 1;
    std::vector<int> ks;
    for (int k = 1; k <= total; k += stride) ks.push_back(k);
    if (ks.back() != total) ks.push_back(total);
    int trials = 0, violations = 0;
    for (const int k : ks) {
        ++trials;
        doubles::TestPlatform p;
        p.fs = InitialDisk();
        Hit hit;
        Seen ignored;
        ignored.byPhase = false;
        Registrations registrations;
        kind.arm(p, k, hit, ignored);
        const RunOutcome out = RunUpdate(p, registrations);
        p.fs.faultPlan = nullptr;
        p.http.readFault = nullptr;
        Server().callFault = nullptr;
        const std::string where =
            std::string(kind.name) + ", k=" + std::to_string(k) + " (" + hit.operation + " " + hit.path + "): ";

        auto violated = [&](const std::string& what) {
            if (++violations <= 10) ADD_FAILURE() << where << what;
        };
        if (hit.operation.empty()) {
            violated("the fault never fell");
            continue;
        }
        // A log that cannot be written at start stops the updater before it
        // has done anything, as start-up does for a failing log: the error
        // box, or the parser's guard and with it an invalid run mode. Any
        // later fault must let the run end by itself.
        const bool onLog = hit.path.find("Log_Baixa") != std::string::npos;
        const bool stoppedAtStart = onLog && p.http.requests.empty();
        if (!out.ended && !stoppedAtStart) violated("the run did not end by itself");
        if (const std::string v = Violation(p.fs, registrations, false); !v.empty()) violated(v);
        // The log says what went wrong, unless the log itself was what failed
        // or the fault fell on the script, which runs after the updater.
        const bool afterRun = hit.inScript;
        // The homologated package's searches by mask do not look at their
        // result: a failed one looks like a package without such files.
        const bool maskedSearch = hit.operation == "FindFiles" && !hit.path.ends_with("\\*");
        if (Violation(p.fs, registrations, true) != "" && !onLog && !afterRun && !maskedSearch &&
            !NamesAFailure(LogOf(p.fs)))
            violated("the log names no failure:\n" + LogOf(p.fs));

        // The next start, with nothing failing, brings the register up to date.
        doubles::TestPlatform clean;
        clean.fs = p.fs;
        const std::string before = LogOf(clean.fs);
        const RunOutcome next = RunUpdate(clean, registrations);
        if (!next.ended) violated("the clean run did not end");
        if (const std::string v = Violation(clean.fs, registrations, true); !v.empty())
            violated("after the clean run: " + v);
        if (const std::string added = LogOf(clean.fs).substr(before.size()); NamesAFailure(added))
            violated("the clean run failed:\n" + added);
    }
    std::string ops;
    for (const auto& [op, n] : seen.operations) ops += (ops.empty() ? "" : ", ") + op + " " + std::to_string(n);
    ops += "; " + std::to_string(seen.peripheral) + " in the peripheral phase";
    std::printf("[ campaign ] %-32s %5d trials of %5d %s (%s)%s: %d violations\n", kind.name, trials, total,
                kind.counts, ops.c_str(), stride == 1 ? "" : ", sampled", violations);
}

class FaultCampaignTest : public testing::TestWithParam<int> {};

TEST_P(FaultCampaignTest, EveryFaultLeavesOldOrVerifiedFilesAndACleanRunRecovers) {
    Campaign(Kinds().at(static_cast<std::size_t>(GetParam())));
}

std::string KindName(const testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"DiskFails",        "DiskWriteCut", "NetworkReset",
                                        "NetworkShortBody", "CallReset",    "CallError"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultCampaignTest, testing::Range(0, 6), KindName);

}  // namespace
