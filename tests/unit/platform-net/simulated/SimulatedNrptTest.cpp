// When the exception rules' check reads the rules back: the simulated registry counts the reads
// under the policy key and can refuse to set up a watch, as a system that cannot watch does. And
// what a write or removal of rules cut short leaves: the simulated registry can fail any one step
// of a change, as a kill of the agent would end it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "../LogCapture.h"
#include "os/Registry.h"
#include "os/simulated/SimulatedRegistry.h"
#include "platform/DnsConfig.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
using Veridane::Testing::LogCapture;
namespace SimReg = Veridane::Os::Simulated::SimulatedRegistry;
using Names = std::vector<std::string>;

const Names Wanted{"a.example", ".b.example", "c.example"};
const Names Servers{"192.168.1.1", "192.168.1.2"};
const std::string OtherRule = std::string(DnsConfig::PolicyKey) + "\\{10000000-0000-4000-8000-000000000001}";
// A rule's seven values, in the order they are written.
const Names RuleValues{"Comment", "Version", "GenericDNSServers", "ConfigOptions", "IPSECCARestriction", "DisplayName",
                       "Name"};

std::string RuleKey(const std::string& subkey) { return std::string(DnsConfig::PolicyKey) + "\\" + subkey; }

void AddOtherRule() {
    Registry::Write(OtherRule, {{"Version", std::uint32_t{2}},
                                {"Name", Names{"corp.example"}},
                                {"GenericDNSServers", std::string("10.9.9.9")},
                                {"Comment", std::string("Another program's rule")}});
}

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Under the policy key there is the other program's rule as it was planted and, besides it, only
// complete rules of the program's, one for each wanted namespace.
void ExpectOnlyCompleteRules(const Names& wanted, const std::string& what) {
    Names names;
    for (const auto& subkey : Registry::SubkeyNames(DnsConfig::PolicyKey)) {
        const std::string key = RuleKey(subkey);
        if (key == OtherRule) {
            EXPECT_EQ(SimReg::ValueNames(key), (Names{"Version", "Name", "GenericDNSServers", "Comment"})) << what;
            EXPECT_EQ(Registry::ReadMultiString(key, "Name"), Names{"corp.example"}) << what;
            EXPECT_EQ(Registry::ReadString(key, "GenericDNSServers"), "10.9.9.9") << what;
            continue;
        }
        EXPECT_EQ(Sorted(SimReg::ValueNames(key)), Sorted(RuleValues)) << what << ": " << subkey;
        EXPECT_EQ(Registry::ReadString(key, "Comment"), DnsConfig::RuleComment) << what << ": " << subkey;
        EXPECT_EQ(Registry::ReadString(key, "GenericDNSServers"), "192.168.1.1;192.168.1.2") << what << ": " << subkey;
        auto name = Registry::ReadMultiString(key, "Name");
        if (name && name->size() == 1) names.push_back(name->front());
    }
    EXPECT_EQ(Sorted(names), Sorted(wanted)) << what;
}

class SimulatedNrptTest : public testing::Test {
protected:
    void SetUp() override { SimReg::Reset(); }
    void TearDown() override { SimReg::Reset(); }

    // Rules written, then found in place by a reading that confirms them.
    static void Confirmed(const Names& namespaces = Wanted, const Names& servers = Servers) {
        ASSERT_TRUE(DnsConfig::SyncNrpt(namespaces, servers));
        ASSERT_FALSE(DnsConfig::SyncNrpt(namespaces, servers));
        SimReg::CountReads(DnsConfig::PolicyKey);
    }

    LogCapture log_;
};

TEST_F(SimulatedNrptTest, RulesFoundInPlaceAreNotReadAgainWhileThePolicyKeyIsUnchanged) {
    ASSERT_NO_FATAL_FAILURE(Confirmed());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_EQ(SimReg::Reads(), 0u);
    // The count sees a reading of the rules.
    EXPECT_EQ(DnsConfig::OurNrptRules().size(), 3u);
    EXPECT_GT(SimReg::Reads(), 0u);
}

