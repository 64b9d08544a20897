#pragma once
// An instant with the offset from UTC it was observed in, at 100 ns resolution.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Base {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

struct DateTimeOffset {
    // 100 ns intervals since 0001-01-01T00:00:00 UTC.
    std::int64_t UtcTicks = 0;
    std::int16_t OffsetMinutes = 0;

    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
    static constexpr std::int64_t TicksPerDay = 24 * 60 * TicksPerMinute;
    // 9999-12-31T23:59:59.9999999
    static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;
    // Windows file times count from 1601-01-01.
    static constexpr std::int64_t FileTimeEpochTicks = 504'911'232'000'000'000;
    static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;

    static constexpr DateTimeOffset MinValue() { return {}; }
    static DateTimeOffset FromUtcTicks(std::int64_t ticks, int offsetMinutes = 0) {
        return {ticks, static_cast<std::int16_t>(offsetMinutes)};
    }
    // year 1..9999, month 1..12, day 1..31; no range checks beyond the calendar's.
    static std::optional<DateTimeOffset> FromLocal(int year, int month, int day, int hour, int minute, int second,
                                                   std::int64_t fractionTicks, int offsetMinutes);

    std::int64_t LocalTicks() const { return UtcTicks + OffsetMinutes * TicksPerMinute; }
    DateTimeOffset ToOffset(int offsetMinutes) const { return FromUtcTicks(UtcTicks, offsetMinutes); }

    // Comparisons are by the UTC instant, as for any two observations of the same moment.
    friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) { return a.UtcTicks == b.UtcTicks; }
    friend std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) {
        return a.UtcTicks <=> b.UtcTicks;
    }
    friend DateTimeOffset operator+(DateTimeOffset a, Ticks d) { a.UtcTicks += d.count(); return a; }
    friend DateTimeOffset operator-(DateTimeOffset a, Ticks d) { a.UtcTicks -= d.count(); return a; }
    friend Ticks operator-(const DateTimeOffset& a, const DateTimeOffset& b) { return Ticks(a.UtcTicks - b.UtcTicks); }
};

struct CivilTime {
    int Year, Month, Day, Hour, Minute, Second;
    std::int64_t FractionTicks;  // below one second
};

CivilTime ToCivil(std::int64_t ticks);
std::int64_t DaysFromCivil(int year, int month, int day);

// 2025-03-02T14:05:09.5+00:00: the fraction without trailing zeros, the offset always written.
std::string FormatIso8601(const DateTimeOffset& value);

// The offset from UTC, in minutes, of the local zone at a wall-clock time of that zone (given as
// ticks of the wall clock).
using LocalOffsetForLocal = int (*)(std::int64_t localTicks);

// ISO 8601 extended form: a date, optionally "T" and hh:mm[:ss[.fraction]], optionally "Z" or
// a sign with hh[:mm]. Without an offset the text is local time, whose offset the zone function
// gives. Only the first seven fraction digits count.
std::optional<DateTimeOffset> ParseIso8601(std::string_view text, LocalOffsetForLocal localOffset);

}  // namespace Veridane::Base
