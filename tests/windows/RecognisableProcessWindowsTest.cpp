/*
 * Checks that LetSignedInUsersRecognise adds exactly one entry for Authenticated Users to a
 * process's access list and changes nothing else. The helpers read a list into comparable entries,
 * replace a list from SDDL text, and start suspended copies of this program whose lists can be
 * changed freely. Each test reads the list before and after the call and compares the two. The
 * last test looks for the entry on the running service's process.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/ServiceHost.h"
#include "platform/windows/RecognisableProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/ChildProcesses.h"
#include "tests/windows/TestServiceControl.h"

namespace Veridane::Os {
namespace {

using Testing::RunTool;

// One access entry in comparable form: type, flags, rights mask and the SID as text. The defaulted
// equality compares all four, so an entry is counted as kept only if it is found unchanged.
struct Entry {
    BYTE Type;
    BYTE Flags;
    ACCESS_MASK Mask;
    std::string Sid;
    bool operator==(const Entry&) const = default;
};

// The process's access list, entry by entry; Wine keeps a process's descriptor and gives it back.
std::vector<Entry> AccessList(HANDLE process) {
    // dacl points inside descriptor, so owner holds descriptor until every entry is read; a null
    // list yields no entries.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(::GetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    Windows::UniqueLocal owner(descriptor);
    std::vector<Entry> entries;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) break;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Allowed and denied entries share this layout.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPWSTR sid = nullptr;
        std::string text;
        // A SID that cannot be turned into text is kept with an empty Sid rather than dropped.
        if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
            text = Windows::Narrow(sid);
            ::LocalFree(sid);
        }
        entries.push_back({header->AceType, header->AceFlags, allowed->Mask, text});
    }
    return entries;
}

// Only the list part of the parsed descriptor is applied; the owner and group are passed as null
// and not set.
void SetAccessList(HANDLE process, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    Windows::UniqueLocal owner(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_EQ(::SetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
}

// This test program again, suspended: a process of our own whose list may be changed freely.
Testing::Child SuspendedChild() {
    // Started suspended, the copy never runs its --gtest_list_tests, and CREATE_NO_WINDOW keeps it
    // without a console; an empty Child means the start failed.
    std::wstring line =
        Windows::Wide("\"" + Platform::Processes::CurrentImagePath().value_or("") + "\" --gtest_list_tests");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info)) {
        return {};
    }
    return Testing::Child(info);
}

// 0x00101000 is SYNCHRONIZE (0x00100000) plus PROCESS_QUERY_LIMITED_INFORMATION (0x1000); flags 0
// means the entry is not inherited.
const Entry Recognition{ACCESS_ALLOWED_ACE_TYPE, 0, 0x00101000, "S-1-5-11"};

// Every entry that was there stays, and the one added is Authenticated Users' with exactly the
// rights to wait for the process and query it, not inherited.
void ExpectOnlyRecognitionAdded(const std::vector<Entry>& before, const std::vector<Entry>& after) {
    EXPECT_EQ(after.size(), before.size() + 1);
    for (const Entry& entry : before) {
        EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << "lost the entry for " << entry.Sid;
    }
    // Order is not checked. There must be exactly one Recognition and one entry of any kind for
    // that SID, so no second, differing entry for the same users.
    EXPECT_EQ(std::count(after.begin(), after.end(), Recognition), 1);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Entry& e) { return e.Sid == "S-1-5-11"; }), 1);
}

TEST(RecognisableProcessWindows, AddsOnlyTheUsersRecognitionEntryToEveryKindOfList) {
    struct Case {
        const char* name;
        const wchar_t* sddl;  // none: the list Wine gives a new process
    };
    // SY is LocalSystem, BA the built-in administrators and WD everyone; the third case puts a
    // deny entry first.
    const Case cases[] = {
        {"a new process's own list", nullptr},
        {"LocalSystem's default list", L"D:(A;;0x1fffff;;;SY)(A;;0x121411;;;BA)"},
        {"a list that denies first", L"D:(D;;0x1;;;WD)(A;;0x1fffff;;;SY)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::Child child = SuspendedChild();
        ASSERT_TRUE(child);
        if (c.sddl) SetAccessList(child.Handle(), c.sddl);
        std::vector<Entry> before = AccessList(child.Handle());
        // Each case must start from some entries, so that the comparison with the list after the
        // call has something to keep.
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(Platform::Windows::LetSignedInUsersRecognise(child.Handle()), static_cast<DWORD>(ERROR_SUCCESS));
        ExpectOnlyRecognitionAdded(before, AccessList(child.Handle()));
    }
}

TEST(RecognisableProcessWindows, AHandleThatMayNotChangeTheListGivesTheReasonAndChangesNothing) {
    Testing::Child child = SuspendedChild();
    ASSERT_TRUE(child);
    // The duplicate has READ_CONTROL only, without WRITE_DAC, so the call fails with
    // ERROR_ACCESS_DENIED; the list is re-read through the full handle to show it unchanged.
    HANDLE readOnly = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), child.Handle(), ::GetCurrentProcess(), &readOnly, READ_CONTROL,
                                  FALSE, 0));
    Windows::UniqueHandle readOnlyOwner(readOnly);
    std::vector<Entry> before = AccessList(child.Handle());
    EXPECT_EQ(Platform::Windows::LetSignedInUsersRecognise(readOnly), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(AccessList(child.Handle()), before);
}

// The service's start adds the entry to its own process.
TEST(RecognisableProcessWindows, TheRunningServicesProcessMayBeRecognisedBySignedInUsers) {
    Testing::TempDir dir;
    // A service of that name must not exist yet, since the test creates its own.
    ASSERT_FALSE(Platform::ServiceHost::Installed());
    Testing::UninstallTestService uninstall;
    Testing::ToolRun created = RunTool("sc.exe create Veridane binPath= \"" + Testing::TestServiceProgram() + " " +
                                       (dir / "journal.txt") + " " + (dir / "service.log") + "\"");
    ASSERT_EQ(created.ExitCode, 0u) << created.Output;
    Testing::ToolRun started = RunTool("sc.exe start Veridane");
    ASSERT_EQ(started.ExitCode, 0u) << started.Output;
    ASSERT_TRUE(Testing::ServiceReports(SERVICE_RUNNING));
    // READ_CONTROL alone is enough to read the list.
    Windows::UniqueHandle service(::OpenProcess(READ_CONTROL, FALSE, Platform::ServiceHost::ProcessId()));
    ASSERT_TRUE(service);
    std::vector<Entry> list = AccessList(service.get());
    EXPECT_EQ(std::count(list.begin(), list.end(), Recognition), 1);
    // The service's log must hold no text "recognise".
    EXPECT_EQ(Testing::ReadFile(dir / "service.log").find("recognise"), std::string::npos);
}

}  // namespace
}  // namespace Veridane::Os
