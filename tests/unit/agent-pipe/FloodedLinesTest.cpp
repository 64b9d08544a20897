// The waiting lines under floods of many client processes, each asking again the moment it is
// turned away, and when a command cannot be given its place for want of memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/WaitingLine.h"
#include "tests/unit/agent-pipe/WaitingCommands.h"

namespace Veridane::Agent {
namespace {

using namespace PipeTesting;

constexpr const char* OtherCodeLine = R"({"command":"link.code","code":"WXYZ2345"})";

// The body of each exchange that reached the service, in order.
std::vector<std::string> Exchanges() {
    std::vector<std::string> bodies;
    for (const auto& request : StandIn::Get().Requests())
        if (request.Path == "/api/enroll/exchange") bodies.push_back(request.Body);
    return bodies;
}

// Twenty processes keep far more "link.code" waiting than the line holds, asking again the
// moment one is turned away, on a service that holds every exchange: the line holds its whole
// depth and no more, another process's status is answered, and another process's code gets a
// place and is the next to start once one command ends.
TEST_F(WaitingCommands, ManyProcessesFloodingTheLineKeepNoOtherProcessFromTheNextTurn) {
    StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "answers": [{"hold": "first", "status": 404}]})");
    Hold("/api/enroll/exchange", "next", R"("status": 404)");
    // A limit long enough that the line's depth is its bound whatever the time a slow machine
    // takes to bring the flood up.
    Serve(std::chrono::minutes(10));
    const auto& bounds = IpcServer::ForService;
    std::vector<std::unique_ptr<ClientFlood>> floods;
    for (int i = 0; i < 20; ++i)
        floods.push_back(std::make_unique<ClientFlood>(8, CodeLine, ClientFlood::Then::WaitForReply));
    ASSERT_TRUE(StandIn::Get().WaitHeld("first"));
    ASSERT_TRUE(StandIn::Get().WaitHeld("next", static_cast<int>(bounds.Running) - 1));
    ASSERT_TRUE(WaitingAre(bounds.Running, bounds.InLine)) << server_->WaitingThreads() << " running, "
                                                           << server_->InLine() << " in line";
    EXPECT_EQ(AnsweredStatuses(5), 5);

    auto other = Send(OtherCodeLine);
    ASSERT_TRUE(other);
    ASSERT_TRUE(Testing::Eventually([&] { return server_->InLineOf(Testing::OwnClientProcess()) == 1; }))
        << "it has a place in line";
    EXPECT_TRUE(WaitingAre(bounds.Running, bounds.InLine)) << "one of the flood's was given up for it";
    StandIn::Get().Release("first");
    ASSERT_TRUE(StandIn::Get().WaitHeld("next", static_cast<int>(bounds.Running)));
    std::vector<std::string> exchanges = Exchanges();
    ASSERT_GE(exchanges.size(), bounds.Running + 1);
    EXPECT_NE(exchanges[bounds.Running].find("WXYZ2345"), std::string::npos)
        << "the command that started when the first ended: " << exchanges[bounds.Running];
    StandIn::Get().Release("next");
    auto reply = Reply(*other, CommandLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Message, NotAccepted);

    floods.clear();
    EXPECT_TRUE(WaitingAre(0, 0)) << "every waiting command has ended";
    EXPECT_EQ(AnsweredStatuses(1), 1);
}

