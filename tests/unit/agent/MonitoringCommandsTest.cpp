#include "tests/unit/agent/AgentFixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/Sync.h"
#include "core/NetworkPlan.h"

namespace Veridane::Agent::Testing {
namespace {

// Reply texts: "Told" when the service took the report during the command, "Later" when it was
// left pending for a later cycle.
constexpr const char* OffTold = "Monitoring is off. Your group has been told.";
constexpr const char* OffLater = "Monitoring is off. Your group will be told when this PC is back online.";
constexpr const char* OnTold = "Monitoring is back on. Your group has been told.";
constexpr const char* OnLater = "Monitoring is back on. Your group will be told when this PC is online.";
// Refusal given by a disconnect while an undelivered "off" report is still kept.
constexpr const char* NotTold = "Connect to the internet first, so your group can be told monitoring is off.";
constexpr const char* Disconnected = "This PC is disconnected. Remove it on the website if you will not use it again.";

void Offline(const std::string& path) {
    StandIn::Get().Script(R"({"path": ")" + path + R"(", "repeat": true, "answers": [{"drop": "before"}]})");
}

class MonitoringCommandsTest : public AgentTest {
protected:
    // Starts with one Ethernet adapter whose DNS is Resolver, the state the tests expect while
    // monitoring is on, before the agent is built.
    MonitoringCommandsTest() {
        OneEthernet(Resolver);
        agent_ = MakeAgent();
    }

    // Sets the same configuration in memory and on disk, so tests that read either start alike;
    // OffSince is stamped only when off, and reportPending adds a default PendingReport, which
    // these tests treat as an earlier "off" not yet delivered.
    void Link(bool monitoring, bool reportPending = false) {
        Core::AgentConfig config = Linked();
        config.MonitoringEnabled = monitoring;
        if (!monitoring) config.OffSince = Os::Clock::UtcNow();
        if (reportPending) config.PendingReport = Core::PendingReport{};
        agent_->Config.Set(config);
        Core::ConfigStore::Save(config);
    }

    static std::vector<std::string> Reports() {
        std::vector<std::string> bodies;
        for (const auto& r : RequestsTo("/api/device/monitoring")) bodies.push_back(r.Body);
        return bodies;
    }

    std::unique_ptr<MonitorAgent> agent_;
};

TEST_F(MonitoringCommandsTest, OffWhileOfflineIsToldOnceWhenBackOnline) {
    Link(true);
    agent_->Protection.Set("verified");
    agent_->VerifiedAt.Set(Os::Clock::UtcNow());
    // Every report attempt is dropped, so the command must keep the "off" for later.
    Offline("/api/device/monitoring");
    auto reply = agent_->SetMonitoring(false);
    ASSERT_TRUE(reply.Ok && reply.Status);
    EXPECT_EQ(reply.Message, OffLater);
    EXPECT_EQ(reply.Status->State, "off");
    EXPECT_TRUE(reply.Status->ReportPending);
    EXPECT_TRUE(reply.Status->OffSince);
    // Turning monitoring off clears the verified protection state and its time.
    EXPECT_EQ(agent_->Protection.Get(), "unknown");
    EXPECT_FALSE(agent_->VerifiedAt.Get());
    EXPECT_TRUE(Logged(" info  Monitoring turned off in the app\r\n"));
    EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().back().Servers, "") << "DNS back to automatic before the reply";
    auto saved = Core::ConfigStore::Load();
    EXPECT_FALSE(saved.MonitoringEnabled);
    ASSERT_TRUE(saved.PendingReport);
    EXPECT_FALSE(saved.PendingReport->Enabled);
    // Wake is set so the loop runs soon and delivers the kept report.
    EXPECT_TRUE(agent_->Wake.IsSet());

