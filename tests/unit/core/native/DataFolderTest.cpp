// The data directory made the service's as a whole tree, read back from the native build's
// model of owners and access lists, with real POSIX links where a user could leave them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ConfigStore.h"
#include "core/Log.h"
#include "os/Files.h"
#include "os/simulated/SimulatedFileSecurity.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Core {
namespace {

namespace Files = Os::Files;
namespace Security = Os::Simulated::SimulatedFileSecurity;
using Files::ItemKind;
using Testing::ReadFile;
using Testing::ScopedEnv;
using Testing::TempDir;
using Testing::WriteFile;

// A standard user's security identifier, used only as owner and grantee in the user's descriptors
// below.
const std::string User = "S-1-5-21-1004336348-1177238915-682003330-1001";
// What a standard user's own folder and file could hold: the user as owner, a protected list of
// their own that shuts SYSTEM out.
const std::string UsersFolder = "O:" + User + "D:P(D;OICI;FA;;;SY)(A;OICI;FA;;;" + User + ")";
// The same list for a file, without the inheritance flags, since a file has nothing below it to
// pass them to.
const std::string UsersFile = "O:" + User + "D:P(D;;FA;;;SY)(A;;FA;;;" + User + ")";

// What Secure gives the data directory itself: SYSTEM as owner and a protected list granting full
// access to SYSTEM and administrators, passed on to sub-folders and files.
const std::string DirectoryList = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// What each folder below ends with: no list of its own, only the entries inherited from the data
// directory.
const std::string InheritingFolder = "O:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
// The same for files, whose inherited entries carry no further inheritance.
const std::string InheritingFile = "O:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";
// The updates folder gets its own protected list granting SYSTEM alone, so the administrators'
// entry reaches neither it nor anything inside.
const std::string UpdatesList = "O:SYD:P(A;OICI;FA;;;SY)";
const std::string InheritingUpdate = "O:SYD:AI(A;ID;FA;;;SY)";

class DataFolderTest : public ::testing::Test {
protected:
    // Reset clears the descriptors and failures set in the simulated model, so no test sees
    // another's.
    DataFolderTest() { Security::Reset(); }
    // A failure left held back ends with the test: the next Secure of a sound folder lifts it.
    ~DataFolderTest() override {
        Security::Reset();
        TempDir sound;
        ScopedEnv data("VD_DATA_DIR", sound.String());
        // A throw here is swallowed because a destructor must not let one escape.
        try {
            ConfigStore::Secure();
        } catch (...) {
        }
        // Points the log at a folder of its own, away from the data and service-profile paths this
        // test used.
        Log::Init(logs_ / "test.log");
    }

    std::string Data(const std::string& name) const { return Files::Join(data_.String(), name); }
    void UsersFolderAt(const std::string& path) {
        std::filesystem::create_directories(path);
        Security::Set(path, UsersFolder);
    }
    void UsersFileAt(const std::string& path, const std::string& bytes = "the user's") {
        WriteFile(path, bytes);
        Security::Set(path, UsersFile);
    }

