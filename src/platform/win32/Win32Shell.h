#pragma once
// Starting programs through the shell.
#include <functional>

#include "platform/Shell.h"

namespace win32 {

class Application;

class Shell : public platform::Shell {
public:
    // app may be null: then there is no application window to own anything.
    explicit Shell(Application* app) : app_(app) {}
    std::intptr_t ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                               const std::string& parameters, const std::string& directory, int showCommand) override;
    bool Start(const std::string& program, const std::string& commandLine, const std::string& directory,
               int showCommand) override;
    platform::RunResult RunAndWait(const std::string& commandLine, int showCommand, std::uint32_t timeoutMs,
                                   std::uint32_t& exitCode) override;
    // Called before waiting for a started program (the window shows what is
    // pending).
    std::function<void()> beforeWait;

private:
    Application* app_;
};

}  // namespace win32
