// The arithmetic of the desktop readings: stick sectors, idle time across the tick wrap, the
// controllers' hash, and what a signature check's result code stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/Authenticode.h"
#include "platform/Foreground.h"

namespace {

using namespace Veridane::Platform;
using Foreground::Direction;

// Direction returns 0 while the stick's length, not each axis alone, is below the dead zone:
// (5550,5550) has length about 7848.9 and reads 0, (5551,5551) about 7850.3 and reads 6. A length
// equal to the dead zone, as (7849,0) or (0,-8689), is already outside, and with a dead zone of 0
// the centre reads as sector 5.
TEST(ForegroundRules, SticksInsideTheDeadZoneHaveNoDirection) {
    struct Case {
        std::int16_t x, y;
        std::int32_t deadZone;
        int sector;
    };
    for (auto [x, y, deadZone, sector] : std::initializer_list<Case>{{0, 0, 7849, 0},
                                                                     {7848, 0, 7849, 0},
                                                                     {7849, 0, 7849, 5},
                                                                     {5550, 5550, 7849, 0},
                                                                     {5551, 5551, 7849, 6},
                                                                     {-8688, 0, 8689, 0},
                                                                     {0, -8689, 8689, 3},
                                                                     {0, 0, 0, 5}})
        EXPECT_EQ(Direction(x, y, deadZone), sector) << x << "," << y << " in " << deadZone;
}

// Sectors run 1 to 8 around the circle: 1 towards negative x, 3 towards negative y, 5 towards
// positive x, 7 towards positive y, with the diagonals between. The extreme corners, whose axes
// differ by one, still land in their diagonal sector.
TEST(ForegroundRules, AStickOutsideTheDeadZoneGivesItsSector) {
    struct Case {
        std::int16_t x, y;
        int sector;
    };
    for (auto [x, y, sector] : std::initializer_list<Case>{{-32768, 0, 1},
                                                           {-32768, -1, 1},
                                                           {-20000, -20000, 2},
                                                           {0, -32768, 3},
                                                           {20000, -20000, 4},
                                                           {32767, 0, 5},
                                                           {20000, 20000, 6},
                                                           {0, 32767, 7},
                                                           {-20000, 20000, 8},
                                                           {-32768, 32767, 8},
                                                           {32767, 32767, 6},
                                                           {32767, -32768, 4},
                                                           {-32768, -32768, 2}})
        EXPECT_EQ(Direction(x, y, 7849), sector) << x << "," << y;
}

TEST(ForegroundRules, SectorsAreCentredOnTheirDirection) {
    // Just either side of 22.5 degrees above the right-hand axis.
    const double radius = 20000;
    // Rounds a point at the given angle and radius 20000 to stick values; at 23 degrees that is
    // (18410, 7815), far outside the dead zone, so only the angle decides.
    auto at = [&](double degrees) {
        double radians = degrees * std::numbers::pi / 180;
        return Direction(static_cast<std::int16_t>(std::lround(radius * std::cos(radians))),
                         static_cast<std::int16_t>(std::lround(radius * std::sin(radians))), 7849);
    };
    // Sector 5 spans -22.5 to 22.5 degrees, so its borders with 6 and 4 fall between 22 and 23
    // degrees on either side.
    EXPECT_EQ(at(22.0), 5);
    EXPECT_EQ(at(23.0), 6);
    EXPECT_EQ(at(-22.0), 5);
    EXPECT_EQ(at(-23.0), 4);
    // Sector 1 is centred on 180 degrees, reaching from 157.5 round to -157.5.
    EXPECT_EQ(at(157.0), 8);
    EXPECT_EQ(at(158.0), 1);
    EXPECT_EQ(at(-158.0), 1);
}

// Only the low 32 bits of the tick count are compared with the 32-bit last-input time, subtracting
// modulo 2^32: after the third wrap the low bits are 500, and 500 - 0xFFFFFF00 wraps to 500 + 256
// = 756.
TEST(ForegroundRules, IdleTimeIsRightAcrossTheTickWrap) {
    struct Case {
        const char* what;
        std::uint64_t tickCount;
        std::uint32_t lastInput;
        std::uint32_t elapsed;
    };
    for (auto [what, tickCount, lastInput, elapsed] : std::initializer_list<Case>{
             {"no wrap", 10'000, 9'000, 1'000},
             {"just now", 5'000, 5'000, 0},
             {"after the first wrap", 0x1'0000'0010, 0xFFFF'FFF0, 0x20},
             {"after the third wrap", 0x3'0000'0000 + 500, 0xFFFF'FF00, 756},
             {"64-bit tick far past 2^32", 0x7'1234'5678, 0x1234'0000, 0x5678}})
        EXPECT_EQ(Foreground::ElapsedMilliseconds(tickCount, lastInput), elapsed) << what;
}

// Values treated as rest, sticks at 7000 and -6000 and the left trigger at 30, leave the hash as
// it was, while the trigger at 31 changes it.
TEST(ForegroundRules, ThePadHashFollowsEveryPartButNotAnalogueNoise) {
    const Foreground::Pad resting{0, 10, 10, 1200, -800, -500, 300};
    const std::int32_t base = Foreground::CombinePad(0, 0, resting);
    EXPECT_EQ(Foreground::CombinePad(0, 0, resting), base);

    Foreground::Pad noisy = resting;
    noisy.ThumbLX = 7000;
    noisy.ThumbRY = -6000;
    noisy.LeftTrigger = 30;
    EXPECT_EQ(Foreground::CombinePad(0, 0, noisy), base);

    struct Case {
        const char* what;
        void (*change)(Foreground::Pad&);
    };
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"a button", [](Foreground::Pad& p) { p.Buttons = 0x1000; }},
             {"left trigger at 31", [](Foreground::Pad& p) { p.LeftTrigger = 31; }},
             {"right trigger pressed", [](Foreground::Pad& p) { p.RightTrigger = 255; }},
             {"left stick up", [](Foreground::Pad& p) { p.ThumbLY = 32767; }},
             {"right stick left", [](Foreground::Pad& p) { p.ThumbRX = -32768; }}}) {
        Foreground::Pad pad = resting;
        change(pad);
        EXPECT_NE(Foreground::CombinePad(0, 0, pad), base) << what;
    }
    // Either of the first two arguments also changes the result, so a pad's contribution depends
    // on what it is combined with.
    EXPECT_NE(Foreground::CombinePad(0, 1, resting), base);
    EXPECT_NE(Foreground::CombinePad(1, 0, resting), base);
    // A connected pad at rest still changes the hash it is folded into.
    EXPECT_NE(Foreground::CombinePad(0, 0, Foreground::Pad{}), 0);
}

// The first three codes read as unsigned, the next three as signed but invalid, and only 0 as
// valid; the status is kept as a signed 32-bit value, and the subject text only when the result is
// 0.
TEST(ForegroundRules, ASignatureResultStandsForUnsignedInvalidOrValid) {
    using Veridane::Core::CodeSignature;
    struct Case {
        std::uint32_t status;
        CodeSignature expected;
    };
    for (const auto& [status, expected] : std::initializer_list<Case>{
             {0x800B0100, {false, false, std::nullopt, static_cast<std::int32_t>(0x800B0100)}},
             {0x800B0003, {false, false, std::nullopt, static_cast<std::int32_t>(0x800B0003)}},
             {0x800B0001, {false, false, std::nullopt, static_cast<std::int32_t>(0x800B0001)}},
             {0x80096010, {true, false, std::nullopt, static_cast<std::int32_t>(0x80096010)}},
             {0x800B0109, {true, false, std::nullopt, static_cast<std::int32_t>(0x800B0109)}},
             {0x80092003, {true, false, std::nullopt, static_cast<std::int32_t>(0x80092003)}},
             {0, {true, true, "CN=Veridane Inc., O=Veridane Inc., C=US", 0}}})
        EXPECT_EQ(Authenticode::FromResult(static_cast<std::int32_t>(status), "CN=Veridane Inc., O=Veridane Inc., C=US"),
                  expected)
            << std::hex << status;
    // A valid result with no subject leaves the subject absent.
    EXPECT_EQ(Authenticode::FromResult(0, std::nullopt), (CodeSignature{true, true, std::nullopt, 0}));
}

}  // namespace
