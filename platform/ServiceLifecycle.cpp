/*
 * Drives the service's life from start-pending to stopped through three hooks, so one sequence
 * serves both builds. Main reports start-pending, tries to secure the data folder and sets the
 * restart policy. It then creates and starts the agent, reports running and blocks until Handle
 * records a stop or shutdown. After that it stops the agent, sends the last report and ends the
 * process. One mutex guards the check point, the stop flag and the agent, which Handle reads from
 * the control thread.
 */
#include "platform/ServiceLifecycle.h"

#include <exception>

#include "core/ConfigStore.h"
#include "core/Log.h"

namespace Veridane::Platform {

using namespace ServiceValues;

// Only pending states carry a check point: a start-pending then a stop-pending report send 1 and
// 2, while running and stopped send 0. The counter is read under the mutex because Main and the
// control thread both report.
void ServiceLifecycle::Report(std::uint32_t state, std::uint32_t waitHint, bool failed) {
    ServiceStatusReport report;
    report.ServiceType = OwnProcess;
    report.CurrentState = state;
    if (failed) {
        report.Win32ExitCode = ServiceSpecificError;
        report.ServiceSpecificExitCode = AgentFailed;
    }
    // Nothing can be stopped before the agent is up.
    report.ControlsAccepted = state == StartPending ? 0 : AcceptedControls;
    report.WaitHint = waitHint;
    {
        std::lock_guard lock(mutex_);
        if (state != Stopped && state != Running) report.CheckPoint = ++checkPoint_;
    }
    hooks_.SetStatus(report);
}

void ServiceLifecycle::Main(const AgentFactory& factory) {
    Report(StartPending, StartWaitHint);
    // Before anything is logged: a log folder that is not the service's is left for a safe one.
    try {
        Core::ConfigStore::Secure();
    } catch (const std::exception& error) {
        Core::Log::Error("Could not restrict the data folder", error);
        if (Core::ConfigStore::HeldBack())
            Core::Log::Warn("Nothing is saved or installed in the data folder until it can be restricted; the log is "
                            "kept in " + Core::Log::Path().value_or(""));
    }
    // Set before the factory runs, so a creation or Start that throws below is restarted as well.
    hooks_.EnsureRestartOnFailure();
    try {
        std::unique_ptr<HostedAgent> created = factory();
        HostedAgent* agent = created.get();
        {
            std::lock_guard lock(mutex_);
            // Stored under the lock before Start, so a resume that arrives during Start can
            // already reach Nudge; Main goes on through the raw pointer outside the lock.
            agent_ = std::move(created);
        }
        agent->Start();
        Report(Running, 0);
        WaitForStop();
        // The DNS settings stay as they are.
        agent->Stop();
    } catch (const std::exception& error) {
        // Creation, Start and Stop all land here when they throw: the stopped report carries the
        // failure code so the restart policy applies, and the normal stopped report is skipped.
        Core::Log::Error("The service stopped unexpectedly", error);
        Report(Stopped, 0, true);
        hooks_.EndProcess();
        return;
    }
    Report(Stopped, 0);
    hooks_.EndProcess();
}

// Stop and shutdown only report stop-pending and release WaitForStop; the agent is stopped on
// Main's thread, so this returns at once.
std::uint32_t ServiceLifecycle::Handle(std::uint32_t control, std::uint32_t eventType) {
    switch (control) {
    case ControlStop:
    case ControlShutdown:
        Report(StopPending, StopWaitHint);
        {
            std::lock_guard lock(mutex_);
            stopSet_ = true;
        }
        stopChanged_.notify_all();
        return 0;
    case ControlInterrogate:
        return 0;
    case ControlPowerEvent:
        if (eventType == PowerResumeAutomatic) {
            std::lock_guard lock(mutex_);
            if (agent_) agent_->Nudge("resumed from sleep");
        }
        return 0;
    default:
        return CallNotImplemented;
    }
}

std::string ServiceLifecycle::DispatcherRefused(std::uint32_t error) {
    return "The service control manager did not start this process (error " + std::to_string(error) +
           "). Use --agent to run it in a console.";
}

void ServiceLifecycle::WaitForStop() {
    std::unique_lock lock(mutex_);
    // The predicate covers a stop that came before the wait began, and spurious wake-ups.
    stopChanged_.wait(lock, [this] { return stopSet_; });
}

}  // namespace Veridane::Platform