// Each line filled past its whole bound by more processes than its places serve, each sending at
// once one command more than its own bounds keep (a limit long enough that the line's depth is
// that bound): the line holds its bound and never more. A process with nothing in line gets a
// place; its second command, past the bound, is closed unanswered and the line is as it was; once
// the flood has gone the first is answered.
TEST_F(WaitingCommands, ALineFloodedPastItsBoundHoldsItAndClosesWhatComesPastIt) {
    struct Case {
        const char* name;
        const char* line;
        bool gate;  // waits for the gate the test holds, else for the service
        WaitingLine::Bounds bounds;
        const char* answer;
    };
    const Case cases[] = {
        {"codes while the service holds every exchange", CodeLine, false, IpcServer::ForService, NotAccepted},
        {"switches while the gate is held", OffLine, true, IpcServer::ForGate,
         "Monitoring is off. Your group has been told."},
    };
    for (const Case& c : cases) {
        StandIn::Get().Reset();
        agent_ = std::make_unique<MonitorAgent>(true);
        if (c.gate) {
            agent_->Config.Set(Linked());
            permit_ = agent_->Gate.TryTake();
            ASSERT_TRUE(permit_) << c.name;
        } else {
            HoldExchanges();
        }
        Serve(std::chrono::minutes(10));
        const WaitingLine::Bounds& bounds = c.bounds;
        // Processes enough to fill what runs and the line, and two more, one command each past
        // their own bounds.
        const std::size_t processes = (bounds.Running + bounds.RunningPerProcess - 1) / bounds.RunningPerProcess +
                                      (bounds.InLine + bounds.InLinePerProcess - 1) / bounds.InLinePerProcess + 2;
        const int clients = static_cast<int>(bounds.RunningPerProcess + bounds.InLinePerProcess + 1);
        std::atomic<std::size_t> most = 0;
        std::jthread sampler([&](std::stop_token sampling) {
            while (!sampling.stop_requested()) {
                std::size_t now = server_->InLine();
                if (now > most) most = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::unique_ptr<ClientFlood>> floods;
        for (std::size_t i = 0; i < processes; ++i)
            floods.push_back(std::make_unique<ClientFlood>(clients, c.line, ClientFlood::Then::WaitForReply, 1));
        ASSERT_TRUE(WaitingAre(bounds.Running, bounds.InLine))
            << c.name << ": " << server_->WaitingThreads() << " running, " << server_->InLine() << " in line";

        const std::uint32_t own = Testing::OwnClientProcess();
        auto first = Send(c.line);
        ASSERT_TRUE(first) << c.name;
        ASSERT_TRUE(Testing::Eventually([&] { return server_->InLineOf(own) == 1; })) << c.name << ": it has a place";
        auto past = Send(c.line);
        ASSERT_TRUE(past) << c.name;
        ASSERT_TRUE(EndsWithoutReply(*past, 20s)) << c.name << ": the command past the bound";
        EXPECT_EQ(server_->InLineOf(own), 1u) << c.name;
        EXPECT_TRUE(WaitingAre(bounds.Running, bounds.InLine)) << c.name;
        sampler.request_stop();
        sampler.join();
        EXPECT_EQ(most.load(), bounds.InLine) << c.name << ": the most the line ever held";

        floods.clear();
        if (c.gate) {
            permit_.Release();
        } else {
            StandIn::Get().Release("exchange");
        }
        auto reply = Reply(*first, CommandLimit);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->Message, c.answer) << c.name;
        EXPECT_TRUE(WaitingAre(0, 0)) << c.name;
        stop_.request_stop();
        agent_->StopSource.request_stop();
        server_.reset();
        stop_ = std::stop_source();
    }
}

// A request whose place in line cannot be had for want of memory is closed unanswered, and the
// reader that took it goes on: more such failures than lines read at once still leave every later
// request read and answered.
TEST_F(WaitingCommands, ACommandThatFindsNoMemoryForItsPlaceIsClosedAndTheNextAreStillRead) {
    StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "repeat": true, "answers": [{"status": 404}]})");
    Serve();
    const std::size_t failures = IpcServer::ToRead.AtOnce + 1;
    WaitingLine::RefuseNext(failures);
    for (std::size_t i = 0; i < failures; ++i) {
        auto client = Send(CodeLine);
        ASSERT_TRUE(client);
        EXPECT_TRUE(EndsWithoutReply(*client, 20s)) << "client " << i;
    }
    WaitingLine::RefuseNext(0);
    EXPECT_EQ(AnsweredStatuses(5), 5);
    auto code = Platform::Pipe::Call(Command("link.code", "ABCD2345"), false, CommandLimit);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->Message, NotAccepted);
    EXPECT_TRUE(WaitingAre(0, 0));
}

}  // namespace
}  // namespace Veridane::Agent
