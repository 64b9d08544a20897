// The watcher over the simulated desktop, process table and pipe, with a clock the test sets.
#include "ui/AppWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/ApiJson.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"

namespace Veridane::Ui {
namespace {

using namespace std::chrono_literals;
using Base::DateTimeOffset;
namespace Desktop = Platform::Simulated::SimulatedDesktop;
namespace Processes = Platform::Simulated::SimulatedProcesses;

constexpr Platform::DesktopSystem::Window NotepadWindow = 0x10;
constexpr Platform::DesktopSystem::Window BrowserWindow = 0x20;
const DateTimeOffset T0 = *DateTimeOffset::FromLocal(2026, 3, 2, 9, 0, 0, 0, 60);

const std::string Watch1 = R"({"ok":true,"apps":{"enabled":true,"identifiers":["Notepad.EXE"]}})";

// The agent's side of the "apps" command: answers with a watch list the test sets, keeps
// every request, and can hold its answer until released.
class Agent {
public:
    explicit Agent(std::string answer = Watch1)
        : answer_(std::move(answer)), server_([this](const std::string& line) { return Answer(line); }) {}

    void SetAnswer(std::string answer) {
        std::lock_guard guard(mutex_);
        answer_ = std::move(answer);
    }
    void Hold() {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard guard(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<Api::IpcRequest> Requests() {
        std::vector<Api::IpcRequest> requests;
        for (const std::string& line : server_.Lines())
            requests.push_back(*Api::ApiJson::Decode<Api::IpcRequest>(line).Value);
        return requests;
    }
    std::vector<std::string> Lines() { return server_.Lines(); }
    bool WaitForRequests(std::size_t count) {
        for (int i = 0; i < 1000 && server_.Lines().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return server_.Lines().size() >= count;
    }

private:
    std::optional<std::string> Answer(const std::string&) {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return !held_; });
        return answer_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string answer_;
    bool held_ = false;
    Testing::PipeTestServer server_;
};

class AppWatcherTest : public ::testing::Test {
protected:
    AppWatcherTest() {
        Reset();
        Processes::Add({100, "notepad", "C:\\Windows\\notepad.exe"});
        Processes::Add({200, "browser", "C:\\Program Files\\Browser\\browser.exe"});
        Desktop::SetWindowProcess(NotepadWindow, 100);
        Desktop::SetWindowProcess(BrowserWindow, 200);
        Desktop::SetLastInput(0);
    }
    ~AppWatcherTest() override { Reset(); }
    static void Reset() {
        Platform::Simulated::SimulatedPipe::Reset();
        Platform::Simulated::SimulatedService::Reset();
        Desktop::Reset();
        Processes::Reset();
    }

    DateTimeOffset At(double seconds) const {
        return T0 + Base::Ticks(static_cast<std::int64_t>(seconds * DateTimeOffset::TicksPerSecond));
    }
    // The clock stands at `seconds` and the user last touched the keyboard `idle` seconds ago.
    void Set(double seconds, double idle = 0) {
        clock_ = At(seconds).UtcTicks;
        Desktop::SetTickCount(1'000'000 + static_cast<std::uint64_t>(seconds * 1000));
        Desktop::SetLastInput(static_cast<std::uint32_t>(1'000'000 + (seconds - idle) * 1000));
    }
    // Samples every 2 s from `from` to `to` inclusive with `window` in front and the user active.
    void Samples(double from, double to, Platform::DesktopSystem::Window window) {
        Desktop::SetForeground(window);
        for (double t = from; t <= to; t += 2) {
            Set(t);
            watcher_.Sample(At(t));
        }
    }
    // One closed session of 6 s of notepad, ended by locking the workstation.
    void OneSession(double from) {
        Samples(from, from + 6, NotepadWindow);
        watcher_.SessionChanged(7);
        watcher_.SessionChanged(8);
    }
    void Report(std::chrono::milliseconds limit = 5s) { watcher_.Report(Base::Deadline::After(limit)); }

    // Thrown by the clock while it is broken: not a std::exception.
    struct ClockBroken {};

    Testing::LogCapture log_;
    std::atomic<std::int64_t> clock_{T0.UtcTicks};
    std::atomic<bool> clockBroken_{false};
    AppWatcher watcher_{false, [this] {
                            if (clockBroken_) throw ClockBroken{};
                            return DateTimeOffset::FromUtcTicks(clock_.load(), 60);
                        }};
};

TEST_F(AppWatcherTest, TheReplyDecidesWhatIsWatched) {
    struct Case {
        std::string answer;
        std::set<std::string> monitored;
        std::vector<std::string> log;  // lines added by this reply
    };
    const Case cases[] = {
        {Watch1, {"notepad.exe"}, {"info  Recording 1 monitored app"}},
        {R"({"ok":true,"apps":{"enabled":true,"identifiers":["notepad.exe"]}})", {"notepad.exe"}, {}},
        {R"({"ok":true,"apps":{"enabled":true,"identifiers":["A.exe","b.EXE","notepad.exe",null]}})",
         {"a.exe", "b.exe", "notepad.exe"},
         {"info  Recording 3 monitored apps"}},
        {R"({"ok":true,"apps":{"enabled":false,"identifiers":["a.exe"]}})", {}, {"info  Not recording monitored apps"}},
        {R"({"ok":true,"apps":{"enabled":true,"identifiers":[]}})", {}, {}},
        {R"({"ok":false,"message":"Unknown command."})", {}, {}},
        {R"({"ok":true,"apps":{"enabled":true,"identifiers":null}})", {}, {}},
        {R"({"ok":true,"apps":{"enabled":true,"identifiers":["\u00C9DIT.exe"]}})", {"\xC3\xA9" "dit.exe"},
         {"info  Recording 1 monitored app"}},
    };
    Agent agent;
    std::size_t logged = 0;
    for (const Case& c : cases) {
        agent.SetAnswer(c.answer);
        Report();
        EXPECT_EQ(watcher_.Monitored(), c.monitored) << c.answer;
        std::vector<std::string> lines = log_.Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()), c.log)
            << c.answer;
        logged = lines.size();
    }
    // Every report said "apps", with an empty list when nothing was recorded.
    for (const std::string& line : agent.Lines()) EXPECT_EQ(line, R"({"command":"apps","sessions":[]})");
}

TEST_F(AppWatcherTest, OnlyAMonitoredProgramInFrontIsRecorded) {
    Agent agent;
    // Nothing is sampled before the agent named an application.
    Samples(0, 20, NotepadWindow);
    Report();
    EXPECT_TRUE(agent.Requests().back().Sessions->empty());

    Samples(30, 40, BrowserWindow);
    Samples(42, 52, NotepadWindow);
    Samples(54, 60, BrowserWindow);
    Report();
    // Notepad's session stays open while another program is in front for a while.
    auto sessions = *agent.Requests().back().Sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->App, "notepad.exe");
    EXPECT_EQ(sessions[0]->StartedAt, At(42));
    EXPECT_EQ(sessions[0]->EndedAt, At(52));
    EXPECT_TRUE(sessions[0]->Open);
    EXPECT_TRUE(watcher_.Pending().empty());
}

TEST_F(AppWatcherTest, PendingSessionsGoOldestFirstAHundredAtATime) {
    Agent agent;
    Report();
    for (int i = 0; i < 150; ++i) OneSession(100.0 + i * 10);
    std::vector<Core::AppSession> pending = watcher_.Pending();
    ASSERT_EQ(pending.size(), 150u);
    Samples(2000, 2010, NotepadWindow);  // and one session open

    Report();
    Report();
    Report();
    auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const struct {
        std::size_t first, closed;
    } expected[] = {{0, 100}, {100, 50}, {150, 0}};
    for (std::size_t r = 0; r < 3; ++r) {
        const auto& sessions = *requests[r + 1].Sessions;
        ASSERT_EQ(sessions.size(), expected[r].closed + 1) << r;
        for (std::size_t i = 0; i < expected[r].closed; ++i) {
            EXPECT_EQ(sessions[i]->Id, pending[expected[r].first + i].Id);
            EXPECT_FALSE(sessions[i]->Open);
        }
        EXPECT_TRUE(sessions.back()->Open);
        EXPECT_EQ(sessions.back()->StartedAt, At(2000));
    }
    EXPECT_TRUE(watcher_.Pending().empty());
}

TEST_F(AppWatcherTest, WithoutAnAcceptingReplyTheSessionsStay) {
    Agent agent;
    Report();
    OneSession(0);
    agent.SetAnswer(R"({"ok":false,"message":"Unknown command."})");
    Report();
    EXPECT_EQ(watcher_.Pending().size(), 1u);
    EXPECT_EQ(watcher_.Monitored(), std::set<std::string>{"notepad.exe"});
    agent.SetAnswer("{not json");
    Report();
    EXPECT_EQ(watcher_.Pending().size(), 1u);
    agent.SetAnswer(Watch1);
    Report();
    EXPECT_TRUE(watcher_.Pending().empty());
    // The same session went out three times, the last one accepted.
    auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ((*requests[i].Sessions)[0]->Id, (*requests[1].Sessions)[0]->Id);
}

TEST_F(AppWatcherTest, ASessionThatClosesDuringAReportIsNotTakenByItsReply) {
    Agent agent;
    Report();
    OneSession(0);
    Samples(20, 30, NotepadWindow);
    agent.Hold();
    std::thread report([&] { Report(10s); });
    ASSERT_TRUE(agent.WaitForRequests(2));
    Set(31);
    watcher_.SessionChanged(7);  // closes the open session while the report waits for its reply
    agent.Release();
    report.join();
    std::vector<Core::AppSession> pending = watcher_.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].StartedAt, At(20));
    // Closed at the last sighting, not at the lock a second later.
    EXPECT_EQ(pending[0].EndedAt, At(30));
}

