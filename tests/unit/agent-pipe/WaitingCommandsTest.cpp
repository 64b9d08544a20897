// The pipe server while commands wait, one process's commands and another's beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/ThreadPool.h"
#include "tests/unit/agent-pipe/WaitingCommands.h"

namespace Veridane::Agent {
namespace {

using namespace PipeTesting;

// Every command of the table, and what it may wait for before it answers.
TEST(WaitsFor, EveryCommandOfTheTable) {
    using Wait = MonitorAgent::Wait;
    struct Case {
        std::optional<std::string> command;
        Wait wait;
    };
    const Case cases[] = {
        {"status", Wait::None},         {"check", Wait::None},          {"refresh", Wait::None},
        {"apps", Wait::None},           {"link.start", Wait::Service},  {"link.cancel", Wait::None},
        {"link.code", Wait::Service},   {"monitoring.set", Wait::Gate}, {"network.request", Wait::Service},
        {"disconnect", Wait::Gate},     {"notice.dismiss", Wait::None}, {"Status", Wait::None},
        {"", Wait::None},               {std::nullopt, Wait::None},
    };
    for (const Case& c : cases) {
        Api::IpcRequest request;
        request.Command = c.command;
        EXPECT_EQ(MonitorAgent::WaitsFor(request), c.wait) << c.command.value_or("(none)");
    }
}

// Commands of one client process that wait, more than run at once: a few run, a few wait in
// line, the rest are closed unanswered at once; another client's status is answered every time
// meanwhile; once the wait is over every command kept is answered, and the log tells of the
// others in one line.
TEST_F(WaitingCommands, OneProcessKeepsAFewRunningAndAFewInLineAndStatusIsAnsweredMeanwhile) {
    struct Case {
        const char* name;
        const char* line;
        bool gate;  // waits for the gate, else for the service
        WaitingLine::Bounds bounds;
        const char* answer;
    };
    const Case cases[] = {
        {"codes while the service is slow to answer", CodeLine, false, IpcServer::ForService, NotAccepted},
        {"switches while a cycle holds the gate", OffLine, true, IpcServer::ForGate,
         "Monitoring is off. Your group has been told."},
    };
    for (const Case& c : cases) {
        StandIn::Get().Reset();
        agent_ = std::make_unique<MonitorAgent>(true);
        Serve();
        if (c.gate) {
            CycleHoldingTheGate();
        } else {
            HoldExchanges();
        }
        const std::size_t kept = c.bounds.RunningPerProcess + c.bounds.InLinePerProcess;
        std::vector<std::unique_ptr<Platform::PipeClientEnd>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(Send(c.line));
            ASSERT_TRUE(clients.back()) << c.name << ": client " << i << " could not connect";
        }
        ASSERT_TRUE(WaitingAre(c.bounds.RunningPerProcess, c.bounds.InLinePerProcess)) << c.name;
        if (!c.gate) {
            EXPECT_TRUE(StandIn::Get().WaitHeld("exchange", static_cast<int>(c.bounds.RunningPerProcess))) << c.name;
        }
        EXPECT_EQ(AnsweredStatuses(20), 20) << c.name;

        StandIn::Get().Release(c.gate ? "beat" : "exchange");
        std::size_t answered = 0;
        std::size_t closed = 0;
        for (auto& client : clients) {
            if (auto reply = Reply(*client, 30s)) {
                ++answered;
                EXPECT_EQ(reply->Message, c.answer) << c.name;
            } else {
                ++closed;
            }
        }
        EXPECT_EQ(answered, kept) << c.name;
        EXPECT_EQ(closed, 40 - kept) << c.name;
        EXPECT_TRUE(WaitingAre(0, 0)) << c.name << ": every waiting command has ended";
        ASSERT_TRUE(Testing::Eventually([&] { return FloodLines().size() == 1; })) << c.name;
        EXPECT_NE(FloodLines()[0].find("warn  Closed " + std::to_string(40 - kept) + " pipe connections unanswered"),
                  std::string::npos)
            << FloodLines()[0];
        stop_.request_stop();
        if (cycle_.joinable()) cycle_.join();
        server_.reset();
        stop_ = std::stop_source();
        std::filesystem::remove(dir_ / "agent.log");
    }
}

// While the process's commands run, a client that sends nothing and a waiting command still in
// line are both closed at their connection's limit; the one in line never runs.
TEST_F(WaitingCommands, ConnectionsEndAtTheirLimitWhileTheProcessesCommandsRun) {
    HoldExchanges();
    Serve(2s);
    const int running = static_cast<int>(IpcServer::ForService.RunningPerProcess);
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> clients;
    for (int i = 0; i < running; ++i) clients.push_back(Send(CodeLine));
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", running));
    auto inLine = Send(CodeLine);
    auto silent = Platform::Pipe::Connect(Base::Deadline::After(10s)).End;
    ASSERT_TRUE(inLine && silent);
    ASSERT_TRUE(WaitingAre(running, 1));

    EXPECT_TRUE(EndsWithoutReply(*silent, 20s)) << "the silent client";
    EXPECT_TRUE(EndsWithoutReply(*inLine, 20s)) << "the command in line";
    EXPECT_TRUE(WaitingAre(running, 0)) << "an ended connection leaves the line";
    StandIn::Get().Release("exchange");
    ASSERT_TRUE(WaitingAre(0, 0));
    EXPECT_EQ(RequestsTo("/api/enroll/exchange"), running) << "the command in line was let go unrun";
}

// Clients that send a waiting command padded to 60 KB and let go at once, again and again, while
// their process's commands already run: their commands in line are let go as their clients go,
// and none of them ever runs.
TEST_F(WaitingCommands, CommandsInLineWhoseClientsLeaveNeverRun) {
    HoldExchanges();
    Serve();
    const int running = static_cast<int>(IpcServer::ForService.RunningPerProcess);
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> held;
    for (int i = 0; i < running; ++i) held.push_back(Send(CodeLine));
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", running));

    std::string padded = R"({"command":"link.code","code":"ABCD2345","padding":")" + std::string(60'000, 'p') + "\"}";
    std::vector<std::thread> leaving;
    for (int t = 0; t < 8; ++t) {
        leaving.emplace_back([&] {
            for (int i = 0; i < 60; ++i) (void)Send(padded);
        });
    }
    for (auto& thread : leaving) thread.join();
    ASSERT_TRUE(Testing::Eventually([&] { return server_->InLine() == 0; }));
    EXPECT_EQ(server_->WaitingThreads(), static_cast<std::size_t>(running));
    EXPECT_EQ(AnsweredStatuses(1), 1);

