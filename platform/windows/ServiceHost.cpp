/*
 * Runs the process as a Windows service. Run fills the process-wide HostState with the agent
 * factory and a ServiceLifecycle whose hooks report status, set the restart policy and end the
 * process, then hands the thread to the service control dispatcher. The dispatcher calls
 * ServiceMain, which registers Handler, opens the process to signed-in users and runs the
 * lifecycle; Handler passes every control to that same lifecycle. ProcessId and Installed ask the
 * service control manager about this service, and any process may call them.
 */
#include "platform/ServiceHost.h"

#include <windows.h>

#include <memory>
#include <string>

#include "core/Log.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/Processes.h"
#include "platform/ServiceLifecycle.h"
#include "platform/windows/Native.h"
#include "platform/windows/RecognisableProcess.h"
#include "platform/windows/RestartPolicy.h"

namespace Veridane::Platform {

namespace {

using Os::Windows::UniqueService;
namespace Native = Windows::Native;

// Fixes the size of the structure QueryServiceStatusEx fills in ProcessId.
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// Process-wide: the service control manager's callbacks carry no context of ours. Never
// destroyed: the process ends at once after the stopped report, with the agent as it is.
struct HostState {
    AgentFactory Factory;
    std::unique_ptr<ServiceLifecycle> Lifecycle;
    std::atomic<SERVICE_STATUS_HANDLE> StatusHandle{nullptr};
};

HostState& Host() {
    static HostState& state = *new HostState;
    return state;
}

[[noreturn]] void EndProcess() { Processes::EndThisProcess(0); }

const std::wstring& WideName() {
    static const std::wstring name = Os::Windows::Wide(ServiceHost::ServiceName);
    return name;
}

void SetStatus(const ServiceStatusReport& report) {
    // The fields go in SERVICE_STATUS order; a failed report is ignored.
    SERVICE_STATUS status{report.ServiceType,   report.CurrentState,
                          report.ControlsAccepted, report.Win32ExitCode,
                          report.ServiceSpecificExitCode, report.CheckPoint,
                          report.WaitHint};
    (void)Native::SetServiceStatus(Host().StatusHandle.load(), &status);
}

// Returns quietly if the manager or the service cannot be opened. Only a failed actions call is
// logged.
void EnsureRestartOnFailure() {
    UniqueService manager(Native::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return;
    UniqueService service(Native::OpenServiceW(manager.get(), WideName().c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service) return;
    // Kept in scope across both calls, because FailureActions points into its Actions.
    Windows::RestartPolicy policy;
    if (!Native::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &policy.FailureActions)) {
        Core::Log::Warn("Could not set the service's restart policy (error " + std::to_string(Native::LastError()) + ")");
    }
    (void)Native::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &policy.NonCrashFailures);
}

void LetTraysRecogniseTheService() {
    DWORD error = Windows::LetSignedInUsersRecognise(Native::GetCurrentProcess());
    if (error != ERROR_SUCCESS) {
        Core::Log::Warn("Could not let signed-in users' tray apps recognise the service process (error " +
                        std::to_string(error) + ")");
    }
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
    // Run sets Lifecycle before the dispatcher starts, so it exists by the time any control
    // arrives.
    return Host().Lifecycle->Handle(control, eventType);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    HostState& host = Host();
    // Stored before Main, so the lifecycle's status reports go to this service's handle.
    host.StatusHandle = Native::RegisterServiceCtrlHandlerExW(WideName().c_str(), Handler, nullptr);
    // Before the agent serves the pipe, so that a tray's first call can already hold the process.
    LetTraysRecogniseTheService();
    host.Lifecycle->Main(host.Factory);
}

}  // namespace

int ServiceHost::Run(AgentFactory factory) {
    HostState& host = Host();
    host.Factory = std::move(factory);
    host.Lifecycle =
        std::make_unique<ServiceLifecycle>(ServiceLifecycle::Hooks{SetStatus, EnsureRestartOnFailure, EndProcess});
    // A copy, because the table needs a writable name.
    std::wstring name = WideName();
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    // The dispatcher returns once the service has stopped, which may come before the service main
    // routine's own end of the process.
    if (Native::StartServiceCtrlDispatcherW(table)) EndProcess();
    Core::Log::Error(ServiceLifecycle::DispatcherRefused(Native::LastError()));
    return 1;
}

std::uint32_t ServiceHost::ProcessId() {
    UniqueService manager(Native::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 0;
    UniqueService service(Native::OpenServiceW(manager.get(), WideName().c_str(), SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!Native::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                      sizeof(status), &needed)) {
        return 0;
    }
    // 0 when any step fails, and in every state but running.
    return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

bool ServiceHost::Installed() {
    UniqueService manager(Native::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    UniqueService service(Native::OpenServiceW(manager.get(), WideName().c_str(), SERVICE_QUERY_STATUS));
    // False also when the service exists but cannot be opened.
    return static_cast<bool>(service);
}

}  // namespace Veridane::Platform
