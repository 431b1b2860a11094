#pragma once
// Test doubles of the platform interfaces: a clock that does not sleep,
// fixed Brazilian regional formats, a recorded window, scripted dialogs,
// recorded processes and programs started.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Platform.h"

namespace doubles {

// How a log line is stamped at FakeClock's first reading, under FixedRegional.
inline const std::string kLogStamp = "17/06/2024 10:05:33 - ";

class FakeClock : public platform::Clock {
public:
    platform::DateTime now = platform::DateTime::Encode({2024, 6, 17, 10, 5, 33, 0});
    std::vector<std::uint32_t> sleeps;
    platform::DateTime Now() override { return now; }
    void Sleep(std::uint32_t ms) override {
        sleeps.push_back(ms);
        now = platform::DateTime::FromMilliseconds(now.Milliseconds() + ms);
    }
};

// dd/mm/yyyy and hh:nn:ss, as a register with Brazilian settings shows them.
class FixedRegional : public platform::Regional {
public:
    // The long time form of the regional settings; a form with AM/PM does not parse back.
    enum class TimeForm { Seconds, NoSeconds, AmPm };
    TimeForm timeForm = TimeForm::Seconds;

    std::string ShortDate(platform::DateTime t) override;
    std::string LongTime(platform::DateTime t) override;
    std::optional<platform::DateTime> ParseDateTime(const std::string& text) override;
};

class FakeSystem : public platform::System {
public:
    std::string executablePath = "C:\\Kal\\KalBpl.exe";
    std::vector<std::string> arguments;  // argument 1 first
    platform::MutexResult mutexResult = platform::MutexResult::Created;
    std::vector<std::string> mutexesCreated;

    std::string ExecutablePath() override { return executablePath; }
    std::string CommandLineArgument(int index) override {
        return index >= 1 && index <= static_cast<int>(arguments.size()) ? arguments[index - 1] : "";
    }
    std::string systemDirectoryOf32BitPrograms = "C:\\windows\\syswow64";
    std::string SystemDirectoryOf32BitPrograms() override { return systemDirectoryOf32BitPrograms; }
    std::string nativeSystemDirectory = "C:\\windows\\system32";
    std::string NativeSystemDirectory() override { return nativeSystemDirectory; }
    platform::MutexResult CreateNamedMutex(const std::string& name) override {
        mutexesCreated.push_back(name);
        return mutexResult;
    }
};

// Windows-1252 and code page 850 through iconv.
class IconvCodec : public platform::TextCodec {
public:
    std::string AnsiToUtf8(const std::string& ansi) override;
    std::string Utf8ToAnsi(const std::string& utf8) override;
    std::optional<std::string> Utf8ToAnsiExact(const std::string& utf8) override;
    std::string OemToUtf8(const std::string& oem) override;
    std::optional<std::string> AnsiToOem(const std::string& ansi) override;
};

class FakeProcesses : public platform::Processes {
public:
    bool snapshotFails = false;
    std::vector<platform::ProcessEntry> running;
    std::vector<std::uint32_t> unopenable;  // ids that cannot be opened
    std::vector<std::uint32_t> terminated;  // ids, in order
    std::vector<std::uint32_t> exitCodes;
    int snapshots = 0;

    std::optional<std::vector<platform::ProcessEntry>> Snapshot() override;
    bool Terminate(std::uint32_t id, std::uint32_t exitCode) override;
};

class RecordingShell : public platform::Shell {
public:
    struct Call {
        bool ownerIsApplication;
        std::string verb, file, parameters, directory;
        int show;
    };
    std::vector<Call> shellExecutes;
    std::intptr_t ShellExecute(bool owner, const std::string& verb, const std::string& file,
                               const std::string& parameters, const std::string& directory, int show) override {
        shellExecutes.push_back({owner, verb, file, parameters, directory, show});
        return 42;
    }
    struct Start {
        std::string program, commandLine, directory;
        int show;
    };
    std::vector<Start> starts;
    bool startResult = true;  // what every Start answers
    bool Start(const std::string& program, const std::string& commandLine, const std::string& directory,
               int show) override {
        starts.push_back({program, commandLine, directory, show});
        return startResult;
    }
    struct Run {
        std::string commandLine;
        int show;
        std::uint32_t timeoutMs;
    };
    std::vector<Run> runs;
    // The result of each RunAndWait in turn; Ended once the script is empty.
    std::deque<platform::RunResult> runResults;
    // The exit code of each command that Ended, in turn; 0 once the script is empty.
    std::deque<std::uint32_t> exitCodes;
    // Called as each command starts, to look at the disk as the command sees it.
    std::function<void(const std::string& commandLine)> onRun;
    platform::RunResult RunAndWait(const std::string& cmd, int show, std::uint32_t timeoutMs,
                                   std::uint32_t& exitCode) override {
        runs.push_back({cmd, show, timeoutMs});
        if (onRun) onRun(cmd);
        platform::RunResult r = platform::RunResult::Ended;
        if (!runResults.empty()) {
            r = runResults.front();
            runResults.pop_front();
        }
        exitCode = 0;
        if (r == platform::RunResult::Ended && !exitCodes.empty()) {
            exitCode = exitCodes.front();
            exitCodes.pop_front();
        }
        return r;
    }
};

// Records what the updater does to the main window, in order.
class RecordingWindow : public platform::MainWindow {
public:
    std::vector<std::string> logLines;
    std::vector<std::string> events;  // "show", "max=14", "pos=3", "file=Kal.exe", ...
    int progressMax = 162, progressPosition = 0;
    std::string fileCaption = "Arquivo";
    std::string finalMessageCaption = "Realizando download dos arquivos";
    bool shown = false, exitTimerEnabled = false, terminated = false;
    int closeRequests = 0;

