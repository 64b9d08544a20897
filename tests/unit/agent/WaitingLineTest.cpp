#include "agent/WaitingLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace Veridane::Agent {
namespace {

using namespace std::chrono_literals;
using Admission = WaitingLine::Admission;
using Clock = WaitingLine::Clock;

constexpr std::chrono::milliseconds Limit = 60s;

// A held request whose client may let go.
class Held final : public Platform::PipeRequest {
public:
    explicit Held(std::shared_ptr<bool> ended) : ended_(std::move(ended)) {}
    std::string TakeLine() override { return {}; }
    std::uint32_t ClientProcessId() override { return 0; }
    bool Ended() const override { return *ended_; }
    bool ClientGone() override { return *ended_; }
    void Reply(std::string_view) override {}

private:
    std::shared_ptr<bool> ended_;
};

// A line and the commands that run from it, on a clock of the test's own.
class Line {
public:
    explicit Line(WaitingLine::Bounds bounds) : line_(bounds, Limit) {}

    // A command of the process, named for the test; its client's letting go is `ended`.
    Admission Admit(std::uint32_t process, std::string name, std::shared_ptr<bool> ended = std::make_shared<bool>()) {
        WaitingLine::Entry entry{std::make_unique<Held>(std::move(ended)), {}, process};
        entry.Decoded.Command = std::move(name);
        std::vector<WaitingLine::Entry> gone;
        Admission admission = line_.Admit(entry, now_, gone);
        given_up_ += gone.size();
        if (admission == Admission::Run) running_.push_back(std::move(entry));
        return admission;
    }
    // The oldest running command of the process is over: the command that runs next, if any.
    std::optional<std::string> Done(std::uint32_t process) {
        auto ran = std::find_if(running_.begin(), running_.end(),
                                [&](const WaitingLine::Entry& entry) { return entry.Process == process; });
        EXPECT_NE(ran, running_.end()) << "nothing of process " << process << " runs";
        return End(ran);
    }
    // The command that has run longest is over.
    std::optional<std::string> DoneOldest() {
        return End(std::min_element(running_.begin(), running_.end(), [](const auto& a, const auto& b) {
            return a.Started < b.Started;
        }));
    }
    void Pass(Clock::duration time) { now_ += time; }
    Clock::time_point Now() const { return now_; }
    // Entries given up for another process's command.
    std::size_t GivenUp() const { return given_up_; }
    WaitingLine& Of() { return line_; }

private:
    std::optional<std::string> End(std::vector<WaitingLine::Entry>::iterator ran) {
        if (ran == running_.end()) return std::nullopt;
        WaitingLine::Entry over = std::move(*ran);
        running_.erase(ran);
        std::vector<WaitingLine::Entry> gone;
        auto next = line_.Done(over, now_, gone);
        given_up_ += gone.size();
        if (!next) return std::nullopt;
        std::string name = *next->Decoded.Command;
        running_.push_back(std::move(*next));
        return name;
    }

