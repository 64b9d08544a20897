// Links a user could leave in the data directory, under Wine. Wine makes no Windows links
// (CreateSymbolicLinkW returns success and makes nothing, FSCTL_SET_REPARSE_POINT fails with
// ERROR_NOT_SUPPORTED), but shows a Unix symbolic link to a folder as a reparse point; the links
// here are made by Unix's own ln, which Wine starts like any program. Wine's gaps: it cannot
// remove such a link by itself (a handle opened without following it still reaches the target,
// so deleting through it would delete the target), which the service therefore refuses to do and
// holds back instead; and a Unix link to a file reads as a plain file, so that case is shown by
// the native build's tests only.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/AgentRecords.h"
#include "core/ConfigStore.h"
#include "os/Files.h"
#include "os/windows/Wide.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Os::Windows {
namespace {

using Files::ItemKind;
using Testing::ReadFile;
using Testing::ScopedEnv;
using Testing::TempDir;
using Testing::WriteFile;

// Wine's own export; what kernel32 allocates, its heap frees.
std::string UnixPath(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto toUnix = reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (!toUnix) return {};
    char* unix = toUnix(Wide(path).c_str());
    if (!unix) return {};
    std::string text = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return text;
}

// Runs a Unix program with the Unix forms of the paths as its arguments; false when it could not.
bool RunUnix(const wchar_t* program, const std::string& options, const std::vector<std::string>& paths) {
    std::string arguments = options;
    for (const std::string& path : paths) {
        std::string unix = UnixPath(path);
        if (unix.empty()) return false;
        arguments += " \"" + unix + "\"";
    }
    std::wstring command = Wide(arguments);
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, 30'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& item : Files::Items(folder)) names.push_back(item.Name);
    std::sort(names.begin(), names.end());
    return names;
}

class DataFolderLinks : public ::testing::Test {
protected:
    // The links go first: the runtime's own removal of a folder loops on such a link under
    // Wine. A folder held back ends with the test: a Secure of a sound one lifts it.
    ~DataFolderLinks() override {
        for (const std::string& link : links_) RunUnix(L"Z:\\bin\\rm", "rm -f", {link});
        TempDir sound;
        ScopedEnv data("VD_DATA_DIR", sound.String());
        try {
            Core::ConfigStore::Secure();
        } catch (...) {
        }
    }

    bool UnixLink(const std::string& target, const std::string& link) {
        if (!RunUnix(L"Z:\\bin\\ln", "ln -s", {target, link})) return false;
        links_.push_back(link);
        return Testing::Eventually([&] { return Files::KindOf(link) == ItemKind::Link; }, std::chrono::seconds(10));
    }

    // Secure either removed every link and made the tree the service's, or holds back.
    static void ExpectSecuredOrHeldBack(const std::string& folder) {
        bool secured = true;
        try {
            Core::ConfigStore::Secure();
        } catch (const FileError&) {
            secured = false;
        }
        if (secured) {
            EXPECT_EQ(Files::KindOf(folder), ItemKind::Folder);
        }
        EXPECT_EQ(Core::ConfigStore::HeldBack(), !secured);
    }

    TempDir root_;
    std::vector<std::string> links_;
};

TEST_F(DataFolderLinks, ADataDirectoryThatIsALinkIsNeitherFollowedNorWrittenThrough) {
    std::string target = root_ / "target", data = root_ / "data";
    WriteFile(Files::Join(target, "keep.txt"), "not the service's");
    if (!UnixLink(target, data)) GTEST_SKIP() << "no Unix link could be made here";
    ScopedEnv env("VD_DATA_DIR", data);

    ExpectSecuredOrHeldBack(data);
    Core::AgentConfig config;
    config.DeviceName = "PC";
    try {
        Core::ConfigStore::Save(config);
    } catch (const FileError&) {
    }
    Core::ConfigStore::DeleteAll();
    EXPECT_EQ(Names(target), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(ReadFile(Files::Join(target, "keep.txt")), "not the service's");
}

TEST_F(DataFolderLinks, LinksInsideTheTreeAreNeitherFollowedNorWrittenThrough) {
    // An empty folder is what a delete through the link would take with it.
    std::string target = root_ / "target", empty = root_ / "empty", data = root_ / "data";
    WriteFile(Files::Join(target, "update-1.1.0.log"), "not the service's");
    Files::CreateDirectories(empty);
    Files::CreateDirectories(data);
    if (!UnixLink(target, Files::Join(data, "logs")) || !UnixLink(empty, Files::Join(data, "updates")))
        GTEST_SKIP() << "no Unix link could be made here";
    ScopedEnv env("VD_DATA_DIR", data);

    ExpectSecuredOrHeldBack(Files::Join(data, "logs"));
    EXPECT_EQ(Files::KindOf(data), ItemKind::Folder);
    try {
        Core::ConfigStore::SecureUpdates();
    } catch (const FileError&) {
    }
    EXPECT_EQ(Names(target), std::vector<std::string>{"update-1.1.0.log"});
    EXPECT_EQ(ReadFile(Files::Join(target, "update-1.1.0.log")), "not the service's");
    EXPECT_EQ(Files::KindOf(empty), ItemKind::Folder);
    EXPECT_TRUE(Names(empty).empty());
}

}  // namespace
}  // namespace Veridane::Os::Windows
