/*
 * Reads the system clock and the local time zone through Win32. It converts between FILETIME
 * ticks, which count from 1601, and DateTimeOffset ticks by adding or removing FileTimeEpochTicks.
 * Local offsets come from a round trip through SYSTEMTIME, and they fall back to zero minutes when
 * any conversion fails.
 */
#include "os/Clock.h"

#include <windows.h>

namespace Veridane::Os::Clock {

namespace {

using Base::DateTimeOffset;

std::int64_t TicksOf(const FILETIME& ft) {
    return ((static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) +
           DateTimeOffset::FileTimeEpochTicks;
}

FILETIME FileTimeOf(std::int64_t ticks) {
    std::int64_t v = ticks - DateTimeOffset::FileTimeEpochTicks;
    // An instant before the FILETIME start cannot be represented, so it is clamped to that start.
    if (v < 0) v = 0;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

}  // namespace

DateTimeOffset UtcNow() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return DateTimeOffset::FromUtcTicks(TicksOf(ft));
}

// SYSTEMTIME holds whole milliseconds: both sides of the difference are taken from the same
// cut instant, so that a fraction below a millisecond cannot take a minute off the offset.
int LocalOffsetMinutes(std::int64_t utcTicks) {
    FILETIME utc = FileTimeOf(utcTicks);
    SYSTEMTIME utcSystem{}, localSystem{};
    FILETIME utcCut{}, local{};
    if (!FileTimeToSystemTime(&utc, &utcSystem) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utcSystem, &localSystem) ||
        !SystemTimeToFileTime(&utcSystem, &utcCut) || !SystemTimeToFileTime(&localSystem, &local))
        return 0;
    return static_cast<int>((TicksOf(local) - TicksOf(utcCut)) / DateTimeOffset::TicksPerMinute);
}

// Answers the opposite question for a local time: the offset that applies to it, found by
// converting it to UTC with the current time zone rules and cutting both sides alike.
int LocalOffsetMinutesForLocal(std::int64_t localTicks) {
    FILETIME local = FileTimeOf(localTicks);
    SYSTEMTIME localSystem{}, utcSystem{};
    FILETIME localCut{}, utc{};
    if (!FileTimeToSystemTime(&local, &localSystem) ||
        !TzSpecificLocalTimeToSystemTime(nullptr, &localSystem, &utcSystem) ||
        !SystemTimeToFileTime(&localSystem, &localCut) || !SystemTimeToFileTime(&utcSystem, &utc))
        return 0;
    return static_cast<int>((TicksOf(localCut) - TicksOf(utc)) / DateTimeOffset::TicksPerMinute);
}

DateTimeOffset LocalNow() {
    DateTimeOffset now = UtcNow();
    // Uses the offset for the very instant just read, so the result shows that one instant at the
    // offset that applies to it.
    return now.ToOffset(LocalOffsetMinutes(now.UtcTicks));
}

}  // namespace Veridane::Os::Clock
