#include "tests/unit/agent/AgentFixture.h"

#include <filesystem>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include "agent/IpcServer.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"

namespace Veridane::Agent::Testing {
namespace {

using Platform::Pipe::Call;

Api::IpcRequest Command(Core::Text command) {
    Api::IpcRequest request;
    request.Command = std::move(command);
    return request;
}

// Writes one raw line and reads the reply line, if any.
std::optional<std::string> Exchange(const std::string& line) {
    Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(10));
    auto client = Platform::Pipe::Connect(deadline);
    if (!client.End) return std::nullopt;
    if (Platform::Pipe::WriteLine(*client.End, line, deadline)) return std::nullopt;
    return Platform::Pipe::ReadLine(*client.End, deadline).Text;
}

class PipeCommandsTest : public AgentTest {
protected:
    void StartAgent(const Core::AgentConfig& config) {
        Core::ConfigStore::Save(config);
        agent_ = MakeAgent(true);
        agent_->Start();
    }
    std::unique_ptr<MonitorAgent> agent_;
};

TEST_F(PipeCommandsTest, AFreshAgentsStatusIsExact) {
    StartAgent(Core::AgentConfig{});
    // Once the first cycle has found no adapter, nothing of the status changes any more.
    ASSERT_TRUE(Eventually([&] { return agent_->Network.Get().has_value(); }));
    auto reply = Exchange(R"({"command":"status"})");
    ASSERT_TRUE(reply);
    std::string base = StandIn::Get().HttpsUrl("");
    std::string expected = R"({"ok":true,"status":{"state":"unlinked","version":"1.0.1","baseUrl":")" + base +
                           R"(","subscription":true,"protection":"unknown","serverReachable":true,)"
                           R"("network":{"kind":"none","label":"Not connected","trusted":false,"pending":false},)"
                           R"("links":{"dashboard":")" + base + R"(/dashboard","device":")" + base +
                           R"(/devices","trustedNetworks":")" + base + R"(/trusted-networks","domainExceptions":")" +
                           base + R"(/domain-exceptions","billing":")" + base +
                           R"(/billing"},"plainDns":false,"exceptionCount":0,"reportPending":false}})";
    EXPECT_EQ(*reply, expected);
}

TEST_F(PipeCommandsTest, TheCommandTable) {
    StartAgent(Core::AgentConfig{});
    struct Case {
        Core::Text command;
        bool ok;
        Core::Text message;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"status", true, std::nullopt},
             {"refresh", true, std::nullopt},
             {"notice.dismiss", true, std::nullopt},
             {"check", false, "Monitoring is not on."},
             {"link.cancel", true, std::nullopt},
             {"link.code", false, "Enter the 8-character code from the device page."},
             {"monitoring.set", false, "This PC is not connected."},
             {"network.request", false, "Connect this PC first."},
             {"disconnect", true, std::nullopt},
             {"Status", false, "Unknown command."},
             {"", false, "Unknown command."},
             {"format-disk", false, "Unknown command."},
         }) {
        auto reply = Call(Command(c.command), false, std::chrono::seconds(10));
        ASSERT_TRUE(reply) << c.command.value_or("(none)");
        EXPECT_EQ(reply->Ok, c.ok) << c.command.value_or("(none)");
        EXPECT_EQ(reply->Message, c.message) << c.command.value_or("(none)");
        EXPECT_TRUE(reply->Status) << "every reply carries a fresh status";
    }
}