TEST_F(AppWatcherTest, LockingPausesAndUnlockingStartsANewSession) {
    Agent agent;
    Report();
    Samples(0, 10, NotepadWindow);
    Set(40);
    watcher_.SessionChanged(7);
    EXPECT_FALSE(watcher_.Watching());
    Samples(42, 60, NotepadWindow);  // locked: not sampled
    watcher_.SessionChanged(8);
    EXPECT_TRUE(watcher_.Watching());
    Samples(62, 70, NotepadWindow);
    Report();
    auto sessions = *agent.Requests().back().Sessions;
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->StartedAt, At(0));
    EXPECT_EQ(sessions[0]->EndedAt, At(10));
    EXPECT_FALSE(sessions[0]->Open);
    EXPECT_EQ(sessions[1]->StartedAt, At(62));
    EXPECT_TRUE(sessions[1]->Open);
    EXPECT_NE(sessions[0]->Id, sessions[1]->Id);

    // Disconnecting and connecting work alike; other codes change nothing.
    for (auto [code, watching] : std::initializer_list<std::pair<std::uint32_t, bool>>{
             {2, false}, {5, false}, {1, true}, {4, false}, {6, false}, {3, true}, {0, true}}) {
        watcher_.SessionChanged(code);
        EXPECT_EQ(watcher_.Watching(), watching) << code;
    }
}

