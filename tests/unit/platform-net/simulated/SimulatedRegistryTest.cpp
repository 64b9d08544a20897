// What the simulated registry models of changes through an open key beyond what the contract
// (RegistryTest) shows in both builds: Windows refuses to create a subkey through a key opened
// without the right to, which Wine 8 does not; and the steps of such changes, each of which a
// test can fail, as a kill ends a change there, or precede with another program's deletion.
#include <gtest/gtest.h>

#include "os/Registry.h"
#include "os/simulated/SimulatedRegistry.h"

namespace {

using namespace Veridane::Os;
namespace SimReg = Veridane::Os::Simulated::SimulatedRegistry;
using Names = std::vector<std::string>;

const std::string Parent = "SOFTWARE\\VeridaneTests\\Parent";
const std::vector<RegistryValue> Values{
    {"Comment", std::string("mine")}, {"Version", std::uint32_t{2}}, {"Name", Names{"a.example"}}};

class SimulatedRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        SimReg::Reset();
        SimReg::CreateKey(Parent);
    }
    void TearDown() override { SimReg::Reset(); }
};

TEST_F(SimulatedRegistryTest, OnlyAKeyOpenedForChangesWhereTheyAreAllowedCreatesSubkeys) {
    Registry::Write(Parent + "\\Rule", {{"Version", std::uint32_t{2}}});
    auto reading = RegistryKey::Open(Parent);
    ASSERT_TRUE(reading);
    EXPECT_THROW(reading->Write("Other", {}), RegistryError);
    // Deleting a subkey asks nothing of its parent's key.
    reading->OpenSubkeyToDelete("Rule")->Delete();
    EXPECT_FALSE(Registry::KeyExists(Parent + "\\Rule"));

    Registry::Write(Parent + "\\Rule", {{"Version", std::uint32_t{2}}});
    SimReg::DenyChanges(Parent, true);
    auto denied = RegistryKey::OpenForChanges(Parent);
    ASSERT_TRUE(denied) << "opened for reading alone";
    EXPECT_EQ(denied->SubkeyNames(), Names{"Rule"});
    EXPECT_THROW(denied->Write("Other", {}), RegistryError);
    EXPECT_THROW((void)RegistryKey::Create(Parent + "\\Missing"), RegistryError);
    SimReg::DenyChanges(Parent, false);
    EXPECT_EQ(Registry::SubkeyNames(Parent), Names{"Rule"});
    // The access is the one granted at the opening.
    EXPECT_THROW(denied->Write("Other", {}), RegistryError);
    auto allowed = RegistryKey::OpenForChanges(Parent);
    ASSERT_TRUE(allowed);
    allowed->Write("Other", {});
    EXPECT_TRUE(Registry::KeyExists(Parent + "\\Other"));
}

TEST_F(SimulatedRegistryTest, AKeyIsDeletedThroughItselfOnlyWithTheRightGrantedAtItsOpening) {
    Registry::Write(Parent + "\\Rule", {{"Version", std::uint32_t{2}}});
    auto parent = RegistryKey::Open(Parent);
    ASSERT_TRUE(parent);
    SimReg::DenyChanges(Parent + "\\Rule", true);
    auto refused = parent->OpenSubkeyToDelete("Rule");
    ASSERT_TRUE(refused) << "opened for reading alone";
    EXPECT_EQ(refused->ReadDword("Version"), 2u);
    EXPECT_THROW(refused->Delete(), RegistryError);
    SimReg::DenyChanges(Parent + "\\Rule", false);
    EXPECT_THROW(refused->Delete(), RegistryError) << "the right is the one granted at the opening";
    auto granted = parent->OpenSubkeyToDelete("Rule");
    ASSERT_TRUE(granted);
    SimReg::DenyChanges(Parent + "\\Rule", true);
    granted->Delete();
    EXPECT_FALSE(Registry::KeyExists(Parent + "\\Rule"));

    // A key below it that may not be deleted keeps it, and itself, whole.
    Registry::Write(Parent + "\\Rule\\Locked", {{"Version", std::uint32_t{2}}});
    SimReg::DenyChanges(Parent + "\\Rule\\Locked", true);
    auto above = parent->OpenSubkeyToDelete("Rule");
    ASSERT_TRUE(above);
    EXPECT_THROW(above->Delete(), RegistryError);
    EXPECT_EQ(Registry::ReadDword(Parent + "\\Rule\\Locked", "Version"), 2u);
}

TEST_F(SimulatedRegistryTest, AWriteThroughAKeyCutShortKeepsTheStepsBeforeItsCut) {
    // The key's creation, with its class, then one step a value.
    for (std::size_t done = 0; done <= Values.size(); ++done) {
        const std::string what = "cut after " + std::to_string(done) + " steps";
        Registry::DeleteTree(Parent + "\\Rule");
        auto key = RegistryKey::OpenForChanges(Parent);
        ASSERT_TRUE(key) << what;
        SimReg::FailStepAfter(done);
        EXPECT_THROW(key->Write("Rule", Values, "Mark"), RegistryError) << what;
        auto rule = RegistryKey::Open(Parent + "\\Rule");
        ASSERT_EQ(rule.has_value(), done > 0) << what;
        if (!rule) continue;
        EXPECT_EQ(rule->Class(), "Mark") << what;
        Names written;
        for (std::size_t i = 0; i + 1 < done; ++i) written.push_back(Values[i].Name);
        EXPECT_EQ(SimReg::ValueNames(Parent + "\\Rule"), written) << what;
    }
    // Each missing key a creation makes is a step of its own.
    SimReg::FailStepAfter(1);
    EXPECT_THROW((void)RegistryKey::Create(Parent + "\\Made\\Deeper"), RegistryError);
    EXPECT_TRUE(Registry::KeyExists(Parent + "\\Made"));
    EXPECT_FALSE(Registry::KeyExists(Parent + "\\Made\\Deeper"));
}

TEST_F(SimulatedRegistryTest, AKeyDeletedBetweenTwoStepsFailsTheStepsThatFollowThroughIt) {
    for (std::size_t done = 0; done <= Values.size(); ++done) {
        const std::string what = "deleted after " + std::to_string(done) + " steps";
        SimReg::CreateKey(Parent);
        auto key = RegistryKey::OpenForChanges(Parent);
        ASSERT_TRUE(key) << what;
        SimReg::DeleteTreeAfterSteps(done, Parent);
        try {
            key->Write("Rule", Values, "Mark");
            ADD_FAILURE() << what << ": the write went through";
        } catch (const RegistryError& error) {
            EXPECT_EQ(error.Code(), 1018u) << what;
        }
        EXPECT_FALSE(Registry::KeyExists(Parent)) << what << ": nothing made again";
    }
    // Planned after more steps than a change has, the deletion waits for the next change.
    Registry::Write(Parent + "\\Rule", {});
    SimReg::DeleteTreeAfterSteps(1, Parent + "\\Rule");
    auto key = RegistryKey::OpenForChanges(Parent);
    ASSERT_TRUE(key);
    key->Write("Other", {});
    EXPECT_TRUE(Registry::KeyExists(Parent + "\\Rule"));
    key->Write("Third", {});
    EXPECT_EQ(Registry::SubkeyNames(Parent), (Names{"Other", "Third"}));
}

}  // namespace