    WaitingLine line_;
    Clock::time_point now_ = Clock::time_point() + 1h;
    std::vector<WaitingLine::Entry> running_;
    std::size_t given_up_ = 0;
};

TEST(WaitingLine, AProcessRunsAFewKeepsAFewInLineAndIsTurnedAwayPastBoth) {
    Line line({3, 2, 2, 5});
    std::vector<Admission> admitted;
    for (int i = 0; i < 5; ++i) admitted.push_back(line.Admit(1, "a" + std::to_string(i)));
    EXPECT_EQ(admitted, (std::vector<Admission>{Admission::Run, Admission::Run, Admission::InLine, Admission::InLine,
                                                Admission::TurnedAway}));
    // Another process still runs at once: the first holds fewer than all.
    EXPECT_EQ(line.Admit(2, "b0"), Admission::Run);
    EXPECT_EQ(line.Of().Running(), 3u);
    EXPECT_EQ(line.Of().InLine(), 2u);
}

// The next to run is the process served least recently, one never served before all, and a
// process whose commands were turned away lately only after those whose commands were not.
TEST(WaitingLine, TheLineIsServedByFairnessInTime) {
    Line line({2, 1, 3, 10});
    ASSERT_EQ(line.Admit(1, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(2, "b0"), Admission::Run);
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_EQ(line.Admit(1, name), Admission::InLine);
    for (const char* name : {"b1", "b2"}) ASSERT_EQ(line.Admit(2, name), Admission::InLine);
    ASSERT_EQ(line.Admit(3, "c0"), Admission::InLine);

    // Whoever finishes, the next turn goes to the process that may run and was served longest ago.
    std::vector<std::string> served;
    std::vector<std::uint32_t> running{1, 2};
    while (!running.empty()) {
        std::uint32_t done = running.front();
        running.erase(running.begin());
        if (auto next = line.Done(done)) {
            served.push_back(*next);
            running.push_back(static_cast<std::uint32_t>((*next)[0] - 'a' + 1));
        }
    }
    EXPECT_EQ(served, (std::vector<std::string>{"c0", "a1", "b1", "a2", "b2", "a3"}));
    EXPECT_EQ(line.Of().Running(), 0u);
    EXPECT_EQ(line.Of().InLine(), 0u);

    // Process 1 was served before process 2, but asked past its bounds since: 2 goes first.
    Line asking({3, 2, 3, 10});
    ASSERT_EQ(asking.Admit(1, "a0"), Admission::Run);
    ASSERT_EQ(asking.Admit(2, "b0"), Admission::Run);
    ASSERT_EQ(asking.Admit(3, "c0"), Admission::Run);
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_EQ(asking.Admit(1, name), Admission::InLine);
    ASSERT_EQ(asking.Admit(1, "a4"), Admission::TurnedAway);
    ASSERT_EQ(asking.Admit(2, "b1"), Admission::InLine);
    EXPECT_EQ(asking.Done(3), "b1");
    EXPECT_EQ(asking.Done(2), "a1");
}

TEST(WaitingLine, AProcessAtItsOwnBoundWaitsWhileOthersRun) {
    Line line({4, 1, 2, 10});
    ASSERT_EQ(line.Admit(1, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(1, "a1"), Admission::InLine);
    ASSERT_EQ(line.Admit(2, "b0"), Admission::Run);
    // b0's end frees no turn for a1, whose process still runs a0.
    EXPECT_EQ(line.Done(2), std::nullopt);
    EXPECT_EQ(line.Done(1), "a1");
}

TEST(WaitingLine, ACommandWhoseClientLetGoLeavesTheLineUnrunAndGivesItsPlaceBack) {
    // Let go before the next command ends: it is passed over.
    Line ended({1, 1, 3, 10});
    ASSERT_EQ(ended.Admit(1, "a0"), Admission::Run);
    auto gone = std::make_shared<bool>(false);
    ASSERT_EQ(ended.Admit(1, "a1", gone), Admission::InLine);
    ASSERT_EQ(ended.Admit(1, "a2"), Admission::InLine);
    *gone = true;
    EXPECT_EQ(ended.Done(1), "a2");
    EXPECT_EQ(ended.Of().InLine(), 0u);

    // Let go before the process asks again: its place is the new command's.
    Line full({1, 1, 2, 10});
    ASSERT_EQ(full.Admit(1, "a0"), Admission::Run);
    gone = std::make_shared<bool>(false);
    ASSERT_EQ(full.Admit(1, "a1", gone), Admission::InLine);
    ASSERT_EQ(full.Admit(1, "a2"), Admission::InLine);
    ASSERT_EQ(full.Admit(1, "x"), Admission::TurnedAway);
    *gone = true;
    EXPECT_EQ(full.Admit(1, "a3"), Admission::InLine);
    EXPECT_EQ(full.Done(1), "a2");
    EXPECT_EQ(full.Done(1), "a3");
}

// Processes that keep their commands running and the line full, each asking again the moment
// one is turned away or answered: one more process's command is admitted every time, the newest
// of the process holding the most given up for it once the line is full, and it is the next to
// run when a command ends. Where more processes flood than the line has places, those given up
// ask again at once and take the places of others in turn, never of the one more process's.
TEST(WaitingLine, ACommandOfAProcessWithNothingAlwaysGetsAPlaceAndTheNextTurn) {
    struct Case {
        std::uint32_t flooders;
        std::size_t inLine;
        bool full;  // the line fills: the process's command takes another's place
    };
    for (auto [flooders, inLine, full] :
         std::initializer_list<Case>{{10, 64, false}, {20, 64, true}, {40, 64, true}, {40, 12, true}}) {
        Line line({12, 4, 4, inLine});
        // Each flooder's clients in turn, as they come.
        auto flood = [&] {
            for (int i = 0; i < 8; ++i)
                for (std::uint32_t p = 1; p <= flooders; ++p) (void)line.Admit(p, "flood");
        };
        flood();
        const int rounds = 300;
        int admitted = 0;
        int servedNext = 0;
        for (int round = 0; round < rounds; ++round) {
            line.Pass(1s);
            (void)line.Of().FloodToTell(line.Now());
            admitted += line.Admit(1000, "other") != Admission::TurnedAway;
            flood();
            std::optional<std::string> started = line.DoneOldest();
            servedNext += started == "other";
            if (started == "other") {
                EXPECT_EQ(line.Done(1000), "flood");
            }
            EXPECT_LE(line.Of().InLine(), inLine);
        }
        std::string name = std::to_string(flooders) + " flooders, " + std::to_string(inLine) + " in line";
        EXPECT_EQ(admitted, rounds) << name;
        EXPECT_EQ(servedNext, rounds) << name;
        EXPECT_EQ(line.GivenUp() > 0, full) << name;
    }
}

// The line is as deep as the commands that run can serve within a connection's limit, for as long
// as commands took lately or the longest running takes now: those past it are turned away.
TEST(WaitingLine, NoDeeperThanCanBeServedWithinAConnectionsLimit) {
    struct Case {
        const char* name;
        std::optional<Clock::duration> took;  // each command that ended, start to end
        Clock::duration runningFor;           // how long one running now has run
        std::size_t depth;
    };
    const Case cases[] = {
        {"nothing ended yet", std::nullopt, 0s, 64},
        {"commands of 100 ms", 100ms, 0s, 64},
        {"commands of 15 s: four rounds in 60 s, the last for those running", 15s, 0s, 36},
        {"commands of 20 s", 20s, 0s, 24},
        {"commands of 25 s", 25s, 0s, 12},
        {"commands of 40 s: one round at least", 40s, 0s, 12},
        {"commands of 100 ms, one running for 30 s", 100ms, 30s, 12},
    };
    for (const Case& c : cases) {
        Line line({12, 12, 100, 64});
        for (int i = 0; c.took && i < 8; ++i) {
            ASSERT_EQ(line.Admit(1, "x"), Admission::Run);
            line.Pass(*c.took);
            EXPECT_EQ(line.Done(1), std::nullopt);
        }
        if (c.runningFor > 0s) {
            ASSERT_EQ(line.Admit(2, "long"), Admission::Run);
            line.Pass(c.runningFor);
        }
        EXPECT_EQ(line.Of().Depth(line.Now()), c.depth) << c.name;
        // Every slot busy, then the line fills to its depth and no further.
        while (line.Of().Running() < 12) ASSERT_EQ(line.Admit(3, "r"), Admission::Run) << c.name;
        std::size_t kept = 0;
        for (int i = 0; i < 100; ++i) kept += line.Admit(3, "w") == Admission::InLine;
        EXPECT_EQ(kept, c.depth) << c.name;
    }
}

// A flood that never lets the line go idle is told once a minute while it lasts, and the rest at
// its end; a flood of short bursts, the line idle after each, at most once a minute.
TEST(WaitingLine, AFloodIsToldWhileItLastsAtMostOnceAMinuteAndAtItsEnd) {
    Line line({1, 1, 1, 10});
    ASSERT_EQ(line.Admit(7, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(7, "a1"), Admission::InLine);
    std::vector<std::pair<int, std::size_t>> told;  // second of the flood, count
    for (int second = 1; second <= 150; ++second) {
        line.Pass(1s);
        ASSERT_EQ(line.Admit(7, "x"), Admission::TurnedAway);
        if (auto flood = line.Of().FloodToTell(line.Now())) told.push_back({second, flood->TurnedAway});
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, std::size_t>>{{61, 61}, {122, 61}}));
    ASSERT_EQ(line.Done(7), "a1");
    EXPECT_FALSE(line.Of().FloodToTell(line.Now())) << "not while commands run or wait";
    EXPECT_EQ(line.Done(7), std::nullopt);
    auto rest = line.Of().FloodToTell(line.Now());
    ASSERT_TRUE(rest) << "at its end";
    EXPECT_EQ(rest->TurnedAway, 28u);
    EXPECT_EQ(rest->Most, 7u);
    EXPECT_FALSE(line.Of().FloodToTell(line.Now())) << "told once";

    // Bursts of one turned away each, the line idle after each, every 100 ms for 90 s.
    line.Pass(2min);
    std::vector<std::size_t> counts;
    for (int burst = 0; burst < 900; ++burst) {
        line.Pass(100ms);
        ASSERT_EQ(line.Admit(9, "b"), Admission::Run);
        ASSERT_EQ(line.Admit(9, "c"), Admission::InLine);
        ASSERT_EQ(line.Admit(9, "d"), Admission::TurnedAway);
        ASSERT_EQ(line.Done(9), "c");
        ASSERT_EQ(line.Done(9), std::nullopt);
        if (auto flood = line.Of().FloodToTell(line.Now())) counts.push_back(flood->TurnedAway);
    }
    // At the first end, then a minute later; the rest is told at the stop.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 600}));
    auto left = line.Of().FloodLeft();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->TurnedAway, 299u);
}

// At the stop everything in line is handed back at once, whatever still runs: nothing is admitted
// or given to run after it.
TEST(WaitingLine, TheStopEmptiesTheLineAndNothingRunsAfterIt) {
    Line line({2, 1, 4, 10});
    ASSERT_EQ(line.Admit(1, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(2, "b0"), Admission::Run);
    for (const char* name : {"a1", "a2"}) ASSERT_EQ(line.Admit(1, name), Admission::InLine);
    ASSERT_EQ(line.Admit(2, "b1"), Admission::InLine);
    line.Of().Close();
    EXPECT_EQ(line.Of().InLine(), 0u);
    for (std::uint32_t process : {1u, 2u}) EXPECT_EQ(line.Of().InLineOf(process), 0u);
    EXPECT_EQ(line.Admit(3, "c0"), Admission::TurnedAway);
    EXPECT_EQ(line.Done(1), std::nullopt);
    EXPECT_EQ(line.Done(2), std::nullopt);
    EXPECT_EQ(line.Of().Running(), 0u);
}

}  // namespace
}  // namespace Veridane::Agent