    // Clearing the script lets the next cycle reach the service.
    StandIn::Get().Reset();
    agent_->Cycle(stop_.get_token());
    EXPECT_EQ(Reports(), std::vector<std::string>{R"({"enabled":false,"reason":"app"})"}) << "delivered once";
    EXPECT_FALSE(agent_->BuildStatus().ReportPending);
    EXPECT_FALSE(Core::ConfigStore::Load().PendingReport);
    EXPECT_TRUE(Logged(" info  Told the group monitoring is off\r\n"));
}

// An "off" still pending when monitoring goes back on is replaced by the "on", not queued before
// it.
TEST_F(MonitoringCommandsTest, OffThenOnBeforeDeliveryLeavesOnlyTheOnReport) {
    Link(true);
    Offline("/api/device/monitoring");
    EXPECT_EQ(agent_->SetMonitoring(false).Message, OffLater);
    auto reply = agent_->SetMonitoring(true);
    EXPECT_EQ(reply.Message, OnLater);
    Core::AgentConfig config = agent_->Config.Get();
    EXPECT_TRUE(config.MonitoringEnabled);
    EXPECT_FALSE(config.OffSince);
    ASSERT_TRUE(config.PendingReport);
    EXPECT_TRUE(config.PendingReport->Enabled);
    // NextVerify at its minimum value makes a verification due on the next cycle.
    EXPECT_EQ(agent_->NextVerify.Get(), Base::DateTimeOffset::MinValue());
    EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().back().Servers, Resolver) << "DNS on the service before the reply";

    StandIn::Get().Reset();
    agent_->Cycle(stop_.get_token());
    EXPECT_EQ(Reports(), std::vector<std::string>{R"({"enabled":true,"reason":"app"})"});
}

TEST_F(MonitoringCommandsTest, TheSwitchOnline) {
    struct Case {
        bool from;
        bool pending;  // a report from an earlier change
        bool to;
        const char* message;
        std::vector<std::string> reports;
        bool logged;
    };
    const std::string off = R"({"enabled":false,"reason":"app"})";
    const std::string on = R"({"enabled":true,"reason":"app"})";
    // Cases are from, pending, to. Off to off with an earlier "off" pending sends that "off" but
    // logs nothing and changes no DNS; off to off with nothing pending and on to on send nothing,
    // though the reply text still names the resulting state.
    for (const auto& c : std::vector<Case>{
             {true, false, false, OffTold, {off}, true},
             {false, false, true, OnTold, {on}, true},
             {false, false, false, OffTold, {}, false},
             {false, true, false, OffTold, {off}, false},
             {true, false, true, OnTold, {}, false},
         }) {
        // Case name from the three flags, e.g. from off, pending, to off gives "010".
        std::string name = std::to_string(c.from) + std::to_string(c.pending) + std::to_string(c.to);
        StandIn::Get().Reset();
        Sim::SimulatedNetwork::Reset();
        // The adapter's DNS matches the starting state: Resolver when monitoring is on, empty
        // (automatic) when off.
        OneEthernet(c.from ? Resolver : "");
        // A log file per case, so the log check sees only this case's lines.
        Core::Log::Init(logDir_ / (name + ".log"));
        Link(c.from, c.pending);
        // Count of DNS changes so far, so no-op cases can show none were added.
        auto settings = Sim::SimulatedNetwork::DnsSettings().size();
        auto reply = agent_->SetMonitoring(c.to);
        EXPECT_TRUE(reply.Ok) << name;
        EXPECT_EQ(reply.Message, c.message) << name;
        // The service answers here, so no case may leave a report pending.
        EXPECT_FALSE(reply.Status->ReportPending) << name;
        EXPECT_EQ(Reports(), c.reports) << name;
        std::string text = ReadFile(logDir_ / (name + ".log"));
        EXPECT_EQ(text.find("Monitoring turned") != std::string::npos, c.logged) << name;
        if (!c.logged) {
            EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().size(), settings) << name << ": no DNS change";
        }
    }
}

TEST_F(MonitoringCommandsTest, AMissingEnabledMeansOnAndAnUnlinkedPcIsRefused) {
    Api::IpcRequest request;
    request.Command = "monitoring.set";
    // With no linked configuration the command is refused before the missing "enabled" matters.
    auto unlinked = agent_->Handle(request, 0);
    EXPECT_FALSE(unlinked.Ok);
    EXPECT_EQ(unlinked.Message, "This PC is not connected.");

    Link(false);
    // A request without "enabled" turns monitoring on.
    auto reply = agent_->Handle(request, 0);
    EXPECT_TRUE(reply.Ok);
    EXPECT_EQ(reply.Message, OnTold);
    EXPECT_TRUE(agent_->Config.Get().MonitoringEnabled);
}