    void Show() override {
        shown = true;
        events.push_back("show");
    }
    void AppendLogLine(const std::string& line) override { logLines.push_back(line); }
    void SetProgressMax(int max) override {
        progressMax = max;
        events.push_back("max=" + std::to_string(max));
    }
    void SetProgressPosition(int p) override {
        progressPosition = p;
        events.push_back("pos=" + std::to_string(p));
    }
    int ProgressPosition() override { return progressPosition; }
    void SetFileCaption(const std::string& c) override {
        fileCaption = c;
        events.push_back("file=" + c);
    }
    void SetFinalMessageCaption(const std::string& c) override {
        finalMessageCaption = c;
        events.push_back("final=" + c);
    }
    void EnableExitTimer() override {
        exitTimerEnabled = true;
        events.push_back("timer");
    }
    void PostCloseRequest() override {
        ++closeRequests;
        events.push_back("close");
    }
    void TerminateApplication() override {
        terminated = true;
        events.push_back("terminate");
    }
};

// Dialogs answered from a script, every question recorded.
class ScriptedDialogs : public platform::Dialogs {
public:
    std::deque<bool> confirmAnswers;  // Yes = true; an empty script answers No
    std::deque<int> alertAnswers;     // button index; an empty script closes (-1)
    std::vector<std::string> confirmations, alerts, errors;
    std::vector<std::vector<std::string>> alertButtons;
    std::vector<platform::AlertType> alertTypes;

    bool ConfirmYesNo(const std::string& text) override;
    int Alert(const std::string& caption, const std::string& text, platform::AlertType type,
              const std::vector<std::string>& buttons) override;
    void ShowError(const std::string& text) override { errors.push_back(text); }
};

class MapProfile : public platform::Profile {
public:
    // key: upper-cased "file|section|key"
    std::map<std::string, std::string> values;
    void Set(const std::string& file, const std::string& section, const std::string& key, const std::string& value);
    std::string ReadString(const std::string& file, const std::string& section, const std::string& key,
                           const std::string& def) override;
};

// SHA-256 and ECDSA P-256 through OpenSSL, as the native build checks them.
class OpenSslCrypto : public platform::Crypto {
public:
    std::unique_ptr<platform::Sha256> NewSha256() override;
    bool VerifyEcdsaP256(const std::string& publicKeyDer, const std::string& message,
                         const std::string& signature) override;

private:
    static bool Verify(const std::string& publicKeyDer, const std::string& message, const std::string& signature);
};

// An HTTP client answered by a handler the test writes.
class ScriptedHttp : public platform::HttpClient {
public:
    using Handler = std::function<platform::HttpResponse(const platform::HttpRequest&)>;
    Handler handler;
    std::vector<platform::HttpRequest> requests;
    std::size_t chunkSize = 4096;  // a streamed body arrives in pieces of this size
    // Fault injection: asked before every read from the network (each piece
    // of a streamed body, the whole answer of Send). Reset delivers half the
    // piece and fails with NetError; Short ends the body there, headers
    // (Content-Length too) as the server sent them.
    enum class NetFault { None, Reset, Short };
    std::function<NetFault(const platform::HttpRequest&)> readFault;
    // The downloader receives several archives at once: requests is kept
    // under a lock, and the handler and readFault are called one at a time,
    // unless answersTogether lets the handler of one request wait for another.
    bool answersTogether = false;
    platform::HttpResponse Send(const platform::HttpRequest& r) override;
    platform::HttpResponse Download(const platform::HttpRequest& r, const platform::BodySink& sink) override;

private:
    platform::HttpResponse Answer(const platform::HttpRequest& r);
    NetFault FaultAt(const platform::HttpRequest& r);
    std::recursive_mutex mutex_;
};

}  // namespace doubles
