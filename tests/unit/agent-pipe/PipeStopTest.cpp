// The pipe server's stop while every line is full, commands run and requests are still being read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/unit/agent-pipe/WaitingCommands.h"

namespace Veridane::Agent {
namespace {

using namespace PipeTesting;
using Testing::HoldIdentifications;
using Testing::Identifications;
using Testing::IdentificationsWaiting;

// Natively the PC is linked on a network whose every identification waits, so the trust requests
// run in a call that the stop cannot cut short, and the switches wait for a gate the test holds;
// under Wine, where a trust request is refused at once, the PC is not linked and the codes wait
// for the service. The stop returns within its time whatever still runs, every connection is
// closed unanswered, the lines are empty at once, and nothing in line runs after it.
TEST_F(WaitingCommands, AStopWithTheLinesFullAndReadsPendingLetsGoOfEveryConnectionAtOnce) {
    const bool linked = OnATellableNetwork() && HoldIdentifications(true);
    if (linked) {
        agent_->Config.Set(Linked());
    } else {
        HoldExchanges();
    }
    permit_ = agent_->Gate.TryTake();
    ASSERT_TRUE(permit_);
    Serve();
    std::vector<std::unique_ptr<ClientFlood>> floods;
    for (int i = 0; i < 4; ++i) {
        floods.push_back(std::make_unique<ClientFlood>(8, linked ? TrustLine : CodeLine, ClientFlood::Then::WaitForReply));
        if (linked) floods.push_back(std::make_unique<ClientFlood>(8, OffLine, ClientFlood::Then::WaitForReply));
    }
    const std::size_t running = IpcServer::ForService.Running + (linked ? IpcServer::ForGate.Running : 0);
    ASSERT_TRUE(Testing::Eventually([&] {
        return server_->WaitingThreads() == running && server_->InLine() > IpcServer::ForService.Running;
    })) << server_->WaitingThreads() << " running, " << server_->InLine() << " in line";
    if (linked) {
        ASSERT_TRUE(Testing::Eventually(
            [] { return IdentificationsWaiting() == static_cast<int>(IpcServer::ForService.Running); }));
    }
    // Requests still being read: half a line each.
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> reading;
    for (int i = 0; i < 20; ++i) {
        Base::Deadline deadline = Base::Deadline::After(20s);
        auto client = Platform::Pipe::Connect(deadline);
        ASSERT_TRUE(client.End) << i;
        ASSERT_TRUE(client.End->Write(std::string(R"({"command":"sta)"), deadline).Ok()) << i;
        reading.push_back(std::move(client.End));
    }
    const int identified = Identifications();

    agent_->StopSource.request_stop();
    stop_.request_stop();
    std::atomic<bool> stopped = false;
    std::thread stopping([&] {
        server_->Stop(IpcServer::Clock::now() + 1s);
        stopped = true;
    });
    EXPECT_TRUE(Testing::Eventually([&] { return stopped.load(); })) << "the stop returns";
    if (linked) {
        EXPECT_EQ(IdentificationsWaiting(), static_cast<int>(IpcServer::ForService.Running))
            << "while the calls it cannot cut short still wait";
    }
    for (const auto& flood : floods) EXPECT_EQ(server_->InLineOf(flood->Process()), 0u) << "the lines are empty";
    for (auto& client : reading) EXPECT_TRUE(EndsWithoutReply(*client, 20s));
    EXPECT_FALSE(Platform::Pipe::Connect(Base::Deadline::After(300ms)).End) << "no end waits for a client";

    (void)HoldIdentifications(false);
    StandIn::Get().Release("exchange");
    stopping.join();
    EXPECT_TRUE(WaitingAre(0, 0));
    EXPECT_EQ(Identifications(), identified) << "no command in line ran after the stop";
}

}  // namespace
}  // namespace Veridane::Agent
