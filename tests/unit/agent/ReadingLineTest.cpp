#include "agent/ReadingLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Veridane::Agent {
namespace {

using namespace std::chrono_literals;
using Arrival = ReadingLine::Arrival;
using Clock = ReadingLine::Clock;

class Request final : public Platform::PipeRequest {
public:
    std::string TakeLine() override { return {}; }
    std::uint32_t ClientProcessId() override { return 0; }
    bool Ended() const override { return false; }
    bool ClientGone() override { return false; }
    void Reply(std::string_view) override {}
};

// A line of `size` bytes in a string of at least `room` bytes' capacity, as a line buffer may
// hand it over.
ReadingLine::Entry Line(std::size_t size, std::size_t room = 0) {
    std::string line;
    line.reserve(room);
    line.assign(size, 'x');
    return {std::make_unique<Request>(), std::move(line)};
}

const Clock::time_point Now = Clock::time_point() + 1h;

// Every reader busy: how many lines of that kind the line keeps.
std::size_t Kept(ReadingLine& line, std::size_t size, std::size_t room) {
    for (int i = 0; i < 4; ++i) {
        auto entry = Line(0);
        EXPECT_EQ(line.Arrive(entry, Now), Arrival::ReadNow);
    }
    std::size_t kept = 0;
    for (int i = 0; i < 2000; ++i) {
        auto entry = Line(size, room);
        if (line.Arrive(entry, Now) == Arrival::InLine) ++kept;
    }
    return kept;
}

// Lines in line are counted by what they hold, their room and the entry, not by their length,
// and are bounded in number too: a flood of short lines that hold much, or of empty ones, stays
// within both bounds.
TEST(ReadingLine, LinesInLineAreBoundedByWhatTheyHoldAndInNumber) {
    const ReadingLine::Bounds bounds{4, 512, 2 << 20};
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t room;
        std::size_t kept;
    };
    const Case cases[] = {
        {"short lines", 100, 0, 512},
        {"empty lines", 0, 0, 512},
        {"long lines", 60'000, 0, (2u << 20) / (sizeof(ReadingLine::Entry) + Line(60'000).Line.capacity())},
        {"short lines in a long line's room", 4'097, 69'632,
         (2u << 20) / (sizeof(ReadingLine::Entry) + Line(4'097, 69'632).Line.capacity())},
    };
    for (const Case& c : cases) {
        ReadingLine line(bounds);
        EXPECT_EQ(Kept(line, c.size, c.room), c.kept) << c.name;
        EXPECT_LE(line.Held(), bounds.Bytes) << c.name;
        EXPECT_LE(line.InLine(), bounds.Count) << c.name;
    }
}

// A short line still finds room while long ones are turned away; each reader goes on with the
// next line in turn, and stops once none is left.
TEST(ReadingLine, ReadersTakeTheLinesInTurnAndAShortLineFindsRoomBesideLongOnes) {
    ReadingLine line({2, 512, 200'000});
    for (int i = 0; i < 2; ++i) {
        auto entry = Line(10);
        ASSERT_EQ(line.Arrive(entry, Now), Arrival::ReadNow);
    }
    std::vector<Arrival> arrived;
    for (std::size_t size : {60'000u, 60'000u, 60'000u, 60'000u, 20u}) {
        auto entry = Line(size);
        entry.Line[0] = static_cast<char>('0' + arrived.size());
        arrived.push_back(line.Arrive(entry, Now));
    }
    EXPECT_EQ(arrived, (std::vector<Arrival>{Arrival::InLine, Arrival::InLine, Arrival::InLine, Arrival::Closed,
                                             Arrival::InLine}));
    std::string order;
    while (auto next = line.Done()) order += next->Line[0];
    EXPECT_EQ(order, "0124");
    EXPECT_EQ(line.Reading(), 1u);
    EXPECT_FALSE(line.Done());
    EXPECT_EQ(line.Reading(), 0u);
    EXPECT_EQ(line.Held(), 0u);
}

// The stop hands back every line in line; every line after it is closed, and not counted.
TEST(ReadingLine, TheStopEmptiesTheLine) {
    ReadingLine line({1, 512, 2 << 20});
    auto first = Line(10);
    ASSERT_EQ(line.Arrive(first, Now), Arrival::ReadNow);
    for (int i = 0; i < 3; ++i) {
        auto entry = Line(10);
        ASSERT_EQ(line.Arrive(entry, Now), Arrival::InLine);
    }
    line.Close();
    EXPECT_EQ(line.InLine(), 0u);
    EXPECT_EQ(line.Held(), 0u);
    auto late = Line(10);
    EXPECT_EQ(line.Arrive(late, Now), Arrival::Closed);
    EXPECT_FALSE(line.Done());
    EXPECT_FALSE(line.UnreadLeft());
}

}  // namespace
}  // namespace Veridane::Agent
