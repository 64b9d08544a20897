// The program's name-resolution policy rules and the reading of the encrypted-DNS table. They
// only touch the registry, so they run against the simulated registry natively and against the
// Wine prefix's registry in the Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "LogCapture.h"
#include "os/Guid.h"
#include "os/Registry.h"
#include "platform/DnsConfig.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
using Veridane::Testing::LogCapture;

const std::string Policy = DnsConfig::PolicyKey;
const std::vector<std::string> Servers{"192.168.1.1", "192.168.1.2"};

// Full path of one rule under the policy key, with the subkey appended as given, which is the same
// text OurNrptRules reports in NrptRule::Subkey.
std::string RuleKey(const std::string& subkey) { return Policy + "\\" + subkey; }

// Subkey names as a set, so two readings can be compared for sameness or overlap whatever order
// the rules were listed in.
std::set<std::string> Subkeys(const std::vector<NrptRule>& rules) {
    std::set<std::string> names;
    for (const auto& rule : rules) names.insert(rule.Subkey);
    return names;
}

// Every namespace of every rule, flattened and sorted; unlike a set, this keeps a rule holding two
// names and two rules of one name apart from the single-name case.
std::vector<std::string> SortedNames(const std::vector<NrptRule>& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules)
        for (const auto& name : rule.Names) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// The registry here is shared with other programs, so the fixture records each foreign rule and
// encrypted-DNS entry it writes and deletes exactly those.
class DnsPolicyRulesTest : public testing::Test {
protected:
    // At SetUp both lists are still empty, so only RemoveNrpt acts there, clearing own rules left
    // from an earlier run; at TearDown the recorded keys go as well.
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }

    // Removes what these tests make, and nothing else of the policy key.
    void Clean() {
        DnsConfig::RemoveNrpt();
        for (const auto& subkey : others_) Registry::DeleteTree(RuleKey(subkey));
        for (const auto& server : servers_) Registry::DeleteTree(std::string(DnsConfig::DohKey) + "\\" + server);
    }

    // A rule with the comment given, or none, in a key of the class given.
    void AddOtherRule(const std::string& subkey, std::optional<RegistryData> comment, const std::string& keyClass = {}) {
        // Recorded before the write, so Clean deletes the key even if the write throws; deleting
        // an absent tree is harmless.
        others_.push_back(subkey);
        // Version 2, a one-name list and a server, the same value kinds an own rule has, so only
        // the comment or the class can tell the rule apart.
        std::vector<RegistryValue> values{{"Version", std::uint32_t{2}},
                                          {"Name", std::vector<std::string>{"corp.example"}},
                                          {"GenericDNSServers", std::string("10.9.9.9")}};
        // The comment may be of any kind, which lets a test give a multi-string where a string is
        // expected.
        if (comment) values.push_back({"Comment", std::move(*comment)});
        Registry::Write(RuleKey(subkey), values, keyClass);
    }

    // Writes an encrypted-DNS entry under DohKey, keyed by the server text, and records the server
    // for Clean.
    void AddEntry(const std::string& server, std::vector<RegistryValue> values) {
        servers_.push_back(server);
        Registry::Write(std::string(DnsConfig::DohKey) + "\\" + server, values);
    }

    // Constructed with the fixture, so the log file holds only messages written during this test.
    LogCapture log_;
    std::vector<std::string> others_;
    std::vector<std::string> servers_;
};

