#pragma once
// The Windows service "Veridane": the process hands itself to the service control manager,
// which starts and stops the hosted agent. Two queries serve every role of the program.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace Veridane::Platform {

// What the service host drives. Creating (the factory), Start and Stop may throw: the host
// logs the error and reports the service stopped.
class HostedAgent {
public:
    virtual ~HostedAgent() = default;
    virtual void Start() = 0;
    // Returns once the agent has shut down, well within the stop's wait hint, with every pipe
    // instance it held closed: the process ends right after the stopped report, whatever the
    // agent's threads still wait for.
    virtual void Stop() = 0;
    // Wakes the agent's loop; called from the service control thread.
    virtual void Nudge(std::string_view reason) noexcept = 0;
};

using AgentFactory = std::function<std::unique_ptr<HostedAgent>()>;

namespace ServiceHost {

inline constexpr std::string_view ServiceName = "Veridane";

// Runs the service until it stops, and then ends the process at once; 1 when the service
// control manager did not start this process.
[[nodiscard]] int Run(AgentFactory factory);

// The running service's process id; 0 unless the service reports running.
[[nodiscard]] std::uint32_t ProcessId();

// The service exists and this caller may query it.
[[nodiscard]] bool Installed();

}  // namespace ServiceHost

}  // namespace Veridane::Platform
