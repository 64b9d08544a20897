// The service's stop as the host drives the agent, while calls the agent cannot cut short still
// run.
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/Pipe.h"
#include "platform/ServiceLifecycle.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Agent::Testing {
namespace {

using namespace Platform::ServiceValues;

struct Seen {
    std::uint32_t State = 0;
    std::size_t PipeInstances = 0;
    bool StopLogged = false;
};

// The network's identification waits for its gateway's answer, which nothing can cut short: the
// cycle waits in it, and so does a trust request from a tray. The stop still reports stopped
// within its time, once the agent is down and every pipe instance is closed, and the process ends
// right after that report.
TEST_F(AgentTest, TheServiceReportsStoppedOnceTheAgentIsDownAndItsProcessEndsRightAfter) {
    OneEthernet();
    Core::ConfigStore::Save(Linked());
    Sim::SimulatedNetwork::HoldResolutions(true);
    std::mutex mutex;
    std::vector<Seen> reports;
    std::optional<std::size_t> endedAfter;
    Platform::ServiceLifecycle lifecycle({[&](const Platform::ServiceStatusReport& report) {
                                              Seen seen{report.CurrentState, Sim::SimulatedPipe::Instances(),
                                                        Logged(" info  Agent stopped\r\n")};
                                              std::lock_guard lock(mutex);
                                              reports.push_back(seen);
                                          },
                                          [] {},
                                          [&] {
                                              std::lock_guard lock(mutex);
                                              endedAfter = reports.size();
                                          }});
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return reports;
    };
    std::atomic<bool> over = false;
    std::thread main([&] {
        lifecycle.Main([] { return std::make_unique<MonitorAgent>(true); });
        over = true;
    });
    ASSERT_TRUE(Eventually([&] { return seen().size() == 2 && seen()[1].State == Running; }));
    Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(20));
    auto client = Platform::Pipe::Connect(deadline);
    ASSERT_TRUE(client.End);
    ASSERT_FALSE(Platform::Pipe::WriteLine(*client.End, R"({"command":"network.request"})", deadline));
    ASSERT_TRUE(Eventually([] { return Sim::SimulatedNetwork::ResolutionsWaiting() == 2; }))
        << "the cycle and the trust request wait in the identification";

    EXPECT_EQ(lifecycle.Handle(ControlStop, 0), 0u);
    EXPECT_TRUE(Eventually([&] { return over.load(); })) << "the service main routine is over";
    EXPECT_EQ(Sim::SimulatedNetwork::ResolutionsWaiting(), 2) << "while both still wait";
    std::vector<Seen> all = seen();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].State, StopPending);
    EXPECT_EQ(all[3].State, Stopped);
    EXPECT_TRUE(all[3].StopLogged) << "stopped is reported once the agent is down";
    EXPECT_EQ(all[3].PipeInstances, 0u) << "and every pipe instance is closed";
    EXPECT_EQ(endedAfter, 4u) << "the process ends right after the stopped report";
    char byte;
    Platform::PipeIo read = client.End->Read(std::span<char>(&byte, 1), deadline);
    EXPECT_TRUE(read.Ok() && read.Bytes == 0) << "the tray's connection is closed unanswered";

    Sim::SimulatedNetwork::HoldResolutions(false);
    main.join();
}

}  // namespace
}  // namespace Veridane::Agent::Testing
