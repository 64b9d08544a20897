#pragma once
// The pipe server while commands wait: for the service (an exchange or a request the stand-in
// holds) or for the gate (held by the test, or by a cycle whose heartbeat the stand-in holds),
// with clients of this process and floods of another. Natively over the simulated pipe, under
// Wine over the real one, with a dry-run agent of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/IpcServer.h"
#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/agent-pipe/ClientFlood.h"
#include "tests/unit/agent-pipe/TellableNetwork.h"

namespace Veridane::Agent::PipeTesting {

using namespace std::chrono_literals;
using Testing::ClientFlood;
using Testing::OnATellableNetwork;
using Testing::StandIn;

// The tray's time limits: for a status, and for every other command.
constexpr auto StatusLimit = 4s;
constexpr auto CommandLimit = 30s;
constexpr const char* CodeLine = R"({"command":"link.code","code":"ABCD2345"})";
constexpr const char* OffLine = R"({"command":"monitoring.set","enabled":false})";
constexpr const char* TrustLine = R"({"command":"network.request"})";
constexpr const char* NotAccepted =
    "That code was not accepted. Codes work once and expire after 30 minutes; get a fresh one from the device page.";

inline Core::AgentConfig Linked() {
    Core::AgentConfig config;
    config.Token = "test-token";
    config.DeviceName = "Test PC";
    config.Server = "192.0.2.53";
    config.DohUrl = "https://dns.veridane.test/dns-query/testtoken1234";
    return config;
}

inline Api::IpcRequest Command(std::string command, std::optional<std::string> code = std::nullopt) {
    Api::IpcRequest request;
    request.Command = std::move(command);
    request.Code = std::move(code);
    return request;
}

// How long a client of the test waits for a free instance. Connects are not served in order, so
// while another process floods the pipe a client may lose the race for a free instance for a
// while; what the server does once connected is what these tests measure.
constexpr auto ConnectLimit = 60s;

// A client that has sent its line and waits for the reply.
inline std::unique_ptr<Platform::PipeClientEnd> Send(const std::string& line) {
    auto client = Platform::Pipe::Connect(Base::Deadline::After(ConnectLimit));
    if (!client.End || Platform::Pipe::WriteLine(*client.End, line, Base::Deadline::After(20s))) return nullptr;
    return std::move(client.End);
}

inline std::optional<Api::IpcResponse> Reply(Platform::PipeClientEnd& client, std::chrono::seconds limit) {
    auto line = Platform::Pipe::ReadLine(client, Base::Deadline::After(limit)).Text;
    if (!line) return std::nullopt;
    auto decoded = Api::ApiJson::Decode<Api::IpcResponse>(*line);
    if (!decoded.Ok() || !decoded.Value) return std::nullopt;
    return *decoded.Value;
}

// Whether the client sees the server let go without a reply.
inline bool EndsWithoutReply(Platform::PipeClientEnd& client, std::chrono::seconds limit) {
    char byte;
    Platform::PipeIo read = client.Read(std::span<char>(&byte, 1), Base::Deadline::After(limit));
    return read.Ok() && read.Bytes == 0;
}

// Status requests one after another, as a tray makes them: how many had a reply within the tray's
// status limit once connected.
inline int AnsweredStatuses(int count) {
    const std::string line = Api::ApiJson::Encode(Api::IpcRequest{});
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        auto client = Send(line);
        if (!client) continue;
        auto reply = Reply(*client, StatusLimit);
        if (reply && reply->Ok && reply->Status) ++answered;
    }
    return answered;
}

inline int RequestsTo(std::string_view path, std::string_view bodyHas = "") {
    int count = 0;
    for (const auto& request : StandIn::Get().Requests())
        count += request.Path == path && request.Body.find(bodyHas) != std::string::npos;
    return count;
}

class WaitingCommands : public ::testing::Test {
protected:
    WaitingCommands() {
        StandIn::Get().Reset();
        Core::Log::Init(dir_ / "agent.log");
    }
    ~WaitingCommands() override {
        // What still waits is let go and stopped before the server waits for it.
        for (const char* hold : {"exchange", "beat", "trust", "link", "first", "next"}) StandIn::Get().Release(hold);
        (void)Testing::HoldIdentifications(false);
        permit_.Release();
        agent_->StopSource.request_stop();
        stop_.request_stop();
        if (cycle_.joinable()) cycle_.join();
        server_.reset();
    }

    void Serve(std::chrono::milliseconds limit = IpcServer::ConnectionLimit) {
        server_ = std::make_unique<IpcServer>(*agent_, limit);
        server_->Start(stop_.get_token());
    }
    // Every answer on the path waits at the stand-in until released under the name.
    static void Hold(const char* path, const char* name, const char* answer) {
        StandIn::Get().Script(std::string(R"({"path": ")") + path + R"(", "repeat": true, "answers": [{"hold": ")" +
                              name + R"(", )" + answer + "}]}");
    }
    // Every exchange of a code waits at the stand-in until released, then is refused.
    static void HoldExchanges() { Hold("/api/enroll/exchange", "exchange", R"("status": 404)"); }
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
    // The log's lines that tell of connections closed unanswered.
    std::vector<std::string> FloodLines() {
        std::vector<std::string> found;
        std::string log = Testing::ReadFile(dir_ / "agent.log");
        for (std::size_t at = 0; (at = log.find("pipe connections unanswered", at)) != std::string::npos; ++at)
            found.push_back(log.substr(log.rfind('\n', at) + 1, log.find('\r', at) - log.rfind('\n', at) - 1));
        return found;
    }

    Testing::TempDir dir_;
    Testing::ScopedEnv data_{"VD_DATA_DIR", dir_.String()};
    Testing::ScopedEnv base_{"VD_BASE_URL", StandIn::Get().HttpsUrl("")};
    std::unique_ptr<MonitorAgent> agent_ = std::make_unique<MonitorAgent>(true);
    Base::Gate::Permit permit_;
    std::stop_source stop_;
    std::thread cycle_;
    std::unique_ptr<IpcServer> server_;
};

}  // namespace Veridane::Agent::PipeTesting
