/*
 * Exercises the pipe layer's client call, server creation, connection, client wait and line
 * writing against the simulated pipe and service. Most tests start a PipeTestServer that answers
 * each line it reads through a handler, usually by echoing the command back as the message, and
 * that records what it read and how each exchange ended; Pipe::Call then acts as the client. A
 * verified call compares the server's process id with the running service's id, so those tests set
 * both ids first. The fixture resets the pipe and service simulators around every test, and the
 * log capture confirms that failed calls stay silent apart from the ownership warning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "platform/Processes.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Simulated::SimulatedPipe::SetClientProcessId;
using Simulated::SimulatedPipe::SetServerProcessId;
using Testing::PipeTestServer;

// This is the only line a verified call logs, and it is written when the call refuses to talk to
// the server.
const std::string NotOwned = "warn  The status pipe is not owned by the Veridane service; ignoring it.";

class SimulatedPipeTest : public ::testing::Test {
protected:
    SimulatedPipeTest() {
        Simulated::SimulatedPipe::Reset();
        Simulated::SimulatedService::Reset();
    }
    ~SimulatedPipeTest() override {
        Simulated::SimulatedPipe::Reset();
        Simulated::SimulatedService::Reset();
    }

    // Builds a request with only Command set; the echo server returns it as the reply's Message.
    static Api::IpcRequest Command(std::string command) {
        Api::IpcRequest request;
        request.Command = std::move(command);
        return request;
    }

    // The service is installed and running in process `pid`.
    static void ServiceRunsAs(std::uint32_t pid) {
        Simulated::SimulatedService::SetInstalled(true);
        Simulated::SimulatedService::SetStatus(ServiceValues::Running, pid);
    }

    Testing::LogCapture log_;
};

// With verification off, the call talks to whatever server answers, and the server reads one JSON
// line that holds just the command.
TEST_F(SimulatedPipeTest, CallWithoutVerificationGetsTheReply) {
    PipeTestServer server(Testing::EchoCommand);
    std::optional<Api::IpcResponse> reply = Pipe::Call(Command("status"), false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->Ok);
    EXPECT_EQ(reply->Message, "status");
    // Waits until the server has finished the exchange, so its recorded lines are complete before
    // they are read.
    ASSERT_TRUE(server.WaitForOutcomes(1));
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"{\"command\":\"status\"}"});
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedPipeTest, VerifiedCallTalksOnlyToTheRunningService) {
    // A reply comes only when the server's process id can be read and equals the id of the service
    // while the service reports Running.
    struct Case {
        const char* name;
        // This is the process id the server end reports to the client; none means it cannot be
        // read.
        std::optional<std::uint32_t> serverPid;
        std::optional<std::uint32_t> servicePid;  // none: the service is not running
        bool answered;
    };
    const Case cases[] = {
        {"the service's own pipe", 4242, 4242, true},
        {"a console agent while the service runs elsewhere", 5000, 4242, false},
        {"a console agent while the service is stopped", 5000, std::nullopt, false},
        {"a server whose id cannot be read", std::nullopt, 4242, false},
    };
    for (const Case& c : cases) {
        Testing::LogCapture log;
        // Resetting the service in each case keeps the running state from the previous case from
        // carrying over.
        Simulated::SimulatedService::Reset();
        if (c.servicePid) ServiceRunsAs(*c.servicePid);
        SetServerProcessId(c.serverPid);
        PipeTestServer server(Testing::EchoCommand);
        std::optional<Api::IpcResponse> reply = Pipe::Call(Command("status"), true, 5s);
        EXPECT_EQ(reply.has_value(), c.answered) << c.name;
        EXPECT_EQ(log.Lines(), c.answered ? std::vector<std::string>{} : std::vector<std::string>{NotOwned}) << c.name;
        // An unverified call afterwards shows what the server read: a refused call never wrote.
        ASSERT_TRUE(Pipe::Call(Command("after"), false, 5s)) << c.name;
        std::vector<std::string> lines = server.Lines();
        std::vector<std::string> expected{"{\"command\":\"after\"}"};
        // Only an answered case puts the status line before "after"; the stopped-service case, for
        // example, expects just {"command":"after"}.
        if (c.answered) expected.insert(expected.begin(), "{\"command\":\"status\"}");
        EXPECT_EQ(lines, expected) << c.name;
    }
}

// Every malformed or missing reply makes Call return none, and none of them writes a log line.
TEST_F(SimulatedPipeTest, CallGivesNoneForEveryFailedExchangeAndLogsNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"the JSON literal null", "null"},
        {"closed without a reply", std::nullopt},
        {"not JSON", "hello"},
        {"an empty line", ""},
        {"a JSON text of the wrong kind", "[1,2]"},
        {"a member of the wrong kind", "{\"ok\":\"yes\"}"},
        {"a reply past the line limit", std::string(70'000, ' ') + "{\"ok\":true}"},
    };
    for (const Case& c : cases) {
        PipeTestServer server([&](const std::string&) { return c.reply; });
        EXPECT_FALSE(Pipe::Call(Command("status"), false, 5s)) << c.name;
        // Confirms that the server finished this exchange before the next case builds a new
        // server.
        EXPECT_TRUE(server.WaitForOutcomes(1)) << c.name;
    }
    EXPECT_TRUE(log_.Lines().empty());
}

// With no server at all, Call keeps trying until its limit runs out instead of failing at once,
// and it logs nothing.
TEST_F(SimulatedPipeTest, CallWithNoAgentWaitsTheWholeLimit) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Pipe::Call(Command("status"), false, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedPipeTest, CallRefusedByThePipesSecurityGivesNone) {
    PipeTestServer server(Testing::EchoCommand);
    // The refusal is set after the server exists, so the server is up but the connection is
    // denied.
    Simulated::SimulatedPipe::SetRefused(true);
    EXPECT_FALSE(Pipe::Call(Command("status"), false, 2s));
    EXPECT_TRUE(log_.Lines().empty());
}

// Fifty calls are in flight at once against one server, and each reply must echo its own command,
// so replies never cross between connections.
TEST_F(SimulatedPipeTest, ConcurrentCallsEachGetTheirOwnReply) {
    PipeTestServer server(Testing::EchoCommand);
    std::vector<std::future<std::optional<Api::IpcResponse>>> calls;
    for (int i = 0; i < 50; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [i] { return Pipe::Call(Command("c" + std::to_string(i)), false, 20s); }));
    }
    for (int i = 0; i < 50; ++i) {
        std::optional<Api::IpcResponse> reply = calls[i].get();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->Message, "c" + std::to_string(i));
    }
}

// Creating a first instance fails while any instance of the pipe exists, whether it was made here
// or is held elsewhere, and the failure is an Io error with code 5.
TEST_F(SimulatedPipeTest, FirstInstanceIsRefusedWhileAnyInstanceExists) {
    {
        PipeServerResult first = Pipe::CreateServer(true);
        ASSERT_TRUE(first.End);
        PipeServerResult again = Pipe::CreateServer(true);
        ASSERT_FALSE(again.End);
        ASSERT_TRUE(again.Error);
        EXPECT_EQ(again.Error->Kind(), PipeErrorKind::Io);
        EXPECT_STREQ(again.Error->what(), "Could not create the pipe (error 5)");
        // Further instances are created while earlier ones stay.
        PipeServerResult further = Pipe::CreateServer(false);
        EXPECT_TRUE(further.End);
        // The two instances are the first one and the further one; the refused attempt added none.
        EXPECT_EQ(Simulated::SimulatedPipe::Instances(), 2u);
    }
    // Leaving the scope destroyed both server ends and released their instances.
    EXPECT_EQ(Simulated::SimulatedPipe::Instances(), 0u);
    // Simulates an instance owned outside this process, and the first-instance creation is refused
    // the same way.
    Simulated::SimulatedPipe::SetHeldElsewhere(true);
    PipeServerResult held = Pipe::CreateServer(true);
    ASSERT_TRUE(held.Error);
    EXPECT_EQ(held.Error->Code(), 5u);
}

TEST_F(SimulatedPipeTest, ServerEndKnowsItsClientsProcess) {
    // The client's id is set before it connects, and it is read from the server end only after
    // WaitForClient reports that a client is connected.
    SetClientProcessId(3131);
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    PipeClientResult client = Pipe::Connect(Base::Deadline::After(2s));
    ASSERT_TRUE(client.End);
    // WaitForClient returns an empty status on success and an error otherwise.
    ASSERT_FALSE(server.End->WaitForClient(Base::Deadline::After(2s)));
    EXPECT_EQ(Pipe::ClientProcessId(*server.End), 3131u);
}

// A deadline built from a stop token ends the wait with a Stopped error once the token fires, here
// after about 50 ms.
TEST_F(SimulatedPipeTest, WaitForClientEndsWhenItsTokenFires) {
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    PipeStatus waited = server.End->WaitForClient(Base::Deadline(stop.get_token()));
    stopper.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->Kind(), PipeErrorKind::Stopped);
}

// The client connects and closes inside its own scope before the server waits, so the wait finds a
// connection that is already broken and reports Io.
TEST_F(SimulatedPipeTest, AClientThatCameAndWentIsAnIoErrorOfTheWait) {
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    { PipeClientResult client = Pipe::Connect(Base::Deadline::After(2s)); }
    PipeStatus waited = server.End->WaitForClient(Base::Deadline::After(2s));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->Kind(), PipeErrorKind::Io);
}

// Misbehaving clients: none of them holds the server past its limit, and the next client is
// still served with its own reply.
TEST_F(SimulatedPipeTest, BadClientsNeverHoldTheServerPastItsLimit) {
    // closeAfterSending lets the client close at the end of its scope; otherwise the client stays
    // connected until the server has recorded an outcome.
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfterSending;
        // Any of these: a client that is gone may be so before or after the reply is written.
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"garbage and a line feed", "\x01\x02garbage}{\n", true, {"replied", "write: io"}},
        {"100,000 bytes without a line feed", std::string(100'000, 'x'), false, {"no line"}},
        {"half a line and then nothing", "{\"command\":\"sta", false, {"read: timed out"}},
        {"half a line and then gone", "{\"command\":\"sta", true, {"replied", "write: io"}},
        {"gone before the reply", "{\"command\":\"status\"}\n", true, {"replied", "write: io"}},
    };
    for (const Case& c : cases) {
        // 300 ms is the server's limit for each exchange, and no bad client may hold the server
        // beyond it.
        PipeTestServer server(Testing::EchoCommand, 300ms);
        {
            PipeClientResult bad = Pipe::Connect(Base::Deadline::After(2s));
            ASSERT_TRUE(bad.End) << c.name;
            EXPECT_TRUE(bad.End->Write(c.sent, Base::Deadline::After(2s)).Ok()) << c.name;
            // Keeping the client open until the server gives up makes the outcome come from the
            // limit rather than from the client leaving.
            if (!c.closeAfterSending) {
                ASSERT_TRUE(server.WaitForOutcomes(1, 5s)) << c.name;
            }
        }
        ASSERT_TRUE(server.WaitForOutcomes(1, 5s)) << c.name;
        // Only the first outcome is checked, and it must be one of the outcomes allowed for this
        // case.
        EXPECT_THAT(c.outcomes, ::testing::Contains(server.Outcomes()[0])) << c.name;

        // The same server must then serve a fresh, well-formed call with its own reply.
        std::optional<Api::IpcResponse> next = Pipe::Call(Command("next"), false, 5s);
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->Message, "next") << c.name;
    }
}

// The client closes right after the server accepts it, so a later 200,000-byte line fails with an
// Io error instead of succeeding.
TEST_F(SimulatedPipeTest, AClientGoneMidReplyBreaksTheServersWrite) {
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    {
        PipeClientResult client = Pipe::Connect(Base::Deadline::After(2s));
        ASSERT_TRUE(client.End);
        ASSERT_FALSE(server.End->WaitForClient(Base::Deadline::After(2s)));
    }
    PipeStatus written = Pipe::WriteLine(*server.End, std::string(200'000, 'r'), Base::Deadline::After(2s));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->Kind(), PipeErrorKind::Io);
}

}  // namespace
}  // namespace Veridane::Platform