TEST_F(PipeCommandsTest, ACommandThatIsNullIsUnknownAndAMissingOneIsStatus) {
    StartAgent(Core::AgentConfig{});
    auto nulled = Exchange(R"({"command":null})");
    ASSERT_TRUE(nulled);
    EXPECT_EQ(nulled->substr(0, 43), R"({"ok":false,"message":"Unknown command.","s)");
    auto missing = Exchange("{}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->substr(0, 21), R"({"ok":true,"status":{)");
}

TEST_F(PipeCommandsTest, ANullRequestIsAStatusAndGarbageGetsNoReply) {
    StartAgent(Core::AgentConfig{});
    auto null = Exchange("null");
    ASSERT_TRUE(null);
    EXPECT_EQ(null->substr(0, 21), R"({"ok":true,"status":{)");
    EXPECT_FALSE(Exchange("this is not json"));
    EXPECT_FALSE(Exchange(""));
    EXPECT_FALSE(Exchange("[1,2]"));
    // Over the line limit: dropped, though what it holds would be a request.
    EXPECT_FALSE(Exchange(std::string(70'000, ' ') + R"({"command":"status"})"));
    auto longest = Exchange(std::string(65'000, ' ') + R"({"command":"status"})");
    ASSERT_TRUE(longest) << "within the limit";
    EXPECT_EQ(longest->substr(0, 21), R"({"ok":true,"status":{)");
    // Read as U+FFFD, not dropped: a command of its own.
    auto invalid = Exchange("{\"command\":\"st\xff" "atus\"}");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->substr(0, 43), R"({"ok":false,"message":"Unknown command.","s)");
    // The server goes on serving.
    EXPECT_TRUE(Exchange(R"({"command":"status"})"));
}

TEST_F(PipeCommandsTest, APipeHeldByAnotherProcessIsTriedAgainEveryFiveSeconds) {
    Sim::SimulatedPipe::SetHeldElsewhere(true);
    StartAgent(Core::AgentConfig{});
    const std::string refused =
        " error Could not open the tray app's pipe: PipeError: Could not create the pipe (error 5)\r\n";
    ASSERT_TRUE(Eventually([&] { return LoggedAt(refused).size() >= 1; }));
    EXPECT_FALSE(Call(Command("status"), false, std::chrono::seconds(1))) << "nothing is served meanwhile";
    // The second try still asks for the first instance and is refused as well.
    ASSERT_TRUE(Eventually([&] { return LoggedAt(refused).size() >= 2; }));
    auto tries = LoggedAt(refused);
    EXPECT_GE(tries[1] - tries[0], std::chrono::milliseconds(4'900));
    EXPECT_LT(tries[1] - tries[0], std::chrono::seconds(20));
    Sim::SimulatedPipe::SetHeldElsewhere(false);
    auto reply = Call(Command("status"), false, std::chrono::seconds(30));
    ASSERT_TRUE(reply) << "the next try takes the pipe once it is free";
    EXPECT_TRUE(reply->Ok);
}

// Stopped before the server waits for its threads, whatever ends the test.
struct StopOnExit {
    std::stop_source& Source;
    ~StopOnExit() { Source.request_stop(); }
};

// Sends a line a byte at a time and reads the reply line.
std::optional<std::string> SlowExchange(const std::string& line) {
    Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(20));
    auto client = Platform::Pipe::Connect(deadline);
    if (!client.End) return std::nullopt;
    for (char byte : line + "\n") {
        if (!client.End->Write(std::span<const char>(&byte, 1), deadline).Ok()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Platform::Pipe::ReadLine(*client.End, deadline).Text;
}

// The threads of this process.
std::size_t ProcessThreads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Clients that connect and never write, that write half a line, that never read their reply and
// that read it and never let go hold no thread: the process's threads do not grow with them while
// 200 of them wait, the others are answered meanwhile, and the stop closes every end.
TEST_F(PipeCommandsTest, IdleAndHostileClientsHoldNoThread) {
    Core::ConfigStore::Save(Core::AgentConfig{});
    agent_ = MakeAgent(true);
    std::stop_source stop;
    IpcServer server(*agent_);
    StopOnExit stopOnExit{stop};
    server.Start(stop.get_token());
    ASSERT_TRUE(Eventually([&] { return Sim::SimulatedPipe::Instances() == IpcServer::Listening; }));
    std::size_t before = ProcessThreads();

    std::vector<std::unique_ptr<Platform::PipeClientEnd>> hostile;
    Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(30));
    for (int i = 0; i < 200; ++i) {
        auto client = Platform::Pipe::Connect(deadline);
        ASSERT_TRUE(client.End) << i;
        if (i % 4 == 1) {
            ASSERT_TRUE(client.End->Write(std::string(R"({"command":"sta)"), deadline).Ok());
        } else if (i % 4 >= 2) {
            ASSERT_FALSE(Platform::Pipe::WriteLine(*client.End, R"({"command":"status"})", deadline));
        }
        if (i % 4 == 3) {
            ASSERT_TRUE(Platform::Pipe::ReadLine(*client.End, deadline).Text) << "the reply, and then no letting go";
        }
        hostile.push_back(std::move(client.End));
    }
    // The pool's few threads come and go with the status requests among them.
    EXPECT_LE(ProcessThreads(), before + 8) << "200 clients wait, threads before " << before;
    EXPECT_EQ(server.WaitingThreads(), 0u);

    std::vector<std::future<std::optional<Api::IpcResponse>>> others;
    for (int i = 0; i < 20; ++i)
        others.push_back(std::async(std::launch::async, [] { return Call(Command("status"), false, std::chrono::seconds(20)); }));
    for (auto& other : others) {
        auto reply = other.get();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->Ok);
    }
    auto slow = SlowExchange(R"({"command":"status"})");
    ASSERT_TRUE(slow) << "a line sent a byte at a time is answered";
    EXPECT_EQ(slow->substr(0, 21), R"({"ok":true,"status":{)");
    // Every hostile client is still connected, within its limit: a read of one finds its reply,
    // if it left that unread, or waits; a closed one would end at once.
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        char buffer[4096];
        Platform::PipeIo read = hostile[i]->Read(buffer, Base::Deadline::After(std::chrono::milliseconds(10)));
        EXPECT_TRUE(!read.Ok() || read.Bytes > 0) << "client " << i << " was let go";
    }

    stop.request_stop();
    EXPECT_TRUE(Eventually([&] { return Sim::SimulatedPipe::Instances() == 0; }))
        << Sim::SimulatedPipe::Instances() << " ends are still open after the stop";
}

// Whatever a client does or fails to do, the connection is closed once the limit from its connect
// has passed, while the client still holds its end; the server is then back to its listening ends.
TEST_F(PipeCommandsTest, AConnectionIsClosedWhenItsLimitPasses) {
    Core::ConfigStore::Save(Core::AgentConfig{});
    agent_ = MakeAgent(true);
    std::stop_source stop;
    IpcServer server(*agent_, std::chrono::milliseconds(500));
    StopOnExit stopOnExit{stop};
    server.Start(stop.get_token());
    ASSERT_TRUE(Eventually([&] { return Sim::SimulatedPipe::Instances() == IpcServer::Listening; }));

    struct Case {
        const char* name;
        std::string sent;
        bool reply;
    };
    const Case cases[] = {
        {"sends nothing", "", false},
        {"sends half a line", R"({"command":"sta)", false},
        {"reads its reply and never lets go", "{\"command\":\"status\"}\n", true},
    };
    for (const Case& c : cases) {
        Base::Deadline deadline = Base::Deadline::After(std::chrono::seconds(10));
        auto client = Platform::Pipe::Connect(deadline);
        ASSERT_TRUE(client.End) << c.name;
        if (!c.sent.empty()) {
            ASSERT_TRUE(client.End->Write(c.sent, deadline).Ok()) << c.name;
        }
        EXPECT_EQ(Platform::Pipe::ReadLine(*client.End, deadline).Text.has_value(), c.reply) << c.name;
        char byte;
        Platform::PipeIo end = client.End->Read(std::span<char>(&byte, 1), deadline);
        EXPECT_TRUE(end.Ok() && end.Bytes == 0) << c.name << ": the server let go";
        EXPECT_TRUE(Eventually([&] { return Sim::SimulatedPipe::Instances() == IpcServer::Listening; })) << c.name;
    }
}

TEST_F(PipeCommandsTest, CheckOnALinkedDeviceShowsChecking) {
    Core::AgentConfig config = Linked();
    config.CheckUrl = "https://check.veridane.invalid";
    StartAgent(config);
    // The first cycle starts a check of its own, which ends unverified (the name does not
    // resolve); one still running could end between the command and its reply.
    ASSERT_TRUE(Eventually([&] { return agent_->Protection.Get() == "unverified"; }));
    auto reply = Call(Command("check"), false, std::chrono::seconds(10));
    ASSERT_TRUE(reply && reply->Status);
    EXPECT_TRUE(reply->Ok);
    EXPECT_EQ(reply->Status->Protection, "checking");
}

TEST_F(PipeCommandsTest, NoticeDismissClearsTheNotice) {
    StartAgent(Core::AgentConfig{});
    agent_->Notice.Set("A notice.");
    auto reply = Call(Command("notice.dismiss"), false, std::chrono::seconds(10));
    ASSERT_TRUE(reply && reply->Status);
    EXPECT_FALSE(reply->Status->Notice);
    EXPECT_FALSE(agent_->Notice.Get());
}

TEST_F(PipeCommandsTest, StartLogsItsLineAndStopReturns) {
    StartAgent(Core::AgentConfig{});
    agent_->Stop();
    EXPECT_TRUE(Logged(" info  Agent 1.0.1 started (dry run): not linked\r\n"));
    EXPECT_TRUE(Logged(" info  Agent stopped\r\n"));
}

TEST_F(AgentTest, ACommandThatFailsIsAnsweredWithTheErrorReplyAndAFreshStatus) {
    // Linked, without a base URL of its own, and the registry value cannot be read: the client
    // that would carry the token refuses to be built, while the status still can be.
    ScopedEnv unset("VD_BASE_URL", std::nullopt);
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://registry.example"));
    Os::Simulated::SimulatedRegistry::DenyReads("SOFTWARE\\Veridane", true);
    OneEthernet(Resolver);
    auto agent = MakeAgent();
    agent->Config.Set(Linked());

    for (const char* command : {"monitoring.set", "disconnect"}) {
        SCOPED_TRACE(command);
        Api::IpcRequest request;
        request.Command = command;
        request.Enabled = false;
        Api::IpcResponse reply = agent->Handle(request, 0);
        EXPECT_FALSE(reply.Ok);
        EXPECT_EQ(reply.Message, "Something went wrong. It has been logged.");
        ASSERT_TRUE(reply.Status) << "a fresh status, not none";
        EXPECT_EQ(reply.Status->BaseUrl, BuiltInBaseUrl);
        EXPECT_TRUE(Logged(std::string(" error Command ") + command + " failed: RegistryError: ")) << LogText();
    }
    // What was done before the failure stays done.
    EXPECT_FALSE(agent->Config.Get().MonitoringEnabled);
    EXPECT_TRUE(agent->Config.Get().Linked()) << "the disconnect stopped before forgetting the link";
    EXPECT_TRUE(RequestsTo("/api/device/monitoring").empty()) << "the token went nowhere";
}

TEST_F(AgentTest, StatusFollowsTheAgentsState) {
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    config.MonitoringEnabled = false;
    config.OffSince = Base::DateTimeOffset::FromUtcTicks(638'000'000'000'000'000);
    config.PendingReport = Core::PendingReport{};
    agent->Config.Set(config);
    agent->Protection.Set("verified");
    agent->ProtectionDetail.Set("detail");
    auto policy = std::make_shared<Core::AgentPolicy>();
    policy->Monitoring = false;
    policy->OwnerName = "Policy Owner";
    Core::PolicyLinks links;
    links.Dashboard = "https://only.example";
    policy->Links = links;
    policy->DomainExceptions->resize(3);
    agent->Policy.Set(policy);

    Api::AppStatus status = agent->BuildStatus();
    EXPECT_FALSE(status.Network) << "no network until the first cycle";
    EXPECT_EQ(status.State, "off");
    EXPECT_EQ(status.Protection, "unknown");
    EXPECT_FALSE(status.ProtectionDetail);
    EXPECT_FALSE(status.Subscription);
    EXPECT_EQ(status.OwnerName, "Policy Owner");
    ASSERT_TRUE(status.Links);
    EXPECT_EQ(status.Links->Dashboard, "https://only.example");
    EXPECT_FALSE(status.Links->Billing) << "the policy's links are used as they are";
    EXPECT_EQ(status.ExceptionCount, 3);
    EXPECT_TRUE(status.ReportPending);
    EXPECT_TRUE(status.OffSince);

    config.MonitoringEnabled = true;
    agent->Config.Set(config);
    status = agent->BuildStatus();
    EXPECT_EQ(status.State, "on");
    EXPECT_EQ(status.Protection, "verified");
    EXPECT_EQ(status.ProtectionDetail, "detail");

    Api::LinkStartResponse started;
    started.Code = "ABCD2345";
    started.VerifyUrl = "https://x/link";
    agent->Link.Set(LinkSession(started));
    status = agent->BuildStatus();
    EXPECT_EQ(status.State, "linking");
    ASSERT_TRUE(status.Link);
    EXPECT_EQ(status.Link->Code, "ABCD2345");
}

}  // namespace
}  // namespace Veridane::Agent::Testing
