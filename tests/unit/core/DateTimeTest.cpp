/*
 * Checks the ISO 8601 text form of DateTimeOffset in both directions. Formatting writes the
 * fraction of a second without trailing zeros and always writes an offset. Parsing reads that text
 * back to the same UTC ticks and offset, and it also accepts shorter forms. When the text carries
 * no offset, parsing calls the zone callback given as its second argument with the local wall
 * ticks. Further cases pin the texts the parser refuses, comparison by instant, and the round trip
 * from FromLocal through ToCivil.
 */
#include "base/DateTime.h"

#include <gtest/gtest.h>

#include "os/Clock.h"

namespace Veridane::Base {
namespace {

// The fraction argument to FromLocal counts 100 ns ticks, seven digits per second, so 5'000'000
// formats as .5 and 120'000 (0.012 s) as .012. The last argument is the offset in minutes, so -330
// writes -05:30.
TEST(DateTime, FormatsTheFractionWithoutTrailingZerosAndAlwaysTheOffset) {
    struct Case {
        DateTimeOffset value;
        const char* text;
    };
    const Case cases[] = {
        {DateTimeOffset::MinValue(), "0001-01-01T00:00:00+00:00"},
        {*DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 9, 5'000'000, 0), "2025-03-02T14:05:09.5+00:00"},
        {*DateTimeOffset::FromLocal(2024, 2, 29, 23, 59, 59, 9'999'999, -330), "2024-02-29T23:59:59.9999999-05:30"},
        {*DateTimeOffset::FromLocal(2000, 12, 31, 0, 0, 0, 120'000, 60), "2000-12-31T00:00:00.012+01:00"},
        {*DateTimeOffset::FromLocal(9999, 12, 31, 23, 59, 59, 9'999'999, 0), "9999-12-31T23:59:59.9999999+00:00"},
        {*DateTimeOffset::FromLocal(1900, 3, 1, 1, 2, 3, 0, 840), "1900-03-01T01:02:03+14:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIso8601(c.value), c.text);
        // UtcTicks and OffsetMinutes are compared one by one because == on the values compares
        // only the instant (see ComparesByTheInstant), which would let a lost offset pass.
        auto parsed = ParseIso8601(c.text, Veridane::Os::Clock::LocalOffsetMinutesForLocal);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->UtcTicks, c.value.UtcTicks) << c.text;
        EXPECT_EQ(parsed->OffsetMinutes, c.value.OffsetMinutes) << c.text;
    }
}

TEST(DateTime, ReadsTheShorterFormsOfIso8601) {
    struct Case {
        const char* text;
        DateTimeOffset expected;
    };
    // "Z" reads as offset 0, a missing seconds field as 0, and "+02" without minutes as 120.
    const Case cases[] = {
        {"2025-03-02T14:05:09Z", *DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 9, 0, 0)},
        {"2025-03-02T14:05Z", *DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 0, 0, 0)},
        {"2025-03-02T14:05:09+02", *DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 9, 0, 120)},
        {"2025-03-02T14:05:09.123456789+00:00", *DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 9, 1'234'567, 0)},
    };
    for (const auto& c : cases) {
        auto parsed = ParseIso8601(c.text, Veridane::Os::Clock::LocalOffsetMinutesForLocal);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->UtcTicks, c.expected.UtcTicks) << c.text;
        EXPECT_EQ(parsed->OffsetMinutes, c.expected.OffsetMinutes) << c.text;
    }
}

// A zone five and a half hours east of UTC that notes the wall time it was asked about.
std::int64_t askedWallTicks = 0;
// A zone callback takes the wall ticks as written and returns the offset in minutes. Recording its
// argument lets the test check what the parser asked.
int FiveThirtyEast(std::int64_t localTicks) {
    askedWallTicks = localTicks;
    return 330;
}

