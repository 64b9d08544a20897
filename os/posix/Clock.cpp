/*
 * Wall-clock time for POSIX builds: UTC from CLOCK_REALTIME and the local zone's offset from
 * localtime_r, in DateTimeOffset ticks.
 */
#include "os/Clock.h"

#include <time.h>

namespace Veridane::Os::Clock {

namespace {

using Base::DateTimeOffset;

// Division truncates toward zero, so ticks before the epoch round toward it.
std::int64_t UnixSecondsOf(std::int64_t ticks) {
    return (ticks - DateTimeOffset::UnixEpochTicks) / DateTimeOffset::TicksPerSecond;
}

}  // namespace

DateTimeOffset UtcNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Dividing nanoseconds by 100 gives ticks of 100 ns.
    return DateTimeOffset::FromUtcTicks(DateTimeOffset::UnixEpochTicks +
                                        static_cast<std::int64_t>(ts.tv_sec) * DateTimeOffset::TicksPerSecond +
                                        ts.tv_nsec / 100);
}

int LocalOffsetMinutes(std::int64_t utcTicks) {
    time_t t = static_cast<time_t>(UnixSecondsOf(utcTicks));
    tm local{};
    // A time localtime_r cannot convert reads as offset 0.
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

int LocalOffsetMinutesForLocal(std::int64_t localTicks) {
    // The offset of the zone at the instant this wall-clock time first maps to.
    int guess = LocalOffsetMinutes(localTicks);
    // For 12:00 local at UTC+2, the guess is +120, so the instant checked is 10:00 UTC.
    return LocalOffsetMinutes(localTicks - guess * DateTimeOffset::TicksPerMinute);
}

DateTimeOffset LocalNow() {
    DateTimeOffset now = UtcNow();
    return now.ToOffset(LocalOffsetMinutes(now.UtcTicks));
}

}  // namespace Veridane::Os::Clock
