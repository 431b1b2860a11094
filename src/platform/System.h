#pragma once
// The running program and the operating system around it.
#include <string>

namespace platform {

enum class MutexResult { Created, AlreadyExists, Failed };

class System {
public:
    virtual ~System() = default;
    virtual std::string ExecutablePath() = 0;                // full path of the running program
    virtual std::string CommandLineArgument(int index) = 0;  // 1-based; "" when missing
    // The system folder that a 32-bit program sees as its own: on 64-bit
    // Windows the 32-bit one (e.g. C:\windows\syswow64), else the one system
    // folder; no trailing '\'.
    virtual std::string SystemDirectoryOf32BitPrograms() = 0;
    // The system folder of the machine's own architecture, as this process
    // reaches it (C:\windows\system32 on 64-bit Windows; for a 32-bit process
    // there its Sysnative alias, System32 being redirected for it); no trailing '\'.
    // Its tools (regsvr32.exe, cmd.exe) handle programs of either architecture.
    virtual std::string NativeSystemDirectory() = 0;
    // Creates (or opens) the named mutex and keeps its handle until the
    // process ends; on AlreadyExists the handle is closed again.
    virtual MutexResult CreateNamedMutex(const std::string& name) = 0;
};

}  // namespace platform
