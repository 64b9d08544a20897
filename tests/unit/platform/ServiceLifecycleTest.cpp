/*
 * Tests ServiceLifecycle by running its Main on a Harness thread. The Harness keeps every status
 * report it is handed and records the restart-policy and process-ended callbacks in the same
 * journal as the RecordingAgent's calls. A test starts the harness, waits for Running, sends
 * controls through Handle, joins the main thread and then checks the report sequence, the journal
 * order and the captured log lines. Stop must be sent before Join, or Main never returns.
 */
#include "platform/ServiceLifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ConfigStore.h"
#include "core/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/RecordingAgent.h"

namespace Veridane::Platform {
namespace {

using namespace ServiceValues;
using Testing::RecordingAgent;

// A service control manager stand-in: keeps every report and lets a test wait for one.
class Harness {
public:
    // The three callbacks are the report sink, the restart policy and the process end. The last
    // one counts the reports seen so far, so a test can show it ran only after the final Stopped
    // report.
    Harness()
        : lifecycle_({[this](const ServiceStatusReport& report) { Add(report); },
                      [this] { journal_.Add("restart policy"); },
                      [this] { journal_.Add("process ended after " + std::to_string(Reports().size()) + " reports"); }}) {}

    // Covers tests that return before calling Join, such as a failed ASSERT. Without it,
    // destroying a joinable std::thread calls std::terminate.
    ~Harness() {
        if (main_.joinable()) main_.join();
    }

    // Runs the service main routine on its own thread, as the manager does.
    void Start(AgentFactory factory) {
        // The factory is moved into the lambda so it outlives this call, since Main uses it on the
        // new thread.
        main_ = std::thread([this, factory = std::move(factory)] { lifecycle_.Main(factory); });
    }
    void StartRecording() {
        // Each agent writes to the harness's journal_, which outlives both the agent and the main
        // thread.
        Start([this] { return std::make_unique<RecordingAgent>(journal_); });
    }
    void Join() { main_.join(); }

    // Searches every report so far, so a state that was reported earlier satisfies it at once. It
    // gives false only after 10 seconds without a match.
    bool WaitFor(std::uint32_t state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(reports_.begin(), reports_.end(), [&](auto& r) { return r.CurrentState == state; });
        });
    }
    // Returns a copy taken under the lock, because reports are appended from the main-routine
    // thread.
    std::vector<ServiceStatusReport> Reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    ServiceLifecycle& Lifecycle() { return lifecycle_; }
    RecordingAgent::Journal& Journal() { return journal_; }

private:
    // Called on the lifecycle's thread; notify_all wakes any WaitFor so it can check the new
    // report.
    void Add(const ServiceStatusReport& report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        changed_.notify_all();
    }

    // Members are built in declaration order, so the journal, mutex, condition variable and
    // reports exist before lifecycle_, whose callbacks use them.
    RecordingAgent::Journal journal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServiceStatusReport> reports_;
    ServiceLifecycle lifecycle_;
    std::thread main_;
};

// data_ is declared before dataDir_ because dataDir_ points VD_DATA_DIR at data_/"data", a folder
// that does not exist yet.
class ServiceLifecycleTest : public ::testing::Test {
protected:
    Testing::TempDir data_;
    Testing::ScopedEnv dataDir_{"VD_DATA_DIR", data_ / "data"};
    Testing::LogCapture log_;
};

// The state is streamed into each message so a failing field names which report it came from.
void ExpectReport(const ServiceStatusReport& r, std::uint32_t state, std::uint32_t checkPoint, std::uint32_t hint,
                  std::uint32_t controls) {
    EXPECT_EQ(r.ServiceType, 0x10u);
    EXPECT_EQ(r.CurrentState, state);
    EXPECT_EQ(r.CheckPoint, checkPoint) << "state " << state;
    EXPECT_EQ(r.WaitHint, hint) << "state " << state;
    EXPECT_EQ(r.ControlsAccepted, controls) << "state " << state;
    EXPECT_EQ(r.Win32ExitCode, 0u);
    EXPECT_EQ(r.ServiceSpecificExitCode, 0u);
}

TEST_F(ServiceLifecycleTest, NormalLifeReportsTheFourStatesWithTheirCheckPoints) {
    Harness harness;
    harness.StartRecording();
    ASSERT_TRUE(harness.WaitFor(Running));
    EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
    harness.Join();

    std::vector<ServiceStatusReport> reports = harness.Reports();
    ASSERT_EQ(reports.size(), 4u);
    // Pending reports carry rising check points (1, then 2) and their wait hints, while Running
    // and Stopped carry 0.
    ExpectReport(reports[0], StartPending, 1, 5000, 0);
    ExpectReport(reports[1], Running, 0, 0, 0x45);
    ExpectReport(reports[2], StopPending, 2, 8000, 0x45);
    ExpectReport(reports[3], Stopped, 0, 0, 0x45);
    // The policy is set before the agent can fail to start.
    EXPECT_EQ(harness.Journal().Read(), (std::vector<std::string>{"restart policy", "start", "stop",
                                                                   "process ended after 4 reports"}));
    // The folder did not exist before the test, so its presence shows the service created it while
    // securing it.
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "data")) << "the data folder is secured, so it exists";
}

