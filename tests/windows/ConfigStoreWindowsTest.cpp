#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "core/ConfigStore.h"
#include "os/Files.h"
#include "os/windows/ProtectedAccessList.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"

namespace Veridane::Os::Windows {
namespace {

using FileSecurity::WellKnownAccount;
using Testing::ReadFile;
using Testing::ScopedEnv;
using Testing::TempDir;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

std::string Sddl(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
        return {};
    UniqueLocal owner(text);
    return Narrow(text);
}

// Wine stores no file access lists, so the list is checked as it is built, not read back.
TEST(ConfigStoreWindows, TheDataDirectoryListIsProtectedWithTwoFullControlEntries) {
    ProtectedAccessList list({WellKnownAccount::LocalSystem, WellKnownAccount::Administrators});

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(list.Descriptor(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_TRUE(control & SE_DACL_PRESENT);

    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(list.Acl(), &size, sizeof size, AclSizeInformation));
    ASSERT_EQ(size.AceCount, 2u);
    const WELL_KNOWN_SID_TYPE order[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < 2; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(list.Acl(), i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << "explicit, no propagation flags";
        EXPECT_EQ(ace->Mask, 0x1F01FFu);
        EXPECT_TRUE(IsWellKnown(&ace->SidStart, order[i])) << i;
    }
    // LocalSystem owns it: an earlier owner keeps no implicit right to change the list.
    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(list.Descriptor(), &owner, &defaulted));
    ASSERT_TRUE(owner);
    EXPECT_TRUE(IsWellKnown(owner, WinLocalSystemSid));
    EXPECT_FALSE(defaulted);
    EXPECT_EQ(Sddl(list.Descriptor()), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(ConfigStoreWindows, TheUpdatesListHoldsLocalSystemAlone) {
    ProtectedAccessList list({WellKnownAccount::LocalSystem});
    EXPECT_EQ(Sddl(list.Descriptor()), "O:SYD:P(A;OICI;FA;;;SY)");
}

TEST(ConfigStoreWindows, TheDataDirectoryDefaultsToProgramData) {
    ScopedEnv unset("VD_DATA_DIR", std::nullopt);
    EXPECT_EQ(Core::ConfigStore::Directory(), "C:\\ProgramData\\Veridane");
}

TEST(ConfigStoreWindows, SavesRenameOverTheOldFile) {
    TempDir dir;
    std::string path = dir / "config.json";
    Core::ConfigStore::WriteAtomic(path, "first");
    Core::ConfigStore::WriteAtomic(path, "second");
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_FALSE(Files::Exists(path + ".tmp"));
}

TEST(ConfigStoreWindows, ASaveFailsWhileTheTemporaryFileIsHeldOpen) {
    TempDir dir;
    ScopedEnv data("VD_DATA_DIR", dir.String());
    Core::AgentConfig config;
    config.DeviceName = "kept";
    Core::ConfigStore::Save(config);
    std::string before = ReadFile(dir / "config.json");

    UniqueFile held(CreateFileW(Wide(dir / "config.json.tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    config.DeviceName = "lost";
    EXPECT_THROW(Core::ConfigStore::Save(config), FileError);
    held.reset();
    EXPECT_EQ(ReadFile(dir / "config.json"), before);
}

TEST(ConfigStoreWindows, ADataFolderNameWithInvalidCharactersIsWarnedAboutNotTakenAsMissing) {
    TempDir dir;
    for (const char* name : {"bad<name>", "bad|name", "bad\"name"}) {
        ScopedEnv data("VD_DATA_DIR", Files::Join(dir.String(), name));
        Testing::LogCapture log;
        Core::AgentConfig config = Core::ConfigStore::Load();
        EXPECT_TRUE(config.MonitoringEnabled) << "the defaults";
        std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_TRUE(lines[0].starts_with("warn  config.json could not be read: ")) << lines[0];
    }
    // A folder that is only missing stays silent.
    ScopedEnv missing("VD_DATA_DIR", Files::Join(dir.String(), "missing"));
    Testing::LogCapture log;
    (void)Core::ConfigStore::Load();
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ConfigStoreWindows, SecureCreatesTheFolderAndItsParents) {
    TempDir dir;
    std::string folder = Files::Join(Files::Join(dir / "a", "b"), "Veridane");
    ScopedEnv data("VD_DATA_DIR", folder);
    Core::ConfigStore::Secure();
    EXPECT_TRUE(Files::Exists(folder));
    Core::ConfigStore::Secure();
    EXPECT_TRUE(Files::Exists(folder)) << "an existing folder is secured again without error";
}

}  // namespace
}  // namespace Veridane::Os::Windows