TEST_F(AppWatcherTest, AnEmptiedWatchListClosesTheOpenSession) {
    Agent agent;
    Report();
    Samples(0, 10, NotepadWindow);
    agent.SetAnswer(R"({"ok":true,"apps":{"enabled":false,"identifiers":["notepad.exe"]}})");
    Set(12);
    Report();
    std::vector<Core::AppSession> pending = watcher_.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].EndedAt, At(10));
    EXPECT_FALSE(watcher_.Watching());
    Samples(14, 30, NotepadWindow);
    EXPECT_EQ(watcher_.Pending().size(), 1u);
}

TEST_F(AppWatcherTest, BeyondAThousandPendingTheOldestGoWithOneWarningPerEpisode) {
    const std::string warning = "warn  The service has not taken app sessions for a while; dropping the oldest.";
    {
        Agent agent;
        Report();
    }
    for (int i = 0; i < 1005; ++i) OneSession(i * 10.0);
    std::vector<Core::AppSession> pending = watcher_.Pending();
    ASSERT_EQ(pending.size(), 1000u);
    EXPECT_EQ(pending[0].StartedAt, At(50));
    auto count = [&] {
        auto lines = log_.Lines();
        return std::count(lines.begin(), lines.end(), warning);
    };
    EXPECT_EQ(count(), 1);

    Agent agent;
    for (int i = 0; i < 10; ++i) Report();
    EXPECT_TRUE(watcher_.Pending().empty());
    for (int i = 0; i < 1001; ++i) OneSession(20000 + i * 10.0);
    EXPECT_EQ(count(), 2);
}

TEST_F(AppWatcherTest, AGameControllerInUseKeepsTheSessionAlive) {
    Agent agent;
    Report();
    Platform::Foreground::Pad pad;
    Desktop::SetPad(0, pad);
    Desktop::SetForeground(NotepadWindow);
    // Keyboard and mouse untouched for 700 s; the pad's buttons change at every sample.
    for (int t = 0; t <= 20; t += 2) {
        Set(700 + t, 700 + t);
        pad.Buttons = static_cast<std::uint16_t>(t);
        Desktop::SetPad(0, pad);
        watcher_.Sample(At(700 + t));
    }
    Report();
    auto sessions = *agent.Requests().back().Sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->StartedAt, At(702));
    EXPECT_EQ(sessions[0]->EndedAt, At(720));

    // A pad at rest is no activity: 600 s after its last change the session ends there.
    for (int t = 722; t <= 1320; t += 2) {
        Set(t, t);
        watcher_.Sample(At(t));
    }
    std::vector<Core::AppSession> pending = watcher_.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].EndedAt, At(720));
}