// SyncNrpt returns true when it changed the registry; each namespace gets a rule of its own under
// a new subkey.
TEST_F(DnsPolicyRulesTest, WritesOneOwnRulePerNamespaceWithTheSevenValues) {
    EXPECT_TRUE(DnsConfig::SyncNrpt({".corp.example", "intranet.example"}, Servers));

    auto rules = DnsConfig::OurNrptRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(SortedNames(rules), (std::vector<std::string>{".corp.example", "intranet.example"}));
    for (const auto& rule : rules) {
        // The subkey must parse as a GUID and equal its braced form, which Guid writes in
        // lower-case hex, so the name is exactly "{...}" in lower case.
        auto guid = Guid::Parse(rule.Subkey);
        ASSERT_TRUE(guid) << rule.Subkey;
        EXPECT_EQ(rule.Subkey, guid->Braced());
        // The servers come back joined by semicolons in the order they were passed.
        EXPECT_EQ(rule.Servers, "192.168.1.1;192.168.1.2");
        const std::string key = RuleKey(rule.Subkey);
        EXPECT_EQ(Registry::ReadDword(key, "Version"), 2u);
        EXPECT_EQ(Registry::ReadDword(key, "ConfigOptions"), 8u);
        EXPECT_EQ(Registry::ReadString(key, "IPSECCARestriction"), "");
        EXPECT_EQ(Registry::ReadString(key, "DisplayName"), "");
        EXPECT_EQ(Registry::ReadString(key, "Comment"), "Veridane approved domain exception");
        // The key's class carries the same text as its Comment value; either one lets OurNrptRules
        // claim a rule, as later tests show.
        auto opened = RegistryKey::Open(key);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->Class(), "Veridane approved domain exception");
    }
    // One info line per change, naming the namespaces joined by comma and space.
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                                "info  Domain exceptions now use the network's DNS: .corp.example, intranet.example"});
}

TEST_F(DnsPolicyRulesTest, MatchingRulesAreLeftAlone) {
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example", "b.example"}, Servers));
    auto before = Subkeys(DnsConfig::OurNrptRules());
    // Namespaces in another order count as the same set: false means nothing was written, and the
    // subkeys stay as they were.
    EXPECT_FALSE(DnsConfig::SyncNrpt({"b.example", "a.example"}, Servers));
    EXPECT_EQ(Subkeys(DnsConfig::OurNrptRules()), before);
}

TEST_F(DnsPolicyRulesTest, AnyDifferenceRewritesEveryOwnRuleUnderNewNames) {
    struct Case {
        const char* what;
        std::vector<std::string> namespaces;
        std::vector<std::string> servers;
    };
    for (const auto& [what, namespaces, servers] : std::initializer_list<Case>{
             {"servers in another order", {"a.example", "b.example"}, {"192.168.1.2", "192.168.1.1"}},
             {"another server", {"a.example", "b.example"}, {"192.168.1.1"}},
             {"one namespace more", {"a.example", "b.example", "c.example"}, Servers},
             {"one namespace fewer", {"a.example"}, Servers},
             {"another namespace", {"a.example", "c.example"}, Servers}}) {
        ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example", "b.example"}, Servers)) << what;
        // Found in place once, so that what differs is asked of rules already confirmed.
        ASSERT_FALSE(DnsConfig::SyncNrpt({"a.example", "b.example"}, Servers)) << what;
        auto before = Subkeys(DnsConfig::OurNrptRules());
        EXPECT_TRUE(DnsConfig::SyncNrpt(namespaces, servers)) << what;
        auto rules = DnsConfig::OurNrptRules();
        auto wanted = namespaces;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(SortedNames(rules), wanted) << what;
        for (const auto& subkey : Subkeys(rules)) EXPECT_FALSE(before.contains(subkey)) << what;
        // Clears the rules so the next case starts by writing a.example and b.example afresh.
        DnsConfig::RemoveNrpt();
    }
}

