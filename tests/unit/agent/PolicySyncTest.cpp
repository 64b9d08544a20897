#include "tests/unit/agent/AgentFixture.h"

#include <algorithm>

#include "base/JsonWriter.h"
#include "core/ConfigJson.h"
#include "core/api/ApiJson.h"
#include "platform/DnsConfig.h"
#include "platform/Pipe.h"

namespace Veridane::Agent::Testing {
namespace {

using Core::Text;

// Gives how many times one path was requested. The return type is long because std::count returns
// a difference type.
long Count(const std::vector<std::string>& paths, const std::string& path) {
    return std::count(paths.begin(), paths.end(), path);
}

// The text as a JSON string.
std::string Quote(std::string_view text) {
    Base::Json::JsonWriter writer(Base::Json::Form::Wire);
    writer.String(text);
    return writer.Take();
}

// The 404 repeats on every call. The test checks that the agent gives up on heartbeats after the
// first one and keeps using the older endpoint in later cycles.
TEST_F(AgentTest, TheHeartbeatFallsBackToTheOlderEndpointOnce) {
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"status": 404}], "repeat": true})");
    OneEthernet();
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(agent->UseLegacyPolicy.load());
    EXPECT_TRUE(agent->Policy.Get()) << "the older endpoint's policy is taken in the same cycle";
    EXPECT_TRUE(Logged("The server predates heartbeats; using the trusted-network policy endpoint.\r\n"));
    agent->Cycle(stop_.get_token());
    auto paths = Paths();
    // Two cycles give one heartbeat but two trusted-network requests: the first cycle falls back
    // right after its 404, and the second goes straight to the older endpoint.
    EXPECT_EQ(Count(paths, "/api/device/heartbeat"), 1);
    EXPECT_EQ(Count(paths, "/api/device/trusted-networks"), 2);
}

TEST_F(AgentTest, TheSecondUnauthorizedAnswerInARowUnlinksAndRestoresDns) {
    StandIn::Get().SetState(R"({"tokens": []})");
    OneEthernet(Resolver);
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    Core::ConfigStore::Save(Linked());

    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(agent->Config.Get().Linked()) << "one 401 is not enough";
    EXPECT_EQ(agent->UnauthorizedCount.load(), 1);

    // The one-shot 500 comes between the two unauthorized answers. The count must stay at 1 rather
    // than reset, so "in a row" counts only unauthorized answers and ignores other failures.
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"status": 500}]})");
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(agent->UnauthorizedCount.load(), 1) << "other failures leave the count alone";

    // The size is taken before the unlinking cycle so the test can show that exactly one DNS
    // setting was added. Its empty server list is the return to automatic.
    auto before = Sim::SimulatedNetwork::DnsSettings().size();
    agent->Cycle(stop_.get_token());
    EXPECT_FALSE(agent->Config.Get().Linked());
    EXPECT_EQ(agent->UnauthorizedCount.load(), 0);
    EXPECT_TRUE(Logged("The server no longer recognises this device; returning DNS to automatic.\r\n"));
    auto settings = Sim::SimulatedNetwork::DnsSettings();
    ASSERT_EQ(settings.size(), before + 1);
    EXPECT_EQ(settings.back().Servers, "");
    EXPECT_EQ(agent->Notice.Get(), "This PC was removed from your account, so monitoring stopped and DNS went "
                                   "back to automatic. Connect it again to resume.");
    // The unlink is also saved, so a restart does not bring the link back.
    EXPECT_FALSE(Core::ConfigStore::Load().Linked());
    // The cycle ended after the heartbeat: nothing more was asked of the service.
    EXPECT_EQ(Paths().back(), "/api/device/heartbeat");
}

