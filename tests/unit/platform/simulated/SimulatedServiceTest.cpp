/*
 * Tests ServiceHost against the simulated service control manager, covering three things: the
 * refusal when the process was not started as a service, the full start-run-stop cycle of an
 * agent, and when the service's process id is exposed. A RecordingAgent writes each call it
 * receives into a journal, and the tests compare that journal with the status reports the
 * simulator recorded, in order. Each test gets its own temporary data directory through
 * VD_DATA_DIR and a freshly reset simulator.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/Processes.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/RecordingAgent.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using namespace ServiceValues;
namespace Service = Simulated::SimulatedService;

class SimulatedServiceTest : public ::testing::Test {
protected:
    SimulatedServiceTest() { Service::Reset(); }
    ~SimulatedServiceTest() override { Service::Reset(); }

    Testing::TempDir data_;
    // Member order matters here: data_ is built before dataDir_, which reads its path.
    Testing::ScopedEnv dataDir_{"VD_DATA_DIR", data_.String()};
    Testing::LogCapture log_;
};

TEST_F(SimulatedServiceTest, RunFromAConsoleIsRefusedWithTheHint) {
    Testing::RecordingAgent::Journal journal;
    // Run returns 1 and never builds the agent, as the empty journal shows.
    EXPECT_EQ(ServiceHost::Run([&] { return std::make_unique<Testing::RecordingAgent>(journal); }), 1);
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"error The service control manager did not start this process "
                                                     "(error 1063). Use --agent to run it in a console."});
    EXPECT_TRUE(journal.Read().empty());
    EXPECT_FALSE(Service::ProcessEndedAfter()) << "a refused process ends as any other";
}

TEST_F(SimulatedServiceTest, StartedByTheManagerRunsTheAgentUntilStopped) {
    Service::SetInstalled(true);
    Service::SetStartedByManager(true);
    Testing::RecordingAgent::Journal journal;
    // Run blocks until the service stops, so it runs on another thread while this thread sends the
    // controls.
    auto run = std::async(std::launch::async, [&] {
        return ServiceHost::Run([&] { return std::make_unique<Testing::RecordingAgent>(journal); });
    });
    // Controls are sent only after the Running report, by which point the agent has started.
    ASSERT_TRUE(Service::WaitForState(Running, 10s));
    EXPECT_EQ(ServiceHost::ProcessId(), Processes::CurrentId());
    EXPECT_TRUE(ServiceHost::Installed());
    // The resume power event reaches the agent as a nudge, as the journal entry shows.
    EXPECT_EQ(Service::Control(ControlPowerEvent, PowerResumeAutomatic), 0u);
    // Control 2 is answered with 120 instead of 0, and the journal shows that it reached no agent
    // method.
    EXPECT_EQ(Service::Control(2), 120u);
    EXPECT_EQ(Service::Control(ControlStop), 0u);
    EXPECT_EQ(run.get(), 0);

    std::vector<std::uint32_t> states;
    for (const ServiceStatusReport& report : Service::Reports()) states.push_back(report.CurrentState);
    // The host reports the four states in this order, ending with Stopped once the agent has
    // stopped.
    EXPECT_EQ(states, (std::vector<std::uint32_t>{StartPending, Running, StopPending, Stopped}));
    EXPECT_EQ(Service::ProcessEndedAfter(), 4u) << "the host ends its process right after the stopped report";
    // The restart policy is written exactly once during the run.
    EXPECT_EQ(Service::RestartPolicyWrites(), 1);
    EXPECT_EQ(journal.Read(), (std::vector<std::string>{"start", "nudge resumed from sleep", "stop"}));
    // Once stopped, the host no longer reports a process id.
    EXPECT_EQ(ServiceHost::ProcessId(), 0u);
    EXPECT_EQ(Service::Control(ControlStop), 1062u) << "no host runs any more";
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedServiceTest, ProcessIdOnlyWhileTheServiceReportsRunning) {
    struct Case {
        bool installed;
        std::uint32_t state;
        std::uint32_t expected;
    };
    // The process id is 77 only when the service is installed and reports Running; every other
    // state, or a service that is not installed, gives 0.
    for (auto [installed, state, expected] : std::initializer_list<Case>{{true, StartPending, 0},
                                                                         {true, Running, 77},
                                                                         {true, StopPending, 0},
                                                                         {true, Stopped, 0},
                                                                         {false, Running, 0}}) {
        Service::SetInstalled(installed);
        Service::SetStatus(state, 77);
        EXPECT_EQ(ServiceHost::ProcessId(), expected) << installed << " " << state;
        EXPECT_EQ(ServiceHost::Installed(), installed);
    }
}

}  // namespace
}  // namespace Veridane::Platform
