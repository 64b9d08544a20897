#include "core/ConfigStore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ConfigJson.h"
#include "core/Log.h"
#include "os/Files.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Core {
namespace {

namespace Files = Os::Files;
using Testing::ReadFile;
using Testing::ScopedEnv;
using Testing::TempDir;
using Testing::WriteFile;

// A data directory of the test's own, and the log lines the store writes while the test runs.
class ConfigStoreTest : public ::testing::Test {
protected:
    ConfigStoreTest() : env_("VD_DATA_DIR", data_.String()) { Log::Init(logs_ / "test.log"); }

    std::string File(const std::string& name) const { return data_ / name; }
    std::string LogText() const { return Files::Exists(logs_ / "test.log") ? ReadFile(logs_ / "test.log") : ""; }
    int WarningCount(const std::string& prefix) const {
        std::string text = LogText();
        int count = 0;
        for (size_t at = text.find(" warn  " + prefix); at != std::string::npos;
             at = text.find(" warn  " + prefix, at + 1))
            ++count;
        return count;
    }

    TempDir data_;
    TempDir logs_;
    ScopedEnv env_;
};

TEST_F(ConfigStoreTest, DirectoryFollowsTheVariable) {
    EXPECT_EQ(ConfigStore::Directory(), data_.String());
    {
        ScopedEnv empty("VD_DATA_DIR", "");
        EXPECT_EQ(ConfigStore::Directory(), Files::Join(Os::KnownFolders::CommonAppData(), "Veridane"));
    }
    ScopedEnv relative("VD_DATA_DIR", "relative-data");
    EXPECT_EQ(ConfigStore::Directory(), "relative-data");
}

TEST_F(ConfigStoreTest, MissingFilesGiveDefaultsSilently) {
    AgentConfig config = ConfigStore::Load();
    EXPECT_TRUE(config.MonitoringEnabled);
    EXPECT_EQ(config.Schema, 2);
    EXPECT_EQ(ConfigStore::LoadUpdateState().Failures, 0);
    EXPECT_FALSE(ConfigStore::LoadAppActivity().Apps);
    EXPECT_FALSE(ConfigStore::LoadPolicy(std::chrono::hours(24)));
    {
        ScopedEnv gone("VD_DATA_DIR", data_ / "no/such/folder");
        EXPECT_EQ(ConfigStore::Load().Schema, 2);
    }
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, NullDocumentGivesDefaultsSilently) {
    WriteFile(File("config.json"), "null");
    EXPECT_FALSE(ConfigStore::Load().Token);
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, BadFilesGiveDefaultsOneWarningAndStayAsTheyWere) {
    std::string utf16 = std::string("\xFF\xFE{\0}\0", 6);
    const std::string bad[] = {
        "",
        "// comment\n{}",
        R"({"Token": "t",})",
        R"({"Token": "t"} extra)",
        R"({"Token": "t")",
        R"({"MonitoringEnabled": "yes"})",
        std::string(10'000, '[') + std::string(10'000, ']'),
        utf16,
        "{\"Token\": \"" + std::string(50'000'000, 'a'),
    };
    for (const auto& text : bad) {
        WriteFile(File("config.json"), text);
        Log::Init(logs_ / "test.log");
        WriteFile(logs_ / "test.log", "");
        AgentConfig config = ConfigStore::Load();
        EXPECT_FALSE(config.Token) << text.substr(0, 40);
        EXPECT_TRUE(config.MonitoringEnabled);
        EXPECT_EQ(WarningCount("config.json could not be read: "), 1) << text.substr(0, 40);
        EXPECT_EQ(ReadFile(File("config.json")), text) << "a load never rewrites the file";
    }
}

TEST_F(ConfigStoreTest, EachFileWarnsWithItsOwnName) {
    WriteFile(File("update.json"), R"({"Failures": "3"})");
    WriteFile(File("app-activity.json"), R"({"Sessions": {}})");
    EXPECT_EQ(ConfigStore::LoadUpdateState().Failures, 0);
    EXPECT_EQ(ConfigStore::LoadAppActivity().Sessions->size(), 0u);
    EXPECT_EQ(WarningCount("update.json could not be read: "), 1);
    EXPECT_EQ(WarningCount("app-activity.json could not be read: "), 1);
}

TEST_F(ConfigStoreTest, AnUpdateStateIsReadWithoutWhatTheRulesCannotUse) {
    struct Case {
        std::string json;
        Text installing;
        std::int32_t failures;
    };
    const std::vector<Case> cases = {
        {R"({"Installing": "1.2.0", "Failures": 2})", "1.2.0", 2},
        {R"({"Installing": "..\\..\\x", "Failures": 2})", std::nullopt, 2},
        {R"({"Installing": "1.2/../../x"})", std::nullopt, 0},
        {R"({"Installing": "1.0.1\r\n2030-01-01 00:00:00.000 +00:00 error forged"})", std::nullopt, 0},
        {R"({"Installing": ""})", std::nullopt, 0},
        {R"({"Installing": "1.2.0", "Failures": -3})", "1.2.0", 0},
        {R"({"Failures": -2147483648})", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        WriteFile(File("update.json"), c.json);
        UpdateState state = ConfigStore::LoadUpdateState();
        EXPECT_EQ(state.Installing, c.installing) << c.json;
        EXPECT_EQ(state.Failures, c.failures) << c.json;
        EXPECT_EQ(ReadFile(File("update.json")), c.json) << "a load never rewrites";
    }
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, SavesAndLoadsEveryFile) {
    AgentConfig config;
    config.Token = "token";
    config.Server = "192.0.2.53";
    config.Schema = 7;
    ConfigStore::Save(config);
    EXPECT_EQ(ReadFile(File("config.json")), ConfigJson::Encode(config));
    EXPECT_FALSE(Files::Exists(File("config.json.tmp")));
    AgentConfig back = ConfigStore::Load();
    EXPECT_TRUE(back.Linked());
    EXPECT_EQ(back.Schema, 7);

    UpdateState update;
    update.InstallerPid = 42;
    ConfigStore::SaveUpdateState(update);
    EXPECT_EQ(ConfigStore::LoadUpdateState().InstallerPid, 42);

    AppActivityState apps;
    apps.Sessions->push_back(SpooledAppSession{});
    ConfigStore::SaveAppActivity(apps);
    EXPECT_EQ(ConfigStore::LoadAppActivity().Sessions->size(), 1u);

    AgentPolicy policy;
    policy.PollSeconds = 90;
    ConfigStore::SavePolicy(policy);
    auto cached = ConfigStore::LoadPolicy(std::chrono::hours(24));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->PollSeconds, 90);
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, ABomIsSkipped) {
    WriteFile(File("config.json"), "\xEF\xBB\xBF{\"DeviceName\": \"PC\"}");
    EXPECT_EQ(ConfigStore::Load().DeviceName, "PC");
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, SavesCreateTheDirectory) {
    ScopedEnv nested("VD_DATA_DIR", Files::Join(data_ / "a", "b"));
    ConfigStore::Save(AgentConfig{});
    EXPECT_TRUE(Files::Exists(Files::Join(Files::Join(data_ / "a", "b"), "config.json")));
}

TEST_F(ConfigStoreTest, AFailedSaveLeavesTheOldFile) {
    AgentConfig first;
    first.DeviceName = "first";
    ConfigStore::Save(first);
    std::string before = ReadFile(File("config.json"));
    // A folder where the temporary file should go makes the write fail.
    Files::CreateDirectories(File("config.json.tmp"));
    AgentConfig second;
    second.DeviceName = "second";
    EXPECT_ANY_THROW(ConfigStore::Save(second));
    EXPECT_EQ(ReadFile(File("config.json")), before);

    AgentConfig bad;
    bad.DeviceName = std::string("\xC3");
    Files::DeleteTree(File("config.json.tmp"));
    EXPECT_ANY_THROW(ConfigStore::Save(bad));
    EXPECT_EQ(ReadFile(File("config.json")), before);
}

TEST_F(ConfigStoreTest, PolicyCacheAge) {
    ConfigStore::SavePolicy(AgentPolicy{});
    auto day = std::chrono::hours(24);
    Testing::SetAge(File("policy.json"), day - std::chrono::seconds(5));
    EXPECT_TRUE(ConfigStore::LoadPolicy(day));
    Testing::SetAge(File("policy.json"), day + std::chrono::seconds(1));
    EXPECT_FALSE(ConfigStore::LoadPolicy(day));
    Testing::SetAge(File("policy.json"), -std::chrono::hours(3));
    EXPECT_TRUE(ConfigStore::LoadPolicy(day)) << "a last-write time in the future is accepted";

    WriteFile(File("policy.json"), "{ corrupt");
    EXPECT_FALSE(ConfigStore::LoadPolicy(day));
    WriteFile(File("policy.json"), "null");
    EXPECT_FALSE(ConfigStore::LoadPolicy(day));
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigStoreTest, AnUnchangedPolicyIsNotRewrittenButItsAgeStartsAgain) {
    AgentPolicy policy;
    policy.Version = 41;
    policy.DomainExceptions->push_back(DomainExceptionInfo{"school.example", true});
    ConfigStore::SavePolicy(policy);
    const std::string saved = ReadFile(File("policy.json"));
    auto day = std::chrono::hours(24);
    Testing::SetAge(File("policy.json"), day + std::chrono::hours(1));
    ASSERT_FALSE(ConfigStore::LoadPolicy(day));

    // A folder where the temporary file would go makes every real write fail: only a save
    // that writes nothing can pass.
    Files::CreateDirectories(File("policy.json.tmp"));
    ConfigStore::SavePolicy(policy);
    EXPECT_EQ(ReadFile(File("policy.json")), saved);
    auto cached = ConfigStore::LoadPolicy(day);
    ASSERT_TRUE(cached) << "the skipped write counts as a fresh save";
    EXPECT_EQ(cached->Version, 41);

    // A changed policy of the very same length is a change, and is written.
    policy.Version = 42;
    EXPECT_ANY_THROW(ConfigStore::SavePolicy(policy));
    Files::DeleteTree(File("policy.json.tmp"));
    ConfigStore::SavePolicy(policy);
    cached = ConfigStore::LoadPolicy(day);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->Version, 42);
    EXPECT_EQ(ReadFile(File("policy.json")).size(), saved.size());
}

TEST_F(ConfigStoreTest, APolicyFileChangedOnDiskIsWrittenAgain) {
    AgentPolicy policy;
    policy.PollSeconds = 90;
    ConfigStore::SavePolicy(policy);
    const std::string saved = ReadFile(File("policy.json"));
    for (const std::string& other : {std::string("{ corrupt"), std::string(saved.size(), ' '), std::string()}) {
        WriteFile(File("policy.json"), other);
        ConfigStore::SavePolicy(policy);
        EXPECT_EQ(ReadFile(File("policy.json")), saved);
    }
    Files::Delete(File("policy.json"));
    ConfigStore::SavePolicy(policy);
    EXPECT_EQ(ReadFile(File("policy.json")), saved);
}

TEST_F(ConfigStoreTest, APolicyThatDiffersFromTheLastSavedInAnyMemberIsSavedAsItself) {
    AgentPolicy base;
    base.Version = 3;
    base.Device = DeviceInfo{"device-1", "Test PC", "windows"};
    base.Enrollment = Enrollment{};
    base.TrustedNetworks->push_back(TrustedNetworkInfo{"wifi", "Home", "Home", "trusted"});
    base.DomainExceptions->push_back(DomainExceptionInfo{"school.example", true});
    base.DomainExceptions->push_back(DomainExceptionInfo{"bank.example", false});
    base.Links = PolicyLinks{};
    base.Update = ReleaseInfo{"1.0.2", "https://example.test/setup.exe", std::nullopt, true};
    struct Case {
        const char* what;
        void (*change)(AgentPolicy& policy);
    };
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"version", [](AgentPolicy& p) { p.Version = 4; }},
             {"device name", [](AgentPolicy& p) { p.Device->Name = "Other PC"; }},
             {"no device", [](AgentPolicy& p) { p.Device.reset(); }},
             {"owner", [](AgentPolicy& p) { p.OwnerName = "Owner"; }},
             {"monitoring off", [](AgentPolicy& p) { p.MonitoringOff = true; }},
             {"resolver", [](AgentPolicy& p) { p.Enrollment->ResolverIpv6 = "2001:db8::53"; }},
             {"check host", [](AgentPolicy& p) { p.CheckHost = "check.example"; }},
             {"a Wi-Fi name", [](AgentPolicy& p) { p.WifiSsids->push_back("Cafe"); }},
             {"a fingerprint", [](AgentPolicy& p) { p.WiredFingerprints->push_back("abc"); }},
             {"a network's status", [](AgentPolicy& p) { p.TrustedNetworks->front()->Status = "pending"; }},
             {"an exception's domain", [](AgentPolicy& p) { p.DomainExceptions->back()->Domain = "bank.example."; }},
             {"an exception's subdomains", [](AgentPolicy& p) { p.DomainExceptions->back()->IncludeSubdomains = true; }},
             {"an exception of null", [](AgentPolicy& p) { p.DomainExceptions->back().reset(); }},
             {"no exceptions", [](AgentPolicy& p) { p.DomainExceptions.reset(); }},
             {"a probe domain", [](AgentPolicy& p) { p.ProbeDomains->push_back("probe.example"); }},
             {"a link", [](AgentPolicy& p) { p.Links->Billing = "https://example.test/billing"; }},
             {"a release digest", [](AgentPolicy& p) { p.Update->Sha256 = "00"; }},
             {"the poll", [](AgentPolicy& p) { p.PollSeconds = 61; }}}) {
        ConfigStore::SavePolicy(base);
        ASSERT_EQ(ReadFile(File("policy.json")), ConfigJson::Encode(base)) << what;
        AgentPolicy changed = base;
        change(changed);
        ConfigStore::SavePolicy(changed);
        EXPECT_EQ(ReadFile(File("policy.json")), ConfigJson::Encode(changed)) << what;
        EXPECT_NE(ConfigJson::Encode(changed), ConfigJson::Encode(base)) << what;
    }
}

