#pragma once
// Runs KalBpl.exe under Wine for the end-to-end tests: a fresh installation
// folder inside the Wine prefix per test, the program as a child process,
// its monthly log, and the Win32 helper tools.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A child process, killed on destruction if it still runs.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& cwd);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the process has ended within timeout, else empty.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    // Asks the process to end with signal and waits up to grace for it: a
    // server that ends its own workers on it leaves none behind, as a kill
    // of the parent alone would.
    void Stop(int signal, std::chrono::milliseconds grace);
    std::chrono::steady_clock::time_point Started() const { return started_; }
    std::chrono::steady_clock::time_point Ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_, ended_;
};

struct ToolResult {
    int status = -1;
    std::string output;  // stdout, UTF-8 with the CRs removed
};

// Runs a command to its end (at most timeout) and takes its output.
ToolResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout);

// One installation of KalBpl.exe in drive_c of the Wine prefix.
class Installation {
public:
    // name makes the folder recognisable; a unique suffix keeps it apart.
    explicit Installation(const std::string& name);
    ~Installation();

    const std::string& UnixDir() const { return unixDir_; }        // with a trailing '/'
    const std::string& WindowsDir() const { return windowsDir_; }  // with a trailing '\'
    const std::string& FolderName() const { return folder_; }

    // Starts "wine KalBpl.exe argument" (no argument when empty).
    std::unique_ptr<Child> Start(const std::string& argument) const;
    // The same for another program of the folder (a name relative to it).
    std::unique_ptr<Child> Run(const std::string& exe, const std::string& argument) const;

    // Kills every process whose command line names this folder: what the
    // test started and what those started in turn (a script, the programs
    // it restarted). Returns how many it found; run by the destructor too.
    int KillProcesses() const;

    // The lines of this month's log file, in its ANSI bytes, without CR LF.
    std::vector<std::string> LogLines() const;
    // The same with each line's date-time prefix removed; a line without
    // one (the bare one-blank line) is kept as it is.
    std::vector<std::string> LogTexts() const;
    // Waits until the log's last line text is text; false on time-out.
    bool WaitForLastLine(const std::string& text, std::chrono::seconds timeout) const;

    // Runs a helper tool of tests/tools under Wine, kept to windows of this
    // installation's processes.
    ToolResult Tool(const std::string& exe, std::vector<std::string> args, std::chrono::seconds timeout) const;

private:
    std::string folder_, unixDir_, windowsDir_;
};

// A file's bytes ("" when it cannot be read), and a file written whole with
// its folders.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Polls done every 100 ms until it holds; false when timeout passed first.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout);

// A helper program of tests/tools (its path in the build tree).
std::string ToolFile(const std::string& exe);

// Where the tests find things, and whether Wine is set up for them.
std::string WinePrefix();  // empty when the tests do not run under scripts/with-wine.sh
std::string ArtifactsDir();
std::string Cp1252ToUtf8(const std::string& ansi);
std::string Utf8ToCp1252(const std::string& utf8);

// The main window's caption, in UTF-8 for the tools' command lines.
extern const char* const kCaptionUtf8;

}  // namespace e2e