// The second sync of each case confirms the rules; the change then made outside SyncNrpt must
// still be noticed by the third, with the same result a full comparison against the registry would
// give.
TEST_F(DnsPolicyRulesTest, AChangeByAnotherProgramAfterACheckIsFoundAtTheNextAndMendedAsAFullReadWould) {
    const std::vector<std::string> wanted{"a.example", "b.example"};
    // A rule of another program, added in one case only and deleted by Clean through others_.
    const std::string other = "{10000000-0000-4000-8000-000000000009}";
    struct Case {
        const char* what;
        std::function<void(const std::vector<NrptRule>& own)> change;
        bool rewritten;
    };
    for (const auto& [what, change, rewritten] : std::initializer_list<Case>{
             {"an own rule deleted", [](auto& own) { Registry::DeleteTree(RuleKey(own[0].Subkey)); }, true},
             {"an own rule's servers edited",
              [](auto& own) { Registry::Write(RuleKey(own[0].Subkey), {{"GenericDNSServers", std::string("10.0.0.9")}}); },
              true},
             {"an own rule's name edited",
              [](auto& own) {
                  // Gives one own rule the name c.example, so the names no longer match wanted.
                  Registry::Write(RuleKey(own[1].Subkey), {{"Name", std::vector<std::string>{"c.example"}}});
              },
              true},
             {"an own rule added by hand",
              [&](auto& own) {
                  // A third rule carrying RuleComment counts as own, so one namespace now has two
                  // rules and everything is rewritten.
                  Registry::Write(RuleKey("{30000000-0000-4000-8000-000000000001}"),
                                  {{"Name", own[0].Names},
                                   {"GenericDNSServers", own[0].Servers},
                                   {"Comment", std::string(DnsConfig::RuleComment)}});
              },
              true},
             {"the policy key deleted", [](auto&) { Registry::DeleteTree(Policy); }, true},
             {"an own rule's display name edited",
              [](auto& own) { Registry::Write(RuleKey(own[0].Subkey), {{"DisplayName", std::string("mine")}}); }, false},
             {"another program's rule added",
              [&](auto&) { AddOtherRule(other, std::string("Another program's rule")); }, false}}) {
        ASSERT_TRUE(DnsConfig::SyncNrpt(wanted, Servers)) << what;
        ASSERT_FALSE(DnsConfig::SyncNrpt(wanted, Servers)) << what;
        auto own = DnsConfig::OurNrptRules();
        // The changes below use own[0] and own[1], so exactly two rules must be read back.
        ASSERT_EQ(own.size(), 2u) << what;
        auto before = Subkeys(own);
        change(own);

        // DisplayName is not compared and another program's rule is ignored, so those two cases
        // report no change; every other case rewrites.
        EXPECT_EQ(DnsConfig::SyncNrpt(wanted, Servers), rewritten) << what;
        auto after = DnsConfig::OurNrptRules();
        EXPECT_EQ(SortedNames(after), wanted) << what;
        for (const auto& rule : after) EXPECT_EQ(rule.Servers, "192.168.1.1;192.168.1.2") << what;
        if (rewritten) {
            // After a rewrite none of the old subkey names may show up.
            for (const auto& subkey : Subkeys(after)) EXPECT_FALSE(before.contains(subkey)) << what;
        } else {
            EXPECT_EQ(Subkeys(after), before) << what;
        }
        // A further sync after one repair finds everything in place, so the repair does not keep
        // rewriting.
        EXPECT_FALSE(DnsConfig::SyncNrpt(wanted, Servers)) << what << ": mended once";
        DnsConfig::RemoveNrpt();
    }
    // The rule added by another program must keep its server through every rewrite and RemoveNrpt.
    EXPECT_EQ(Registry::ReadString(RuleKey(other), "GenericDNSServers"), "10.9.9.9") << "never touched";
}

// Own rules are matched one namespace to one rule; a rule naming two namespaces is replaced by two
// single-name rules.
TEST_F(DnsPolicyRulesTest, AnOwnRuleWithTwoNamesOrTwoRulesOfOneNameAreRewritten) {
    const std::string comment = DnsConfig::RuleComment;
    Registry::Write(RuleKey("{00000000-0000-4000-8000-000000000001}"),
                    {{"Name", std::vector<std::string>{"a.example", "b.example"}},
                     {"GenericDNSServers", std::string("192.168.1.1;192.168.1.2")},
                     {"Comment", comment}});
    Registry::Write(RuleKey("{00000000-0000-4000-8000-000000000002}"),
                    {{"Name", std::vector<std::string>{"a.example"}},
                     {"GenericDNSServers", std::string("192.168.1.1;192.168.1.2")},
                     {"Comment", comment}});
    EXPECT_TRUE(DnsConfig::SyncNrpt({"a.example", "b.example"}, Servers));
    EXPECT_EQ(SortedNames(DnsConfig::OurNrptRules()), (std::vector<std::string>{"a.example", "b.example"}));

    // Two rules for a.example would otherwise pass for a.example and b.example.
    DnsConfig::RemoveNrpt();
    for (const char* subkey : {"{00000000-0000-4000-8000-000000000003}", "{00000000-0000-4000-8000-000000000004}"})
        Registry::Write(RuleKey(subkey), {{"Name", std::vector<std::string>{"a.example"}},
                                          {"GenericDNSServers", std::string("192.168.1.1;192.168.1.2")},
                                          {"Comment", comment}});
    EXPECT_TRUE(DnsConfig::SyncNrpt({"a.example", "b.example"}, Servers));
    EXPECT_EQ(SortedNames(DnsConfig::OurNrptRules()), (std::vector<std::string>{"a.example", "b.example"}));
}

