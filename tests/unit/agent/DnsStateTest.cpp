#include "tests/unit/agent/AgentFixture.h"

#include "agent/DnsState.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent::Testing {
namespace {

namespace DnsConfig = Platform::DnsConfig;
using DnsSetting = Sim::SimulatedNetwork::DnsSetting;

// An interface Windows knows but that is not connected now.
const Platform::Guid DockGuid = *Platform::Guid::Parse("{0d0d0d0d-1111-2222-3333-444444444444}");

TEST_F(AgentTest, RestoreReturnsWhatPointsAtTheServiceAndRemovesOnlyWhatTheProgramRegistered) {
    struct Case {
        const char* name;
        Core::Text server, serverV6;
        bool dryRun;
        std::vector<DnsSetting> settings;
        std::vector<std::string> netsh;
        int flushes;
        bool rulesLeft;
    };
    // In the registry's order of the interfaces, IPv4 first.
    const std::vector<DnsSetting> all{{DockGuid, "", false}, {EthernetGuid, "", false}, {EthernetGuid, "", true}};
    const std::string removeOurs = "dns delete encryption server=192.0.2.53 protocol=doh";
    for (const auto& c : std::initializer_list<Case>{
             {"both servers", Resolver, ResolverV6, false, all, {removeOurs}, 1, false},
             {"dry run", Resolver, ResolverV6, true, {}, {}, 0, true},
             {"IPv4 only", Resolver, std::nullopt, false, {all[0], all[1]}, {removeOurs}, 1, false},
             {"empty servers", "", "", false, {}, {}, 0, true},
             {"no servers", std::nullopt, std::nullopt, false, {}, {}, 0, true},
         }) {
        Sim::SimulatedNetwork::Reset();
        Sim::SimulatedRegistry::Reset();
        OneEthernet(std::string(Resolver) + ",8.8.8.8");
        Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, true, ResolverV6);
        Sim::SimulatedNetwork::SetStaticDns(DockGuid, false, Resolver);
        // A user's own servers on another interface are not the program's.
        Sim::SimulatedNetwork::SetStaticDns(WifiGuid, false, "9.9.9.9");
        std::string doh = DnsConfig::DohKey;
        Sim::SimulatedRegistry::Set(doh + "\\" + Resolver, "Template",
                                    std::string("https://dns.veridane.test/dns-query/testtoken1234{?dns}"));
        // An entry without a device token is someone else's registration.
        Sim::SimulatedRegistry::Set(doh + "\\" + ResolverV6, "Template",
                                    std::string("https://dns.other.test/dns-query"));
        Sim::SimulatedRegistry::Set(std::string(DnsConfig::PolicyKey) + "\\{rule}", "Comment",
                                    std::string(DnsConfig::RuleComment));

        Core::AgentConfig config = Linked();
        config.Server = c.server;
        config.ServerV6 = c.serverV6;
        DnsState::Restore(config, c.dryRun);

        EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings(), c.settings) << c.name;
        EXPECT_EQ(Sim::SimulatedNetwork::NetshRuns(), c.netsh) << c.name;
        EXPECT_EQ(Sim::SimulatedNetwork::Flushes(), c.flushes) << c.name;
        EXPECT_EQ(DnsConfig::OurNrptRules().empty(), !c.rulesLeft) << c.name;
    }
    EXPECT_TRUE(Logged(" info  Returning IPv4 DNS on {0d0d0d0d-1111-2222-3333-444444444444} to automatic\r\n"));
    EXPECT_TRUE(Logged(" info  Returning IPv6 DNS on {11111111-2222-3333-4444-555555555555} to automatic\r\n"));
    EXPECT_FALSE(Logged("{66666666-7777-8888-9999-aaaaaaaaaaaa}"));
}

TEST_F(AgentTest, AnIPv6ResolverIsPlacedAndRegisteredBesideIPv4OnlyWhenConfigured) {
    struct Case {
        Core::Text serverV6;
        std::vector<DnsSetting> settings;
        std::vector<std::string> registered;
    };
    const std::string add = "dns add encryption server=";
    const std::string tail =
        " dohtemplate=https://dns.veridane.test/dns-query/testtoken1234 autoupgrade=yes udpfallback=no";
    for (const auto& c : std::initializer_list<Case>{
             {ResolverV6,
              {{EthernetGuid, Resolver, false}, {EthernetGuid, ResolverV6, true}},
              {add + Resolver + tail, add + ResolverV6 + tail}},
             {std::nullopt, {{EthernetGuid, Resolver, false}}, {add + Resolver + tail}},
         }) {
        Sim::SimulatedNetwork::Reset();
        Sim::SimulatedRegistry::Reset();
        OneEthernet("8.8.8.8");
        Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, true, "2001:db8::1");
        auto agent = MakeAgent();
        Core::AgentConfig config = Linked();
        config.ServerV6 = c.serverV6;
        agent->Config.Set(config);
        auto adapters = Platform::Adapters::Active();
        agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
        EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings(), c.settings) << c.serverV6.value_or("no IPv6");
        EXPECT_EQ(Sim::SimulatedNetwork::NetshRuns(), c.registered) << c.serverV6.value_or("no IPv6");
    }
    EXPECT_TRUE(Logged(" info  Ethernet: pointing IPv6 DNS at 2001:db8::53\r\n"));
}

TEST_F(AgentTest, APlainDnsResolverIsAskedFirstOnAnyWindowsAndLeftAloneWhenSilent) {
    // A resolver address that answers nothing.
    const char* silent = "192.0.2.1";
    struct Case {
        std::string staticDns;
        Core::Text error;
    };
    Sim::SimulatedSystem::SetBuildNumber(19045);
    for (const auto& c : std::initializer_list<Case>{
             {"8.8.8.8", "The development resolver at 192.0.2.1 did not answer, so DNS was left alone."},
             // Nothing would change, so the resolver is not asked.
             {silent, std::nullopt},
         }) {
        Sim::SimulatedNetwork::Reset();
        Sim::SimulatedRegistry::Reset();
        OneEthernet(c.staticDns);
        auto agent = MakeAgent();
        Core::AgentConfig config = Linked();
        config.Server = silent;
        config.PlainDns = true;
        agent->Config.Set(config);
        auto adapters = Platform::Adapters::Active();
        agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
        EXPECT_EQ(agent->LastError.Get(), c.error) << c.staticDns;
        EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty()) << c.staticDns;
        EXPECT_TRUE(Sim::SimulatedNetwork::NetshRuns().empty()) << "plain DNS registers no encrypted DNS";
    }
}

}  // namespace
}  // namespace Veridane::Agent::Testing
