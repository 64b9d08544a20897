// The waiting lines under floods of many client processes, each asking again the moment it is
// turned away, and when a command cannot be given its place for want of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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