// The scripted 401 has no repeat, so the second cycle's heartbeat succeeds and resets the count to
// 0. The third cycle's 401 then counts only 1, and the device stays linked.
TEST_F(AgentTest, ASuccessBetweenTwoUnauthorizedAnswersResetsTheCount) {
    OneEthernet();
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"status": 401}]})");
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(agent->UnauthorizedCount.load(), 1);
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(agent->UnauthorizedCount.load(), 0);
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"status": 401}]})");
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(agent->Config.Get().Linked());
}

// An adopted registration that the server rejects twice is forgotten like any other. However, no
// DNS setting goes back to automatic, no notice is shown, and its fingerprint is kept in
// RejectedAdoption.
TEST_F(AgentTest, AnAdoptedRegistrationIsForgottenWithoutTouchingDns) {
    StandIn::Get().SetState(R"({"tokens": []})");
    OneEthernet(Resolver);
    auto agent = MakeAgent();
    Core::AgentConfig adopted = Linked();
    adopted.Adopted = true;
    agent->Config.Set(adopted);
    agent->Cycle(stop_.get_token());
    agent->Cycle(stop_.get_token());
    Core::AgentConfig now = agent->Config.Get();
    EXPECT_FALSE(now.Linked());
    ASSERT_TRUE(now.RejectedAdoption);
    // Adopt later compares the left-over entry with this same fingerprint, as the last test shows,
    // so a rejected entry is not adopted again.
    EXPECT_EQ(*now.RejectedAdoption, Core::NetworkPlan::EntryFingerprint(adopted.Server, adopted.DohUrl));
    EXPECT_FALSE(agent->Notice.Get());
    for (const auto& setting : Sim::SimulatedNetwork::DnsSettings()) EXPECT_NE(setting.Servers, "");
    EXPECT_TRUE(Logged(" does not recognise the existing encrypted-DNS entry for 192.0.2.53; leaving it alone.\r\n"));
}

// The policy adds an IPv6 resolver to the same IPv4 one. The log shows the change as old/new pairs
// and shows the old IPv4 servers going back to automatic before the new plan is applied. The new
// address is also saved.
TEST_F(AgentTest, AResolverChangeRestoresTheOldServersFirst) {
    StandIn::Get().SetState(R"({"policy": {"version": 3, "enrollment": {"token": "test-token", "deviceName": "Test PC",
        "dohUrl": "https://dns.veridane.test/dns-query/test-token", "resolverIp": "192.0.2.53",
        "resolverIpv6": "2001:db8::99", "plainDns": false}}})");
    OneEthernet(Resolver);
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(agent->Config.Get().ServerV6, "2001:db8::99");
    EXPECT_TRUE(Logged("Resolver changed from 192.0.2.53/ to 192.0.2.53/2001:db8::99\r\n"));
    EXPECT_TRUE(Logged("Returning IPv4 DNS on {11111111-2222-3333-4444-555555555555} to automatic\r\n"));
    EXPECT_EQ(Core::ConfigStore::Load().ServerV6, "2001:db8::99");
}

