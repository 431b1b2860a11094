#pragma once
// Running processes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
    std::uint32_t id = 0;
    std::string exeFile;  // image name as the snapshot reports it
};

class Processes {
public:
    virtual ~Processes() = default;
    // Every running process; empty when no snapshot could be taken.
    virtual std::optional<std::vector<ProcessEntry>> Snapshot() = 0;
    // Opens the process with the terminate right alone and terminates it.
    // False when it could not be opened.
    virtual bool Terminate(std::uint32_t id, std::uint32_t exitCode) = 0;
};

}  // namespace platform
