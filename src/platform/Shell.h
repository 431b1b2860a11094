#pragma once
// Starting programs.
#include <cstdint>
#include <string>

namespace platform {

enum ShowCommand : int { kSwHide = 0, kSwShowNormal = 1 };

enum class RunResult { NotStarted, Ended, TimedOut };

class Shell {
public:
    virtual ~Shell() = default;
    // ShellExecute; ownerIsApplication selects the application's window as
    // owner (else none). Empty verb means the default action. Returns the
    // system's result code (> 32 is success).
    virtual std::intptr_t ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                                       const std::string& parameters, const std::string& directory,
                                       int showCommand) = 0;
    // Starts a command line (CreateProcess, no interpreter) and waits at most timeoutMs for
    // the program to end; one still running then is left to run. exitCode is the
    // program's exit code when it Ended, else 0.
    // Starts program (a full path, never looked up) with commandLine (the
    // program's own name first) in directory, and does not wait; false when
    // it could not be started. Nothing of directory is expanded.
    virtual bool Start(const std::string& program, const std::string& commandLine, const std::string& directory,
                       int showCommand) = 0;
    virtual RunResult RunAndWait(const std::string& commandLine, int showCommand, std::uint32_t timeoutMs,
                                 std::uint32_t& exitCode) = 0;
};

}  // namespace platform
