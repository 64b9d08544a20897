#include "tests/unit/agent/AgentFixture.h"

#include <algorithm>
#include <thread>

#include "os/Registry.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent::Testing {
namespace {

using DnsSetting = Sim::SimulatedNetwork::DnsSetting;

// Keeps the simulated DNS settings of one interface in their original order, so equality checks
// against a single adapter ignore every other adapter; yields an empty vector when that interface
// has none.
std::vector<DnsSetting> SettingsOf(const Os::Guid& guid) {
    auto all = Sim::SimulatedNetwork::DnsSettings();
    std::vector<DnsSetting> mine;
    std::copy_if(all.begin(), all.end(), std::back_inserter(mine), [&](const DnsSetting& s) { return s.InterfaceGuid == guid; });
    return mine;
}

// The cases bound the wait to 15–600 seconds and default to 60 with no policy: 5 and -1 rise to
// 15, 3600 falls to 600, and 15, 120 and 600 pass through unchanged.
TEST(PollWait, HoldsThePolicysIntervalToItsRange) {
    struct Case {
        std::optional<int> seconds;
        int wait;
    };
    for (auto [seconds, wait] : std::initializer_list<Case>{{std::nullopt, 60}, {5, 15}, {15, 15}, {120, 120},
                                                            {600, 600}, {3600, 600}, {-1, 15}}) {
        Core::AgentPolicy policy;
        // A case with no seconds passes a null policy instead of a default-built one, which is
        // what gives the 60-second default.
        if (seconds) policy.PollSeconds = *seconds;
        // The streamed value names the failing case, with 0 standing for the null-policy case.
        EXPECT_EQ(MonitorAgent::PollWait(seconds ? &policy : nullptr).count(), wait) << seconds.value_or(0);
    }
}

TEST_F(AgentTest, AnUnlinkedDeviceOnlyRefreshesTheNetwork) {
    OneEthernet();
    auto agent = MakeAgent();
    // With no linked configuration, the cycle must leave the service unasked and the DNS settings
    // untouched while still filling in Network.
    agent->Cycle(stop_.get_token());
    auto network = agent->Network.Get();
    ASSERT_TRUE(network);
    EXPECT_EQ(network->Kind, "wired");
    EXPECT_TRUE(Paths().empty());
    EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty());
}

TEST_F(AgentTest, NoAdapterShowsNotConnected) {
    // No adapter is set up here, so the cycle sees an empty adapter list.
    auto agent = MakeAgent();
    agent->Cycle(stop_.get_token());
    auto network = agent->Network.Get();
    ASSERT_TRUE(network);
    EXPECT_EQ(network->Kind, "none");
    EXPECT_EQ(network->Label, "Not connected");
    EXPECT_FALSE(network->Trusted || network->Pending);
}

TEST_F(AgentTest, ALinkedCyclePointsAnUntrustedNetworkAtTheServiceAndReplacesTheUsersDns) {
    // Starting from a user-set server on the adapter makes the check at 63 prove the server was
    // replaced and not just added to.
    OneEthernet("8.8.8.8");
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());

    EXPECT_EQ(Paths().front(), "/api/device/heartbeat");
    EXPECT_EQ(SettingsOf(EthernetGuid), (std::vector<DnsSetting>{{EthernetGuid, Resolver, false}}));
    EXPECT_TRUE(Logged("Ethernet: pointing IPv4 DNS at 192.0.2.53\r\n"));
    // Only a lower bound, since one cycle may flush more than once.
    EXPECT_GE(Sim::SimulatedNetwork::Flushes(), 1);
    EXPECT_TRUE(agent->ServerReachable.load());
    EXPECT_TRUE(agent->LastHeartbeat.Get());
    // The heartbeat took the service's names into the configuration.
    EXPECT_EQ(agent->Config.Get().OwnerName, "Test Owner");
}

TEST_F(AgentTest, ASecondCycleChangesNothingThatIsAlreadyRight) {
    OneEthernet();
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    auto after = Sim::SimulatedNetwork::DnsSettings().size();
    agent->DnsChanged = false;
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings().size(), after);
    EXPECT_FALSE(agent->DnsChanged.load());
}

