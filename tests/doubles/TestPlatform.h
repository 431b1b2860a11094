#pragma once
// A whole platform of doubles, and a runtime package scripted by the test.
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Doubles.h"
#include "MemoryFileSystem.h"
#include "runtimepkg/RuntimePackage.h"
#include "updater/UpdaterContext.h"

namespace doubles {

struct TestPlatform {
    MemoryFileSystem fs;
    FakeClock clock;
    FixedRegional regional;
    FakeSystem system;
    IconvCodec codec;
    FakeProcesses processes;
    RecordingShell shell;
    RecordingWindow window;
    ScriptedDialogs dialogs;
    ScriptedHttp http;
    OpenSslCrypto crypto;
    MapProfile profile;
    platform::Platform os{fs, clock, regional, system, codec, processes, shell, window, dialogs, http, crypto, profile};
};

// A remote module answered by the test: each call goes to `onCall`, whose
// result or exception is the call's.
class ScriptedChannel : public runtimepkg::RpcChannel {
public:
    struct Call {
        std::string host;
        int port;
        std::string module, method;
        std::vector<runtimepkg::Variant> params;
    };
    std::function<void(const std::string& module)> onOpen;  // throw to refuse
    std::function<runtimepkg::Variant(const Call&)> onCall;
    std::vector<std::string> opens;
    std::vector<Call> calls;

    void Open(const std::string& host, int port, const std::string& module) override;
    runtimepkg::Variant Call(const std::string& host, int port, const std::string& module, const std::string& method,
                             const std::vector<runtimepkg::Variant>& params) override;
};

// The runtime package with settings, downloads and the alert scripted by the
// test; every download call is recorded.
class FakeRuntimePackage : public runtimepkg::RuntimePackage {
public:
    explicit FakeRuntimePackage(TestPlatform& p) : p_(p) {}

    std::string webUrl = "127.0.0.1";
    int webPort = 8090;
    std::string workingDirectory = "C:\\Kal\\Dados\\Trabalho\\";
    ScriptedChannel channel;

    struct BplCall {
        std::string target, archive;
        platform::DateTime date;
        std::string firstLine;
    };
    struct ExeCall {
        std::vector<std::string> paths, lines;
        std::string firstLine;
    };
    struct AtuCall {
        std::string zipPath, connectionText, serverDate;
    };
    std::vector<BplCall> bplCalls;
    // Each list ExpectBPLFiles was given, in order.
    std::vector<std::vector<Dwnldftp::ExpectedBPLFile>> expectedBpl;
    std::vector<ExeCall> exeCalls;
    std::vector<AtuCall> atuCalls;
    // Throw from these to make a download fail (or return false from
    // onGetAtuGerKal); by default each places the file, GetAtuGerKal an
    // archive holding the file with PeripheralContents. The archive that
    // onGetAtuGerKal leaves at the call's zipPath is what the server sent:
    // GetAtuGerKal takes its bytes at once and removes it, and places from
    // those bytes, as the real package places from the archive it verified.
    std::function<void(const BplCall&)> onGetBPLFile;
    std::function<void(const ExeCall&)> onGetExeFile;
    std::function<bool(const AtuCall&)> onGetAtuGerKal;
    // When set, GetAtuGerKal's answer in place of all of the above (the real
    // package's downloads, say).
    std::function<std::unique_ptr<runtimepkg::HeldArchive>(const AtuCall&)> downloads;
    std::string lastFailure;  // what LastFailure gives
    // The signed stamp of the archive GetAtuGerKal holds: set by each call to
    // the stamp of its server date (a release signed at that very second);
    // onGetAtuGerKal may change it.
    std::string signedStamp;

    struct AlertCall {
        std::string text;
        platform::AlertType type;
        std::vector<std::string> captions;
        int a, b, c;
    };
    std::vector<AlertCall> alertCalls;
    std::deque<int> alertResults;  // an empty script answers 0 (do not retry)

    std::vector<std::string> settingsNotes;  // given once, as the real package does
    std::vector<std::string> TakeSettingsNotes() override { return std::exchange(settingsNotes, {}); }

    std::string WebURL() override { return webUrl; }
    int WebPort() override { return webPort; }
    std::string WorkingDirectory() override { return workingDirectory; }
    void GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                    const std::string& firstLine) override;
    void ExpectBPLFiles(const std::vector<Dwnldftp::ExpectedBPLFile>& next) override { expectedBpl.push_back(next); }
    void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                    const std::string& firstLine, bool& flag) override;
    std::unique_ptr<runtimepkg::HeldArchive> GetAtuGerKal(const std::string& zipPath, const std::string& connectionText,
                                                          const std::string& serverDate) override;
    std::string LastFailure() override { return lastFailure; }
    runtimepkg::RpcChannel& Channel() override { return channel; }
    int MsgAlertEx(const std::string& text, platform::AlertType type, const std::vector<std::string>& captions, int a,
                   int b, int c) override;

private:
    TestPlatform& p_;
};

// What the fake package's peripheral archives hold for a file.
inline std::string PeripheralContents(const std::string& file) { return "new " + file; }

// The platform, the package and the updater's context, with the
// installation in C:\Kal\.
struct UpdaterFixture {
    TestPlatform p;
    FakeRuntimePackage pacote{p};
    std::unique_ptr<updater::UpdaterContext> ctx;

    UpdaterFixture();
    // The log file of the fixture's month, or "" when none was written.
    std::string LogFile() const;
    std::vector<std::string> LogFileLines() const;  // split at CR LF
};

}  // namespace doubles
