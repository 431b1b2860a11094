#pragma once
// The local wall clock.
#include <functional>

#include "platform/Clock.h"

namespace win32 {

class Clock : public platform::Clock {
public:
    platform::DateTime Now() override;
    void Sleep(std::uint32_t milliseconds) override;
    // Called before each sleep (the window shows what is pending).
    std::function<void()> beforeWait;
};

}  // namespace win32