    StandIn::Get().Release("exchange");
    for (auto& client : held) {
        auto reply = Reply(*client, 30s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Message, NotAccepted);
    }
    ASSERT_TRUE(WaitingAre(0, 0));
    EXPECT_EQ(RequestsTo("/api/enroll/exchange"), running) << "only the commands whose clients waited ran";
}

// A process's places in line, all taken by commands whose clients then let go, are its own again
// at its next command: that one is kept in line (asked again should it come before the letting go
// is seen), the others are let go unrun, and it runs and is answered once the line moves.
TEST_F(WaitingCommands, PlacesInLineOfClientsThatLetGoAreGivenBack) {
    HoldExchanges();
    Serve();
    const auto& bounds = IpcServer::ForService;
    const std::uint32_t own = Testing::OwnClientProcess();
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> held;
    for (std::size_t i = 0; i < bounds.RunningPerProcess; ++i) held.push_back(Send(CodeLine));
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", static_cast<int>(bounds.RunningPerProcess)));
    {
        std::vector<std::unique_ptr<Platform::PipeClientEnd>> leaving;
        for (std::size_t i = 0; i < bounds.InLinePerProcess; ++i) leaving.push_back(Send(CodeLine));
        // InLineOf lets go of nothing: the line holds them until it is next changed.
        ASSERT_TRUE(Testing::Eventually([&] { return server_->InLineOf(own) == bounds.InLinePerProcess; }));
    }
    std::unique_ptr<Platform::PipeClientEnd> next;
    EXPECT_TRUE(Testing::Eventually(
        [&] {
            next = Send(CodeLine);
            return next && Testing::Eventually([&] { return server_->InLineOf(own) == 1; }, 1s);
        },
        10s))
        << "the next command of the process has a place: " << server_->InLineOf(own) << " in line";

    StandIn::Get().Release("exchange");
    for (auto& client : held) {
        auto reply = Reply(*client, CommandLimit);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Message, NotAccepted);
    }
    ASSERT_TRUE(next);
    auto reply = Reply(*next, CommandLimit);
    ASSERT_TRUE(reply) << "the command kept in line";
    EXPECT_EQ(reply->Message, NotAccepted);
    ASSERT_TRUE(WaitingAre(0, 0));
    EXPECT_EQ(RequestsTo("/api/enroll/exchange"), static_cast<int>(bounds.RunningPerProcess) + 1)
        << "the commands whose clients let go never ran";
}