TEST_F(ServiceLifecycleTest, ShutdownStopsLikeStop) {
    Harness harness;
    harness.StartRecording();
    ASSERT_TRUE(harness.WaitFor(Running));
    // A shutdown control yields the same StopPending report as a stop, with check point 2 and hint
    // 8000.
    EXPECT_EQ(harness.Lifecycle().Handle(ControlShutdown, 0), 0u);
    harness.Join();
    std::vector<ServiceStatusReport> reports = harness.Reports();
    ASSERT_EQ(reports.size(), 4u);
    ExpectReport(reports[2], StopPending, 2, 8000, 0x45);
    EXPECT_EQ(reports[3].CurrentState, Stopped);
}

TEST_F(ServiceLifecycleTest, ControlAnswers) {
    Harness harness;
    harness.StartRecording();
    ASSERT_TRUE(harness.WaitFor(Running));
    struct Case {
        std::uint32_t control;
        std::uint32_t eventType;
        std::uint32_t answer;
    };
    // Each case checks only the value Handle returns. The journal at the end shows that only power
    // event 18 reached the agent, as a nudge.
    const Case cases[] = {
        {2, 0, 120},                  // pause
        {3, 0, 120},                  // continue
        {ControlInterrogate, 0, 0},   // answered without a report
        {0x10, 0, 120},               // parameter change: not taken
        {ControlPowerEvent, 4, 0},    // suspend
        {ControlPowerEvent, 7, 0},    // resume from suspend
        {ControlPowerEvent, 10, 0},   // power status change
        {ControlPowerEvent, 18, 0},   // resume automatic: wakes the agent
    };
    for (const Case& c : cases) {
        EXPECT_EQ(harness.Lifecycle().Handle(c.control, c.eventType), c.answer) << c.control << "/" << c.eventType;
    }
    // Still just StartPending and Running: none of the controls above added a report.
    EXPECT_EQ(harness.Reports().size(), 2u) << "no control but stop reports";
    EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
    harness.Join();
    EXPECT_EQ(harness.Journal().Read(),
              (std::vector<std::string>{"restart policy", "start", "nudge resumed from sleep", "stop",
                                        "process ended after 4 reports"}));
}

TEST_F(ServiceLifecycleTest, TwoStopsReportStopPendingTwiceWithRisingCheckPoints) {
    Harness harness;
    // Set before the agent exists, so its Stop blocks inside WaitUntilStopReleased. Without
    // ReleaseStop, the Join below would never return.
    harness.Journal().HoldStop();
    harness.StartRecording();
    ASSERT_TRUE(harness.WaitFor(Running));
    EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
    // The second stop arrives while the agent is still stopping.
    EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
    harness.Journal().ReleaseStop();
    harness.Join();
    std::vector<ServiceStatusReport> reports = harness.Reports();
    ASSERT_EQ(reports.size(), 5u);
    ExpectReport(reports[2], StopPending, 2, 8000, 0x45);
    // The second stop, handled while the agent was still stopping, adds a second StopPending whose
    // check point climbs to 3.
    ExpectReport(reports[3], StopPending, 3, 8000, 0x45);
    EXPECT_EQ(reports[4].CurrentState, Stopped);
}

// Calls Report directly, with no main thread. Each pending report takes the next check point,
// other states report 0, and a Stopped report does not restart the count: the result is 1, 0, 2,
// 0, 3.
TEST_F(ServiceLifecycleTest, CheckPointIsNeverReset) {
    Harness harness;
    ServiceLifecycle& lifecycle = harness.Lifecycle();
    lifecycle.Report(StartPending, 5000);
    lifecycle.Report(Running, 0);
    lifecycle.Report(StopPending, 8000);
    lifecycle.Report(Stopped, 0);
    lifecycle.Report(StartPending, 5000);
    std::vector<std::uint32_t> points;
    for (const auto& r : harness.Reports()) points.push_back(r.CheckPoint);
    EXPECT_EQ(points, (std::vector<std::uint32_t>{1, 0, 2, 0, 3}));
}

