// When the exception rules' check reads the rules back: the simulated registry counts the reads
// under the policy key and can refuse to set up a watch, as a system that cannot watch does.
#include <gtest/gtest.h>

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

}  // namespace