TEST_F(MonitoringCommandsTest, TheNetworkOfTheDefaultRouteIsRequestedFirst) {
    Sim::SimulatedNetwork::Reset();
    struct Case {
        const char* name;
        bool ethernetIdentified;
        std::uint32_t defaultRoute;
        std::string kind;
    };
    // Ethernet has index 7 and Wi-Fi 9, so the default route picks the adapter; an Ethernet with
    // no gateway MAC cannot be identified, so Wi-Fi is asked for even while the route is on
    // Ethernet.
    for (const auto& c : std::initializer_list<Case>{
             {"default route on Ethernet", true, 7, "wired"},
             {"default route on Wi-Fi", true, 9, "wifi"},
             {"Ethernet cannot be told", false, 7, "wifi"},
         }) {
        StandIn::Get().Reset();
        Sim::SimulatedNetwork::Reset();
        Sim::SimulatedNetwork::Adapter wifi;
        wifi.InterfaceGuid = WifiGuid;
        wifi.Index = 9;
        wifi.Type = Platform::Adapters::WifiType;
        wifi.Name = "Wi-Fi";
        wifi.Gateways = {"10.0.0.1"};
        wifi.Wifi = {"Cafe", "Cafe"};
        Sim::SimulatedNetwork::AddAdapter(wifi);
        Sim::SimulatedNetwork::Adapter ethernet;
        ethernet.InterfaceGuid = EthernetGuid;
        ethernet.Index = 7;
        ethernet.Gateways = {"192.168.1.1"};
        // The gateway MAC is what lets the wired network get a fingerprint.
        if (c.ethernetIdentified) ethernet.GatewayMac = std::vector<std::uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0x55};
        Sim::SimulatedNetwork::AddAdapter(ethernet);
        Sim::SimulatedNetwork::SetDefaultRoute(c.defaultRoute);
        agent_->Config.Set(Linked());

        auto reply = agent_->RequestNetwork();
        ASSERT_TRUE(reply.Ok) << c.name << ": " << reply.Message.value_or("");
        auto requests = RequestsTo("/api/device/trusted-networks/request");
        ASSERT_EQ(requests.size(), 1u) << c.name;
        // A Wi-Fi network uses its name "Cafe" as both label and key; the wired key is the
        // fingerprint of gateway and dash-separated MAC.
        std::string label = c.kind == "wifi" ? "Cafe" : "Ethernet (Ethernet, gateway 192.168.1.1)";
        std::string key = c.kind == "wifi" ? "Cafe"
                                           : Core::NetworkPlan::WiredFingerprint("192.168.1.1", "00-11-22-33-44-55", "");
        EXPECT_EQ(requests[0].Body, R"({"kind":")" + c.kind + R"(","networkKey":")" + key + R"(","label":")" + label +
                                        R"("})")
            << c.name;
        EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-token") << c.name;
        EXPECT_EQ(reply.Message, "Asked to trust " + label +
                                     ". Another group member or your anchor must approve it; this PC switches by "
                                     "itself once they do.")
            << c.name;
        // Consume both checks and clears Wake, so the next case starts with it unset.
        EXPECT_TRUE(agent_->Wake.Consume()) << c.name;
    }
}

TEST_F(MonitoringCommandsTest, NetworkRequestRefusals) {
    struct Case {
        const char* name;
        bool linked;
        bool adapter;
        std::string script;
        std::string message;
    };
    // Refused when unlinked, when no adapter can identify a network, and when the service answers
    // 409, whose error text is passed on as the reply.
    for (const auto& c : std::initializer_list<Case>{
             {"not linked", false, true, "", "Connect this PC first."},
             {"no network", true, false, "",
              "This network could not be identified. Connect to Wi-Fi or Ethernet and try again."},
             {"the service says no", true, true, R"({"status": 409, "json": {"error": "Already asked."}})",
              "Already asked."},
         }) {
        StandIn::Get().Reset();
        Sim::SimulatedNetwork::Reset();
        if (c.adapter) OneEthernet();
        agent_->Config.Set(c.linked ? Linked() : Core::AgentConfig{});
        if (!c.script.empty())
            StandIn::Get().Script(R"({"path": "/api/device/trusted-networks/request", "answers": [)" + c.script + "]}");
        auto reply = agent_->RequestNetwork();
        EXPECT_FALSE(reply.Ok) << c.name;
        EXPECT_EQ(reply.Message, c.message) << c.name;
    }
}

