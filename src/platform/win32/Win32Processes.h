#pragma once
// The process snapshot and termination.
#include "platform/Processes.h"

namespace win32 {

class Processes : public platform::Processes {
public:
    std::optional<std::vector<platform::ProcessEntry>> Snapshot() override;
    bool Terminate(std::uint32_t id, std::uint32_t exitCode) override;
};

}  // namespace win32
