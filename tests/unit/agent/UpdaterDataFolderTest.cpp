// The updater in a data folder a user could have prepared: links in the places it writes and
// deletes, and a folder the service could not make its own.
#include <unistd.h>

#include <filesystem>

#include "os/simulated/SimulatedFileSecurity.h"
#include "tests/unit/agent/UpdaterFixture.h"

namespace Veridane::Agent::Testing {
namespace {

namespace Security = Os::Simulated::SimulatedFileSecurity;
using Os::Files::ItemKind;

// Creates the link's parent folders, then a hard link or symbolic link at link pointing to target.
// If the call does not return 0, the test fails and the link path is reported.
void MakeLink(bool hard, const std::string& target, const std::string& link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    ASSERT_EQ(hard ? ::link(target.c_str(), link.c_str()) : ::symlink(target.c_str(), link.c_str()), 0) << link;
}

class UpdaterDataFolderTest : public UpdaterTest {
protected:
    UpdaterDataFolderTest() { Security::Reset(); }
    // A folder held back ends with the test: a Secure of a sound one lifts it.
    ~UpdaterDataFolderTest() override {
        // Security is reset first so that a FailChanges left by a test cannot make Secure throw.
        // Any throw is swallowed here because a destructor must not throw, and Log::Init then
        // opens the agent log again.
        Security::Reset();
        try {
            Core::ConfigStore::Secure();
        } catch (...) {
        }
        Core::Log::Init(logDir_ / "agent.log");
    }

    // A path inside a temporary folder outside the data folder, where the files that are not the
    // service's are placed.
    std::string Elsewhere(const std::string& name) const { return elsewhere_ / name; }

    TempDir elsewhere_;
};

TEST_F(UpdaterDataFolderTest, ALinkMadeWhereTheDownloadGoesIsNotWrittenThrough) {
    WriteFile(Elsewhere("partial"), "not the service's");
    MakeUpdater();
    ASSERT_TRUE(OfferHeldDownload()) << LogText();
    // The link takes the place of the .partial file only once the download is held, so the write
    // that follows Release meets the link.
    MakeLink(false, Elsewhere("partial"), Package() + ".partial");
    StandIn::Get().Release("download");
    ASSERT_TRUE(WaitForLog(" warn  Could not download version 1.2.0: '" + Package() +
                           ".partial' is a link, which is not written through. Trying again after "))
        << LogText();
    // The target still holds its own text, and no process was started, so the install never ran.
    EXPECT_EQ(ReadFile(Elsewhere("partial")), "not the service's");
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
}

TEST_F(UpdaterDataFolderTest, LinksWhereTheInstallersLogGoesAreRemovedNotFollowed) {
    for (const char* name : {"log", "old"}) WriteFile(Elsewhere(name), "not the service's");
    MakeLink(false, Elsewhere("log"), InstallerLog());
    // The new version's log is a symlink and an old version's log is a hard link. Both must end up
    // Missing, while their targets keep their text.
    MakeLink(true, Elsewhere("old"), dataDir_ / "logs/update-1.1.0.log");

    MakeUpdater();
    InstallUntilMsiexecRuns(Release());
    for (const std::string& path : {InstallerLog(), dataDir_ / "logs/update-1.1.0.log"})
        EXPECT_EQ(Os::Files::KindOf(path), ItemKind::Missing) << path << ": msiexec makes its log afresh";
    for (const char* name : {"log", "old"}) EXPECT_EQ(ReadFile(Elsewhere(name)), "not the service's") << name;
}

TEST_F(UpdaterDataFolderTest, UpdatesAndLogsThatAreLinksTakeNoDownloadOrDeletion) {
    WriteFile(Elsewhere("folder/Veridane-1.1.0.msi"), "not the service's");
    WriteFile(Elsewhere("folder/update-1.1.0.log"), "not the service's");
    // Both updates and logs are symlinks to the same outside folder.
    MakeLink(false, elsewhere_ / "folder", dataDir_ / "updates");
    MakeLink(false, elsewhere_ / "folder", dataDir_ / "logs");

    MakeUpdater();
    InstallUntilMsiexecRuns(Release());
    // The updates link is replaced by a real folder and the package is written there. Nothing
    // lands in the outside folder, and nothing there is deleted.
    EXPECT_EQ(Os::Files::KindOf(dataDir_ / "updates"), ItemKind::Folder) << "a real folder in the link's place";
    EXPECT_EQ(ReadFile(Package()), PatternBytes(PackageSize));
    EXPECT_FALSE(std::filesystem::exists(Elsewhere("folder/Veridane-1.2.0.msi")));
    EXPECT_EQ(ReadFile(Elsewhere("folder/Veridane-1.1.0.msi")), "not the service's");
    EXPECT_EQ(ReadFile(Elsewhere("folder/update-1.1.0.log")), "not the service's");
}

TEST_F(UpdaterDataFolderTest, ALinkInTheUpdatesPlaceIsNotEmptiedAfterAnUpdate) {
    Core::UpdateState state;
    // A 1.0.1 install recorded three minutes ago makes Start report JustUpdated. The file behind
    // the updates link must survive that.
    state.Installing = "1.0.1";
    state.InstallStartedAt = Os::Clock::UtcNow() - std::chrono::minutes(3);
    Core::ConfigStore::SaveUpdateState(state);
    WriteFile(Elsewhere("folder/kept.msi"), "not the service's");
    MakeLink(false, elsewhere_ / "folder", dataDir_ / "updates");

    Updater& updater = MakeUpdater();
    updater.Start(stop_.get_token());
    EXPECT_TRUE(updater.JustUpdated());
    EXPECT_EQ(ReadFile(Elsewhere("folder/kept.msi")), "not the service's");
}

TEST_F(UpdaterDataFolderTest, AFolderTheServiceCouldNotSecureTakesNoDownloadOrInstall) {
    std::filesystem::create_directories(dataDir_ / "logs");
    // FailChanges on logs makes Secure throw FileError; the log is then opened again with
    // Log::Init.
    Security::FailChanges(dataDir_ / "logs");
    EXPECT_THROW(Core::ConfigStore::Secure(), Os::FileError);
    Core::Log::Init(logDir_ / "agent.log");

    MakeUpdater();
    Offer(Release());
    ASSERT_TRUE(WaitForLog(" warn  Could not install version 1.2.0: The data folder could not be restricted, so the "
                           "service writes nothing there. Trying again after "))
        << LogText();
    EXPECT_FALSE(Logged("Downloading version"));
    EXPECT_TRUE(StandIn::Get().Requests().empty()) << "no download";
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
    // The updates folder was never created, which agrees with no download having started.
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "updates"));
}

}  // namespace
}  // namespace Veridane::Agent::Testing