// A policy of three exceptions and two cycles: the rules written, then found in place. A change
// counts by its flush: the protection check a cycle starts takes DnsChanged back meanwhile.
class ExceptionRulesTest : public AgentTest {
protected:
    // The first cycle writes the three rules and the second finds them in place, so flushes_ is a
    // baseline taken after a steady cycle.
    void SetUp() override {
        StandIn::Get().SetState(R"({"policy": {"version": 3, "pollSeconds": 60, "domainExceptions": [
            {"domain": "school.example", "includeSubdomains": true}, {"domain": "bank.example"},
            {"domain": "library.example"}]}})");
        OneEthernet(Resolver);
        agent_ = MakeAgent();
        agent_->Config.Set(Linked());
        agent_->Cycle(stop_.get_token());
        // The count is checked between the cycles, so a failure here points at the writing cycle
        // rather than the steady one.
        ASSERT_EQ(Rules().size(), 3u);
        agent_->Cycle(stop_.get_token());
        flushes_ = Sim::SimulatedNetwork::Flushes();
    }

    static std::vector<Platform::NrptRule> Rules() { return Platform::DnsConfig::OurNrptRules(); }
    // Builds the registry path of one rule by joining the policy key and the rule's subkey with a
    // backslash, matching how the test writes over rules.
    static std::string RuleKey(const std::string& subkey) {
        return std::string(Platform::DnsConfig::PolicyKey) + "\\" + subkey;
    }

    std::unique_ptr<MonitorAgent> agent_;
    int flushes_ = 0;
};

TEST_F(ExceptionRulesTest, ASteadyCycleDoesNotReadTheRulesBack) {
    auto before = Rules();
    // Starts counting reads under the policy key, so zero reads afterwards shows a steady cycle
    // works from what it already knows instead of the registry.
    Os::Simulated::SimulatedRegistry::CountReads(Platform::DnsConfig::PolicyKey);
    agent_->Cycle(stop_.get_token());
    agent_->Cycle(stop_.get_token());
    EXPECT_EQ(Os::Simulated::SimulatedRegistry::Reads(), 0u);
    EXPECT_EQ(Sim::SimulatedNetwork::Flushes(), flushes_);
    EXPECT_EQ(Rules(), before);
}

TEST_F(ExceptionRulesTest, ARuleChangedByAnotherProgramIsMendedAtTheNextCycle) {
    struct Case {
        const char* what;
        void (*change)(const std::vector<Platform::NrptRule>& own);
    };
    // The three damages run in turn on the same agent; each iteration ends with an extra cycle
    // (152) so the next one starts from a steady state and its flush count is exact.
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"a rule deleted", [](auto& own) { Os::Registry::DeleteTree(RuleKey(own[0].Subkey)); }},
             {"a rule's servers edited",
              [](auto& own) {
                  // Edits only the third rule's servers to a value the agent did not write.
                  Os::Registry::Write(RuleKey(own[2].Subkey), {{"GenericDNSServers", std::string("10.0.0.9")}});
              }},
             {"a rule of ours added by hand", [](auto& own) {
                  // Adds a fourth rule that carries our comment and copies the first rule's names
                  // and servers, so the agent must drop it as a duplicate rather than keep it.
                  Os::Registry::Write(RuleKey("{30000000-0000-4000-8000-000000000001}"),
                                            {{"Name", own[0].Names},
                                             {"GenericDNSServers", own[0].Servers},
                                             {"Comment", std::string(Platform::DnsConfig::RuleComment)}});
              }}}) {
        auto own = Rules();
        ASSERT_EQ(own.size(), 3u) << what;
        change(own);
        int flushes = Sim::SimulatedNetwork::Flushes();
        agent_->Cycle(stop_.get_token());
        auto mended = Rules();
        std::vector<std::string> names;
        for (const auto& rule : mended) {
            // Each mended rule carries a single name, so collecting the fronts gives every name
            // the policy asked for.
            ASSERT_EQ(rule.Names.size(), 1u) << what;
            names.push_back(rule.Names.front());
            // Mended rules send their domains to the adapter's own network DNS, not to the
            // resolver the adapter is pointed at.
            EXPECT_EQ(rule.Servers, EthernetNetworkDns) << what;
        }
        std::sort(names.begin(), names.end());
        // The leading dot on the school entry comes from includeSubdomains; three names after
        // sorting also shows the hand-added duplicate was removed.
        EXPECT_EQ(names, (std::vector<std::string>{".school.example", "bank.example", "library.example"})) << what;
        // One repair is one flush, whichever of the three damages was made.
        EXPECT_EQ(Sim::SimulatedNetwork::Flushes(), flushes + 1) << what;
        agent_->Cycle(stop_.get_token());
    }
}