TEST_F(MonitoringCommandsTest, DisconnectRefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool monitoring;
        bool pending;
        const char* message;
    };
    // Monitoring still on, or off with its "off" not delivered: both must refuse and leave file,
    // link and DNS as they were.
    for (const auto& c : std::initializer_list<Case>{
             {"monitoring on", true, false, "Turn monitoring off first."},
             {"off, not yet told", false, true, NotTold},
         }) {
        StandIn::Get().Reset();
        // With the service unreachable the pending "off" cannot go out, so the second case must
        // refuse with NotTold.
        Offline("/api/device/monitoring");
        Link(c.monitoring, c.pending);
        // Raw file text, so the check catches any save, even one that writes the same values.
        std::string before = ReadFile(dataDir_ / "config.json");
        auto settings = Sim::SimulatedNetwork::DnsSettings().size();
        auto reply = agent_->Disconnect();
        EXPECT_FALSE(reply.Ok) << c.name;
        EXPECT_EQ(reply.Message, c.message) << c.name;
        EXPECT_EQ(ReadFile(dataDir_ / "config.json"), before) << c.name;
        EXPECT_TRUE(agent_->Config.Get().Linked()) << c.name;
        EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().size(), settings) << c.name;
    }
    // A disconnect on a PC already unlinked succeeds with no message.
    agent_->Config.Set(Core::AgentConfig{});
    auto unlinked = agent_->Disconnect();
    EXPECT_TRUE(unlinked.Ok);
    EXPECT_FALSE(unlinked.Message);
}

TEST_F(MonitoringCommandsTest, DisconnectForgetsTheLinkButKeepsTheBaseUrl) {
    Core::AgentConfig config = Linked();
    config.MonitoringEnabled = false;
    config.BaseUrl = StandIn::Get().HttpsUrl("", "127.0.0.1");
    config.PendingReport = Core::PendingReport{};
    agent_->Config.Set(config);
    agent_->Policy.Set(std::make_shared<Core::AgentPolicy>());
    // Quoted ISO 8601 time the given minutes before now; at(10) is ten minutes ago.
    auto at = [](int minutesAgo) {
        return "\"" + Base::FormatIso8601(Os::Clock::UtcNow() - std::chrono::minutes(minutesAgo)) + "\"";
    };
    // One open notepad session, started ten minutes ago, which the disconnect must close and
    // upload.
    WriteFile(dataDir_ / "app-activity.json",
              R"({"Sessions":[{"Id":"0f8fad5b-d9cb-469f-a165-70867728950e","App":"notepad.exe","StartedAt":)" +
                  at(10) + R"(,"EndedAt":)" + at(1) + R"(,"Open":true,"ReportedAt":)" + at(1) + "}]}");
    agent_->AppActivity.Load();

    auto reply = agent_->Disconnect();
    ASSERT_TRUE(reply.Ok);
    EXPECT_EQ(reply.Message, Disconnected);
    EXPECT_EQ(reply.Status->State, "unlinked");
    EXPECT_EQ(Reports(), std::vector<std::string>{R"({"enabled":false,"reason":"app"})"})
        << "the pending report is delivered first";
    // Only the base URL survives, with the other fields at their defaults, MonitoringEnabled among
    // them back to true.
    EXPECT_EQ(ReadFile(dataDir_ / "config.json"),
              "{\r\n  \"BaseUrl\": \"" + *config.BaseUrl +
                  "\",\r\n  \"PlainDns\": false,\r\n  \"MonitoringEnabled\": true,\r\n  \"Adopted\": false,\r\n"
                  "  \"Schema\": 2\r\n}");
    EXPECT_FALSE(agent_->Policy.Get());
    EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().back().Servers, "") << "DNS back to automatic";
    auto uploads = RequestsTo("/api/device/app-sessions");
    ASSERT_EQ(uploads.size(), 1u) << "the open session is closed and uploaded";
    EXPECT_NE(uploads[0].Body.find("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string::npos);
    EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer test-token");
    EXPECT_TRUE(Core::ConfigStore::LoadAppActivity().Sessions->empty()) << "app activity cleared";
    EXPECT_TRUE(Logged(" info  Disconnected from the account in the app\r\n"));
    EXPECT_FALSE(agent_->Wake.IsSet()) << "the loop finds out at its next cycle";

    // Starting a new link must reach the kept base URL; CancelLink then ends it so it does not
    // outlive the test.
    ASSERT_TRUE(agent_->StartLink().Ok);
    auto start = RequestsTo("/api/device/link");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].Header("Host"), "127.0.0.1:" + std::to_string(StandIn::Get().Https))
        << "the next link uses the kept base URL";
    agent_->CancelLink();
}

