#pragma once
// DateTime to and from the system's time structures (local wall clock), and
// the performance counter as nanoseconds.
#include "platform/win32/Win32Api.h"

#include <cstdint>
#include <optional>

#include "platform/DateTime.h"

namespace win32 {

// Nanoseconds of the performance counter: monotonic, for measuring intervals.
inline std::uint64_t MonotonicNanoseconds() {
    static const LONGLONG kFrequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart / kFrequency * 1000000000 +
                                      now.QuadPart % kFrequency * 1000000000 / kFrequency);
}

inline platform::DateTime FromSystemTime(const SYSTEMTIME& st) {
    return platform::DateTime::Encode(
        {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds});
}

inline SYSTEMTIME ToSystemTime(platform::DateTime t) {
    const platform::DateParts p = t.Decode();
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(p.year);
    st.wMonth = static_cast<WORD>(p.month);
    st.wDay = static_cast<WORD>(p.day);
    st.wHour = static_cast<WORD>(p.hour);
    st.wMinute = static_cast<WORD>(p.minute);
    st.wSecond = static_cast<WORD>(p.second);
    st.wMilliseconds = static_cast<WORD>(p.millisecond);
    // Day of the week: 30 December 1899 was a Saturday.
    const std::int64_t days = (t.Milliseconds() - t.TimeOfDayMs()) / platform::kMsPerDay;
    st.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 6) % 7);
    return st;
}

// A file time (UTC) as local wall-clock time, the way Explorer shows it.
inline std::optional<platform::DateTime> LocalFromFileTime(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return std::nullopt;
    return FromSystemTime(st);
}

inline std::optional<FILETIME> FileTimeFromLocal(platform::DateTime localTime) {
    const SYSTEMTIME st = ToSystemTime(localTime);
    FILETIME local, utc;
    if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) return std::nullopt;
    return utc;
}

}  // namespace win32
