#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/windows/Unique.h"
#include "platform/Pipe.h"
#include "platform/Processes.h"
#include "platform/ServiceHost.h"
#include "platform/windows/RestartPolicy.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/ChildProcesses.h"
#include "tests/windows/TestServiceControl.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::Eventually;
using Testing::RunTool;
using Testing::ServiceReports;
using Testing::ServiceStatus;

std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(Testing::ReadFile(path));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Installed, started and stopped through Wine's service manager. The test program stays
// alive all along, which keeps Wine from ending the service on its own.
TEST(ServiceHostWindows, LifeThroughTheServiceManager) {
    Testing::TempDir dir;
    std::string journal = dir / "journal.txt";
    std::string log = dir / "service.log";
    ASSERT_FALSE(ServiceHost::Installed());
    ASSERT_EQ(ServiceHost::ProcessId(), 0u);

    Testing::UninstallTestService uninstall;
    Testing::ToolRun created = RunTool("sc.exe create Veridane binPath= \"" + Testing::TestServiceProgram() + " " +
                                       journal + " " + log + "\"");
    ASSERT_EQ(created.ExitCode, 0u) << created.Output;
    EXPECT_TRUE(ServiceHost::Installed());
    EXPECT_EQ(ServiceHost::ProcessId(), 0u) << "installed, not running";

    Testing::ToolRun started = RunTool("sc.exe start Veridane");
    ASSERT_EQ(started.ExitCode, 0u) << started.Output;
    // The service has a process while it still reports start-pending; running comes after.
    ASSERT_TRUE(ServiceReports(SERVICE_RUNNING))
        << "state " << (ServiceStatus() ? ServiceStatus()->dwCurrentState : 0);
    std::uint32_t pid = ServiceHost::ProcessId();
    EXPECT_NE(pid, ::GetCurrentProcessId());
    EXPECT_EQ(Processes::FileName(pid), "vd_test_service.exe");
    std::optional<SERVICE_STATUS_PROCESS> running = ServiceStatus();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(running->dwCheckPoint, 0u);
    EXPECT_EQ(running->dwControlsAccepted, 0x45u);
    EXPECT_EQ(running->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

    // The agent was started while the service reported start-pending, and serves the pipe:
    // a verified call accepts the service's own pipe.
    ASSERT_TRUE(Eventually([&] { return !LinesOf(journal).empty(); }));
    EXPECT_EQ(LinesOf(journal)[0], "start state=2 checkpoint=1 waithint=5000 controls=0");
    Api::IpcRequest request;
    std::optional<Api::IpcResponse> reply = Pipe::Call(request, true, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Message, "status");

    Testing::ToolRun queried = RunTool("sc.exe query Veridane");
    EXPECT_EQ(queried.ExitCode, 0u);
    EXPECT_THAT(queried.Output, ::testing::HasSubstr("RUNNING"));

    Testing::ToolRun stopped = RunTool("sc.exe stop Veridane");
    EXPECT_EQ(stopped.ExitCode, 0u) << stopped.Output;
    ASSERT_TRUE(ServiceReports(SERVICE_STOPPED));
    std::optional<SERVICE_STATUS_PROCESS> end = ServiceStatus();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->dwCheckPoint, 0u);
    EXPECT_EQ(end->dwWin32ExitCode, 0u);
    EXPECT_EQ(ServiceHost::ProcessId(), 0u);
    EXPECT_EQ(LinesOf(journal), (std::vector<std::string>{"start state=2 checkpoint=1 waithint=5000 controls=0",
                                                         "stop state=3 checkpoint=2 waithint=8000 controls=69"}));
    // Wine takes the restart policy without complaint (and keeps none of it): no warning.
    std::string written = Testing::ReadFile(log);
    EXPECT_EQ(written.find("restart policy"), std::string::npos) << written;
    EXPECT_EQ(written.find("error"), std::string::npos) << written;

    Testing::ToolRun deleted = RunTool("sc.exe delete Veridane");
    EXPECT_EQ(deleted.ExitCode, 0u) << deleted.Output;
    EXPECT_TRUE(Eventually([] { return !ServiceHost::Installed(); }));
}

// The process ends right after the stopped report, also while its agent still waits for a thread
// that never ends: nothing of the agent is torn down, so nothing holds the process, and a new
// start of the service never meets it.
TEST(ServiceHostWindows, TheProcessEndsRightAfterTheStoppedReportWhateverItsAgentStillHolds) {
    Testing::TempDir dir;
    std::string journal = dir / "journal.txt";
    std::string log = dir / "service.log";
    Testing::UninstallTestService uninstall;
    Testing::ToolRun created = RunTool("sc.exe create Veridane binPath= \"" + Testing::TestServiceProgram() + " " +
                                       journal + " " + log + " hold\"");
    ASSERT_EQ(created.ExitCode, 0u) << created.Output;
    Testing::ToolRun started = RunTool("sc.exe start Veridane");
    ASSERT_EQ(started.ExitCode, 0u) << started.Output;
    ASSERT_TRUE(ServiceReports(SERVICE_RUNNING));
    std::optional<Process> process = Processes::Follow(ServiceHost::ProcessId());
    ASSERT_TRUE(process);

    Testing::ToolRun stopped = RunTool("sc.exe stop Veridane");
    EXPECT_EQ(stopped.ExitCode, 0u) << stopped.Output;
    ASSERT_TRUE(ServiceReports(SERVICE_STOPPED));
    EXPECT_TRUE(process->Wait(Base::Deadline::After(30s))) << "the service's process ended";
    EXPECT_EQ(process->ExitCode(), 0u);
    EXPECT_EQ(LinesOf(journal).size(), 2u) << "started and stopped once";
}

TEST(ServiceHostWindows, StartedFromAConsoleItExitsWithTheHint) {
    Testing::TempDir dir;
    std::string log = dir / "service.log";
    // Wine may hold the dispatcher call up to about ten seconds before it refuses.
    Testing::ToolRun run =
        RunTool("\"" + Testing::TestServiceProgram() + "\" " + (dir / "journal.txt") + " " + log, 60s);
    ASSERT_EQ(run.ExitCode, 1u);
    std::vector<std::string> lines = LinesOf(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("error The service control manager did not start this process "
                                              "(error 1063). Use --agent to run it in a console."));
    EXPECT_FALSE(Testing::ReadFile(dir / "journal.txt").size()) << "no agent was made";
}

TEST(ServiceHostWindows, RestartPolicyAsBuilt) {
    // Wine stores no failure actions, so the structures handed over are checked instead.
    Windows::RestartPolicy policy;
    const SERVICE_FAILURE_ACTIONSW& actions = policy.FailureActions;
    EXPECT_EQ(actions.dwResetPeriod, 86400u);
    EXPECT_EQ(actions.lpRebootMsg, nullptr);
    EXPECT_EQ(actions.lpCommand, nullptr);
    ASSERT_EQ(actions.cActions, 3u);
    struct Case {
        SC_ACTION_TYPE type;
        DWORD delay;
    };
    const Case expected[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(actions.lpsaActions[i].Type, expected[i].type) << i;
        EXPECT_EQ(actions.lpsaActions[i].Delay, expected[i].delay) << i;
    }
    EXPECT_TRUE(policy.NonCrashFailures.fFailureActionsOnNonCrashFailures);
}

}  // namespace
}  // namespace Veridane::Platform