TEST_F(SimulatedNrptTest, AChangeUnderThePolicyKeyIsReadForOnceEvenWhenItChangesNoOutcome) {
    ASSERT_NO_FATAL_FAILURE(Confirmed());
    auto own = DnsConfig::OurNrptRules();
    ASSERT_EQ(own.size(), 3u);
    Registry::Write(std::string(DnsConfig::PolicyKey) + "\\" + own[0].Subkey, {{"DisplayName", std::string("x")}});
    SimReg::CountReads(DnsConfig::PolicyKey);
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_GT(SimReg::Reads(), 0u);
    SimReg::CountReads(DnsConfig::PolicyKey);
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_EQ(SimReg::Reads(), 0u) << "found in place again";
}

TEST_F(SimulatedNrptTest, OtherNamespacesOrServersAreReadForWhileTheKeyIsUnchanged) {
    struct Case {
        const char* what;
        Names namespaces;
        Names servers;
        bool rewritten;
    };
    for (const auto& [what, namespaces, servers, rewritten] : std::initializer_list<Case>{
             {"the namespaces in another order", {"c.example", "a.example", ".b.example"}, Servers, false},
             {"one namespace fewer", {"a.example", ".b.example"}, Servers, true},
             {"one namespace more", {"a.example", ".b.example", "c.example", "d.example"}, Servers, true},
             {"another namespace", {"a.example", "b.example", "c.example"}, Servers, true},
             {"the servers in another order", Wanted, {"192.168.1.2", "192.168.1.1"}, true},
             {"one server fewer", Wanted, {"192.168.1.1"}, true},
             {"no servers", Wanted, {}, true},
             {"no namespaces", {}, Servers, true}}) {
        SimReg::Reset();
        ASSERT_NO_FATAL_FAILURE(Confirmed());
        EXPECT_EQ(DnsConfig::SyncNrpt(namespaces, servers), rewritten) << what;
        EXPECT_GT(SimReg::Reads(), 0u) << what;
        if (servers.empty() || namespaces.empty()) {
            EXPECT_TRUE(DnsConfig::OurNrptRules().empty()) << what;
            continue;
        }
        EXPECT_FALSE(DnsConfig::SyncNrpt(namespaces, servers)) << what;
        SimReg::CountReads(DnsConfig::PolicyKey);
        EXPECT_FALSE(DnsConfig::SyncNrpt(namespaces, servers)) << what;
        EXPECT_EQ(SimReg::Reads(), 0u) << what << ": confirmed for what was asked last";
    }
}

TEST_F(SimulatedNrptTest, WithoutAWatchEveryCheckReadsAndStillFindsAChange) {
    SimReg::FailWatches(true);
    ASSERT_NO_FATAL_FAILURE(Confirmed());
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_GT(SimReg::Reads(), 0u);
    SimReg::CountReads(DnsConfig::PolicyKey);
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_GT(SimReg::Reads(), 0u);

    auto own = DnsConfig::OurNrptRules();
    ASSERT_EQ(own.size(), 3u);
    Registry::DeleteTree(std::string(DnsConfig::PolicyKey) + "\\" + own[1].Subkey);
    EXPECT_TRUE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_EQ(DnsConfig::OurNrptRules().size(), 3u);
}

TEST_F(SimulatedNrptTest, ForgettingWhatWasFoundMakesTheNextCheckRead) {
    ASSERT_NO_FATAL_FAILURE(Confirmed());
    DnsConfig::ForgetConfirmedRules();
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_GT(SimReg::Reads(), 0u);
    SimReg::CountReads(DnsConfig::PolicyKey);
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_EQ(SimReg::Reads(), 0u);
}

