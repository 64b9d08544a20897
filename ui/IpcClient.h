#pragma once
// The tray window's way to the agent: one pipe exchange on a worker thread of the client's own,
// whose outcome comes back through a callback on that thread, exactly once per call.
#include <chrono>
#include <functional>
#include <optional>

#include "core/api/IpcMessages.h"
#include "ui/CallWorkers.h"

namespace Veridane::Ui::IpcClient {

// reply is none when no agent answered (none running, time-out, a server that is not the
// service, an unreadable reply); serviceInstalled is true whenever a reply came, else whether
// the service control manager knows the service.
using Callback = std::function<void(std::optional<Api::IpcResponse> reply, bool serviceInstalled)>;

// Returns at once, the exchange running on a worker within `timeout` from now (a wait for a
// free worker included); the callback runs on that worker and must not touch windows. The
// window's "status" polls have a worker of their own, so that no command, however long the
// agent or the service takes over it, holds up the status; the commands share a few. Only
// when no worker can be had does the exchange run here, callback and all, before Call returns.
void Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout, Callback callback);

// The same on the given workers (tests bring their own).
void CallOn(CallWorkers& workers, Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
            Callback callback);

}  // namespace Veridane::Ui::IpcClient
