#pragma once
// The service's life between the service control manager's start and its stop, apart from
// the Windows calls: the status reports with their check points, the control answers, and the
// agent's creation, start and stop. Both builds drive it; the Windows build from the service
// main routine and the control handler.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ServiceHost.h"

namespace Veridane::Platform {

// The values of SERVICE_STATUS as one report sends them.
struct ServiceStatusReport {
    std::uint32_t ServiceType = 0;
    std::uint32_t CurrentState = 0;
    std::uint32_t ControlsAccepted = 0;
    std::uint32_t Win32ExitCode = 0;
    std::uint32_t ServiceSpecificExitCode = 0;
    std::uint32_t CheckPoint = 0;
    std::uint32_t WaitHint = 0;
};

namespace ServiceValues {
inline constexpr std::uint32_t OwnProcess = 0x10;
inline constexpr std::uint32_t Stopped = 1;
inline constexpr std::uint32_t StartPending = 2;
inline constexpr std::uint32_t StopPending = 3;
inline constexpr std::uint32_t Running = 4;
// Stop, shutdown and power events.
inline constexpr std::uint32_t AcceptedControls = 0x45;
inline constexpr std::uint32_t StartWaitHint = 5000;
inline constexpr std::uint32_t StopWaitHint = 8000;

inline constexpr std::uint32_t ControlStop = 1;
inline constexpr std::uint32_t ControlInterrogate = 4;
inline constexpr std::uint32_t ControlShutdown = 5;
inline constexpr std::uint32_t ControlPowerEvent = 13;
inline constexpr std::uint32_t PowerResumeAutomatic = 18;
inline constexpr std::uint32_t CallNotImplemented = 120;
// A stop after a failure: ERROR_SERVICE_SPECIFIC_ERROR with a code of our own, so that Windows
// applies the restart policy to it as to a crash.
inline constexpr std::uint32_t ServiceSpecificError = 1066;
inline constexpr std::uint32_t AgentFailed = 1;
}  // namespace ServiceValues

class ServiceLifecycle {
public:
    struct Hooks {
        // Hands one report to the service control manager; its outcome is not looked at.
        std::function<void(const ServiceStatusReport&)> SetStatus;
        // Sets the restart-on-failure policy; called before the agent is created, so that a
        // failed start is restarted too.
        std::function<void()> EnsureRestartOnFailure;
        // Ends the process at once, right after the stopped report, with nothing torn down: no
        // thread of the agent's still in a call that cannot be cancelled holds it, and a new start
        // of the service never meets it.
        std::function<void()> EndProcess;
    };

    explicit ServiceLifecycle(Hooks hooks) : hooks_(std::move(hooks)) {}
    ServiceLifecycle(const ServiceLifecycle&) = delete;
    ServiceLifecycle& operator=(const ServiceLifecycle&) = delete;

    // From the start-pending report to the stopped report, and the end of the process.
    void Main(const AgentFactory& factory);
    // The control handler's answer: 0, or 120 for a control the service does not take.
    [[nodiscard]] std::uint32_t Handle(std::uint32_t control, std::uint32_t eventType);
    // `failed` marks a stopped report as the end of a failure (a non-zero exit code).
    void Report(std::uint32_t state, std::uint32_t waitHint, bool failed = false);

    // The line logged when the dispatcher refuses a process the manager did not start.
    static std::string DispatcherRefused(std::uint32_t error);

private:
    void WaitForStop();

    Hooks hooks_;
    std::mutex mutex_;
    std::condition_variable stopChanged_;
    bool stopSet_ = false;
    // Advanced by every pending report and never reset.
    std::uint32_t checkPoint_ = 0;
    // Kept until the process ends, so a late power event never meets a destroyed agent.
    std::unique_ptr<HostedAgent> agent_;
};

}  // namespace Veridane::Platform