// No Main has run, so there is no agent to nudge. Handle returns 0 and leaves both the journal and
// the reports empty.
TEST_F(ServiceLifecycleTest, ResumeBeforeTheAgentExistsDoesNothing) {
    Harness harness;
    EXPECT_EQ(harness.Lifecycle().Handle(ControlPowerEvent, PowerResumeAutomatic), 0u);
    EXPECT_TRUE(harness.Journal().Read().empty());
    EXPECT_TRUE(harness.Reports().empty());
}

TEST_F(ServiceLifecycleTest, FailuresOfTheAgentAreLoggedAndReportedAsAFailedStop) {
    struct Case {
        const char* name;
        bool failCreate;
        bool failStart;
        bool failStop;
        std::vector<std::uint32_t> states;
        std::string error;
    };
    const Case cases[] = {
        {"create", true, false, false, {StartPending, Stopped},
         "error The service stopped unexpectedly: runtime_error: no agent"},
        {"start", false, true, false, {StartPending, Stopped},
         "error The service stopped unexpectedly: runtime_error: start refused"},
        {"stop", false, false, true, {StartPending, Running, StopPending, Stopped},
         "error The service stopped unexpectedly: runtime_error: stop refused"},
    };
    // A fresh LogCapture and Harness for each case keep one case's log lines and reports out of
    // the next.
    for (const Case& c : cases) {
        Testing::LogCapture log;
        Harness harness;
        harness.Journal().FailStart = c.failStart;
        harness.Journal().FailStop = c.failStop;
        // Captures c and harness by reference; both outlive the thread, which is joined at the end
        // of the iteration.
        harness.Start([&]() -> std::unique_ptr<HostedAgent> {
            if (c.failCreate) throw std::runtime_error("no agent");
            return std::make_unique<RecordingAgent>(harness.Journal());
        });
        // Only the stop case reaches Running, so only it waits and sends a stop. In the other
        // cases Main ends by itself.
        if (c.states.size() == 4) {
            ASSERT_TRUE(harness.WaitFor(Running)) << c.name;
            EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
        }
        harness.Join();
        std::vector<std::uint32_t> states;
        for (const auto& r : harness.Reports()) states.push_back(r.CurrentState);
        EXPECT_EQ(states, c.states) << c.name;
        // A copy rather than a reference, because Reports returns a temporary vector and a
        // reference to its back() would dangle.
        const ServiceStatusReport stopped = harness.Reports().back();
        EXPECT_EQ(stopped.Win32ExitCode, 1066u) << c.name;
        EXPECT_EQ(stopped.ServiceSpecificExitCode, 1u) << c.name;
        EXPECT_EQ(stopped.CheckPoint, 0u) << c.name;
        // A failed start is restarted only when the policy was set before it.
        EXPECT_EQ(harness.Journal().Read().front(), "restart policy") << c.name;
        // Right after the stopped report, whatever the agent still holds.
        EXPECT_EQ(harness.Journal().Read().back(),
                  "process ended after " + std::to_string(c.states.size()) + " reports") << c.name;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.error}) << c.name;
    }
}

TEST_F(ServiceLifecycleTest, AnUnsecurableDataFolderIsLoggedAndTheServiceStillRuns) {
    // A file where a parent folder should be: the data folder cannot be made.
    Testing::WriteFile(data_ / "blocked", "x");
    // This inner ScopedEnv overrides the fixture's setting only until the test body ends.
    Testing::ScopedEnv blocked("VD_DATA_DIR", (data_.Path() / "blocked" / "data").string());
    Harness harness;
    harness.StartRecording();
    ASSERT_TRUE(harness.WaitFor(Running));
    EXPECT_EQ(harness.Lifecycle().Handle(ControlStop, 0), 0u);
    harness.Join();
    std::vector<std::string> lines = log_.Lines();
    // Exactly one error and one warning, while the four reports below show the service still ran
    // and stopped normally.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("error Could not restrict the data folder: ")) << lines[0];
    EXPECT_EQ(lines[1], "warn  Nothing is saved or installed in the data folder until it can be restricted; the log is "
                        "kept in " + *Core::Log::Path());
    EXPECT_EQ(harness.Reports().size(), 4u);
    // The next service start that can restrict the folder lifts the hold.
    Testing::ScopedEnv sound("VD_DATA_DIR", data_ / "sound");
    // Securing a folder that can be created clears the hold set by the failed attempt above.
    Core::ConfigStore::Secure();
    EXPECT_FALSE(Core::ConfigStore::HeldBack());
}

TEST(ServiceLifecycle, DispatcherRefusalLine) {
    // The error number passed in is placed inside the message.
    EXPECT_EQ(ServiceLifecycle::DispatcherRefused(1063),
              "The service control manager did not start this process (error 1063). Use --agent to run it in a "
              "console.");
}

}  // namespace
}  // namespace Veridane::Platform
