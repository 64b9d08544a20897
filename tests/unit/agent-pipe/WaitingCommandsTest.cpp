// The pipe server while commands wait: for the service (an enrollment code the stand-in holds)
// or for the gate (a cycle whose heartbeat it holds). Natively over the simulated pipe, under
// Wine over the real one, with a dry-run agent of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/IpcServer.h"
#include "agent/MonitorAgent.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Agent {
namespace {

using namespace std::chrono_literals;
using Testing::StandIn;

// The tray's time limit for a status.
constexpr auto StatusLimit = 4s;
constexpr const char* CodeLine = R"({"command":"link.code","code":"ABCD2345"})";
constexpr const char* OffLine = R"({"command":"monitoring.set","enabled":false})";
constexpr const char* NotAccepted =
    "That code was not accepted. Codes work once and expire after 30 minutes; get a fresh one from the device page.";

Core::AgentConfig Linked() {
    Core::AgentConfig config;
    config.Token = "test-token";
    config.DeviceName = "Test PC";
    config.Server = "192.0.2.53";
    config.DohUrl = "https://dns.veridane.test/dns-query/testtoken1234";
    return config;
}

// A client that has sent its line and waits for the reply.
std::unique_ptr<Platform::PipeClientEnd> Send(const std::string& line) {
    Base::Deadline deadline = Base::Deadline::After(20s);
    auto client = Platform::Pipe::Connect(deadline);
    if (!client.End || Platform::Pipe::WriteLine(*client.End, line, deadline)) return nullptr;
    return std::move(client.End);
}

std::optional<Api::IpcResponse> Reply(Platform::PipeClientEnd& client, std::chrono::seconds limit) {
    auto line = Platform::Pipe::ReadLine(client, Base::Deadline::After(limit)).Text;
    if (!line) return std::nullopt;
    auto decoded = Api::ApiJson::Decode<Api::IpcResponse>(*line);
    if (!decoded.Ok() || !decoded.Value) return std::nullopt;
    return *decoded.Value;
}

// Whether the client sees the server let go without a reply.
bool EndsWithoutReply(Platform::PipeClientEnd& client, std::chrono::seconds limit) {
    char byte;
    Platform::PipeIo read = client.Read(std::span<char>(&byte, 1), Base::Deadline::After(limit));
    return read.Ok() && read.Bytes == 0;
}

// Status requests one after another, as a tray makes them: how many had a reply.
int AnsweredStatuses(int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        auto reply = Platform::Pipe::Call(Api::IpcRequest{}, false, StatusLimit);
        if (reply && reply->Ok && reply->Status) ++answered;
    }
    return answered;
}

class WaitingCommands : public ::testing::Test {
protected:
    WaitingCommands() {
        StandIn::Get().Reset();
        Core::Log::Init(dir_ / "agent.log");
    }
    ~WaitingCommands() override {
        // What still waits is let go and stopped before the server waits for it.
        StandIn::Get().Release("exchange");
        StandIn::Get().Release("beat");
        agent_->StopSource.request_stop();
        stop_.request_stop();
        if (cycle_.joinable()) cycle_.join();
        server_.reset();
    }

    void Serve(std::chrono::milliseconds limit = IpcServer::ConnectionLimit) {
        server_ = std::make_unique<IpcServer>(*agent_, limit);
        server_->Start(stop_.get_token());
    }
    // Every exchange of a code waits at the stand-in until released, then is refused.
    static void HoldExchanges() {
        StandIn::Get().Script(
            R"({"path": "/api/enroll/exchange", "repeat": true, "answers": [{"hold": "exchange", "status": 404}]})");
    }
    // A linked agent's cycle takes the gate and waits for its heartbeat until released.
    void CycleHoldingTheGate() {
        agent_->Config.Set(Linked());
        StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"hold": "beat", "json": {"version": 1}}]})");
        cycle_ = std::thread([this] { agent_->Cycle(agent_->StopSource.get_token()); });
        ASSERT_TRUE(StandIn::Get().WaitHeld("beat"));
    }
    bool WaitingAre(std::size_t running, std::size_t inLine) {
        return Testing::Eventually([&] { return server_->WaitingThreads() == running && server_->InLine() == inLine; });
    }

    Testing::TempDir dir_;
    Testing::ScopedEnv data_{"VD_DATA_DIR", dir_.String()};
    Testing::ScopedEnv base_{"VD_BASE_URL", StandIn::Get().HttpsUrl("")};
    std::unique_ptr<MonitorAgent> agent_ = std::make_unique<MonitorAgent>(true);
    std::stop_source stop_;
    std::thread cycle_;
    std::unique_ptr<IpcServer> server_;
};

