// The runner behind netsh, run against a stand-in tool of our own (netsh itself would change
// the prefix's DNS settings, and Wine's does not know the encrypted-DNS commands).
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/NetworkSystem.h"
#include "platform/windows/CapturedRun.h"
#include "tests/support/TestSupport.h"

namespace {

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
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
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
        NetworkSystem::ToolRun run = Windows::RunCaptured(StandIn(), arguments, NetworkSystem::NetshLimit);
        EXPECT_FALSE(run.TimedOut);
        EXPECT_EQ(run.ExitCode, exitCode);
        EXPECT_EQ(run.Output, output);
    }
}

TEST(CapturedRun, StandardErrorIsNotReadAndALargeOutputIsCut) {
    NetworkSystem::ToolRun run = Windows::RunCaptured(StandIn(), L"flood", NetworkSystem::NetshLimit);
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(run.Output, std::string(64 * 1024, 'x'));
}

TEST(CapturedRun, AToolThatHangsIsKilledAtTheNetshLimit) {
    auto started = Clock::now();
    NetworkSystem::ToolRun run = Windows::RunCaptured(StandIn(), L"hang", NetworkSystem::NetshLimit);
    auto took = Clock::now() - started;
    EXPECT_TRUE(run.TimedOut);
    EXPECT_GE(took, NetworkSystem::NetshLimit - std::chrono::milliseconds(50));
    EXPECT_LT(took, NetworkSystem::NetshLimit + std::chrono::seconds(10));

    EXPECT_EQ(run.Output, "started\r\n");

    // Killed, not left running: the runner does not wait for the end, so the test does.
    EXPECT_TRUE(Veridane::Testing::Eventually([] { return StandIns().empty(); }));
}

TEST(CapturedRun, AChildThatKeepsTheOutputOpenDoesNotHoldTheRunPastItsLimit) {
    auto started = Clock::now();
    NetworkSystem::ToolRun run = Windows::RunCaptured(StandIn(), L"orphan", std::chrono::seconds(2));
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

TEST(CapturedRun, AProgramThatCannotStartThrows) {
    EXPECT_THROW(static_cast<void>(Windows::RunCaptured(L"C:\\windows\\system32\\vd-no-such-tool.exe", L"x",
                                                        NetworkSystem::NetshLimit)),
                 std::runtime_error);
}

}  // namespace