// Only a Comment of string kind exactly equal to RuleComment, or a key class equal to it, makes a
// rule own; these seven each miss by one detail: a trailing full stop, lower case, empty text, a
// multi-string, no comment, a lower-case class, a class with a full stop.
TEST_F(DnsPolicyRulesTest, OtherProgramsRulesAreNeverReadRemovedOrRewritten) {
    AddOtherRule("{10000000-0000-4000-8000-000000000001}", std::string("Veridane approved domain exception."));
    AddOtherRule("{10000000-0000-4000-8000-000000000002}", std::string("veridane approved domain exception"));
    AddOtherRule("{10000000-0000-4000-8000-000000000003}", std::string(""));
    AddOtherRule("{10000000-0000-4000-8000-000000000004}",
                 std::vector<std::string>{"Veridane approved domain exception"});
    // A rule that an earlier build began and never finished cannot be told from another's.
    AddOtherRule("{10000000-0000-4000-8000-000000000005}", std::nullopt);
    AddOtherRule("{10000000-0000-4000-8000-000000000006}", std::nullopt, "veridane approved domain exception");
    AddOtherRule("{10000000-0000-4000-8000-000000000007}", std::string("Another program's rule"),
                 "Veridane approved domain exception.");
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());

    // Writing and removing own rules beside the foreign ones must leave them untouched.
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example"}, Servers));
    EXPECT_EQ(DnsConfig::OurNrptRules().size(), 1u);
    // An empty namespace list removes the one own rule, hence true.
    ASSERT_TRUE(DnsConfig::SyncNrpt({}, Servers));
    DnsConfig::RemoveNrpt();
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());
    // Each foreign rule still holds the values AddOtherRule gave it.
    for (const auto& subkey : others_) {
        EXPECT_EQ(Registry::ReadMultiString(RuleKey(subkey), "Name"), std::vector<std::string>{"corp.example"});
        EXPECT_EQ(Registry::ReadString(RuleKey(subkey), "GenericDNSServers"), "10.9.9.9");
    }
}

// The key class alone marks a rule as own, even with no values or with a Comment that differs;
// such a rule reads with no names and empty servers.
TEST_F(DnsPolicyRulesTest, AKeyOfTheProgramsClassIsAnOwnRuleWhateverItsValues) {
    const std::string empty = "{20000000-0000-4000-8000-000000000002}";
    const std::string begun = "{20000000-0000-4000-8000-000000000003}";
    // A write with no values creates only the key, carrying the class.
    Registry::Write(RuleKey(empty), {}, DnsConfig::RuleComment);
    Registry::Write(RuleKey(begun), {{"Comment", std::string("edited")}, {"Version", std::uint32_t{2}}},
                    DnsConfig::RuleComment);
    EXPECT_EQ(DnsConfig::OurNrptRules(), (std::vector<NrptRule>{{empty, {}, ""}, {begun, {}, ""}}));

    // The two half-made rules cannot match a.example, so the sync rewrites and deletes both keys.
    EXPECT_TRUE(DnsConfig::SyncNrpt({"a.example"}, Servers));
    EXPECT_FALSE(Registry::KeyExists(RuleKey(empty)));
    EXPECT_FALSE(Registry::KeyExists(RuleKey(begun)));
    EXPECT_EQ(SortedNames(DnsConfig::OurNrptRules()), std::vector<std::string>{"a.example"});
}

// Without servers no rule can be written, so the wanted state is none: false when none exist, true
// when own rules had to be deleted.
TEST_F(DnsPolicyRulesTest, WithoutServersOwnRulesGoAndNothingElseChanges) {
    EXPECT_FALSE(DnsConfig::SyncNrpt({"a.example"}, {}));
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example"}, Servers));
    EXPECT_TRUE(DnsConfig::SyncNrpt({"a.example"}, {}));
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());
    // Nothing is left to remove, so no change is reported.
    EXPECT_FALSE(DnsConfig::SyncNrpt({"a.example"}, {}));
    // No namespaces but servers: the rules go as well.
    ASSERT_TRUE(DnsConfig::SyncNrpt({"a.example"}, Servers));
    EXPECT_TRUE(DnsConfig::SyncNrpt({}, Servers));
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());
}