// 40 commands that wait, more than run at once: each client connects, the others are in line,
// and another client's status is answered every time meanwhile. Once the wait is over, every one
// of the 40 is answered.
TEST_F(WaitingCommands, AnotherClientsStatusIsAnsweredWhileFortyWait) {
    struct Case {
        const char* name;
        const char* line;
        bool gate;  // waits for the gate, else for the service
        const char* answer;
    };
    const Case cases[] = {
        {"codes while the service is slow to answer", CodeLine, false, NotAccepted},
        {"switches while a cycle holds the gate", OffLine, true, "Monitoring is off. Your group has been told."},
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
        std::vector<std::unique_ptr<Platform::PipeClientEnd>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(Send(c.line));
            ASSERT_TRUE(clients.back()) << c.name << ": client " << i << " could not connect";
        }
        ASSERT_TRUE(WaitingAre(IpcServer::WaitingCommands, 40 - IpcServer::WaitingCommands)) << c.name;
        if (!c.gate) {
            EXPECT_TRUE(StandIn::Get().WaitHeld("exchange", IpcServer::WaitingCommands)) << c.name;
        }

        EXPECT_EQ(AnsweredStatuses(20), 20) << c.name;

        StandIn::Get().Release(c.gate ? "beat" : "exchange");
        for (auto& client : clients) {
            auto reply = Reply(*client, 30s);
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->Message, c.answer) << c.name;
        }
        EXPECT_TRUE(WaitingAre(0, 0)) << c.name << ": every thread of a waiting command has ended";
        stop_.request_stop();
        if (cycle_.joinable()) cycle_.join();
        server_.reset();
        stop_ = std::stop_source();
    }
}

// While every thread for waiting commands is taken, a client that sends nothing and a waiting
// command still in line are both closed at their connection's limit; the one in line never runs.
TEST_F(WaitingCommands, ConnectionsEndAtTheirLimitWhileEveryThreadWaits) {
    HoldExchanges();
    Serve(2s);
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> running;
    for (std::size_t i = 0; i < IpcServer::WaitingCommands; ++i) running.push_back(Send(CodeLine));
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange", IpcServer::WaitingCommands));
    auto inLine = Send(CodeLine);
    auto silent = Platform::Pipe::Connect(Base::Deadline::After(10s)).End;
    ASSERT_TRUE(inLine && silent);
    ASSERT_TRUE(WaitingAre(IpcServer::WaitingCommands, 1));
    auto start = std::chrono::steady_clock::now();

    EXPECT_TRUE(EndsWithoutReply(*silent, 20s)) << "the silent client";
    EXPECT_TRUE(EndsWithoutReply(*inLine, 20s)) << "the command in line";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "closed at the limit, not when a thread was free";

    StandIn::Get().Release("exchange");
    ASSERT_TRUE(WaitingAre(0, 0));
    int exchanges = 0;
    for (const auto& request : StandIn::Get().Requests()) exchanges += request.Path == "/api/enroll/exchange";
    EXPECT_EQ(exchanges, static_cast<int>(IpcServer::WaitingCommands)) << "the command in line was let go unrun";
}

// A client that sends a waiting command and goes away at once costs its thread until the
// command ends, and nothing after.
TEST_F(WaitingCommands, AClientGoneAfterItsLineFreesItsThreadWhenTheCommandEnds) {
    HoldExchanges();
    Serve();
    Send(CodeLine).reset();
    ASSERT_TRUE(StandIn::Get().WaitHeld("exchange"));
    EXPECT_EQ(server_->WaitingThreads(), 1u);
    StandIn::Get().Release("exchange");
    EXPECT_TRUE(WaitingAre(0, 0));
    EXPECT_EQ(AnsweredStatuses(1), 1);
}

// A thousand clients each with a waiting command: the threads stay at the cap, the rest wait in
// line, status is still answered, and the stop ends every connection while they wait.
TEST_F(WaitingCommands, AThousandWaitingCommandsStayWithinTheCapAndTheStopEndsThem) {
    HoldExchanges();
    Serve();
    std::vector<std::unique_ptr<Platform::PipeClientEnd>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(Send(CodeLine));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    ASSERT_TRUE(WaitingAre(IpcServer::WaitingCommands, 1000 - IpcServer::WaitingCommands));
    EXPECT_EQ(AnsweredStatuses(5), 5);

    stop_.request_stop();
    agent_->StopSource.request_stop();
    for (auto& client : clients) EXPECT_TRUE(EndsWithoutReply(*client, 20s));
    // The commands see the stop; their threads end, and the line with them.
    EXPECT_TRUE(WaitingAre(0, 0));
    EXPECT_FALSE(Platform::Pipe::Connect(Base::Deadline::After(300ms)).End) << "no end waits for a client any more";
}

}  // namespace
}  // namespace Veridane::Agent