// One process keeps a hundred clients of waiting commands on a slow service; another process's
// commands each still get their turn: a refusal at once, the others at the service while the
// flood's are still held there.
TEST_F(WaitingCommands, OneProcessesFloodKeepsNoOtherProcessFromItsTurn) {
    HoldExchanges();
    Serve();
    ClientFlood flood(100, CodeLine, ClientFlood::Then::WaitForReply);
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", static_cast<int>(IpcServer::ForService.RunningPerProcess)));

    auto off = Platform::Pipe::Call(Command("monitoring.set"), false, CommandLimit);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->Message, "This PC is not connected.");

    auto start = Platform::Pipe::Call(Command("link.start"), false, CommandLimit);
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->Ok) << start->Message.value_or("");
    ASSERT_TRUE(start->Status && start->Status->Link);

    auto code = Send(R"({"command":"link.code","code":"WXYZ2345"})");
    ASSERT_TRUE(code);
    EXPECT_TRUE(Testing::Eventually([&] { return RequestsTo("/api/enroll/exchange", "WXYZ2345") == 1; }))
        << "the other process's code is at the service while the flood's are held";
    StandIn::Get().Release("exchange");
    auto reply = Reply(*code, 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Message, NotAccepted);
}

// The same on a linked PC whose service is slow to take trust requests: another process's
// request reaches the service beside the flood's, and its switch, which waits for the gate
// alone, is answered.
TEST_F(WaitingCommands, OneProcessesTrustRequestsKeepNoOtherProcessFromItsTurn) {
    if (!OnATellableNetwork()) GTEST_SKIP() << "Wine cannot tell a wired network: its trust requests never wait";
    agent_->Config.Set(Linked());
    Hold("/api/device/trusted-networks/request", "trust", R"("json": {})");
    Serve();
    const int running = static_cast<int>(IpcServer::ForService.RunningPerProcess);
    ClientFlood flood(100, TrustLine, ClientFlood::Then::WaitForReply);
    ASSERT_TRUE(StandIn::Get().WaitHeld("trust", running));

    auto off = Platform::Pipe::Call(Command("monitoring.set"), false, CommandLimit);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->Message, "Monitoring is back on. Your group has been told.");

    auto trust = Send(TrustLine);
    ASSERT_TRUE(trust);
    EXPECT_TRUE(StandIn::Get().WaitHeld("trust", running + 1)) << "the other process's request is at the service";
}

// What a waiting command can answer without the gate or the service comes at once, while every
// line is full of commands that cannot end as long as the refusals are asked: switches waiting for
// the gate the test holds, codes the service took, whose link then waits for that gate too, and
// (natively) trust requests whose network's identification waits. Each refusal is asked first on
// the quiet server; under the flood its reply must come while every held command is still held,
// within a generous multiple of what it took alone, or the test lets the held commands go: a
// refusal that waited in line, or waited at all, then comes only after that, or never.
TEST_F(WaitingCommands, RefusalsComeAtOnceWhileEveryLineIsFull) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        Api::IpcRequest request;
        bool ok;
        std::optional<std::string> message;
    };
    struct State {
        const char* name;
        bool linked;
        std::vector<Case> cases;
    };
    const std::vector<State> states{
        {"linked, monitoring on",
         true,
         {{Command("link.start"), false, "This PC is already connected."},
          {Command("link.code", "ABCD-2345"), false, "This PC is already connected."},
          {Command("link.code", "12"), false, "Enter the 8-character code from the device page."},
          {Command("disconnect"), false, "Turn monitoring off first."}}},
        {"not linked",
         false,
         {{Command("monitoring.set"), false, "This PC is not connected."},
          {Command("network.request"), false, "Connect this PC first."},
          {Command("disconnect"), true, std::nullopt},
          {Command("link.code", "12"), false, "Enter the 8-character code from the device page."}}},
    };
    for (const State& state : states) {
        StandIn::Get().Reset();
        agent_ = std::make_unique<MonitorAgent>(true);
        if (state.linked) agent_->Config.Set(Linked());
        // Where the network cannot be told, a trust request never waits: the line of the
        // service stays empty on a linked PC.
        bool trustWaits = OnATellableNetwork() && Testing::HoldIdentifications(true);
        permit_ = agent_->Gate.TryTake();
        ASSERT_TRUE(permit_);
        Serve();
        std::vector<Clock::duration> alone;
        for (const Case& c : state.cases) {
            Clock::time_point asked = Clock::now();
            auto reply = Platform::Pipe::Call(c.request, false, CommandLimit);
            alone.push_back(Clock::now() - asked);
            ASSERT_TRUE(reply) << state.name << ": " << *c.request.Command << " on the quiet server";
        }
        // Every line full, from a process of its own each time: more than run at once, waiting
        // for the gate or for the network.
        std::vector<std::unique_ptr<ClientFlood>> floods;
        bool serviceFull = !state.linked || trustWaits;
        bool identifying = state.linked && trustWaits;
        for (std::size_t i = 0; i < 3; ++i) {
            if (serviceFull)
                floods.push_back(std::make_unique<ClientFlood>(8, state.linked ? TrustLine : CodeLine,
                                                               ClientFlood::Then::WaitForReply));
            if (state.linked) floods.push_back(std::make_unique<ClientFlood>(8, OffLine, ClientFlood::Then::WaitForReply));
        }
        std::size_t full = (serviceFull ? IpcServer::ForService.Running : 0) +
                           (state.linked ? IpcServer::ForGate.Running : 0);
        ASSERT_TRUE(Testing::Eventually([&] {
            return server_->WaitingThreads() == full && server_->InLine() > 0 &&
                   (!identifying ||
                    Testing::IdentificationsWaiting() == static_cast<int>(IpcServer::ForService.Running));
        })) << state.name;
        // Identifications started so far: one more means a held command ended and another ran.
        const int identifications = Testing::Identifications();
        bool held = true;
        for (std::size_t i = 0; i < state.cases.size() && held; ++i) {
            const Case& c = state.cases[i];
            const std::string name = std::string(state.name) + ": " + *c.request.Command;
            auto asked = std::async(std::launch::async,
                                    [&] { return Platform::Pipe::Call(c.request, false, CommandLimit); });
            const Clock::duration allowance = std::max<Clock::duration>(alone[i] * 100, 2s);
            const bool whileHeld = asked.wait_for(allowance) == std::future_status::ready;
            EXPECT_EQ(server_->WaitingThreads(), full) << name << ": nothing that waits has ended meanwhile";
            EXPECT_EQ(Testing::Identifications(), identifications) << name << ": nor started";
            if (!whileHeld) {
                held = false;
                permit_.Release();
                (void)Testing::HoldIdentifications(false);
            }
            auto reply = asked.get();
            EXPECT_TRUE(whileHeld) << name << ": "
                                   << (reply ? "answered only once the held commands were let go" : "never answered");
            ASSERT_TRUE(reply) << name;
            EXPECT_EQ(reply->Ok, c.ok) << name;
            EXPECT_EQ(reply->Message, c.message) << name;
        }
        floods.clear();
        (void)Testing::HoldIdentifications(false);
        permit_.Release();
        stop_.request_stop();
        agent_->StopSource.request_stop();
        server_.reset();
        stop_ = std::stop_source();
    }
}