// Each case is a resolver value that is not one unicast address of the expected family: lists, a
// name, the unspecified and broadcast addresses, trailing CR LF, an IPv4 address in the IPv6
// field, and a multicast address.
TEST_F(AgentTest, AResolverThatIsNotOneUnicastAddressKeepsTheConfigurationAndIsLoggedOnce) {
    struct Case {
        const char* v4;
        const char* v6;
    };
    for (auto [v4, v6] : std::initializer_list<Case>{{"192.0.2.53,203.0.113.66", nullptr},
                                                     {"resolver.example", nullptr},
                                                     {"0.0.0.0", nullptr},
                                                     {"255.255.255.255", nullptr},
                                                     {"192.0.2.66\r\n", nullptr},
                                                     {"192.0.2.66", "2001:db8::1,2001:db8::2"},
                                                     {"192.0.2.66", "192.0.2.67"},
                                                     {"192.0.2.66", "ff02::1"}}) {
        std::string label = std::string(v4) + "/" + (v6 ? v6 : "");
        SCOPED_TRACE(label);
        StandIn::Get().Reset();
        std::string policy = R"({"policy": {"version": 3, "enrollment": {"resolverIp": )" + Quote(v4) +
                             (v6 ? R"(, "resolverIpv6": )" + Quote(v6) : std::string()) + "}}}";
        StandIn::Get().SetState(policy);
        Sim::SimulatedNetwork::Reset();
        OneEthernet("8.8.8.8");
        // The log is emptied for each case, so the "logged once" check below sees only this case's
        // two cycles.
        WriteFile(logDir_ / "agent.log", "");
        auto agent = MakeAgent();
        agent->Config.Set(Linked());
        // Two cycles are run so that a warning repeated on each cycle would be caught.
        agent->Cycle(stop_.get_token());
        agent->Cycle(stop_.get_token());

        Core::AgentConfig config = agent->Config.Get();
        EXPECT_EQ(config.Server, Text(Resolver));
        EXPECT_EQ(config.ServerV6, std::nullopt);
        // Every DNS setting the agent applied uses the configured resolver, not the server's
        // rejected value and not the adapter's starting 8.8.8.8.
        for (const auto& setting : Sim::SimulatedNetwork::DnsSettings()) EXPECT_EQ(setting.Servers, Resolver);
        EXPECT_FALSE(Logged("Resolver changed"));
        std::string log = LogText();
        std::string warning = "Ignored a resolver address from the server that is not a single unicast IP address: ";
        size_t first = log.find(warning);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "logged once, not every cycle";
    }
}

// The three templates are a plain http scheme, extra text after a space, and quote marks in the
// path. Each must be rejected before it reaches the configuration, the saved file or any netsh
// command line.
TEST_F(AgentTest, ATemplateThatIsNotAPlainHttpsUrlIsNeitherStoredNorRegistered) {
    for (const char* doh : {"http://dns.veridane.test/dns-query/newtoken1234",
                            "https://dns.veridane.test/dns-query/newtoken1234 udpfallback=yes",
                            "https://dns.veridane.test/dns-query/\"x\""}) {
        SCOPED_TRACE(doh);
        StandIn::Get().Reset();
        StandIn::Get().SetState(R"({"policy": {"version": 3, "enrollment": {"resolverIp": "192.0.2.53", "dohUrl": )" +
                                Quote(doh) + "}}}");
        Sim::SimulatedNetwork::Reset();
        OneEthernet(Resolver);
        auto agent = MakeAgent();
        agent->Config.Set(Linked());
        agent->Cycle(stop_.get_token());
        EXPECT_EQ(agent->Config.Get().DohUrl, Linked().DohUrl);
        // The saved file must not hold the rejected template, whatever DohUrl it carries.
        EXPECT_NE(Core::ConfigStore::Load().DohUrl, Text(doh));
        for (const auto& run : Sim::SimulatedNetwork::NetshRuns()) EXPECT_EQ(run.find("newtoken1234"), std::string::npos) << run;
        EXPECT_TRUE(Logged("Ignored an encrypted-DNS template from the server that is not a plain https URL: "));
        // The token never appears in the log, so the warning must not echo the rejected template.
        EXPECT_FALSE(Logged("newtoken1234"));
    }
}

