// A command whose client lets go while it waits in line, before the listener has heard so: the
// simulated pipe keeps back the news of the client's leaving, which the system's port may give
// the listener's thread only once that thread is free.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/simulated/SimulatedPipe.h"
#include "tests/unit/agent-pipe/WaitingCommands.h"

namespace Veridane::Agent {
namespace {

using namespace PipeTesting;
namespace SimulatedPipe = Platform::Simulated::SimulatedPipe;

constexpr const char* OtherCodeLine = R"({"command":"link.code","code":"WXYZ2345"})";

class ClientGoneInLine : public WaitingCommands {
protected:
    ClientGoneInLine() { SimulatedPipe::Reset(); }
    // Before the base's stop of the server.
    ~ClientGoneInLine() override { SimulatedPipe::Reset(); }
};

int ExchangesOf(std::string_view code) { return RequestsTo("/api/enroll/exchange", code); }

// A process's codes fill what it may run at once, on a service that holds every exchange, and one
// more of it waits in line. Its client lets go; the listener has not heard, so the request has not
// ended and the line keeps it. Once the running ones end it is the next to start, and never runs:
// the service never sees its code. Then the server serves the next client, that code and all.
TEST_F(ClientGoneInLine, ACommandWhoseClientLetGoUnheardNeverRuns) {
    HoldExchanges();
    Serve();
    const std::size_t running = IpcServer::ForService.RunningPerProcess;
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> first;
    for (std::size_t i = 0; i < running; ++i) {
        first.push_back(Send(CodeLine));
        ASSERT_TRUE(first.back());
    }
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", static_cast<int>(running)));
    const std::uint32_t own = Testing::OwnClientProcess();
    auto gone = Send(OtherCodeLine);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(Testing::Eventually([&] { return server_->InLineOf(own) == 1; })) << "it waits in line";

    SimulatedPipe::HoldNoticesOfLettingGo(true);
    gone.reset();
    // Time for news that was not held to reach the listener's thread.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->InLine(), 1u) << "the line still holds it: its request has not ended";
    StandIn::Get().Release("exchange");
    for (auto& client : first) {
        auto reply = Reply(*client, CommandLimit);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Message, NotAccepted);
    }
    // Once nothing runs, the command taken from the line has been dealt with.
    ASSERT_TRUE(WaitingAre(0, 0)) << server_->WaitingThreads() << " running, " << server_->InLine() << " in line";
    EXPECT_EQ(ExchangesOf("ABCD2345"), static_cast<int>(running));
    EXPECT_EQ(ExchangesOf("WXYZ2345"), 0) << "the command of the client that let go ran";

    SimulatedPipe::HoldNoticesOfLettingGo(false);
    auto next = Platform::Pipe::Call(Command("link.code", "WXYZ2345"), false, CommandLimit);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Message, NotAccepted);
    EXPECT_EQ(ExchangesOf("WXYZ2345"), 1);
    EXPECT_EQ(AnsweredStatuses(1), 1);
    EXPECT_TRUE(WaitingAre(0, 0));
}

}  // namespace
}  // namespace Veridane::Agent
