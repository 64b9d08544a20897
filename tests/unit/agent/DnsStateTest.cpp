/*
 * Tests how the agent's DNS handling changes the simulated network and registry. It covers
 * returning DNS to automatic on restore, placing IPv4 and IPv6 resolvers with their encrypted-DNS
 * registrations, refusing stored values that fail validation, and leaving DNS alone when a plain
 * resolver stays silent. Each case resets the simulated network and registry and sets up adapters
 * and a linked configuration with the fixture helpers. It then runs DnsState::Restore or
 * MonitorAgent::Apply and compares the recorded DNS settings, netsh command lines, cache flushes,
 * NRPT rules and log lines. The log is kept across the cases of a test unless the test deletes it.
 */
#include "tests/unit/agent/AgentFixture.h"

#include <map>

#include "agent/DnsState.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent::Testing {
namespace {

namespace DnsConfig = Platform::DnsConfig;
using DnsSetting = Sim::SimulatedNetwork::DnsSetting;

// An interface Windows knows but that is not connected now.
const Os::Guid DockGuid = *Os::Guid::Parse("{0d0d0d0d-1111-2222-3333-444444444444}");

// Every case seeds the same state. Ethernet has the resolver among its IPv4 servers and the IPv6
// resolver as static IPv6. The dock interface points IPv4 at the resolver, and Wi-Fi points at an
// unrelated server. The registry holds a tokened DoH entry, an untokened one, and one rule
// carrying the program's comment.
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
    // Without an IPv6 server, the Ethernet IPv6 setting stays. A dry run and empty or missing
    // servers change nothing, flush nothing and leave the program's rule in place. Only the
    // tokened entry is deleted.
    for (const auto& c : std::initializer_list<Case>{
             {"both servers", Resolver, ResolverV6, false, all, {removeOurs}, 1, false},
             {"dry run", Resolver, ResolverV6, true, {}, {}, 0, true},
             {"IPv4 only", Resolver, std::nullopt, false, {all[0], all[1]}, {removeOurs}, 1, false},
             {"empty servers", "", "", false, {}, {}, 0, true},
             {"no servers", std::nullopt, std::nullopt, false, {}, {}, 0, true},
         }) {
        Sim::SimulatedNetwork::Reset();
        Os::Simulated::SimulatedRegistry::Reset();
        // The resolver shares the list with another server, so restore must find the address
        // inside a list of servers.
        OneEthernet(std::string(Resolver) + ",8.8.8.8");
        Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, true, ResolverV6);
        Sim::SimulatedNetwork::SetStaticDns(DockGuid, false, Resolver);
        // A user's own servers on another interface are not the program's.
        Sim::SimulatedNetwork::SetStaticDns(WifiGuid, false, "9.9.9.9");
        std::string doh = DnsConfig::DohKey;
        Os::Simulated::SimulatedRegistry::Set(doh + "\\" + Resolver, "Template",
                                    std::string("https://dns.veridane.test/dns-query/testtoken1234{?dns}"));
        // An entry without a device token is someone else's registration.
        Os::Simulated::SimulatedRegistry::Set(doh + "\\" + ResolverV6, "Template",
                                    std::string("https://dns.other.test/dns-query"));
        // The rule's key name is arbitrary. Its comment is what marks it as the program's, and
        // OurNrptRules then shows whether it was removed.
        Os::Simulated::SimulatedRegistry::Set(std::string(DnsConfig::PolicyKey) + "\\{rule}", "Comment",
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
    // Logs build up over all cases, so these lines may come from any case that changed settings.
    EXPECT_TRUE(Logged(" info  Returning IPv4 DNS on {0d0d0d0d-1111-2222-3333-444444444444} to automatic\r\n"));
    EXPECT_TRUE(Logged(" info  Returning IPv6 DNS on {11111111-2222-3333-4444-555555555555} to automatic\r\n"));
    EXPECT_FALSE(Logged("{66666666-7777-8888-9999-aaaaaaaaaaaa}"));
}

// Ethernet starts with some other static IPv6 address. When ServerV6 is unset, that IPv6 setting
// is neither changed nor reset, and only the IPv4 server is registered.
TEST_F(AgentTest, AnIPv6ResolverIsPlacedAndRegisteredBesideIPv4OnlyWhenConfigured) {
    struct Case {
        Core::Text serverV6;
        std::vector<DnsSetting> settings;
        std::vector<std::string> registered;
    };
    const std::string add = "dns add encryption server=";
    // The netsh command carries the full tokened template, unlike the report and the log, which
    // cut it.
    const std::string tail =
        " dohtemplate=https://dns.veridane.test/dns-query/testtoken1234 autoupgrade=yes udpfallback=no";
    for (const auto& c : std::initializer_list<Case>{
             {ResolverV6,
              {{EthernetGuid, Resolver, false}, {EthernetGuid, ResolverV6, true}},
              {add + Resolver + tail, add + ResolverV6 + tail}},
             {std::nullopt, {{EthernetGuid, Resolver, false}}, {add + Resolver + tail}},
         }) {
        Sim::SimulatedNetwork::Reset();
        Os::Simulated::SimulatedRegistry::Reset();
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

// A configuration written by an earlier build was kept without the checks that now guard what
// the service sends. Each of its resolver addresses and its template is placed only when it
// passes them; a refused one is warned about once, and again only for another refused value.
TEST_F(AgentTest, AStoredValueTheServiceCouldNotSendIsNotPlacedAndIsWarnedAboutOncePerValue) {
    enum class Field { Server, ServerV6, DohUrl };
    struct Case {
        const char* name;
        Field field;
        std::string value;
    };
    const std::string query = "/dns-query/testtoken1234";
    const std::string good = "https://dns.veridane.test" + query;
    const Case cases[] = {
        {"two servers joined by a comma", Field::Server, "192.0.2.53,8.8.8.8"},
        {"two servers joined by a blank", Field::Server, "192.0.2.53 8.8.8.8"},
        {"a blank in front", Field::Server, " 192.0.2.53"},
        {"a line break after it", Field::Server, "192.0.2.53\r\n"},
        {"a host name", Field::Server, "dns.veridane.test"},
        {"not an address", Field::Server, "192.0.2.999"},
        {"an IPv6 address as the IPv4 one", Field::Server, ResolverV6},
        {"an IPv4 address as the IPv6 one", Field::ServerV6, Resolver},
        {"two IPv6 servers", Field::ServerV6, "2001:db8::53;2001:db8::54"},
        {"an http template", Field::DohUrl, "http://dns.veridane.test" + query},
        {"a template with a blank", Field::DohUrl, good + " udpfallback=yes"},
        {"a template with quotes", Field::DohUrl, good + "\"x\""},
        {"a template longer than any address the service sends", Field::DohUrl, good + "/" + std::string(2048, 'a')},
    };
    // Another refused value of each field.
    const std::map<Field, std::string> other{{Field::Server, "198.51.100.1;8.8.8.8"},
                                             {Field::ServerV6, "fe80::1 fe80::2"},
                                             {Field::DohUrl, "http://other.veridane.test" + query}};
    const std::map<Field, std::string> warning{
        {Field::Server,
         " warn  Did not place the IPv4 resolver address in config.json, which is not one unicast IPv4 address: "},
        {Field::ServerV6,
         " warn  Did not place the IPv6 resolver address in config.json, which is not one unicast IPv6 address: "},
        {Field::DohUrl, " warn  Did not register the encrypted-DNS template in config.json, which is not a plain https "
                        "URL: "}};
    const std::string add = "dns add encryption server=";
    const std::string tail = " dohtemplate=" + good + " autoupgrade=yes udpfallback=no";
    const DnsSetting v4{EthernetGuid, Resolver, false}, v6{EthernetGuid, ResolverV6, true};
    struct Expected {
        std::vector<DnsSetting> settings;
        std::vector<std::string> netsh;
        // What a dry run says instead.
        std::vector<std::string> pointed;
        bool wouldRegister;
    };
    const std::string pointV4 = " info  Ethernet: pointing IPv4 DNS at 192.0.2.53 (dry run)\r\n";
    const std::string pointV6 = " info  Ethernet: pointing IPv6 DNS at 2001:db8::53 (dry run)\r\n";
    const std::string wouldRegister = " info  Dry run: would register https://dns.veridane.test/dns-query/\u2026 for "
                                      "192.0.2.53 with no plaintext fallback\r\n";
    // A dry run names only the IPv4 server's registration.
    const std::map<Field, Expected> expected{
        {Field::Server, {{v6}, {add + ResolverV6 + tail}, {pointV6}, false}},
        {Field::ServerV6, {{v4}, {add + Resolver + tail}, {pointV4}, true}},
        {Field::DohUrl, {{v4, v6}, {}, {pointV4, pointV6}, false}},
    };
    // Counts every occurrence of the text in the current log, stepping one character at a time.
    auto count = [this](const std::string& text) {
        std::string log = LogText();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };

    // Every case runs in both modes. Deleting the log per case makes each warning count start from
    // zero.
    for (bool dryRun : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dryRun ? ", dry run" : ""));
            Sim::SimulatedNetwork::Reset();
            Os::Simulated::SimulatedRegistry::Reset();
            Os::Files::Delete(logDir_ / "agent.log");
            OneEthernet("8.8.8.8");
            Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, true, "2001:db8::1");
            // Saves a linked configuration with a valid ServerV6 and then overwrites the one field
            // under test.
            auto store = [&](const std::string& value) {
                Core::AgentConfig config = Linked();
                config.ServerV6 = ResolverV6;
                (c.field == Field::Server ? config.Server : c.field == Field::ServerV6 ? config.ServerV6 : config.DohUrl) =
                    value;
                Core::ConfigStore::Save(config);
            };
            store(c.value);
            auto agent = MakeAgent(dryRun);
            // The value is read back through the store, so it reaches Apply the same way a stored
            // configuration would.
            agent->Config.Set(Core::ConfigStore::Load());
            auto adapters = Platform::Adapters::Active();
            auto apply = [&] { agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token()); };
            apply();