// The owner name and device name are each 70,000 characters long, which is larger than one pipe
// line can hold. The error text from the 500 answer is just as long.
TEST_F(AgentTest, LongNamesAndErrorsFromTheServiceStillLetTheStatusFitOnePipeLine) {
    std::string huge(70'000, 'n');
    StandIn::Get().SetState(R"({"policy": {"version": 3, "ownerName": ")" + huge + R"(", "device": {"name": ")" +
                            huge + R"("}}})");
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    agent->Cycle(stop_.get_token());
    // 70,000 'n' characters become the first 255 followed by one U+2026 ellipsis, which is three
    // more bytes in UTF-8.
    std::string cut = std::string(255, 'n') + "\u2026";
    EXPECT_EQ(agent->Config.Get().OwnerName, Text(cut));
    EXPECT_EQ(Core::ConfigStore::Load().DeviceName, Text(cut));
    // The encoded reply to an empty request, which is a status request, must stay under the pipe's
    // line limit. Otherwise the tray would drop the line.
    EXPECT_LT(Api::ApiJson::Encode(agent->Handle(Api::IpcRequest{}, 0)).size(), Platform::Pipe::LineLimit);

    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"status": 500, "json": {"error": ")" + huge +
                          R"("}}]})");
    agent->Cycle(stop_.get_token());
    EXPECT_EQ(agent->LastError.Get(), Text(cut));
    EXPECT_LT(Api::ApiJson::Encode(agent->Handle(Api::IpcRequest{}, 0)).size(), Platform::Pipe::LineLimit);
}

// A policy that reports monitoring off queues a report of the local setting only when the policy
// is version 3. A version 2 policy and a version 3 policy that agrees queue nothing.
TEST_F(AgentTest, AVersion3PolicyThatDisagreesQueuesAReport) {
    struct Case {
        int version;
        bool monitoringOff;
        bool queued;
    };
    for (auto [version, off, queued] :
         std::initializer_list<Case>{{2, true, false}, {3, true, true}, {3, false, false}}) {
        StandIn::Get().Reset();
        StandIn::Get().SetState(std::string(R"({"policy": {"version": )") + std::to_string(version) +
                                R"(, "monitoringOff": )" + (off ? "true" : "false") + "}}");
        // The report would be delivered in the same cycle; keep it pending to see it.
        StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [{"status": 500}], "repeat": true})");
        auto agent = MakeAgent();
        agent->Config.Set(Linked());
        agent->Cycle(stop_.get_token());
        auto report = agent->Config.Get().PendingReport;
        EXPECT_EQ(report.has_value(), queued) << version << off;
        if (report) {
            EXPECT_TRUE(report->Enabled);
            EXPECT_EQ(report->Reason, "app");
        }
    }
}

// This test has three phases on one agent. A 500 keeps the report, a 404 drops it with a one-time
// explanation, and a plain success delivers it and clears it.
TEST_F(AgentTest, PendingReportsAreDeliveredDroppedOn404AndKeptOnErrors) {
    Core::AgentConfig config = Linked();
    Core::PendingReport report;
    report.Enabled = false;
    config.PendingReport = report;
    config.MonitoringEnabled = false;

    auto agent = MakeAgent();
    StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [{"status": 500}], "repeat": true})");
    agent->Config.Set(config);
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(agent->Config.Get().PendingReport) << "a failed report stays for the next cycle";

    StandIn::Get().Reset();
    StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [{"status": 404}]})");
    agent->Cycle(stop_.get_token());
    EXPECT_FALSE(agent->Config.Get().PendingReport);
    EXPECT_TRUE(Logged("This server cannot record turning monitoring on or off; its coverage-gap alerts still apply."));

    // Reset clears both the script and the recorded requests, so the search below finds only this
    // cycle's request. The configuration is set again because the 404 phase dropped the report.
    StandIn::Get().Reset();
    agent->Config.Set(config);
    agent->Cycle(stop_.get_token());
    EXPECT_FALSE(agent->Config.Get().PendingReport);
    EXPECT_TRUE(Logged("Told the group monitoring is off\r\n"));
    auto requests = StandIn::Get().Requests();
    auto monitoring = std::find_if(requests.begin(), requests.end(),
                                   [](const LoggedRequest& r) { return r.Path == "/api/device/monitoring"; });
    ASSERT_NE(monitoring, requests.end());
    // The body carries the report's Enabled value and the reason "app".
    EXPECT_EQ(monitoring->Body, R"({"enabled":false,"reason":"app"})");
}