// With no thread of the pool to be had, a waiting command runs on the thread it came to, and a
// request the listener cannot hand on is closed without a word; the next one is answered.
TEST_F(WaitingCommands, WithNoThreadToBeHadCommandsAreStillServedOrClosed) {
    Serve();
    StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "repeat": true, "answers": [{"status": 404}]})");
    for (bool allocation : {false, true}) {
        Os::ThreadPool::RefuseNext(Os::ThreadPool::Hold::MayBlock, 1, allocation);
        auto reply = Platform::Pipe::Call(Command("link.code", "ABCD2345"), false, CommandLimit);
        ASSERT_TRUE(reply) << (allocation ? "no memory for the work" : "no thread");
        EXPECT_EQ(reply->Message, NotAccepted);
    }
    Os::ThreadPool::RefuseNext(Os::ThreadPool::Hold::Brief, 1);
    auto client = Send(R"({"command":"status"})");
    ASSERT_TRUE(client);
    EXPECT_TRUE(EndsWithoutReply(*client, 20s));
    EXPECT_EQ(AnsweredStatuses(1), 1);
    Os::ThreadPool::RefuseNext(Os::ThreadPool::Hold::Brief, 0);
}

// A thousand clients each with a waiting command: the process's few run and wait in line, the
// rest are closed at once; status is still answered, and the stop ends every connection left.
TEST_F(WaitingCommands, AThousandWaitingCommandsStayWithinTheBoundsAndTheStopEndsThem) {
    HoldExchanges();
    Serve();
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(Send(CodeLine));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    ASSERT_TRUE(WaitingAre(IpcServer::ForService.RunningPerProcess, IpcServer::ForService.InLinePerProcess));
    EXPECT_EQ(AnsweredStatuses(5), 5);

    stop_.request_stop();
    agent_->StopSource.request_stop();
    for (auto& client : clients) EXPECT_TRUE(EndsWithoutReply(*client, 20s));
    // The commands see the stop; their threads end, and the line with them.
    EXPECT_TRUE(WaitingAre(0, 0));
    // An end whose wait for a client is cancelled still takes one until its packet comes and it
    // is closed: once the server's stop has returned, none is left.
    server_->Stop(IpcServer::Clock::now() + 20s);
    EXPECT_FALSE(Platform::Pipe::Connect(Base::Deadline::After(300ms)).End) << "no end waits for a client any more";
}

}  // namespace
}  // namespace Veridane::Agent