TEST_F(SimulatedNrptTest, AFailingReadIsNotTakenForRulesInPlace) {
    ASSERT_NO_FATAL_FAILURE(Confirmed());
    auto own = DnsConfig::OurNrptRules();
    ASSERT_EQ(own.size(), 3u);
    const std::string rule = std::string(DnsConfig::PolicyKey) + "\\" + own[0].Subkey;
    // Another program's change, then a reading that fails: it reaches the caller, and the next
    // check reads again rather than trust the rules.
    Registry::Write(rule, {{"DisplayName", std::string("x")}});
    SimReg::DenyReads(rule, true);
    EXPECT_THROW((void)DnsConfig::SyncNrpt(Wanted, Servers), RegistryError);
    SimReg::DenyReads(rule, false);
    SimReg::CountReads(DnsConfig::PolicyKey);
    EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers));
    EXPECT_GT(SimReg::Reads(), 0u);
}

TEST_F(SimulatedNrptTest, AWriteCutShortAtAnyStepLeavesOnlyWhatTheNextCheckRemovesOrMends) {
    // Each rule is its key's creation and then its seven values.
    const std::size_t steps = Wanted.size() * (1 + RuleValues.size());
    for (const Names& next : {Wanted, Names{}}) {
        for (std::size_t done = 0; done < steps; ++done) {
            const std::string what = "cut after " + std::to_string(done) + " steps, then " +
                                     (next.empty() ? "no rules" : "the same rules");
            SimReg::Reset();
            AddOtherRule();
            SimReg::FailStepAfter(done);
            EXPECT_THROW((void)DnsConfig::SyncNrpt(Wanted, Servers), RegistryError) << what;
            // A rule cut short never takes effect: it has no "Name" before its last step.
            for (const auto& subkey : Registry::SubkeyNames(DnsConfig::PolicyKey)) {
                const std::string key = RuleKey(subkey);
                if (key != OtherRule && Registry::ReadMultiString(key, "Name")) {
                    EXPECT_EQ(SimReg::ValueNames(key), RuleValues) << what << ": " << subkey;
                }
            }
            // The agent's next start.
            DnsConfig::ForgetConfirmedRules();
            (void)DnsConfig::SyncNrpt(next, Servers);
            ExpectOnlyCompleteRules(next, what);
            EXPECT_FALSE(DnsConfig::SyncNrpt(next, Servers)) << what << ": mended once";
        }
    }
}

TEST_F(SimulatedNrptTest, ARemovalCutShortAtAnyStepLeavesEachRuleWholeOrGone) {
    // The first rule has a key below it, as another program could add one: one step more.
    const std::size_t steps = Wanted.size() + 1;
    for (std::size_t done = 0; done < steps; ++done) {
        const std::string what = "cut after " + std::to_string(done) + " steps";
        SimReg::Reset();
        AddOtherRule();
        ASSERT_TRUE(DnsConfig::SyncNrpt(Wanted, Servers)) << what;
        Registry::Write(RuleKey(DnsConfig::OurNrptRules()[0].Subkey) + "\\Added", {{"Note", std::string("x")}});
        SimReg::FailStepAfter(done);
        EXPECT_TRUE(DnsConfig::SyncNrpt({}, Servers)) << what;
        auto left = DnsConfig::OurNrptRules();
        ASSERT_EQ(left.size(), 1u) << what << ": the other rules are still removed";
        EXPECT_EQ(SimReg::ValueNames(RuleKey(left[0].Subkey)), RuleValues) << what;
        EXPECT_TRUE(DnsConfig::SyncNrpt({}, Servers)) << what << ": the rule left goes at the next check";
        ExpectOnlyCompleteRules({}, what);
    }
}