// Name must be a multi-string and GenericDNSServers a string; values of other kinds read as no
// names and empty servers, and the rule is still listed as own.
TEST_F(DnsPolicyRulesTest, AnOwnRuleWithMissingValuesReadsAsEmpty) {
    const std::string subkey = "{20000000-0000-4000-8000-000000000001}";
    Registry::Write(RuleKey(subkey), {{"Name", std::string("a.example")},
                                      {"GenericDNSServers", std::uint32_t{1}},
                                      {"Comment", std::string(DnsConfig::RuleComment)}});
    EXPECT_EQ(DnsConfig::OurNrptRules(), (std::vector<NrptRule>{{subkey, {}, ""}}));
}

// DohEntry reports whether the server's key exists, its Template only when stored as a string, and
// Flags from either a QWORD or a DWORD, with anything else reading as 0. A key without values
// still exists; an unknown or empty server does not.
TEST_F(DnsPolicyRulesTest, ReadsAnEncryptedDnsEntryWithEitherKindOfFlags) {
    AddEntry("203.0.113.1", {{"Template", std::string("https://dns.example/dns-query/abcdefgh12")},
                             {"Flags", std::uint64_t{8}}});
    AddEntry("203.0.113.2", {{"Template", std::string("https://dns.example/dns-query")}, {"Flags", std::uint32_t{12}}});
    // Both values of the wrong kind: the template as a number, the flags as text.
    AddEntry("203.0.113.3", {{"Template", std::uint32_t{1}}, {"Flags", std::string("8")}});
    AddEntry("203.0.113.4", {});

    struct Case {
        const char* server;
        bool exists;
        std::optional<std::string> dohTemplate;
        std::uint64_t flags;
    };
    for (const auto& [server, exists, dohTemplate, flags] : std::initializer_list<Case>{
             {"203.0.113.1", true, "https://dns.example/dns-query/abcdefgh12", 8},
             {"203.0.113.2", true, "https://dns.example/dns-query", 12},
             {"203.0.113.3", true, std::nullopt, 0},
             {"203.0.113.4", true, std::nullopt, 0},
             {"203.0.113.5", false, std::nullopt, 0},
             {"", false, std::nullopt, 0}}) {
        DohEntryState entry = DnsConfig::DohEntry(server);
        EXPECT_EQ(entry.Exists, exists) << server;
        EXPECT_EQ(entry.Template, dohTemplate) << server;
        EXPECT_EQ(entry.Flags, flags) << server;
    }
}

// Only string templates whose last path segment is a lower-case token such as abcdefgh12 are
// listed, with or without a trailing {?dns}; a bare path, the upper-case token and a multi-string
// template are left out.
TEST_F(DnsPolicyRulesTest, ListsOnlyEntriesWhoseTemplateCarriesADeviceToken) {
    AddEntry("203.0.113.1", {{"Template", std::string("https://dns.example/dns-query/abcdefgh12")}});
    AddEntry("203.0.113.2", {{"Template", std::string("https://dns.example/dns-query")}});
    AddEntry("203.0.113.3", {{"Template", std::string("https://dns.example/dns-query/ABCDEFGH12")}});
    AddEntry("203.0.113.4", {{"Template", std::vector<std::string>{"https://dns.example/dns-query/abcdefgh12"}}});
    AddEntry("2001:db8::5", {{"Template", std::string("https://dns.example/dns-query/zyxwvuts98{?dns}")}});

    auto entries = DnsConfig::TokenDohEntries();
    // The registry may hold entries this test did not write, so only the servers recorded in
    // servers_ are compared.
    std::erase_if(entries, [&](const TokenDohEntry& entry) {
        return std::find(servers_.begin(), servers_.end(), entry.Server) == servers_.end();
    });
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.Server < b.Server; });
    EXPECT_EQ(entries, (std::vector<TokenDohEntry>{{"2001:db8::5", "https://dns.example/dns-query/zyxwvuts98{?dns}"},
                                                   {"203.0.113.1", "https://dns.example/dns-query/abcdefgh12"}}));
}

}  // namespace
