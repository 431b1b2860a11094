#pragma once
#include <cstdint>

#include "platform/DateTime.h"

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual DateTime Now() = 0;  // local wall clock
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

}  // namespace platform
