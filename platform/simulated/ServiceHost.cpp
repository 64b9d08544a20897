/*
 * Simulates the service control manager around ServiceHost, with the SimulatedService controls
 * tests use to program and inspect it. One Manager, reached through Shared, holds the installed
 * flag, the last state and process id, every status report and the counters, all under Mutex. Run
 * accepts one start programmed with SetStartedByManager, runs a ServiceLifecycle whose callbacks
 * write into the Manager, and publishes it in Running so Control can forward controls to it.
 * ControlMutex, always taken before Mutex, keeps Run from clearing Running and destroying the
 * lifecycle while a control is handled.
 */
#include "platform/ServiceHost.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Log.h"
#include "platform/Processes.h"
#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedService.h"

namespace Veridane::Platform {

namespace {

constexpr std::uint32_t FailedServiceControllerConnect = 1063;
constexpr std::uint32_t ServiceNotActive = 1062;

struct Manager {
    std::mutex Mutex;
    // Held while a control is handled, so the host cannot end under it.
    std::mutex ControlMutex;
    std::condition_variable Changed;
    bool Installed = false;
    // What ProcessId answers from: SetStatus writes these directly and each report overwrites
    // them.
    std::uint32_t State = ServiceValues::Stopped;
    std::uint32_t ProcessId = 0;
    bool StartedByManager = false;
    std::vector<ServiceStatusReport> Reports;
    int RestartPolicyWrites = 0;
    int ProcessIdQueries = 0;
    // Taken out by the next ProcessId call, so it runs at most once per AfterNextProcessIdQuery.
    std::function<void()> AfterProcessIdQuery;
    // The reports sent when the host ended its process; none while it has not.
    std::optional<std::size_t> EndedAfter;
    ServiceLifecycle* Running = nullptr;  // the host of this process, while it runs
};

Manager& Shared() {
    static Manager manager;
    return manager;
}

void Record(const ServiceStatusReport& report) {
    Manager& m = Shared();
    std::lock_guard lock(m.Mutex);
    m.Reports.push_back(report);
    // The report's state becomes the manager's; any state but Stopped carries this process's
    // simulated id from the process table.
    m.State = report.CurrentState;
    m.ProcessId = report.CurrentState == ServiceValues::Stopped ? 0 : Processes::CurrentId();
    m.Changed.notify_all();
}

void CountRestartPolicy() {
    std::lock_guard lock(Shared().Mutex);
    ++Shared().RestartPolicyWrites;
}

// The process would end here; the test's goes on, and the host returns once the service main
// routine has.
void EndProcess() {
    Manager& m = Shared();
    std::lock_guard lock(m.Mutex);
    // Example: 3 when the host ended its process right after its third report.
    m.EndedAfter = m.Reports.size();
    m.Changed.notify_all();
}

}  // namespace

int ServiceHost::Run(AgentFactory factory) {
    Manager& m = Shared();
    {
        std::lock_guard lock(m.Mutex);
        if (!m.StartedByManager) {
            Core::Log::Error(ServiceLifecycle::DispatcherRefused(FailedServiceControllerConnect));
            return 1;
        }
        // The flag is consumed: a second Run needs another SetStartedByManager.
        m.StartedByManager = false;
    }
    // Reports, restart-policy writes and the process end reach the Manager through these three
    // callbacks.
    ServiceLifecycle lifecycle({Record, CountRestartPolicy, EndProcess});
    {
        std::lock_guard lock(m.Mutex);
        m.Running = &lifecycle;
    }
    // The manager runs the service main routine on a thread of its own; the dispatcher
    // returns once the service has stopped.
    std::thread([&] { lifecycle.Main(factory); }).join();
    // Waits for a Control in progress before clearing Running, since lifecycle is destroyed when
    // Run returns; Control takes the same two mutexes in the same order.
    std::lock_guard control(m.ControlMutex);
    std::lock_guard lock(m.Mutex);
    m.Running = nullptr;
    return 0;
}

std::uint32_t ServiceHost::ProcessId() {
    Manager& m = Shared();
    std::uint32_t id = 0;
    std::function<void()> after;
    {
        std::lock_guard lock(m.Mutex);
        ++m.ProcessIdQueries;
        // Counts every call; the id is given only while installed and Running, 0 otherwise.
        id = m.Installed && m.State == ServiceValues::Running ? m.ProcessId : 0;
        after.swap(m.AfterProcessIdQuery);
    }
    // The hook runs after the lock is released, so it may call the SimulatedService setters, which
    // take the same non-recursive mutex.
    if (after) after();
    return id;
}

bool ServiceHost::Installed() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Installed;
}

namespace Simulated::SimulatedService {

// Running is left as it is, so a host still running keeps receiving controls.
void Reset() {
    Manager& m = Shared();
    std::lock_guard lock(m.Mutex);
    m.Installed = false;
    m.State = ServiceValues::Stopped;
    m.ProcessId = 0;
    m.StartedByManager = false;
    m.Reports.clear();
    m.RestartPolicyWrites = 0;
    m.ProcessIdQueries = 0;
    m.AfterProcessIdQuery = nullptr;
    m.EndedAfter.reset();
}

void SetInstalled(bool installed) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Installed = installed;
}

void SetStatus(std::uint32_t state, std::uint32_t processId) {
    std::lock_guard lock(Shared().Mutex);
    Shared().State = state;
    Shared().ProcessId = processId;
}

void SetStartedByManager(bool started) {
    std::lock_guard lock(Shared().Mutex);
    Shared().StartedByManager = started;
}

std::vector<ServiceStatusReport> Reports() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Reports;
}

int RestartPolicyWrites() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().RestartPolicyWrites;
}

int ProcessIdQueries() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().ProcessIdQueries;
}

void AfterNextProcessIdQuery(std::function<void()> change) {
    std::lock_guard lock(Shared().Mutex);
    Shared().AfterProcessIdQuery = std::move(change);
}

std::optional<std::size_t> ProcessEndedAfter() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().EndedAfter;
}

bool WaitForState(std::uint32_t state, std::chrono::milliseconds limit) {
    Manager& m = Shared();
    std::unique_lock lock(m.Mutex);
    // A host must also be running, so a state set by SetStatus alone never satisfies the wait.
    return m.Changed.wait_for(lock, limit, [&] { return m.Running && m.State == state; });
}

std::uint32_t Control(std::uint32_t control, std::uint32_t eventType) {
    // Held for the whole call so Run cannot clear Running and destroy the host while Handle runs;
    // Mutex is released before Handle so the host's reports can take it.
    std::lock_guard dispatch(Shared().ControlMutex);
    ServiceLifecycle* running = nullptr;
    {
        std::lock_guard lock(Shared().Mutex);
        running = Shared().Running;
    }
    if (!running) return ServiceNotActive;
    return running->Handle(control, eventType);
}

}  // namespace Simulated::SimulatedService

}  // namespace Veridane::Platform
