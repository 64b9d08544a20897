#pragma once
// The tray window's way to the agent: one pipe exchange on a thread of the system's pool, whose
// outcome comes back through a callback on that thread, exactly once per call.
#include <chrono>
#include <functional>
#include <optional>

#include "core/api/IpcMessages.h"

namespace Veridane::Ui::IpcClient {

// reply is none when no agent answered (none running, time-out, a server that is not the
// service, an unreadable reply); serviceInstalled is true whenever a reply came, else whether
// the service control manager knows the service.
using Callback = std::function<void(std::optional<Api::IpcResponse> reply, bool serviceInstalled)>;

// Returns at once. The callback runs on the call's thread and must not touch windows.
void Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout, Callback callback);

}  // namespace Veridane::Ui::IpcClient
