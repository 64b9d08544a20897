// DNS settings over the simulated network: the per-adapter setting, encrypted-DNS registration
// through the netsh runner, the guards on what reaches its command line, and the failure lines.
#include <gtest/gtest.h>

#include "../LogCapture.h"
#include "os/Registry.h"
#include "os/simulated/SimulatedRegistry.h"
#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "platform/simulated/SimulatedNetwork.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
using Veridane::Testing::LogCapture;
namespace Net = Veridane::Platform::Simulated::SimulatedNetwork;
using Outcome = Net::NetshOutcome;
using Lines = std::vector<std::string>;

// Tests DNS configuration over the simulated network and registry: setting an adapter's DNS
// servers, registering and removing encrypted-DNS entries through scripted netsh runs, writing and
// removing NRPT rules, and flushing the cache. EnsureDoh reads the entry for a server under DohKey
// and runs nothing when its template and flags already match. Otherwise it runs an add or set
// command built by RegisterCommand, and a failed set is followed by a delete and then an add.
// ScriptNetsh queues one outcome per run, and runs with no scripted outcome succeed. Each test
// resets both simulations and compares the recorded command lines, DNS settings and captured log
// lines with expected values.
const Guid Interface = *Guid::Parse("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
const std::string Server = "203.0.113.7";
const std::string Template = "https://dns.example/dns-query/abcdefgh12";
// Registry path of the encrypted-DNS entry for Server: the DohKey path followed by the server
// address.
const std::string EntryKey = std::string(DnsConfig::DohKey) + "\\" + Server;

// These helpers build the exact command lines that EnsureDoh and RemoveDoh are expected to run, so
// the tests compare recorded runs against them.
std::string Add(const std::string& dohTemplate = Template) { return DnsConfig::RegisterCommand("add", Server, dohTemplate); }
std::string Set(const std::string& dohTemplate = Template) { return DnsConfig::RegisterCommand("set", Server, dohTemplate); }
std::string Delete() { return DnsConfig::DeleteCommand(Server); }

// A scripted netsh run that exits with the given code and prints the given output.
Outcome Exits(std::uint32_t code, std::string output = {}) { return {Outcome::Kind::Exits, code, std::move(output)}; }

class SimulatedDnsConfigTest : public testing::Test {
protected:
    void SetUp() override {
        Net::Reset();
        Veridane::Os::Simulated::SimulatedRegistry::Reset();
    }

    // Writes an encrypted-DNS entry straight into the simulated registry so a test can start from
    // an existing or differing entry. Either value may be of any registry type.
    void Entry(RegistryData dohTemplate, RegistryData flags) {
        Registry::Write(EntryKey, {{"Template", std::move(dohTemplate)}, {"Flags", std::move(flags)}});
    }

    // Captures log lines for the whole test. Tests that reset inside a loop make their own capture
    // so each case is checked separately.
    LogCapture log_;
};

TEST_F(SimulatedDnsConfigTest, SetsAnAdaptersServersOfEitherFamily) {
    // Every call is recorded as a setting. The empty server string below clears that family's
    // servers and is recorded as well.
    EXPECT_TRUE(DnsConfig::SetServers(Interface, Server, false));
    EXPECT_TRUE(DnsConfig::SetServers(Interface, "2001:db8::7", true));
    EXPECT_EQ(Adapters::StaticDnsServers(Interface, false), Lines{Server});
    EXPECT_EQ(Adapters::StaticDnsServers(Interface, true), Lines{"2001:db8::7"});
    EXPECT_TRUE(DnsConfig::SetServers(Interface, "", false));
    EXPECT_TRUE(Adapters::StaticDnsServers(Interface, false).empty());
    // Settings are recorded in call order, including the clearing call.
    EXPECT_EQ(Net::DnsSettings(), (std::vector<Net::DnsSetting>{{Interface, Server, false},
                                                                {Interface, "2001:db8::7", true},
                                                                {Interface, "", false}}));
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedDnsConfigTest, ARefusedSettingIsLoggedWithItsCode) {
    // Every setting for Interface now fails with code 87. Both calls return false, and each logs
    // one warning naming the GUID, the server text and the address family.
    Net::FailDnsSetting(Interface, 87);
    EXPECT_FALSE(DnsConfig::SetServers(Interface, "2001:db8::7", true));
    EXPECT_FALSE(DnsConfig::SetServers(Interface, "", false));
    EXPECT_EQ(log_.Lines(), (Lines{"warn  SetInterfaceDnsSettings({3f2504e0-4f89-41d3-9a0c-0305e82c3301}, "
                                   "'2001:db8::7', v6=True) failed with 87",
                                   "warn  SetInterfaceDnsSettings({3f2504e0-4f89-41d3-9a0c-0305e82c3301}, '', v6=False) "
                                   "failed with 87"}));
}

TEST_F(SimulatedDnsConfigTest, AnEntryThatIsAlreadyRightRunsNothing) {
    // The entry counts as matching whether Flags is stored as a 64-bit or a 32-bit value, as long
    // as the value is 8. EnsureDoh then returns false and runs no netsh.
    Entry(Template, std::uint64_t{8});
    EXPECT_FALSE(DnsConfig::EnsureDoh(Server, Template));
    Entry(Template, std::uint32_t{8});
    EXPECT_FALSE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_TRUE(Net::NetshRuns().empty());
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedDnsConfigTest, AnEntryThatDiffersIsSet) {
    struct Case {
        const char* what;
        RegistryData dohTemplate;
        RegistryData flags;
    };
    // Each entry differs from what EnsureDoh wants: other flag values, flags stored as a string, a
    // template differing only in case, or a template stored as a multi-string. Each leads to
    // exactly one set command and leaves the template plus a 64-bit AutoUpgradeFlag.
    for (const auto& [what, dohTemplate, flags] : std::initializer_list<Case>{
             {"plain fallback allowed", Template, std::uint64_t{12}},
             {"no automatic upgrade", Template, std::uint64_t{0}},
             {"flags of another kind", Template, std::string("8")},
             {"template in another case", std::string("https://DNS.example/dns-query/abcdefgh12"), std::uint64_t{8}},
             {"template of another kind", std::vector<std::string>{Template}, std::uint64_t{8}}}) {
        Net::Reset();
        Entry(dohTemplate, flags);
        EXPECT_TRUE(DnsConfig::EnsureDoh(Server, Template)) << what;
        EXPECT_EQ(Net::NetshRuns(), Lines{Set()}) << what;
        EXPECT_EQ(Registry::ReadString(EntryKey, "Template"), Template) << what;
        EXPECT_EQ(Registry::ReadQword(EntryKey, "Flags"), DnsConfig::AutoUpgradeFlag) << what;
    }
    EXPECT_EQ(log_.Lines().back(), "info  Encrypted DNS registered for 203.0.113.7");
}

TEST_F(SimulatedDnsConfigTest, AMissingEntryIsAddedOnce) {
    // EnsureDoh returns true when it ran a command. The second call finds the entry in place and
    // returns false.
    EXPECT_TRUE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_EQ(Net::NetshRuns(), Lines{Add()});
    EXPECT_EQ(DnsConfig::DohEntry(Server).Template, Template);
    EXPECT_FALSE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_EQ(log_.Lines(), Lines{"info  Encrypted DNS registered for 203.0.113.7"});
}

TEST_F(SimulatedDnsConfigTest, AFailedAddIsNotRepeatedAndStillCountsAsAnAttempt) {
    // The add exits 1. EnsureDoh still returns true because it attempted a command, repeats
    // nothing, and logs the netsh output followed by a failure line.
    Net::ScriptNetsh({Exits(1, "The parameter is incorrect.")});
    EXPECT_TRUE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_EQ(Net::NetshRuns(), Lines{Add()});
    EXPECT_FALSE(DnsConfig::DohEntry(Server).Exists);
    EXPECT_EQ(log_.Lines(), (Lines{"warn  netsh dns add exited 1: The parameter is incorrect.",
                                   "info  Could not register encrypted DNS for 203.0.113.7"}));
}

TEST_F(SimulatedDnsConfigTest, AFailedSetIsFollowedByDeleteAndAdd) {
    Entry(std::string("https://old.example/dns-query/abcdefgh12"), std::uint64_t{8});
    // Only the first run is scripted, so the set fails and the delete and add that follow succeed
    // and write the new template.
    Net::ScriptNetsh({Exits(1, "Element not found.")});
    EXPECT_TRUE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_EQ(Net::NetshRuns(), (Lines{Set(), Delete(), Add()}));
    EXPECT_EQ(DnsConfig::DohEntry(Server).Template, Template);
    EXPECT_EQ(log_.Lines().back(), "info  Encrypted DNS registered for 203.0.113.7");
}

TEST_F(SimulatedDnsConfigTest, TheAddAfterAFailedSetDecidesTheOutcome) {
    Entry(std::string("https://old.example/dns-query/abcdefgh12"), std::uint64_t{8});
    Outcome hang{Outcome::Kind::Hangs};
    // The set hangs, the delete exits 1 with empty output, and the add exits 5. The hang logs
    // nothing, the failed delete is only warned about, and the failed add produces the final
    // "Could not register" line.
    Net::ScriptNetsh({hang, Exits(1), Exits(5, "Access is denied.")});
    EXPECT_TRUE(DnsConfig::EnsureDoh(Server, Template));
    EXPECT_EQ(Net::NetshRuns(), (Lines{Set(), Delete(), Add()}));
    EXPECT_EQ(log_.Lines(), (Lines{"warn  netsh dns delete exited 1: ", "warn  netsh dns add exited 5: Access is denied.",
                                   "info  Could not register encrypted DNS for 203.0.113.7"}));
}

TEST_F(SimulatedDnsConfigTest, ServersAndTemplatesThatAreNotPlainNeverReachNetsh) {
    struct Case {
        const char* server;
        const char* dohTemplate;
    };
    // Each case has a server that is not an IP address, or a template with a space, a quote or a
    // scheme other than https. None reaches netsh, and each logs one warning.
    for (auto [server, dohTemplate] : std::initializer_list<Case>{
             {"dns.example", "https://dns.example/dns-query/abcdefgh12"},
             {"203.0.113.7 & calc", "https://dns.example/dns-query/abcdefgh12"},
             {"203.0.113.7", "https://dns.example/x udpfallback=yes"},
             {"203.0.113.7", "https://dns.example/\"x\""},
             {"203.0.113.7", "file://c:/x"}}) {
        Net::Reset();
        LogCapture log;
        EXPECT_FALSE(DnsConfig::EnsureDoh(server, dohTemplate)) << server << " " << dohTemplate;
        EXPECT_TRUE(Net::NetshRuns().empty()) << server << " " << dohTemplate;
        EXPECT_EQ(log.Lines(), Lines{"warn  Encrypted DNS was not registered: the server is not an IP address or the "
                                     "template is not a plain https URL."});
    }
}

TEST_F(SimulatedDnsConfigTest, NetshOutputIsTrimmedAndItsDeviceTokensHidden) {
    // Exit code 0xFFFFFFFF is logged as -1, surrounding blank lines and spaces are cut, and the
    // part of the path after dns-query/ is replaced with an ellipsis.
    Net::ScriptNetsh({Exits(0xFFFFFFFF, "\r\n  The template https://dns.example/dns-query/abcdefgh12 is invalid.\r\n\r\n")});
    EXPECT_FALSE(DnsConfig::Netsh("dns add encryption server=203.0.113.7"));
    EXPECT_EQ(log_.Lines(), Lines{"warn  netsh dns add exited -1: The template https://dns.example/dns-query/\u2026 is invalid."});
}

TEST_F(SimulatedDnsConfigTest, AHungNetshFailsWithoutALine) {
    // A hung run counts as a failure but logs nothing.
    Net::ScriptNetsh({Outcome{Outcome::Kind::Hangs}});
    EXPECT_FALSE(DnsConfig::Netsh(Add()));
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SimulatedDnsConfigTest, ANetshThatCannotStartIsAnError) {
    // A run that cannot start is logged as an error with the exception's type name and message.
    Net::ScriptNetsh({Outcome{Outcome::Kind::CannotStart}});
    EXPECT_FALSE(DnsConfig::Netsh(Add()));
    EXPECT_EQ(log_.Lines(), Lines{"error netsh failed: runtime_error: The system cannot find the file specified."});
}

TEST_F(SimulatedDnsConfigTest, RemovesOnlyAnEntryThatExists) {
    // With no entry, RemoveDoh runs nothing. With an entry, it runs exactly the delete command,
    // and the entry is gone afterwards.
    DnsConfig::RemoveDoh(Server);
    EXPECT_TRUE(Net::NetshRuns().empty());
    Entry(Template, std::uint64_t{8});
    DnsConfig::RemoveDoh(Server);
    EXPECT_EQ(Net::NetshRuns(), Lines{Delete()});
    EXPECT_FALSE(DnsConfig::DohEntry(Server).Exists);
}

TEST_F(SimulatedDnsConfigTest, AnEntryUnderANameThatIsNotAnAddressIsNotRemoved) {
    // The entry exists, but its name is not an IP address, so RemoveDoh refuses before building
    // any command and logs a warning.
    Registry::Write(std::string(DnsConfig::DohKey) + "\\dns.example", {{"Template", Template}});
    DnsConfig::RemoveDoh("dns.example");
    EXPECT_TRUE(Net::NetshRuns().empty());
    EXPECT_EQ(log_.Lines(), Lines{"warn  Encrypted DNS was not removed: the server is not an IP address."});
}

TEST_F(SimulatedDnsConfigTest, RulesAreWrittenCommentFirstAndNameLastInAKeyMarkedFromItsCreation) {
    // The value names are expected in writing order, with Comment first and Name last. The rule
    // key's class is RuleComment, while the policy key created along the way has an empty class.
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example"}, {"10.0.0.1"}));
    auto rules = DnsConfig::OurNrptRules();
    ASSERT_EQ(rules.size(), 1u);
    const std::string rule = std::string(DnsConfig::PolicyKey) + "\\" + rules[0].Subkey;
    EXPECT_EQ(Veridane::Os::Simulated::SimulatedRegistry::ValueNames(rule),
              (Lines{"Comment", "Version", "GenericDNSServers", "ConfigOptions", "IPSECCARestriction", "DisplayName",
                     "Name"}));
    EXPECT_EQ(Veridane::Os::RegistryKey::Open(rule)->Class(), DnsConfig::RuleComment);
    EXPECT_EQ(Veridane::Os::RegistryKey::Open(DnsConfig::PolicyKey)->Class(), "") << "made on the way, not marked";
}

TEST_F(SimulatedDnsConfigTest, ARuleThatCannotBeRemovedIsLoggedAndTheOthersGo) {
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example", "b.example", "c.example"}, {"10.0.0.1"}));
    auto rules = DnsConfig::OurNrptRules();
    ASSERT_EQ(rules.size(), 3u);
    const std::string locked = rules[1].Subkey;
    // Changes to the middle rule's key are denied. RemoveNrpt still removes the other two rules,
    // keeps the locked one and logs one error naming its subkey.
    Veridane::Os::Simulated::SimulatedRegistry::DenyChanges(std::string(DnsConfig::PolicyKey) + "\\" + locked, true);
    LogCapture log;
    DnsConfig::RemoveNrpt();
    auto left = DnsConfig::OurNrptRules();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Subkey, locked);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("error Could not remove NRPT rule " + locked + ": RegistryError: "))
        << log.Lines()[0];
}

TEST_F(SimulatedDnsConfigTest, RemovingRulesWithoutThePolicyKeyDoesNothing) {
    // With no policy key present, RemoveNrpt must not create one.
    DnsConfig::RemoveNrpt();
    EXPECT_FALSE(Registry::KeyExists(DnsConfig::PolicyKey));
}

TEST_F(SimulatedDnsConfigTest, AFailedFlushIsLogged) {
    // A successful flush adds one to the count. Once flushing fails, the count stays at 1 and the
    // failure is logged as an error instead of being thrown.
    DnsConfig::Flush();
    EXPECT_EQ(Net::Flushes(), 1);
    Net::FailFlush(true);
    DnsConfig::Flush();
    EXPECT_EQ(Net::Flushes(), 1);
    EXPECT_EQ(log_.Lines(), Lines{"error DNS cache flush failed: runtime_error: The resolver cache could not be flushed."});
}

}  // namespace
