#pragma once
// The machine's services over the Windows API: clock, regional formats, the
// running program, code pages, processes, starting programs, settings files.
#include "platform/Clock.h"
#include "platform/Processes.h"
#include "platform/Profile.h"
#include "platform/Regional.h"
#include "platform/System.h"

namespace win32 {

class Application;

class Clock : public platform::Clock {
public:
    platform::DateTime Now() override;
    void Sleep(std::uint32_t milliseconds) override;
};

// The user's default regional formats.
class Regional : public platform::Regional {
public:
    std::string ShortDate(platform::DateTime t) override;
    std::string LongTime(platform::DateTime t) override;
    std::optional<platform::DateTime> ParseDateTime(const std::string& text) override;
};

class System : public platform::System {
public:
    std::string ExecutablePath() override;
    std::string CommandLineArgument(int index) override;
    std::string SystemDirectory() override;
    platform::MutexResult CreateNamedMutex(const std::string& name) override;
};

// Splits a command line as the program's runtime does: characters up to the
// blank separate arguments, double quotes group blanks into one and are
// removed, and a pair of quotes before an argument is skipped. Index 0 is
// the program; "" when there is no such argument.
std::wstring CommandLineArgumentOf(const std::wstring& commandLine, int index);

// Regional date-time text in the given short date format (LOCALE_SSHORTDATE
// form, e.g. "dd/MM/yyyy") and time separator; the reader behind
// Regional::ParseDateTime, open to tests with any format.
std::optional<platform::DateTime> ParseRegionalDateTime(const std::string& text, const std::string& shortDateFormat,
                                                        const std::string& timeSeparator, int currentYear);

class TextCodec : public platform::TextCodec {
public:
    std::string AnsiToUtf8(const std::string& ansi) override;
    std::string Utf8ToAnsi(const std::string& utf8) override;
    std::optional<std::string> AnsiToOem(const std::string& ansi) override;
};

class Processes : public platform::Processes {
public:
    std::optional<std::vector<platform::ProcessEntry>> Snapshot() override;
    bool Terminate(std::uint32_t id, std::uint32_t exitCode) override;
};

class Shell : public platform::Shell {
public:
    // app may be null: then there is no application window to own anything.
    explicit Shell(Application* app) : app_(app) {}
    std::intptr_t ShellExecute(bool ownerIsApplication, const std::string& verb, const std::string& file,
                               const std::string& parameters, const std::string& directory,
                               int showCommand) override;
    unsigned WinExec(const std::string& commandLine, int showCommand) override;

private:
    Application* app_;
};

class Profile : public platform::Profile {
public:
    std::string ReadString(const std::string& iniPath, const std::string& section, const std::string& key,
                           const std::string& defaultValue) override;
};

}  // namespace win32
