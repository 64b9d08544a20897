#pragma once
// Control of the simulated service control manager, for tests: whether the service is
// installed and what it reports, whether ServiceHost::Run was started by the manager, the
// reports a hosted service sends, the controls sent to it, and how often it was asked for the
// service's process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/ServiceLifecycle.h"

namespace Veridane::Platform::Simulated::SimulatedService {

// Not installed, stopped, no reports; Run is not started by the manager.
void Reset();
void SetInstalled(bool installed);
// What the manager says of the service when no host of this process runs it.
void SetStatus(std::uint32_t state, std::uint32_t processId);
// Whether the next ServiceHost::Run counts as started by the service control manager.
void SetStartedByManager(bool started);

// Every report of hosts in this process, in order.
[[nodiscard]] std::vector<ServiceStatusReport> Reports();
// How many reports there were when a host ended its process (as the Windows host does right
// after the stopped report); none while none has.
[[nodiscard]] std::optional<std::size_t> ProcessEndedAfter();
// How often the restart policy was set.
[[nodiscard]] int RestartPolicyWrites();
// How often ServiceHost::ProcessId asked the manager.
[[nodiscard]] int ProcessIdQueries();
// Runs `change` once, right after the next ServiceHost::ProcessId has taken its answer and
// before the caller has it: the service changes while that answer is on its way.
void AfterNextProcessIdQuery(std::function<void()> change);
// Waits until the running host has reported that state; false after `limit`.
[[nodiscard]] bool WaitForState(std::uint32_t state, std::chrono::milliseconds limit);
// Sends a control to the running host, as the dispatcher does; 1062 (not active) when none runs.
[[nodiscard]] std::uint32_t Control(std::uint32_t control, std::uint32_t eventType = 0);

}  // namespace Veridane::Platform::Simulated::SimulatedService
