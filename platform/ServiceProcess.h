#pragma once
// Whether a process is the running service "Veridane", as the tray asks of every pipe server.
// The service's process, once the service control manager has named it, is held open: while it
// is held its id can name no other process, so as long as it runs the id alone answers, and the
// manager is asked again only for another id or once that process has ended.
#include <cstdint>

namespace Veridane::Platform::ServiceProcess {

// Safe to call from several threads at once.
[[nodiscard]] bool IsRunningService(std::uint32_t processId);

}  // namespace Veridane::Platform::ServiceProcess