TEST_F(ConfigStoreTest, DeleteAllKeepsAUsersFileAndTheDirectory) {
    for (const char* name : {"config.json", "policy.json", "update.json", "app-activity.json", "config.json.tmp",
                             "policy.json.tmp", "update.json.tmp", "app-activity.json.tmp", "agent.ps1",
                             "curl.headers", "agent.lock"})
        WriteFile(File(name), "x");
    WriteFile(Files::Join(File("updates"), "Veridane-1.0.2.msi"), "msi");
    WriteFile(Files::Join(File("logs"), "agent.log"), "log");
    WriteFile(File("notes.txt"), "mine");

    ConfigStore::DeleteAll();
    EXPECT_FALSE(Files::Exists(File("config.json")));
    EXPECT_FALSE(Files::Exists(File("agent.lock")));
    EXPECT_FALSE(Files::Exists(File("updates")));
    EXPECT_FALSE(Files::Exists(File("logs")));
    EXPECT_EQ(ReadFile(File("notes.txt")), "mine");

    Files::Delete(File("notes.txt"));
    ConfigStore::Save(AgentConfig{});
    ConfigStore::DeleteAll();
    EXPECT_FALSE(Files::Exists(data_.String()));
}

// A folder link inside the data directory goes with it; what it points at stays.
TEST_F(ConfigStoreTest, DeleteAllRemovesLinksWithoutFollowingThem) {
    TempDir outside;
    WriteFile(outside / "keep.txt", "not the program's");
    Files::CreateDirectories(File("updates"));
    std::error_code error;
    std::filesystem::create_directory_symlink(outside.Path(), std::filesystem::path(File("updates")) / "link", error);
    if (error) GTEST_SKIP() << "this system cannot make a folder link here: " << error.message();
    std::filesystem::create_directory_symlink(outside.Path(), File("logs"), error);
    ASSERT_FALSE(error) << error.message();

    ConfigStore::DeleteAll();
    EXPECT_FALSE(Files::Exists(File("updates")));
    EXPECT_FALSE(std::filesystem::is_symlink(File("logs")));
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "not the program's");
}

TEST_F(ConfigStoreTest, SecureCreatesAMissingDirectory) {
    ScopedEnv fresh("VD_DATA_DIR", data_ / "secured");
    ConfigStore::Secure();
    EXPECT_TRUE(Files::Exists(data_ / "secured"));
    ConfigStore::SecureUpdates();
    EXPECT_TRUE(Files::Exists(Files::Join(data_ / "secured", "updates")));
}

}  // namespace
}  // namespace Veridane::Core