            const Expected& e = expected.at(c.field);
            EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings(), dryRun ? std::vector<DnsSetting>{} : e.settings);
            EXPECT_EQ(Sim::SimulatedNetwork::NetshRuns(), dryRun ? std::vector<std::string>{} : e.netsh);
            if (dryRun) {
                EXPECT_EQ(count(" info  Ethernet: pointing "), static_cast<int>(e.pointed.size())) << LogText();
                for (const auto& line : e.pointed) EXPECT_EQ(count(line), 1) << line << LogText();
                EXPECT_EQ(count("Dry run: would register"), e.wouldRegister ? 1 : 0) << LogText();
                EXPECT_EQ(count(wouldRegister), e.wouldRegister ? 1 : 0) << LogText();
            }
            EXPECT_EQ(count(warning.at(c.field)), 1) << LogText();
            EXPECT_FALSE(Logged("testtoken1234")) << "the device token never reaches the log";

            // A second apply with the same refused value must not warn again.
            apply();
            EXPECT_EQ(count(warning.at(c.field)), 1) << "the same value was warned about again";
            // A different refused value for the same field must be warned about once more,
            // bringing the count to two.
            store(other.at(c.field));
            agent->Config.Set(Core::ConfigStore::Load());
            apply();
            EXPECT_EQ(count(warning.at(c.field)), 2) << "another refused value was not warned about";
        }
    }
}

