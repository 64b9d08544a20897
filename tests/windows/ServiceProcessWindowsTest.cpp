#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/windows/Unique.h"
#include "platform/Pipe.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/windows/ChildProcesses.h"
#include "tests/windows/TestServiceControl.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::RunTool;
using Testing::ServiceReports;

// Starts the installed test service and gives its process id, 0 when it did not come up.
std::uint32_t StartService() {
    Testing::ToolRun started = RunTool("sc.exe start Veridane");
    if (started.ExitCode != 0u || !ServiceReports(SERVICE_RUNNING)) return 0;
    return ServiceHost::ProcessId();
}

// The service's process as the tray's pipe client believes it, with Wine's service manager and
// real process handles: the running service's process alone, and after a restart only the new
// one. That a held process is believed without asking the manager again is shown on the
// simulated platform, which counts the manager's answers; nothing here can count them.
TEST(ServiceProcessWindows, OnlyTheRunningServicesProcessAndAfreshAfterARestart) {
    Testing::TempDir dir;
    Testing::LogCapture log;
    ASSERT_FALSE(ServiceHost::Installed());
    Testing::UninstallTestService uninstall;
    Testing::ToolRun created = RunTool("sc.exe create Veridane binPath= \"" + Testing::TestServiceProgram() + " " +
                                       (dir / "journal.txt") + " " + (dir / "service.log") + "\"");
    ASSERT_EQ(created.ExitCode, 0u) << created.Output;

    std::uint32_t first = StartService();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(ServiceProcess::IsRunningService(first));
    EXPECT_FALSE(ServiceProcess::IsRunningService(::GetCurrentProcessId())) << "a process that is not the service";
    EXPECT_TRUE(ServiceProcess::IsRunningService(first)) << "still the service after a refusal of another";
    Api::IpcRequest request;
    request.Command = "status";
    std::optional<Api::IpcResponse> reply = Pipe::Call(request, true, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Message, "status");

    // Held here until the end, so that no later process gets the first one's id.
    Os::Windows::UniqueHandle firstProcess(::OpenProcess(SYNCHRONIZE, FALSE, first));
    ASSERT_TRUE(firstProcess);
    Testing::ToolRun stopped = RunTool("sc.exe stop Veridane");
    ASSERT_EQ(stopped.ExitCode, 0u) << stopped.Output;
    ASSERT_TRUE(ServiceReports(SERVICE_STOPPED));
    ASSERT_EQ(::WaitForSingleObject(firstProcess.get(), 20000), WAIT_OBJECT_0);
    EXPECT_FALSE(ServiceProcess::IsRunningService(first)) << "the stopped service's process has ended";

    std::uint32_t second = StartService();
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, first);
    EXPECT_TRUE(ServiceProcess::IsRunningService(second));
    EXPECT_FALSE(ServiceProcess::IsRunningService(first));
    reply = Pipe::Call(request, true, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Message, "status");
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace Veridane::Platform