TEST_F(MonitoringCommandsTest, ADisconnectDuringACycleWaitsForIt) {
    Link(false);
    // The cycle renames the PC once its heartbeat is answered: a save that would land over a
    // disconnect that did not wait.
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [
        {"hold": "beat", "json": {"version": 1, "device": {"name": "Renamed PC"}, "pollSeconds": 60}}]})");
    std::thread cycle([&] { agent_->Cycle(stop_.get_token()); });
    bool held = StandIn::Get().WaitHeld("beat");
    std::atomic<bool> done{false};
    Api::IpcResponse reply;
    std::thread leave([&] {
        reply = agent_->Disconnect();
        done = true;
    });
    // It waits for the gate the held cycle has, or, not waiting for it, is done.
    bool early = held && WaitUntil([&] { return agent_->Gate.Waiting() == 1 || done.load(); }) && done.load();
    StandIn::Get().Release("beat");
    leave.join();
    cycle.join();
    ASSERT_TRUE(held);
    EXPECT_FALSE(early) << "the disconnect waits for the cycle";
    EXPECT_EQ(reply.Message, Disconnected);
    // One monitored-apps request shows the cycle carried on past its heartbeat while still linked.
    EXPECT_EQ(RequestsTo("/api/device/monitored-apps").size(), 1u) << "the cycle ran to its end as a linked PC";
    EXPECT_FALSE(agent_->Config.Get().Linked());
    auto saved = Core::ConfigStore::Load();
    EXPECT_FALSE(saved.Linked());
    // No device name saved: the cycle's rename did not land after the disconnect.
    EXPECT_FALSE(saved.DeviceName) << "the cycle did not save over the disconnect";
}