TEST(DateTime, TextWithoutAnOffsetIsTheWallClockOfTheZoneAsked) {
    // What the platform's zone makes of it is pinned per zone by the LocalTime cases.
    auto wall = *DateTimeOffset::FromLocal(2025, 7, 1, 12, 0, 0, 1'234'567, 0);
    auto parsed = ParseIso8601("2025-07-01T12:00:00.1234567", FiveThirtyEast);
    ASSERT_TRUE(parsed);
    // FromLocal with offset 0 gives UtcTicks equal to the wall ticks, so this checks that the zone
    // was asked about 12:00:00.1234567 as written. The parsed value keeps that as LocalTicks, and
    // its instant lies 5 h 30 min earlier.
    EXPECT_EQ(askedWallTicks, wall.UtcTicks);
    EXPECT_EQ(parsed->OffsetMinutes, 330);
    EXPECT_EQ(parsed->LocalTicks(), wall.UtcTicks);
    EXPECT_EQ(FormatIso8601(*parsed), "2025-07-01T12:00:00.1234567+05:30");

    auto date = ParseIso8601("2025-07-01", FiveThirtyEast);
    ASSERT_TRUE(date);
    // A bare date is read as that day's local midnight, counted on the same day scale as
    // DaysFromCivil.
    EXPECT_EQ(date->LocalTicks(), DaysFromCivil(2025, 7, 1) * DateTimeOffset::TicksPerDay);
    EXPECT_EQ(date->OffsetMinutes, 330);

    // Reset first, so the value left by the earlier parses cannot satisfy the check below.
    askedWallTicks = 0;
    ASSERT_TRUE(ParseIso8601("2025-07-01T12:00:00+01:00", FiveThirtyEast));
    EXPECT_EQ(askedWallTicks, 0) << "an offset in the text leaves the zone unasked";
}

// Among the refusals: 2025 is not a leap year, hour 24 and minute 60 are out of range, a dot with
// no digits is refused, as are a space instead of T, a one-digit offset hour, a lowercase z and
// trailing text. 0001-01-01 at +01:00 falls an hour before the earliest value, and +15:00 lies
// past the +14:00 accepted above.
TEST(DateTime, RefusesWhatIsNotADateTime) {
    for (const char* text : {"", "2025", "2025-3-02", "2025-13-01", "2025-02-29", "2025-02-30T00:00:00Z",
                             "2025-03-02T24:00:00Z", "2025-03-02T14:60:00Z", "2025-03-02T14:05:09.Z",
                             "2025-03-02 14:05:09Z", "2025-03-02T14:05:09+2:00", "2025-03-02T14:05:09+02:60",
                             "2025-03-02T14:05:09z", "2025-03-02T14:05:09Z ", "0001-01-01T00:00:00+01:00",
                             "0000-01-01T00:00:00Z", "2025-03-02T14:05:09+15:00"})
        EXPECT_FALSE(ParseIso8601(text, Veridane::Os::Clock::LocalOffsetMinutesForLocal)) << text;
}

TEST(DateTime, ComparesByTheInstant) {
    auto utc = *DateTimeOffset::FromLocal(2025, 3, 2, 12, 0, 0, 0, 0);
    auto plusTwo = *DateTimeOffset::FromLocal(2025, 3, 2, 14, 0, 0, 0, 120);
    // 12:00 UTC and 14:00 at +02:00 are one instant, so they compare equal. Adding a chrono
    // duration moves the instant, and subtracting two values yields a duration.
    EXPECT_EQ(utc, plusTwo);
    EXPECT_LT(utc, plusTwo + std::chrono::seconds(1));
    EXPECT_EQ((plusTwo + std::chrono::hours(24)) - utc, std::chrono::hours(24));
}

// The years cover year 1, leap centuries (400, 1600, 2000), non-leap centuries (100, 1900), a
// common and a leap year, and 9999. Day 28 in February and day 30 otherwise exist in every month.
// Offset 0 makes UtcTicks the wall time, so ToCivil must return the fields given to FromLocal,
// down to 16 fraction ticks.
TEST(DateTime, CivilConversionAgreesAcrossTheCalendar) {
    for (int year : {1, 4, 100, 400, 1600, 1900, 2000, 2023, 2024, 9999})
        for (int month = 1; month <= 12; ++month) {
            auto value = *DateTimeOffset::FromLocal(year, month, month == 2 ? 28 : 30, 13, 14, 15, 16, 0);
            CivilTime t = ToCivil(value.UtcTicks);
            EXPECT_EQ(t.Year, year);
            EXPECT_EQ(t.Month, month);
            EXPECT_EQ(t.Day, month == 2 ? 28 : 30);
            EXPECT_EQ(t.Hour, 13);
            EXPECT_EQ(t.Second, 15);
            EXPECT_EQ(t.FractionTicks, 16);
        }
}

}  // namespace
}  // namespace Veridane::Base
