#pragma once
// The local wall clock.
#include "platform/Clock.h"

namespace win32 {

class Clock : public platform::Clock {
public:
    platform::DateTime Now() override;
    void Sleep(std::uint32_t milliseconds) override;
};

}  // namespace win32
