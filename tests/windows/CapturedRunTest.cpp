// The runner behind netsh, run against a stand-in tool of our own (netsh itself would change
// the prefix's DNS settings, and Wine's does not know the encrypted-DNS commands).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "os/windows/ChildProcess.h"
#include "os/windows/Wide.h"
#include "platform/NetworkSystem.h"
#include "platform/windows/CapturedRun.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
using Clock = std::chrono::steady_clock;

std::wstring StandIn() {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"ToolStandIn.exe";
}

// The ids of the stand-in's running processes.
std::vector<DWORD> StandIns() {
    std::vector<DWORD> ids;
    // If the snapshot cannot be taken, the result is an empty list.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    // Process32FirstW requires dwSize to be set to the structure's size before the first call.
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, L"ToolStandIn.exe") == 0) ids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return ids;
}

TEST(CapturedRun, CapturesStandardOutputAndTheExitCode) {
    struct Case {
        const wchar_t* arguments;
        std::uint32_t exitCode;
        const char* output;
    };
    for (auto [arguments, exitCode, output] : std::initializer_list<Case>{
             {L"print 0 Ok.", 0, "Ok."},
             {L"print 1 \"The parameter is incorrect.\"", 1, "The parameter is incorrect."},
             {L"print 3221225786 x", 3221225786u, "x"}}) {
        NetworkSystem::ToolRun run =
            Veridane::Platform::Windows::RunCaptured(StandIn(), arguments, NetworkSystem::NetshLimit);
        EXPECT_FALSE(run.TimedOut);
        EXPECT_EQ(run.ExitCode, exitCode);
        EXPECT_EQ(run.Output, output);
    }
}

TEST(CapturedRun, StandardErrorIsNotReadAndALargeOutputIsCut) {
    NetworkSystem::ToolRun run = Veridane::Platform::Windows::RunCaptured(StandIn(), L"flood", NetworkSystem::NetshLimit);
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 0u);
    // The expected output is exactly 64 * 1024 = 65536 'x' characters. Anything past that, and
    // anything the tool sends to standard error, must not appear. The run must still end on its
    // own rather than at the limit.
    EXPECT_EQ(run.Output, std::string(64 * 1024, 'x'));
}

TEST(CapturedRun, AToolThatHangsIsKilledAtTheNetshLimit) {
    auto started = Clock::now();
    NetworkSystem::ToolRun run = Veridane::Platform::Windows::RunCaptured(StandIn(), L"hang", NetworkSystem::NetshLimit);
    auto took = Clock::now() - started;
    EXPECT_TRUE(run.TimedOut);
    // The lower bound leaves 50 ms of slack for timer resolution. The upper bound allows ten
    // seconds for the kill and for collecting the output.
    EXPECT_GE(took, NetworkSystem::NetshLimit - std::chrono::milliseconds(50));
    EXPECT_LT(took, NetworkSystem::NetshLimit + std::chrono::seconds(10));

    // What the tool wrote before it hung is kept, even though the run ended at the limit.
    EXPECT_EQ(run.Output, "started\r\n");

    // Killed, not left running: the runner does not wait for the end, so the test does.
    EXPECT_TRUE(Veridane::Testing::Eventually([] { return StandIns().empty(); }));
}

TEST(CapturedRun, AChildThatKeepsTheOutputOpenDoesNotHoldTheRunPastItsLimit) {
    auto started = Clock::now();
    // This uses a 2-second limit instead of the netsh one, so a run that waited on the orphan's
    // open write end would show up as taking far longer than 15 seconds.
    NetworkSystem::ToolRun run = Veridane::Platform::Windows::RunCaptured(StandIn(), L"orphan", std::chrono::seconds(2));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << "the orphan never ends";
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_NE(run.Output.find("left a child behind"), std::string::npos) << run.Output;
    for (DWORD id : StandIns()) {
        HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        ASSERT_TRUE(child);
        TerminateProcess(child, 1);
        WaitForSingleObject(child, 5000);
        CloseHandle(child);
    }
}

TEST(CapturedRun, AToolInheritsOnlyItsStandardHandles) {
    // An inheritable pipe of this process that a tool must not get.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    Veridane::Os::Windows::UniqueHandle readEnd(read), writeEnd(write);
    // An inherited handle keeps the same value in the child, so passing the number lets the child
    // try to write through it. Exit code 3 means that write failed.
    std::wstring arguments = L"write " + std::to_wstring(reinterpret_cast<std::uintptr_t>(write));

    Veridane::Os::Windows::UniqueFile nul = Veridane::Os::Windows::InheritableNullDevice();
    Veridane::Os::Windows::UniqueHandle child = Veridane::Os::Windows::StartChild(StandIn(), arguments, {nul.get(), nul.get(), nul.get()});
    ASSERT_EQ(WaitForSingleObject(child.get(), 10'000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.get(), &code));
    EXPECT_EQ(code, 3u) << "the child wrote to a handle it should not have";
    DWORD available = 0;
    // The write end stays open in this process, so the pipe still exists. Zero bytes waiting
    // confirms nothing got through.
    ASSERT_TRUE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 0u);

    // Passed as its standard output, the same handle is the child's.
    child = Veridane::Os::Windows::StartChild(StandIn(), arguments, {nul.get(), write, nul.get()});
    ASSERT_EQ(WaitForSingleObject(child.get(), 10'000), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_GT(available, 0u);
}

TEST(CapturedRun, TheOutputPipeAdmitsThisProcesssAccountAlone) {
    Veridane::Platform::Windows::OutputPipe pipe = Veridane::Platform::Windows::MakeOutputPipe();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe.Read.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    Veridane::Os::Windows::UniqueLocal owner(descriptor);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    Veridane::Os::Windows::UniqueLocal textOwner(text);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    Veridane::Os::Windows::UniqueHandle tokenOwner(token);
    // TOKEN_USER plus the largest possible SID always fits, so one call is enough and no size
    // query is needed.
    std::vector<BYTE> user(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    Veridane::Os::Windows::UniqueLocal sidOwner(sid);
    std::string dacl = Veridane::Os::Windows::Narrow(text);
    // One entry, protected, for this account: no other user can open the name. (Wine keeps the
    // generic right as given; Windows stores it mapped.)
    std::string account = Veridane::Os::Windows::Narrow(sid);
    // "P" marks the list protected, so it inherits nothing from its container. Exactly one allow
    // entry is present, for the current user's SID.
    EXPECT_THAT(dacl, ::testing::AnyOf("D:P(A;;GA;;;" + account + ")", "D:P(A;;FA;;;" + account + ")"));
}

TEST(CapturedRun, AProgramThatCannotStartThrows) {
    // Starting a program that does not exist must throw rather than return a run. The cast
    // discards the result, which is never reached.
    EXPECT_THROW(static_cast<void>(Veridane::Platform::Windows::RunCaptured(L"C:\\windows\\system32\\vd-no-such-tool.exe", L"x",
                                                        NetworkSystem::NetshLimit)),
                 std::runtime_error);
}

}  // namespace
