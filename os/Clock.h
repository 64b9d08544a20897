#pragma once
// The system clock and the local time zone.
#include <cstdint>

#include "base/DateTime.h"

namespace Veridane::Os::Clock {

Base::DateTimeOffset UtcNow();
// The current time with the local offset from UTC.
Base::DateTimeOffset LocalNow();
// The local offset in force at a UTC instant.
int LocalOffsetMinutes(std::int64_t utcTicks);
// The local offset for a wall-clock time of the local zone (given as ticks of that wall clock).
int LocalOffsetMinutesForLocal(std::int64_t localTicks);

}  // namespace Veridane::Os::Clock