// Port 1 on loopback is not served, so the cycle cannot reach the service. The policy saved
// beforehand, with its poll interval of 321, is what the agent then uses.
TEST_F(AgentTest, AnUnreachableServiceFallsBackToAFreshCachedPolicy) {
    Core::AgentPolicy cached;
    cached.PollSeconds = 321;
    Core::ConfigStore::SavePolicy(cached);
    Core::AgentConfig config = Linked();
    config.BaseUrl = "https://127.0.0.1:1";
    auto agent = MakeAgent();
    agent->Config.Set(config);
    agent->Cycle(stop_.get_token());
    EXPECT_FALSE(agent->ServerReachable.load());
    EXPECT_TRUE(agent->LastError.Get());
    ASSERT_TRUE(agent->Policy.Get());
    EXPECT_EQ(agent->Policy.Get()->PollSeconds, 321);
}

TEST_F(AgentTest, BaseUrlComesFromTheConfigurationTheVariableTheRegistryThenTheBuiltIn) {
    auto agent = MakeAgent();
    EXPECT_EQ(agent->BaseUrl(), StandIn::Get().HttpsUrl(""));
    Core::AgentConfig config;
    config.BaseUrl = "https://configured.example";
    agent->Config.Set(config);
    EXPECT_EQ(agent->BaseUrl(), "https://configured.example");
    agent->Config.Set(Core::AgentConfig{});

    ScopedEnv unset("VD_BASE_URL", std::nullopt);
    // Trailing slashes are trimmed from the registry value.
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://registry.example//"));
    EXPECT_EQ(agent->BaseUrl(), "https://registry.example");
    // Text that is not a URL and a numeric registry value are both ignored in favour of the
    // built-in address.
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("not a url"));
    EXPECT_EQ(agent->BaseUrl(), BuiltInBaseUrl);
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "BaseUrl", std::uint32_t{5});
    EXPECT_EQ(agent->BaseUrl(), BuiltInBaseUrl);
}

// Reading the registry key is denied. Only building the API client, which would carry the token,
// fails as a result; the cycle and the status keep working.
TEST_F(AgentTest, AnUnreadableRegistryBaseUrlStopsOnlyWhatWouldSendTheToken) {
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://registry.example"));
    Os::Simulated::SimulatedRegistry::DenyReads("SOFTWARE\\Veridane", true);
    OneEthernet();
    auto agent = MakeAgent();

    // With its own base URL the configuration needs no registry: the cycle and the status run.
    Core::AgentConfig config = Linked();
    config.BaseUrl = StandIn::Get().HttpsUrl("");
    agent->Config.Set(config);
    agent->Cycle(stop_.get_token());
    EXPECT_TRUE(agent->LastHeartbeat.Get());
    EXPECT_TRUE(Sim::SimulatedNetwork::Flushes() >= 1) << "the cycle went on past the heartbeat";
    EXPECT_FALSE(Logged("Agent cycle failed"));
    Api::IpcResponse reply = agent->Handle(Api::IpcRequest{}, 0);
    EXPECT_TRUE(reply.Ok);
    ASSERT_TRUE(reply.Status);
    EXPECT_EQ(reply.Status->BaseUrl, config.BaseUrl);

    // Without one, the token would go to the built-in address: the client is refused, while the
    // status still answers, with one warning however often it is asked.
    ScopedEnv unset("VD_BASE_URL", std::nullopt);
    agent->Config.Set(Linked());
    // Api throws RegistryError rather than falling back to the built-in address with the token.
    EXPECT_THROW(agent->Api(), Os::RegistryError);
    for (int i = 0; i < 3; ++i) {
        reply = agent->Handle(Api::IpcRequest{}, 0);
        EXPECT_TRUE(reply.Ok);
        ASSERT_TRUE(reply.Status);
        EXPECT_EQ(reply.Status->BaseUrl, BuiltInBaseUrl);
    }
    std::string log = LogText();
    std::string warning = "warn  The registry value BaseUrl could not be read: ";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // The second search starts just past the first match, so any repeat of the warning would be
    // found.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned once";

    // Readable again, it is used again.
    Os::Simulated::SimulatedRegistry::DenyReads("SOFTWARE\\Veridane", false);
    // Once reads are allowed again, the next status reads the registry value again.
    EXPECT_EQ(agent->Handle(Api::IpcRequest{}, 0).Status->BaseUrl, "https://registry.example");
}