TEST_F(AgentTest, APlainDnsResolverIsAskedFirstOnAnyWindowsAndLeftAloneWhenSilent) {
    // A resolver address that answers nothing.
    const char* silent = "192.0.2.1";
    struct Case {
        std::string staticDns;
        Core::Text error;
    };
    // The simulated build is set to a number other than the 22631 the report shows otherwise. This
    // checks that the resolver is asked before any change on this build too.
    Os::Simulated::SimulatedSystem::SetBuildNumber(19045);
    // When the adapter uses another server, the silent resolver is probed, and the failure is kept
    // as LastError. When the adapter already points at it, nothing would change, so no probe and
    // no error follow.
    for (const auto& c : std::initializer_list<Case>{
             {"8.8.8.8", "The development resolver at 192.0.2.1 did not answer, so DNS was left alone."},
             // Nothing would change, so the resolver is not asked.
             {silent, std::nullopt},
         }) {
        Sim::SimulatedNetwork::Reset();
        Os::Simulated::SimulatedRegistry::Reset();
        OneEthernet(c.staticDns);
        auto agent = MakeAgent();
        Core::AgentConfig config = Linked();
        config.Server = silent;
        config.PlainDns = true;
        agent->Config.Set(config);
        auto adapters = Platform::Adapters::Active();
        agent->Apply(adapters, MonitorAgent::Identify(adapters), stop_.get_token());
        EXPECT_EQ(agent->LastError.Get(), c.error) << c.staticDns;
        // In both cases no DNS setting changes.
        EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty()) << c.staticDns;
        EXPECT_TRUE(Sim::SimulatedNetwork::NetshRuns().empty()) << "plain DNS registers no encrypted DNS";
    }
}

}  // namespace
}  // namespace Veridane::Agent::Testing