    // Members are built in declaration order, so the three folders exist before env_ and
    // localData_ read their paths.
    TempDir root_;
    TempDir logs_;
    TempDir data_;
    ScopedEnv env_{"VD_DATA_DIR", data_.String()};
    // The service profile under root_ is where ServiceLog lives while the data directory is held
    // back.
    ScopedEnv localData_{"XDG_DATA_HOME", root_ / "service-profile"};
};

TEST_F(DataFolderTest, EverythingInTheTreeBecomesTheServicesAndUpdatesKeepsItsNarrowerList) {
    struct Item {
        const char* path;
        bool folder;
        const std::string& expected;
    };
    const Item items[] = {
        {"logs", true, InheritingFolder},
        {"logs/old", true, InheritingFolder},
        {"logs/agent.log", false, InheritingFile},
        {"logs/old/agent.log.1", false, InheritingFile},
        {"config.json", false, InheritingFile},
        {"updates", true, UpdatesList},
        {"updates/Veridane-1.1.0.msi", false, InheritingUpdate},
        {"updates/inner", true, "O:SYD:AI(A;OICIID;FA;;;SY)"},
    };
    // Every item starts with the user's own descriptors, so the checks below show that Secure
    // replaced each one.
    Security::Set(data_.String(), UsersFolder);
    for (const Item& item : items) {
        if (item.folder) UsersFolderAt(Data(item.path));
        else UsersFileAt(Data(item.path));
    }

    // Secure walks the whole tree; the nested updates/inner folder inherits only the SYSTEM entry
    // from its protected parent.
    ConfigStore::Secure();
    EXPECT_FALSE(ConfigStore::HeldBack());
    EXPECT_EQ(Security::Sddl(data_.String()), DirectoryList);
    for (const Item& item : items) {
        EXPECT_EQ(Security::Sddl(Data(item.path)), item.expected) << item.path;
        if (!item.folder) {
            EXPECT_EQ(ReadFile(Data(item.path)), "the user's") << "a file keeps its bytes: " << item.path;
        }
    }
}

TEST_F(DataFolderTest, ADataDirectoryThatIsALinkMakesWayForARealFolder) {
    const std::string elsewhere = root_ / "elsewhere";
    UsersFolderAt(elsewhere);
    UsersFileAt(Files::Join(elsewhere, "config.json"), "planted");
    std::filesystem::remove(data_.Path());
    // The data directory path is made a symbolic link to a user's folder that holds a planted
    // config.json.
    ASSERT_EQ(::symlink(elsewhere.c_str(), data_.String().c_str()), 0);

    // Secure removes the link and makes a real folder in its place. The target keeps its
    // descriptors, its file and that file's bytes, and no logs folder is created through it.
    ConfigStore::Secure();
    EXPECT_EQ(Files::KindOf(data_.String()), ItemKind::Folder);
    EXPECT_EQ(Security::Sddl(data_.String()), DirectoryList);
    EXPECT_EQ(Files::KindOf(Data("logs")), ItemKind::Folder);
    EXPECT_EQ(Files::KindOf(Data("config.json")), ItemKind::Missing) << "nothing of the link's target was taken";
    EXPECT_EQ(Security::Sddl(elsewhere), UsersFolder);
    EXPECT_EQ(Security::Sddl(Files::Join(elsewhere, "config.json")), UsersFile);
    EXPECT_EQ(ReadFile(Files::Join(elsewhere, "config.json")), "planted");
    EXPECT_FALSE(Files::Exists(Files::Join(elsewhere, "logs")));
}

TEST_F(DataFolderTest, LinksInTheTreeAreRemovedAndWhatTheyLeadToIsLeftAsItWas) {
    const std::string elsewhere = root_ / "elsewhere";
    UsersFolderAt(Files::Join(elsewhere, "folder"));
    UsersFileAt(Files::Join(elsewhere, "folder/inside"));
    UsersFileAt(Files::Join(elsewhere, "file"));
    UsersFileAt(Files::Join(elsewhere, "named-twice"));
    struct Case {
        const char* link;
        const char* target;
        bool hard;
        // after is the kind found at the link's path once Secure has run: logs is remade as a real
        // folder, and the rest are simply gone.
        ItemKind after;
    };
    const Case cases[] = {
        {"logs", "folder", false, ItemKind::Folder},
        {"updates", "folder", false, ItemKind::Missing},
        {"config.json", "file", false, ItemKind::Missing},
        {"policy.json", "named-twice", true, ItemKind::Missing},
        {"deeper/still/link", "folder", false, ItemKind::Missing},
    };
    std::filesystem::create_directories(Data("deeper/still"));
    for (const Case& c : cases) {
        std::string target = Files::Join(elsewhere, c.target);
        // policy.json is a hard link, a second name of a file elsewhere, and must be removed like
        // the symbolic ones.
        int rc = c.hard ? ::link(target.c_str(), Data(c.link).c_str()) : ::symlink(target.c_str(), Data(c.link).c_str());
        ASSERT_EQ(rc, 0) << c.link;
    }

    ConfigStore::Secure();
    for (const Case& c : cases) EXPECT_EQ(Files::KindOf(Data(c.link)), c.after) << c.link;
    EXPECT_EQ(Security::Sddl(Data("logs")), InheritingFolder) << "a real folder in the link's place";
    for (const char* target : {"folder", "folder/inside", "file", "named-twice"}) {
        std::string path = Files::Join(elsewhere, target);
        // Only the folder carries the folder descriptor; the rest were set up as files.
        EXPECT_EQ(Security::Sddl(path), std::string(target) == std::string("folder") ? UsersFolder : UsersFile) << target;
    }
    EXPECT_EQ(ReadFile(Files::Join(elsewhere, "file")), "the user's");
    EXPECT_EQ(ReadFile(Files::Join(elsewhere, "named-twice")), "the user's");
    // No installer was written into the target folder through the updates link.
    EXPECT_FALSE(Files::Exists(Files::Join(elsewhere, "folder/Veridane-1.2.0.msi")));
}

TEST_F(DataFolderTest, AFailureHoldsBackSavesInstallsAndTheLogUntilASecureSucceeds) {
    const std::string ownLog = Data("logs/agent.log");
    Log::Init(ownLog);
    AgentConfig config;
    config.DeviceName = "kept";
    ConfigStore::Save(config);
    const std::string saved = ReadFile(Data("config.json"));
    // From here on, every change to the logs folder's security fails in the simulated model.
    Security::FailChanges(Data("logs"));

    // The failed Secure holds the data directory back. The log moves to ServiceLog under the
    // service profile, and writes into the directory throw instead of going ahead.
    EXPECT_THROW(ConfigStore::Secure(), Os::FileError);
    EXPECT_TRUE(ConfigStore::HeldBack());
    EXPECT_EQ(Log::Path(), ConfigStore::ServiceLog());
    EXPECT_TRUE(ConfigStore::ServiceLog().starts_with(root_ / "service-profile")) << ConfigStore::ServiceLog();
    Log::Warn("while held back");
    EXPECT_EQ(ReadFile(ownLog).find("while held back"), std::string::npos);
    EXPECT_NE(ReadFile(ConfigStore::ServiceLog()).find("while held back"), std::string::npos);

    config.DeviceName = "not saved";
    EXPECT_THROW(ConfigStore::Save(config), Os::FileError);
    EXPECT_THROW(ConfigStore::SavePolicy(AgentPolicy{}), Os::FileError);
    EXPECT_THROW(ConfigStore::SecureUpdates(), Os::FileError);
    EXPECT_EQ(ReadFile(Data("config.json")), saved) << "the state file stays as it was";
    EXPECT_FALSE(Files::Exists(Data("policy.json")));
    EXPECT_FALSE(Files::Exists(Data("updates")));

    // Once the folder can be made the service's, the next write does it and goes ahead.
    Security::Reset();
    // Save first secures the folder again. With the failure gone it succeeds, lifts the hold and
    // moves the log back.
    ConfigStore::Save(config);
    EXPECT_FALSE(ConfigStore::HeldBack());
    EXPECT_EQ(ConfigStore::Load().DeviceName, "not saved");
    EXPECT_EQ(Log::Path(), ownLog);
    EXPECT_EQ(Security::Sddl(Data("logs")), InheritingFolder);
}

TEST_F(DataFolderTest, AFailureDeepInTheTreeIsReportedButHoldsNothingBack) {
    // The failure is on one file two levels down, not on a folder Secure must hold.
    UsersFileAt(Data("logs/old/kept.log"));
    Security::FailChanges(Data("logs/old/kept.log"));
    try {
        // Secure still throws and names the file, but it finishes the walk and holds nothing back,
        // so saves go on.
        ConfigStore::Secure();
        ADD_FAILURE() << "the failure went unreported";
    } catch (const Os::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("kept.log"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ConfigStore::HeldBack());
    EXPECT_EQ(Security::Sddl(Data("logs/old")), InheritingFolder) << "the walk went on past it";
    ConfigStore::Save(AgentConfig{});
    EXPECT_TRUE(Files::Exists(Data("config.json")));
}

TEST_F(DataFolderTest, TheUninstallRemovesADataDirectoryThatIsALinkAndNothingThroughIt) {
    const std::string elsewhere = root_ / "elsewhere";
    WriteFile(Files::Join(elsewhere, "config.json"), "not the program's");
    WriteFile(Files::Join(elsewhere, "logs/agent.log"), "not the program's");
    std::filesystem::remove(data_.Path());
    ASSERT_EQ(::symlink(elsewhere.c_str(), data_.String().c_str()), 0);

    // DeleteAll removes the link alone; the files in its target keep their contents.
    ConfigStore::DeleteAll();
    EXPECT_EQ(Files::KindOf(data_.String()), ItemKind::Missing);
    EXPECT_EQ(ReadFile(Files::Join(elsewhere, "config.json")), "not the program's");
    EXPECT_EQ(ReadFile(Files::Join(elsewhere, "logs/agent.log")), "not the program's");
}

}  // namespace
}  // namespace Veridane::Core