// The status shows the registry's address as it is now, but reads it again only once its key has
// changed: the tray asks every few seconds, an administrator changes it seldom.
TEST_F(AgentTest, TheStatusReadsTheRegistrysBaseUrlAgainOnlyOnceItsKeyChanges) {
    namespace Registry = Os::Simulated::SimulatedRegistry;
    ScopedEnv unset("VD_BASE_URL", std::nullopt);
    Registry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://first.example"));
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    auto shown = [&] { return agent->Handle(Api::IpcRequest{}, 0).Status->BaseUrl; };

    // From here on, the simulated registry counts reads of this key, so the test can show that
    // unchanged values are served without reading them again.
    Registry::CountReads("SOFTWARE\\Veridane");
    EXPECT_EQ(shown(), "https://first.example");
    std::size_t first = Registry::Reads();
    EXPECT_GT(first, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(), "https://first.example");
    EXPECT_EQ(Registry::Reads(), first) << "nothing changed, nothing read again";

    // The change to the key triggers a new read on the next status. The trailing slash is trimmed
    // as before.
    Registry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://second.example/"));
    EXPECT_EQ(shown(), "https://second.example");
    Registry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("not a url"));
    EXPECT_EQ(shown(), BuiltInBaseUrl);

    // Where no watch can be set up, every status reads it.
    Registry::FailWatches(true);
    Registry::Set("SOFTWARE\\Veridane", "BaseUrl", std::string("https://third.example"));
    EXPECT_EQ(shown(), "https://third.example");
    // With no watch in place, each status read adds to the count, even though the value has not
    // changed.
    std::size_t unwatched = Registry::Reads();
    EXPECT_EQ(shown(), "https://third.example");
    EXPECT_GT(Registry::Reads(), unwatched);
    // Watches are turned back on so that later tests are not affected.
    Registry::FailWatches(false);
}

// A template left in the registry for the resolver is adopted: the token is taken from its last
// path segment, and the "{?dns}" suffix is dropped from the stored URL.
TEST_F(AgentTest, StartAdoptsALeftOverRegistrationUnlessItWasRejected) {
    OneEthernet(Resolver);
    std::string doh = "https://dns.veridane.test/dns-query/lefttoken1234{?dns}";
    Os::Simulated::SimulatedRegistry::Set(std::string(Platform::DnsConfig::DohKey) + "\\" + Resolver, "Template", doh);
    {
        auto agent = MakeAgent(true);
        agent->Adopt();
        Core::AgentConfig config = agent->Config.Get();
        EXPECT_TRUE(config.Adopted);
        EXPECT_EQ(config.Token, "lefttoken1234");
        EXPECT_EQ(config.DohUrl, "https://dns.veridane.test/dns-query/lefttoken1234");
        EXPECT_TRUE(Logged("Kept the existing encrypted-DNS enrollment for 192.0.2.53\r\n"));
    }
    // The rejected fingerprint is built from the resolver and the template without its suffix,
    // matching what adoption stored above. An entry with this fingerprint is then left alone and
    // the agent stays unlinked.
    Core::AgentConfig rejected;
    rejected.RejectedAdoption =
        Core::NetworkPlan::EntryFingerprint(std::string(Resolver), std::string("https://dns.veridane.test/dns-query/lefttoken1234"));
    Core::ConfigStore::Save(rejected);
    auto agent = MakeAgent(true);
    agent->Config.Set(rejected);
    agent->Adopt();
    EXPECT_FALSE(agent->Config.Get().Linked());
}

}  // namespace
}  // namespace Veridane::Agent::Testing
