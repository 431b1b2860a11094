#pragma once
// The running program: its path, its command line, the system folder of
// 32-bit programs, the named mutex.
#include "platform/System.h"

namespace win32 {

class System : public platform::System {
public:
    std::string ExecutablePath() override;
    std::string CommandLineArgument(int index) override;
    std::string SystemDirectoryOf32BitPrograms() override;
    std::string NativeSystemDirectory() override;
    platform::MutexResult CreateNamedMutex(const std::string& name) override;
};

// Splits a command line as the program's runtime does: characters up to the
// blank separate arguments, double quotes group blanks into one and are
// removed, and a pair of quotes before an argument is skipped. Index 0 is
// the program; "" when there is no such argument.
std::wstring CommandLineArgumentOf(const std::wstring& commandLine, int index);

}  // namespace win32
