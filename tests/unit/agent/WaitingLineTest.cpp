#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/WaitingLine.h"

namespace Veridane::Agent {
namespace {

using Admission = WaitingLine::Admission;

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

class Line {
public:
    explicit Line(WaitingLine::Bounds bounds) : line_(bounds) {}

    // A command of the process, named for the test; its client's letting go is `ended`.
    Admission Admit(std::uint32_t process, std::string name, std::shared_ptr<bool> ended = std::make_shared<bool>()) {
        WaitingLine::Entry entry{std::make_unique<Held>(std::move(ended)), {}, process};
        entry.Decoded.Command = std::move(name);
        std::vector<WaitingLine::Entry> gone;
        return line_.Admit(entry, gone);
    }
    // The command that runs next once one of the process is done; none when none does.
    std::optional<std::string> Done(std::uint32_t process) {
        std::vector<WaitingLine::Entry> gone;
        auto next = line_.Done(process, gone);
        if (!next) return std::nullopt;
        return *next->Decoded.Command;
    }
    WaitingLine& Of() { return line_; }

private:
    WaitingLine line_;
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

TEST(WaitingLine, TheLineIsServedInTurnAcrossProcesses) {
    Line line({2, 1, 3, 10});
    ASSERT_EQ(line.Admit(1, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(2, "b0"), Admission::Run);
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_EQ(line.Admit(1, name), Admission::InLine);
    for (const char* name : {"b1", "b2"}) ASSERT_EQ(line.Admit(2, name), Admission::InLine);
    ASSERT_EQ(line.Admit(3, "c0"), Admission::InLine);

    // Whoever finishes, the next turn goes to the next process in line that may run.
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
    EXPECT_EQ(served, (std::vector<std::string>{"a1", "b1", "c0", "a2", "b2", "a3"}));
    EXPECT_EQ(line.Of().Running(), 0u);
    EXPECT_EQ(line.Of().InLine(), 0u);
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

TEST(WaitingLine, ACommandWhoseClientLetGoLeavesTheLineUnrun) {
    Line line({1, 1, 3, 10});
    ASSERT_EQ(line.Admit(1, "a0"), Admission::Run);
    auto gone = std::make_shared<bool>(false);
    ASSERT_EQ(line.Admit(1, "a1", gone), Admission::InLine);
    ASSERT_EQ(line.Admit(1, "a2"), Admission::InLine);
    *gone = true;
    EXPECT_EQ(line.Done(1), "a2");
    EXPECT_EQ(line.Of().InLine(), 0u);
    // Its place was given back: the process may keep as many in line as before.
    for (const char* name : {"a3", "a4", "a5"}) EXPECT_EQ(line.Admit(1, name), Admission::InLine) << name;
}

TEST(WaitingLine, AFloodIsToldOnceWhenTheLineIsIdleAgain) {
    Line line({1, 1, 1, 10});
    ASSERT_EQ(line.Admit(7, "a0"), Admission::Run);
    ASSERT_EQ(line.Admit(7, "a1"), Admission::InLine);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(line.Admit(7, "x"), Admission::TurnedAway);
    ASSERT_EQ(line.Admit(8, "b0"), Admission::InLine);
    ASSERT_EQ(line.Admit(8, "y"), Admission::TurnedAway);
    EXPECT_FALSE(line.Of().FloodOver()) << "not while commands run or wait";
    ASSERT_EQ(line.Done(7), "a1");
    ASSERT_EQ(line.Done(7), "b0");
    EXPECT_FALSE(line.Of().FloodOver());
    EXPECT_EQ(line.Done(8), std::nullopt);
    auto flood = line.Of().FloodOver();
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->TurnedAway, 6u);
    EXPECT_EQ(flood->Most, 7u);
    EXPECT_FALSE(line.Of().FloodOver()) << "told once";
}

}  // namespace
}  // namespace Veridane::Agent