TEST_F(AgentTest, ATrustedNetworkGoesBackToItsOwnDnsAndKeepsAUsersOwn) {
    // The policy lists the Wi-Fi SSID the adapter is given below, so that network counts as
    // trusted.
    StandIn::Get().SetState(R"({"policy": {"version": 3, "wifiSsids": ["Home"], "pollSeconds": 60}})");
    OneWifi("Home", Resolver);
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    // An empty server string with the same flag is the adapter handed back to the network's own
    // DNS, as the log line at 163 words it.
    EXPECT_EQ(SettingsOf(WifiGuid), (std::vector<DnsSetting>{{WifiGuid, "", false}}));
    EXPECT_TRUE(Logged("Wi-Fi: trusted network, returning IPv4 DNS to the network's own\r\n"));
    ASSERT_TRUE(agent->Network.Get());
    EXPECT_TRUE(agent->Network.Get()->Trusted);

    // A user's own static server set after the agent's change; the cycle that follows must leave
    // it alone on a trusted network.
    Sim::SimulatedNetwork::SetStaticDns(WifiGuid, false, "9.9.9.9");
    auto before = SettingsOf(WifiGuid).size();
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(SettingsOf(WifiGuid).size(), before) << "a user's own servers stay on a trusted network";
}

TEST_F(AgentTest, OlderWindowsLeavesDnsAloneWithASentence) {
    // The build number set here makes the agent refuse to touch DNS and give only the sentence
    // checked at 180.
    Os::Simulated::SimulatedSystem::SetBuildNumber(19045);
    OneEthernet("8.8.8.8");
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty());
    EXPECT_EQ(agent->LastError.Get(), "Windows 11 is needed for encrypted DNS, so this PC's DNS was left alone. "
                                      "Update Windows to turn monitoring on.");
}

TEST_F(AgentTest, ADryRunLogsWhatItWouldDoAndWritesNothing) {
    StandIn::Get().SetState(
        R"({"policy": {"version": 3, "domainExceptions": [{"domain": "school.example", "includeSubdomains": true}]}})");
    OneEthernet("8.8.8.8");
    // The true argument makes a dry-run agent, as the test names and the expected "(dry run)" log
    // lines show.
    auto agent = MakeAgent(true);
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty());
    EXPECT_TRUE(Sim::SimulatedNetwork::NetshRuns().empty());
    EXPECT_EQ(Sim::SimulatedNetwork::Flushes(), 0);
    EXPECT_TRUE(Logged("Ethernet: pointing IPv4 DNS at 192.0.2.53 (dry run)\r\n"));
    EXPECT_TRUE(Logged("Dry run: would register https://dns.veridane.test/dns-query/"));
    // The device token is part of the configured DoH URL, so its absence shows the URL is logged
    // redacted.
    EXPECT_FALSE(Logged("testtoken1234")) << "the device token never reaches the log";
    EXPECT_TRUE(Logged(" for 192.0.2.53 with no plaintext fallback\r\n"));
    EXPECT_TRUE(Logged("Dry run: would send .school.example to 127.0.0.2\r\n"));
    EXPECT_FALSE(Os::Files::Exists(dataDir_ / "policy.json")) << "a dry run keeps no policy cache";

    // What would change still counts as a change for the next protection check.
    agent->DnsChanged = false;
    auto adapters = Platform::Adapters::Active();
    // Calling Apply directly skips the heartbeat and the rest of the cycle, so the flag can only
    // have been set by the placement step.
    agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
    EXPECT_TRUE(agent->DnsChanged.load());
}

TEST_F(AgentTest, ADryRunHidesATokenOfAnyForm) {
    OneEthernet(Resolver);
    auto agent = MakeAgent(true);
    // Mixed case, a short token and one with punctuation, so the redaction cannot rely on the
    // token's shape; the log builds up across iterations, so each check also covers the earlier
    // tokens.
    for (const char* token : {"TestToken1234", "tok", "t0k-en_X.Y"}) {
        Core::AgentConfig config = Linked();
        config.DohUrl = std::string("https://dns.veridane.test/dns-query/") + token;
        agent->Config.Set(config);
        auto adapters = Platform::Adapters::Active();
        agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
        EXPECT_FALSE(Logged(token)) << token;
    }
    // Every token is replaced by the same marker, and the URL's prefix stays readable.
    EXPECT_TRUE(Logged("Dry run: would register https://dns.veridane.test/dns-query/\xE2\x80\xA6 for 192.0.2.53"));
}

