/*
 * Tests how the data store secures, saves and loads its files on Windows under Wine, with
 * VD_DATA_DIR pointed at a temporary folder so the real data directory is not touched. The
 * security descriptors the service builds for the top folder, subfolders and files are checked as
 * built. The lists Wine actually stores are read back through helpers that turn descriptors into
 * SDDL text and apply lists written in SDDL. Other tests cover the default data directory,
 * replacement of config.json through a .tmp file, failure of a save when that file cannot be
 * written, warnings for invalid folder names, and creation of missing parent folders by Secure.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/ConfigStore.h"
#include "os/Files.h"
#include "os/windows/ServiceDescriptor.h"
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
using Testing::WriteFile;

// IsWellKnownSid returns a BOOL, so it is compared to FALSE to give a plain bool.
bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

std::string Sddl(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    // Only the owner and the DACL are written out. If conversion fails the result is an empty
    // string, which matches none of the expected strings.
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
        return {};
    UniqueLocal owner(text);
    return Narrow(text);
}

// The list the system reads back for the item.
std::string StoredList(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return "(unreadable)";
    UniqueLocal owner(descriptor);
    return Sddl(descriptor);
}

// Gives the item a list of its own, as its maker could have.
void GiveList(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    UniqueLocal owner(descriptor);
    // Only the DACL is replaced; the owner is left as it was.
    ASSERT_TRUE(SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, descriptor)) << path;
}

// Wine stores no owner and no protection of a list, so the descriptors are checked as they are
// built; what Wine keeps of a list (whether everyone may write) is read back further down.
TEST(ConfigStoreWindows, EachItemOfTheTreeGetsTheServicesOwnerAndItsEntries) {
    using Holder = ServiceDescriptor::Holder;
    const std::vector<WellKnownAccount> both = {WellKnownAccount::LocalSystem, WellKnownAccount::Administrators};
    const std::vector<WellKnownAccount> system = {WellKnownAccount::LocalSystem};
    struct Case {
        const std::vector<WellKnownAccount>& accounts;
        Holder holder;
        const char* sddl;
    };
    // In SDDL, O:SY makes LocalSystem the owner. The top folder's list is protected (P), and its
    // entries pass to files and folders beneath (OICI). Entries below are marked inherited (ID),
    // and their lists carry the auto-inherit flags (ARAI).
    const Case cases[] = {
        {both, Holder::TopFolder, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
        {both, Holder::SubFolder, "O:SYD:ARAI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"},
        {both, Holder::File, "O:SYD:ARAI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"},
        {system, Holder::TopFolder, "O:SYD:P(A;OICI;FA;;;SY)"},
        {system, Holder::File, "O:SYD:ARAI(A;ID;FA;;;SY)"},
    };
    for (const Case& c : cases) {
        ServiceDescriptor descriptor(c.accounts, c.holder);
        EXPECT_EQ(Sddl(descriptor.Descriptor()), c.sddl);
        PSID owner = nullptr;
        BOOL defaulted = TRUE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.Descriptor(), &owner, &defaulted));
        EXPECT_TRUE(owner && IsWellKnown(owner, WinLocalSystemSid)) << c.sddl;
        // The owner must have been set explicitly, not filled in by default.
        EXPECT_FALSE(defaulted) << c.sddl;
        ACL_SIZE_INFORMATION size{};
        ASSERT_TRUE(GetAclInformation(descriptor.Acl(), &size, sizeof size, AclSizeInformation));
        // There is one entry per account. The loop below expects them in the given order,
        // LocalSystem first, and for the system-only case it checks just that one.
        ASSERT_EQ(size.AceCount, c.accounts.size()) << c.sddl;
        for (DWORD i = 0; i < size.AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(descriptor.Acl(), i, reinterpret_cast<void**>(&ace)));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            // Every entry carries the same fixed mask, whatever the holder.
            EXPECT_EQ(ace->Mask, 0x1F01FFu) << c.sddl;
            EXPECT_TRUE(IsWellKnown(&ace->SidStart, i == 0 ? WinLocalSystemSid : WinBuiltinAdministratorsSid)) << c.sddl;
        }
    }
}

TEST(ConfigStoreWindows, ListsOfTheirOwnInTheTreeAreReplacedByTheServices) {
    TempDir dir;
    ScopedEnv data("VD_DATA_DIR", dir.String());
    const std::string items[] = {"logs", "logs\\old", "updates", "logs\\agent.log", "logs\\old\\agent.log.1",
                                 "config.json", "updates\\Veridane-1.1.0.msi"};
    for (const std::string& item : items) {
        std::string path = dir / item;
        // A name without a dot becomes a folder, and anything else a file. Folders come first in
        // the list, so each file's folder already exists when it is written.
        if (item.find('.') == std::string::npos) Files::CreateDirectories(path);
        else WriteFile(path, "x");
        GiveList(path, L"D:P(A;OICI;FA;;;WD)");
        // Wine must keep the everyone entry here; otherwise its absence after Secure would prove
        // nothing.
        ASSERT_NE(StoredList(path).find(";;;WD)"), std::string::npos) << item << ": everyone may write";
    }
    Core::ConfigStore::Secure();
    for (const std::string& item : items)
        EXPECT_EQ(StoredList(dir / item).find(";;;WD)"), std::string::npos) << item << ": " << StoredList(dir / item);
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
    // No temporary file may be left beside the saved one.
    EXPECT_FALSE(Files::Exists(path + ".tmp"));
}

TEST(ConfigStoreWindows, ASaveFailsWhileTheTemporaryFileIsHeldOpen) {
    TempDir dir;
    ScopedEnv data("VD_DATA_DIR", dir.String());
    Core::AgentConfig config;
    config.DeviceName = "kept";
    Core::ConfigStore::Save(config);
    std::string before = ReadFile(dir / "config.json");

    // Share mode 0 keeps the temporary name locked against any other open while this handle lives.
    UniqueFile held(CreateFileW(Wide(dir / "config.json.tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    config.DeviceName = "lost";
    EXPECT_THROW(Core::ConfigStore::Save(config), FileError);
    held.reset();
    // The failed save must leave the earlier file exactly as it was.
    EXPECT_EQ(ReadFile(dir / "config.json"), before);
}

TEST(ConfigStoreWindows, ADataFolderNameWithInvalidCharactersIsWarnedAboutNotTakenAsMissing) {
    TempDir dir;
    // Each of these characters is invalid in a Windows file name.
    for (const char* name : {"bad<name>", "bad|name", "bad\"name"}) {
        ScopedEnv data("VD_DATA_DIR", Files::Join(dir.String(), name));
        Testing::LogCapture log;
        Core::AgentConfig config = Core::ConfigStore::Load();
        // Load falls back to defaults, and exactly one warning explains why.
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
    // Neither a, b nor Veridane exists yet.
    std::string folder = Files::Join(Files::Join(dir / "a", "b"), "Veridane");
    ScopedEnv data("VD_DATA_DIR", folder);
    Core::ConfigStore::Secure();
    EXPECT_TRUE(Files::Exists(folder));
    Core::ConfigStore::Secure();
    // A second Secure on the existing folder must not throw, since an exception would fail the
    // test.
    EXPECT_TRUE(Files::Exists(folder)) << "an existing folder is secured again without error";
}

}  // namespace
}  // namespace Veridane::Os::Windows
