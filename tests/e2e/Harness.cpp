/*
 * Starts processes without a shell, follows them by polling, and gives each test its own program
 * folder under drive_c of the Wine prefix. Spawn is the common start for both Child, which
 * discards the program's output, and RunCommand, which collects it through a pipe. An
 * Installation's unique folder name ties the rest together: it appears in the command lines of
 * what it starts, so KillProcesses can find them and Tool can pass it on to a helper. Results are
 * read back from the log file the program leaves in that folder.
 */
#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Iconv.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The non-ASCII bytes are written as escapes, so the source file's encoding plays no part. A hex
// escape takes in every hex digit that follows, so the character after one must not be such a
// digit.
const char* const kCaptionUtf8 = " Atualiza\xC3\xA7\xC3\xA3o do Sistema Kalimbo (Bpl\xC2\xB4s e demais arquivos)";

namespace {

std::string Wine() { return KALBPL_WINE; }

// Standard input and standard error go to /dev/null, and so does standard output when stdoutFd is
// negative. An empty cwd keeps the caller's directory. posix_spawnp returns its error number
// instead of setting errno, so the exception text is built from rc.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, int stdoutFd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    // Close-on-exec keeps this descriptor itself out of the child; the copies made by dup2 do not
    // inherit the flag and stay open there.
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (stdoutFd < 0 && devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    if (devnull >= 0) {
        posix_spawn_file_actions_adddup2(&actions, devnull, 0);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull >= 0) close(devnull);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

std::atomic<int> counter{0};

}  // namespace

std::string WinePrefix() {
    const char* p = std::getenv("WINEPREFIX");
    return p ? p : "";
}

std::string ArtifactsDir() { return KALBPL_E2E_ARTIFACTS; }

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of the next statement, and
    // a program started afterwards sees the written file.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string ToolFile(const std::string& exe) { return std::string(KALBPL_TOOLS_DIR) + "/" + exe; }

std::string Cp1252ToUtf8(const std::string& ansi) { return testtext::IconvExact("UTF-8", "CP1252", ansi); }
std::string Utf8ToCp1252(const std::string& utf8) { return testtext::IconvExact("CP1252", "UTF-8", utf8); }

Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
    started_ = std::chrono::steady_clock::now();
    pid_ = Spawn(argv, cwd, -1);
}

Child::~Child() {
    // Running reaps a child that has already ended, so the signal goes only to a pid that is still
    // ours. The wait after the kill reaps the child and leaves no zombie.
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(5s);
    }
}

// A process can be reaped only once, so the status is kept and later calls return it at once. A
// zero timeout polls a single time. Exit code 3 gives 3, and death by signal 9 gives 128 + 9 =
// 137. The end time is when the poll noticed it, which may be some 50 ms late.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            ended_ = std::chrono::steady_clock::now();
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Tests whether a status is present, not its value, so an exit status of 0 counts as ended. The
// call may reap the child and set status_.
bool Child::Running() { return !status_ && !Wait(0ms); }

// Does not escalate: a process that outlives grace keeps running until the destructor kills it.
void Child::Stop(int signal, std::chrono::milliseconds grace) {
    if (!Running()) return;
    kill(pid_, signal);
    Wait(grace);
}

ToolResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = Spawn(argv, "", fds[1]);
    close(fds[1]);
    // With a blocking read, a silent child would hold the loop and the deadline would never be
    // checked.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
        int st = 0;
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (ended && n <= 0) break;
        // On time-out the status is -1, while the output read so far is kept.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            result.status = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    close(fds[0]);
    std::erase(result.output, '\r');
    return result;
}

Installation::Installation(const std::string& name) {
    const std::string prefix = WinePrefix();
    if (prefix.empty()) throw std::runtime_error("WINEPREFIX is not set: run the tests through scripts/with-wine.sh");
    // The pid separates test processes running at the same time, the counter the installations
    // within one: "install" may become "install-4711-1".
    folder_ = name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const fs::path dir = fs::path(prefix) / "drive_c" / "kalbpl-e2e" / folder_;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(fs::path(KALBPL_DIST_DIR) / "KalBpl.exe", dir / "KalBpl.exe");
    unixDir_ = dir.string() + "/";
    windowsDir_ = "C:\\kalbpl-e2e\\" + folder_ + "\\";
}

Installation::~Installation() {
    // Processes go first, since a running one could still write into the folder during removal.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    KillProcesses();
    std::error_code ec;
    if (!std::getenv("KALBPL_E2E_KEEP")) fs::remove_all(unixDir_, ec);
}

std::unique_ptr<Child> Installation::Start(const std::string& argument) const { return Run("KalBpl.exe", argument); }

std::unique_ptr<Child> Installation::Run(const std::string& exe, const std::string& argument) const {
    // The full Windows path puts the folder name into the command line, which KillProcesses
    // searches for.
    std::vector<std::string> argv{Wine(), windowsDir_ + exe};
    if (!argument.empty()) argv.push_back(argument);
    return std::make_unique<Child>(argv, unixDir_);
}

int Installation::KillProcesses() const {
    // Wine shows a process's Windows command line as its own, so the folder's
    // unique name finds them all, whoever started them.
    const auto matching = [this] {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid == getpid()) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(folder_) != std::string::npos) pids.push_back(pid);
        }
        return pids;
    };
    const auto found = matching();
    for (const pid_t pid : found) kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A killed process that nobody has reaped yet shows an empty command line, so it no longer
    // matches and cannot hold up this loop.
    while (!found.empty() && !matching().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return static_cast<int>(found.size());
}

std::vector<std::string> Installation::LogLines() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    // The name follows the local month at the time of the call: month 03 of year 24 gives
    // Log_Baixa0324.txt.
    std::strftime(name, sizeof name, "Log_Baixa%m%y.txt", &tm);
    std::ifstream in(unixDir_ + "Dados/Kal_Bpl/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(text.substr(start, p - start));
    // The marker makes an unfinished last line differ from the expected text: "a\r\nb" yields "a"
    // and "b<no CR LF>".
    if (start < text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
    return lines;
}

std::vector<std::string> Installation::LogTexts() const {
    static const std::regex stamp(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - )");
    std::vector<std::string> texts;
    for (const auto& line : LogLines()) {
        std::smatch m;
        // The pattern is anchored at the start, so the match length, 22 characters, is exactly the
        // prefix to cut.
        texts.push_back(std::regex_search(line, m, stamp) ? line.substr(m.length(0)) : line);
    }
    return texts;
}

bool Installation::WaitForLastLine(const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto texts = LogTexts();
        // Compares raw log bytes, so text with accents must be given in the log's ANSI encoding,
        // not UTF-8.
        if (!texts.empty() && texts.back() == text) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

ToolResult Installation::Tool(const std::string& exe, std::vector<std::string> args,
                              std::chrono::seconds timeout) const {
    std::vector<std::string> argv{Wine(), ToolFile(exe), "--process", folder_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, timeout);
}

}  // namespace e2e
