// A code-signed program: its own signature is read once per process, so these cases run in a
// test program of their own.
#include "tests/unit/agent/UpdaterFixture.h"

namespace Veridane::Agent::Testing {
namespace {

// Checks that the updater installs a downloaded package only when the package's signature verifies
// and names the same subject as the running program, which is simulated as signed by Subject. Each
// refusal is identified by its warning text and by the package file being gone. Subjects are
// compared without regard to letter case.
constexpr const char* Subject = "CN=Veridane Ltd, O=Veridane Ltd, C=GB";

class SignedProgramTest : public UpdaterTest {
protected:
    SignedProgramTest() : UpdaterTest(SignedBy(Subject)) {}
};

TEST_F(SignedProgramTest, OnlyAPackageOfTheSameSignerIsInstalled) {
    struct Case {
        std::optional<Core::CodeSignature> package;  // none: as downloaded, unsigned
        std::string problem;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "the update is not signed"},
        {Platform::Authenticode::FromResult(static_cast<std::int32_t>(0x80096010), std::nullopt),
         "the update's signature does not verify (0x80096010)"},
        {SignedBy("CN=Someone Else, C=GB"),
         "the update is signed by \"CN=Someone Else, C=GB\", not \"CN=Veridane Ltd, O=Veridane Ltd, C=GB\""},
    };
    for (const Case& c : cases) {
        // Trust and the saved update state are reset in every pass, so a refusal logged or
        // remembered by an earlier case cannot satisfy the next one.
        Sim::SimulatedTrust::Reset();
        // OwnPath is signed again after the reset so that the running program keeps Subject as its
        // signer.
        Sim::SimulatedTrust::SetSignature(OwnPath, SignedBy(Subject));
        if (c.package) Sim::SimulatedTrust::SetSignature(Package(), *c.package);
        Core::ConfigStore::SaveUpdateState({});
        MakeUpdater();
        Offer(Release());
        ASSERT_TRUE(WaitForLog(" warn  Not installing version 1.2.0: " + c.problem + ". Trying again after ")) << LogText();
        EXPECT_FALSE(std::filesystem::exists(Package())) << c.problem;
        // The updater is destroyed before the next pass makes a fresh one.
        updater_.reset();
    }
    // Across all three refusals, no process was ever started.
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
}

TEST_F(SignedProgramTest, TheSameSubjectInOtherLettersIsAccepted) {
    // This subject differs from Subject only in letter case, and the log repeats the package's own
    // spelling.
    Sim::SimulatedTrust::SetSignature(Package(), SignedBy("cn=VERIDANE LTD, o=Veridane Ltd, c=gb"));
    MakeUpdater();
    InstallUntilMsiexecRuns(Release());
    EXPECT_TRUE(Logged(" info  Version 1.2.0 matches its SHA-256 and is signed by cn=VERIDANE LTD, o=Veridane Ltd, "
                       "c=gb, like this app\r\n"));
    // Exactly one start is recorded, the msiexec run.
    EXPECT_EQ(Sim::SimulatedProcesses::Starts().size(), 1u);
}

}  // namespace
}  // namespace Veridane::Agent::Testing