TEST_F(AppWatcherTest, LastInputIsTheLaterOfKeyboardAndController) {
    Set(100, 30);
    EXPECT_EQ(watcher_.LastInput(At(100), false), At(70));
    Desktop::SetLastInput(std::nullopt);
    EXPECT_EQ(watcher_.LastInput(At(100), false), DateTimeOffset::MinValue());
    // The offset of now is kept.
    Set(100, 30);
    EXPECT_EQ(watcher_.LastInput(At(100), false).OffsetMinutes, 60);

    Platform::Foreground::Pad pad;
    Desktop::SetPad(1, pad);
    EXPECT_EQ(watcher_.LastInput(At(100), true), At(70));  // first reading: nothing to compare with
    pad.RightTrigger = 31;
    Desktop::SetPad(1, pad);
    EXPECT_EQ(watcher_.LastInput(At(102), false), At(72));  // not read: the change is not seen
    EXPECT_EQ(watcher_.LastInput(At(104), true), At(74));   // read again, but the last sample did not
    pad.RightTrigger = 0;
    Desktop::SetPad(1, pad);
    EXPECT_EQ(watcher_.LastInput(At(106), true), At(106));
}

TEST_F(AppWatcherTest, StoppingReportsOnceWithTheOpenSessionClosed) {
    Agent agent;
    Report();
    Samples(0, 10, NotepadWindow);
    Set(11);
    watcher_.Stop();
    watcher_.Stop();
    auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[1].Sessions->size(), 1u);
    EXPECT_FALSE((*requests[1].Sessions)[0]->Open);
    EXPECT_EQ((*requests[1].Sessions)[0]->EndedAt, At(10));
    EXPECT_FALSE(watcher_.Watching());
    Samples(12, 20, NotepadWindow);
    EXPECT_TRUE(watcher_.Pending().empty());
}

TEST_F(AppWatcherTest, TheLoopReportsAtOnceAndStopEndsIt) {
    Agent agent;
    watcher_.Start();
    ASSERT_TRUE(agent.WaitForRequests(1));
    EXPECT_EQ(agent.Lines()[0], R"({"command":"apps","sessions":[]})");
    for (int i = 0; i < 500 && !watcher_.Watching(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watcher_.Watching());
    watcher_.Stop();
    // The loop's own next report is 30 s away: the one after the first is Stop's.
    EXPECT_EQ(agent.Lines().size(), 2u);
}

TEST_F(AppWatcherTest, ARoundThatThrowsAnythingIsLoggedAndTheLoopWaitsInsteadOfEnding) {
    Agent agent;
    clockBroken_ = true;
    watcher_.Start();
    ASSERT_TRUE(Testing::Eventually([&] { return !log_.Lines().empty(); }));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"error Recording monitored apps failed"});
    // The round failed before its report; the loop waits, and Stop ends the wait.
    EXPECT_TRUE(agent.Lines().empty());
    clockBroken_ = false;
    watcher_.Stop();
    EXPECT_EQ(agent.Lines().size(), 1u) << "the last report";
}

TEST_F(AppWatcherTest, StopGivesUpWhatFailsAndStillMakesTheLastReport) {
    Agent agent;
    Report();
    Samples(0, 10, NotepadWindow);
    // The clock fails both the closing of the open session and, once the reply drops notepad
    // from the list, the last report's own closing of it.
    agent.SetAnswer(R"({"ok":true,"apps":{"enabled":true,"identifiers":["other.exe"]}})");
    clockBroken_ = true;
    EXPECT_NO_THROW(watcher_.Stop());
    ASSERT_EQ(agent.Lines().size(), 2u);
    auto last = agent.Requests()[1];
    ASSERT_EQ(last.Sessions->size(), 1u);
    EXPECT_TRUE((*last.Sessions)[0]->Open) << "reported as it stood";
    EXPECT_FALSE(watcher_.Watching());
    for (const std::string& line : log_.Lines()) EXPECT_FALSE(line.starts_with("error")) << line;
    clockBroken_ = false;
}

}  // namespace
}  // namespace Veridane::Ui