// The simulated registry counts an open of each key deleted by its name, as the system's
// deletion by a name makes one: a rule deleted through the key its reading opened costs nothing
// more than that reading.
TEST_F(SimulatedNrptTest, RulesRewrittenOrRemovedAreReadOnceAndEachDeletedThroughTheKeyThatFoundIt) {
    struct Case {
        const char* what;
        std::function<void()> change;
        Names left;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"a rewrite", [] { EXPECT_TRUE(DnsConfig::SyncNrpt({"a.example", "d.example"}, Servers)); },
              {"a.example", "d.example"}},
             {"a check without servers", [] { EXPECT_TRUE(DnsConfig::SyncNrpt(Wanted, {})); }, {}},
             {"a removal", [] { DnsConfig::RemoveNrpt(); }, {}},
         }) {
        SCOPED_TRACE(c.what);
        SimReg::Reset();
        AddOtherRule();
        ASSERT_TRUE(DnsConfig::SyncNrpt(Wanted, Servers));
        SimReg::CountReads(DnsConfig::PolicyKey);
        ASSERT_EQ(DnsConfig::OurNrptRules().size(), Wanted.size());
        const std::size_t oneReading = SimReg::Reads();
        SimReg::CountReads(DnsConfig::PolicyKey);
        c.change();
        EXPECT_EQ(SimReg::Reads(), oneReading) << "the removal opens nothing again";
        ExpectOnlyCompleteRules(c.left, c.what);
    }
}

TEST_F(SimulatedNrptTest, AWriteIntoAMissingPolicyKeyCutShortAtAnyStepIsMendedByTheNextCheck) {
    // The policy key and each of its parents made apart, then each rule's creation and its values.
    const std::size_t parents = 6;
    const std::size_t steps = parents + Wanted.size() * (1 + RuleValues.size());
    for (std::size_t done = 0; done < steps; ++done) {
        const std::string what = "cut after " + std::to_string(done) + " steps";
        SimReg::Reset();
        SimReg::FailStepAfter(done);
        EXPECT_THROW((void)DnsConfig::SyncNrpt(Wanted, Servers), RegistryError) << what;
        EXPECT_EQ(Registry::KeyExists(DnsConfig::PolicyKey), done >= parents) << what;
        DnsConfig::ForgetConfirmedRules();
        EXPECT_TRUE(DnsConfig::SyncNrpt(Wanted, Servers)) << what;
        ExpectOnlyCompleteRules(Wanted, what);
        EXPECT_EQ(RegistryKey::Open(DnsConfig::PolicyKey)->Class(), "") << what;
        EXPECT_FALSE(DnsConfig::SyncNrpt(Wanted, Servers)) << what << ": mended once";
    }
}

TEST_F(SimulatedNrptTest, ThePolicyKeyDeletedByAnotherProgramDuringACheckIsNotMadeAgainUntilTheNext) {
    const Names other{"a.example", "d.example", "e.example"};
    // The removal of the three rules, then the new rules' creations and values.
    const std::size_t steps = Wanted.size() + other.size() * (1 + RuleValues.size());
    for (const Names& next : {other, Names{}}) {
        for (std::size_t done = 0; done < (next.empty() ? Wanted.size() : steps); ++done) {
            const std::string what = "deleted after " + std::to_string(done) + " steps, then " +
                                     std::to_string(next.size()) + " rules";
            SimReg::Reset();
            AddOtherRule();
            ASSERT_TRUE(DnsConfig::SyncNrpt(Wanted, Servers)) << what;
            SimReg::DeleteTreeAfterSteps(done, DnsConfig::PolicyKey);
            const auto logged = log_.Lines();
            if (next.empty()) {
                // Removing the rules, it finds them gone with their key, which is no failure.
                EXPECT_TRUE(DnsConfig::SyncNrpt(next, Servers)) << what;
                EXPECT_EQ(log_.Lines(), logged) << what;
            } else {
                EXPECT_THROW((void)DnsConfig::SyncNrpt(next, Servers), RegistryError) << what;
            }
            EXPECT_FALSE(Registry::KeyExists(DnsConfig::PolicyKey)) << what;
            EXPECT_EQ(DnsConfig::SyncNrpt(next, Servers), !next.empty()) << what;
            ExpectOnlyCompleteRules(next, what);
            EXPECT_FALSE(DnsConfig::SyncNrpt(next, Servers)) << what << ": in place";
        }
    }
}

}  // namespace