// The disconnect tells the group outside the gate, and monitoring may be switched back on while
// its "off" is on its way. The service must end at "on" however late the "off" gets there or is
// answered, and the late answer to the "off" must leave the newer report alone.
TEST_F(MonitoringCommandsTest, ASwitchWhileTheDisconnectsReportIsOnItsWay) {
    const std::string off = R"({"enabled":false,"reason":"app"})";
    const std::string on = R"({"enabled":true,"reason":"app"})";
    struct Case {
        const char* name;
        std::string answers;  // to the "off", then to the "on"
        const char* reply;
        bool onPending;
    };
    // In the first case the "off" reaches the service late and the "on" is told; in the second the
    // "off" is held then answered, the "on" gets 503 and stays pending.
    for (const auto& c : std::initializer_list<Case>{
             {"the off arrives late", R"({"late": "off"})", OnTold, false},
             {"the off is answered late, the on refused",
              R"({"hold": "off", "json": {"monitoringOff": true, "changed": true}}, {"status": 503})", OnLater, true},
         }) {
        SCOPED_TRACE(c.name);
        StandIn::Get().Reset();
        Core::Log::Init(logDir_ / (std::string(c.name) + ".log"));
        // Monitoring off with an "off" pending, so the disconnect must first send that report, the
        // one held as "off".
        Link(false, true);
        StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [)" + c.answers + "]}");
        Api::IpcResponse disconnect, switched;
        std::atomic<bool> done{false};
        std::thread leave([&] { disconnect = agent_->Disconnect(); });
        bool held = StandIn::Get().WaitHeld("off");
        std::thread switchOn([&] {
            switched = agent_->SetMonitoring(true);
            done = true;
        });
        // The switch has queued its "on" (or, where reports go out side by side, delivered it).
        bool queued = held && WaitUntil([&] {
            auto pending = agent_->Config.Get().PendingReport;
            return done.load() || (pending && pending->Enabled);
        });
        // It waits for the "off" to be through. Reports that go out side by side would not: they
        // would be done, or on the "on"'s exchange.
        if (queued) (void)WaitUntil([&] { return done.load() || agent_->ReportsWaiting() == 1; });
        StandIn::Get().Release("off");
        leave.join();
        switchOn.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(queued);
        EXPECT_EQ(Reports(), (std::vector<std::string>{off, on})) << "the service got the reports in their order";
        EXPECT_EQ(switched.Message, c.reply);
        // By the time the disconnect rechecks, monitoring is back on, so it refuses.
        EXPECT_FALSE(disconnect.Ok);
        EXPECT_EQ(disconnect.Message, "Turn monitoring off first.");
        EXPECT_TRUE(ReadFile(logDir_ / (std::string(c.name) + ".log"))
                        .find(" info  Told the group monitoring is off\r\n") != std::string::npos);
        auto pending = agent_->Config.Get().PendingReport;
        EXPECT_EQ(pending.has_value(), c.onPending);
        EXPECT_TRUE(!pending || pending->Enabled) << "only the on report may be left";
        auto saved = Core::ConfigStore::Load();
        EXPECT_TRUE(saved.Linked());
        EXPECT_TRUE(saved.MonitoringEnabled);
        EXPECT_EQ(saved.PendingReport.has_value(), c.onPending);
        EXPECT_TRUE(!saved.PendingReport || saved.PendingReport->Enabled);

        // A fresh cycle must send only the "on" left pending, or nothing, and clear it.
        StandIn::Get().Reset();
        agent_->Cycle(stop_.get_token());
        EXPECT_EQ(Reports(), c.onPending ? std::vector<std::string>{on} : std::vector<std::string>{})
            << "a report left pending is the latest one, and only it";
        EXPECT_FALSE(Core::ConfigStore::Load().PendingReport);
    }
}

// A report waits for the one before it with the agent's stop token: stopping the agent ends a
// disconnect that waits behind a cycle's report, while that report is still on its way.
TEST_F(MonitoringCommandsTest, AStopEndsADisconnectWaitingForTheReportBeforeIt) {
    // Monitoring off with an "off" pending; the cycle below sends it and its answer is held as
    // "cycle".
    Link(false, true);
    StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [
        {"hold": "cycle", "json": {"monitoringOff": true, "changed": true}}]})");
    std::thread cycle([&] { agent_->Cycle(stop_.get_token()); });
    bool held = StandIn::Get().WaitHeld("cycle");
    std::atomic<bool> ended{false}, cancelled{false};
    // The disconnect waits behind the cycle's report; Cancelled is caught so the thread records
    // how it ended.
    std::thread leave([&] {
        try {
            (void)agent_->Disconnect();
        } catch (const Base::Cancelled&) {
            cancelled = true;
        }
        ended = true;
    });
    agent_->StopSource.request_stop();
    // Must end while the cycle's report is still held, which only the stop can bring about.
    bool endedWhileHeld = WaitUntil([&] { return ended.load(); });
    StandIn::Get().Release("cycle");
    leave.join();
    cycle.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(endedWhileHeld) << "the disconnect waited for the cycle's report";
    EXPECT_TRUE(cancelled);
    // Only the cycle's "off" went out; the cancelled disconnect sent none of its own.
    EXPECT_EQ(Reports(), std::vector<std::string>{R"({"enabled":false,"reason":"app"})"}) << "the cycle's alone";
    EXPECT_FALSE(agent_->Config.Get().PendingReport) << "the cycle delivered it";
    EXPECT_TRUE(agent_->Config.Get().Linked());
}

