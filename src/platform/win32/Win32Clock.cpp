/*
 * Reads the local time and sleeps on the calling thread, first running the beforeWait hook if one
 * is set.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Clock.h"

#include "platform/win32/Win32Time.h"

namespace win32 {

platform::DateTime Clock::Now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return FromSystemTime(st);
}

void Clock::Sleep(std::uint32_t milliseconds) {
    if (beforeWait) beforeWait();
    ::Sleep(milliseconds);
}

}  // namespace win32