TEST_F(AgentTest, AHugeExceptionListLogsABoundedLineAndKeepsTheLogsHistory) {
    auto policy = std::make_shared<Core::AgentPolicy>();
    // Numbering from 100000 gives every domain the same length and keeps their text order the same
    // as their numeric order, so the first twenty logged are site100000 to site100019.
    for (int i = 0; i < 100'000; ++i) {
        Core::DomainExceptionInfo exception;
        exception.Domain = "site" + std::to_string(100'000 + i) + ".example";
        policy->DomainExceptions->push_back(exception);
    }
    OneEthernet(Resolver);
    auto agent = MakeAgent(true);
    agent->Config.Set(Linked());
    agent->Policy.Set(policy);
    Core::Log::Write("info", "Agent 1.0.1 started");
    auto adapters = Platform::Adapters::Active();
    // Three dry runs write the long line three times, which is what would push the log past its
    // size limit without a bounded line.
    for (int cycle = 0; cycle < 3; ++cycle) agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());

    std::string log = LogText();
    EXPECT_LT(log.size(), 4'000u);
    EXPECT_TRUE(Logged("Dry run: would send site100000.example, site100001.example, ")) << log;
    // 100000 domains minus the 20 listed gives the 99980 in the summary.
    EXPECT_TRUE(Logged(", site100019.example and 99980 more to 127.0.0.2\r\n")) << log;
    EXPECT_TRUE(Logged("Agent 1.0.1 started")) << "the start line is still in the log";
    // No rotated file shows the log never grew past its limit, which is also why the start line
    // survives.
    EXPECT_FALSE(Os::Files::Exists(logDir_ / "agent.log.1"));
}

TEST_F(AgentTest, AFailingPlacementStepIsLoggedAndTheRestOfTheCycleStillRuns) {
    StandIn::Get().SetState(
        R"({"policy": {"version": 3, "domainExceptions": [{"domain": "school.example", "includeSubdomains": true}],
            "probeDomains": ["probe.example"]}})");
    OneEthernet("8.8.8.8");
    // Refusing writes under the policy key makes the domain-exception step fail while the adapter
    // change, which is outside that key, still succeeds.
    Os::Simulated::SimulatedRegistry::DenyChanges(std::string(Platform::DnsConfig::PolicyKey), true);
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    EXPECT_NO_THROW(agent->Cycle(stop_.get_token()));

    EXPECT_EQ(SettingsOf(EthernetGuid), (std::vector<DnsSetting>{{EthernetGuid, Resolver, false}}));
    EXPECT_TRUE(Logged(" error Could not keep the domain exceptions: RegistryError: ")) << LogText();
    // Flushed only when the placement counted a change; the change also started a protection
    // check, which has taken DnsChanged back by now or soon.
    EXPECT_EQ(Sim::SimulatedNetwork::Flushes(), 1) << "the adapter's change is still flushed";
    ASSERT_TRUE(agent->Network.Get());
    EXPECT_EQ(agent->Network.Get()->Kind, "wired");
    // The error is caught inside the placement step, not by the cycle's outer handler.
    EXPECT_FALSE(Logged("Agent cycle failed"));
    // The app-activity sync at the end of the cycle was reached.
    auto paths = Paths();
    // The monitored-apps request is sent only at the end of the cycle, so its presence proves the
    // cycle went past the failing step.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/device/monitored-apps"), paths.end());
}

TEST_F(AgentTest, APlacementChangeMarksDnsChanged) {
    OneEthernet("8.8.8.8");
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    auto adapters = Platform::Adapters::Active();
    agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
    EXPECT_TRUE(agent->DnsChanged.load());
    agent->DnsChanged = false;
    // The same adapters and identity as the first call, so nothing should differ and the flag
    // stays clear.
    agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
    EXPECT_FALSE(agent->DnsChanged.load()) << "nothing differs the second time";
}