// Two disconnects at once: the second may finish while the first's report is on its way. The
// first then finds the PC unlinked, which is done, not a refusal.
TEST_F(MonitoringCommandsTest, TwoDisconnectsAtOnceBothSucceed) {
    // Monitoring off with an "off" pending; the first disconnect sends it and its answer is held
    // as "first".
    Link(false, true);
    StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [
        {"hold": "first", "json": {"monitoringOff": true, "changed": true}}]})");
    Api::IpcResponse first, second;
    std::atomic<bool> secondDone{false};
    std::thread one([&] { first = agent_->Disconnect(); });
    bool held = StandIn::Get().WaitHeld("first");
    std::thread two([&] {
        second = agent_->Disconnect();
        secondDone = true;
    });
    // The second waits for the first's report to be through. Reports that go out side by side
    // would not: they would be done, or on the second's own exchange.
    if (held) (void)WaitUntil([&] { return secondDone.load() || agent_->ReportsWaiting() == 1; });
    StandIn::Get().Release("first");
    one.join();
    two.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(first.Ok) << first.Message.value_or("");
    EXPECT_TRUE(second.Ok) << second.Message.value_or("");
    // Exactly one reply carries Disconnected; the other has no message, the reply an unlinked PC
    // gets.
    std::vector<Core::Text> messages{first.Message, second.Message};
    EXPECT_EQ(std::count(messages.begin(), messages.end(), Core::Text(Disconnected)), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::nullopt), 1) << "the other found the PC unlinked";
    EXPECT_FALSE(agent_->Config.Get().Linked());
    EXPECT_FALSE(Core::ConfigStore::Load().Linked());
    // The disconnect is logged once, by whichever one did it.
    EXPECT_EQ(LoggedAt(" info  Disconnected from the account in the app\r\n").size(), 1u);
}

// The disconnect looks at the configuration before it waits for the gate; a switch that takes
// the gate first must be seen under it. Both wait behind a cycle held at its heartbeat; which of
// two waiting commands gets the gate is the system's choice, so rounds go on until the switch
// has been first, and each round's outcome must be whole either way.
TEST_F(MonitoringCommandsTest, ASwitchThatComesBeforeTheDisconnectTakesTheGateIsNotLost) {
    bool switchFirst = false;
    // At most 20 rounds, ending early once the switch has won the gate.
    for (int round = 0; round < 20 && !switchFirst; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Link(false);
        StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [
            {"hold": "beat", "json": {"version": 1, "pollSeconds": 60}}]})");
        std::thread cycle([&] { agent_->Cycle(stop_.get_token()); });
        bool held = StandIn::Get().WaitHeld("beat");
        Api::IpcResponse on, disconnect;
        std::thread switchOn([&] { on = agent_->SetMonitoring(true); });
        // The switch is waiting at the gate before the disconnect starts, so it looked at the
        // configuration first.
        bool switchWaits = held && WaitUntil([&] { return agent_->Gate.Waiting() == 1; });
        std::thread leave([&] { disconnect = agent_->Disconnect(); });
        bool bothWait = switchWaits && WaitUntil([&] { return agent_->Gate.Waiting() == 2; });
        StandIn::Get().Release("beat");
        switchOn.join();
        leave.join();
        cycle.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(switchWaits);
        ASSERT_TRUE(bothWait) << "the disconnect did not wait for the gate";
        // The switch took the gate first: the disconnect must then see monitoring on and refuse.
        if (on.Ok) {
            switchFirst = true;
            EXPECT_FALSE(disconnect.Ok);
            EXPECT_EQ(disconnect.Message, "Turn monitoring off first.");
            EXPECT_TRUE(agent_->Config.Get().Linked());
            EXPECT_TRUE(agent_->Config.Get().MonitoringEnabled);
            EXPECT_TRUE(Core::ConfigStore::Load().Linked());
        } else {
            // The disconnect went first, so the switch finds the PC unlinked.
            EXPECT_EQ(on.Message, "This PC is not connected.");
            EXPECT_TRUE(disconnect.Ok);
            EXPECT_FALSE(agent_->Config.Get().Linked());
        }
        StandIn::Get().Reset();
    }
    EXPECT_TRUE(switchFirst) << "in 20 rounds the switch never took the gate first";
}

}  // namespace
}  // namespace Veridane::Agent::Testing
