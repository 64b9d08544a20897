#include "platform/ServiceProcess.h"

#include <mutex>
#include <optional>

#include "platform/Processes.h"
#include "platform/ServiceHost.h"

namespace Veridane::Platform::ServiceProcess {

namespace {

// The service's process as last verified; let go when another is verified, and at exit.
struct Verified {
    std::mutex Mutex;
    std::optional<Process> Service;
};

Verified& Last() {
    static Verified verified;
    return verified;
}

}  // namespace

bool IsRunningService(std::uint32_t processId) {
    if (processId == 0) return false;
    Verified& last = Last();
    {
        std::lock_guard lock(last.Mutex);
        if (last.Service && last.Service->Running()) {
            if (last.Service->Id() == processId) return true;
        } else {
            last.Service.reset();
        }
    }
    // Opened before the manager is asked: an id the manager names could pass to another
    // process before it was opened, while one held open stays the process the manager meant.
    std::optional<Process> candidate = Processes::Follow(processId);
    if (ServiceHost::ProcessId() != processId) return false;
    // A service process this user may not open is believed on the manager's word alone, as
    // before there was anything to hold, and asked about again next time.
    if (!candidate) return true;
    if (!candidate->Running()) return false;
    std::lock_guard lock(last.Mutex);
    last.Service = std::move(candidate);
    return true;
}

}  // namespace Veridane::Platform::ServiceProcess