TEST_F(AgentTest, TheLatencyProbesEncryptedLookupAsksForNoContentCoding) {
    StandIn::Get().SetState(R"({"policy": {"version": 3, "probeDomains": ["probe.example"]}})");
    OneEthernet(Resolver);
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    config.DohUrl = StandIn::Get().HttpsUrl("/dns-query/testtoken1234");
    agent->Config.Set(config);
    agent->Cycle(stop_.get_token());
    auto requests = StandIn::Get().Requests();
    auto doh = std::find_if(requests.begin(), requests.end(),
                            [](const LoggedRequest& r) { return r.Path == "/dns-query/testtoken1234"; });
    ASSERT_NE(doh, requests.end()) << "the probe made no encrypted lookup";
    EXPECT_EQ(doh->Header("Content-Type"), "application/dns-message");
    // The probe's lookup must carry no Accept-Encoding header at all, not merely an empty one.
    EXPECT_FALSE(doh->Header("Accept-Encoding"));
    auto heartbeat = std::find_if(requests.begin(), requests.end(),
                                  [](const LoggedRequest& r) { return r.Path == "/api/device/heartbeat"; });
    ASSERT_NE(heartbeat, requests.end());
    EXPECT_EQ(heartbeat->Header("Accept-Encoding"), "gzip, deflate") << "the service's own client still asks";
}

TEST_F(AgentTest, TheLatencyProbeSkipsAStoredTemplateThatIsNotAPlainHttpsUrl) {
    OneEthernet(Resolver);
    // A plain-HTTP URL and an HTTPS URL with a quote appended are both templates the probe must
    // refuse.
    for (const std::string& stored : {StandIn::Get().HttpUrl("/dns-query/testtoken1234"),
                                      StandIn::Get().HttpsUrl("/dns-query/testtoken1234") + "\"x"}) {
        SCOPED_TRACE(stored);
        // Resetting clears the previous iteration's logged requests and state, so each template is
        // judged by its own cycle.
        StandIn::Get().Reset();
        StandIn::Get().SetState(R"({"policy": {"version": 3, "probeDomains": ["probe.example"]}})");
        auto agent = MakeAgent();
        Core::AgentConfig config = Linked();
        config.DohUrl = stored;
        agent->Config.Set(config);
        agent->Cycle(stop_.get_token());
        EXPECT_FALSE(RequestsTo("/api/device/heartbeat").empty()) << "the cycle ran";
        auto requests = StandIn::Get().Requests();
        EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                                 [](const LoggedRequest& r) { return r.Path.starts_with("/dns-query/"); }))
            << "the token went out with the probe";
        // With the probe skipped, no latency report is sent either.
        EXPECT_TRUE(RequestsTo("/api/device/domain-latency").empty());
    }
}

TEST_F(AgentTest, ThreeNudgesDuringACycleGiveOneEarlyCycleTwoSecondsAfterIt) {
    // The first heartbeat takes a second, so that the nudges fall inside that cycle; no probe
    // domain, so that the cycle ends right after it.
    const char* policy = R"({"version": 3, "probeDomains": [], "pollSeconds": 60})";
    StandIn::Get().SetState(std::string(R"({"policy": )") + policy + "}");
    // The scripted answer delays only the heartbeat and returns the same policy, so the cycle
    // lasts at least one second.
    StandIn::Get().Script(std::string(R"({"path": "/api/device/heartbeat", "answers": [{"delayMs": 1000, "json": )") +
                          policy + "}]}");
    OneEthernet();
    // Saved rather than set on an agent, because Start must load a linked configuration on its own
    // thread.
    Core::ConfigStore::Save(Linked());
    auto agent = MakeAgent();
    auto heartbeats = [] {
        auto paths = Paths();
        return std::count(paths.begin(), paths.end(), "/api/device/heartbeat");
    };
    auto started = std::chrono::steady_clock::now();
    agent->Start();
    // Waiting for the first heartbeat request puts the three nudges inside the first cycle, while
    // its delayed answer is still pending.
    ASSERT_TRUE(Eventually([&] { return heartbeats() >= 1; }));
    agent->Nudge("refresh");
    agent->Nudge("refresh");
    agent->Nudge("network change");
    ASSERT_TRUE(Eventually([&] { return heartbeats() >= 2; })) << "the nudges give an early cycle, not one 60 s later";
    // The nudged cycle took at least its second; the early one waited 2 s after it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Counted nudges would bring another early cycle 2 s after this one; the next due is 60 s away.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Two means the three nudges gave one early cycle, and nothing else is due until the 60-second
    // poll.
    EXPECT_EQ(heartbeats(), 2);
    agent->Stop();
}

}  // namespace
}  // namespace Veridane::Agent::Testing
