#include "ui/IpcClient.h"

#include <exception>

#include "base/Sync.h"
#include "core/Log.h"
#include "platform/Pipe.h"
#include "platform/ServiceHost.h"

namespace Veridane::Ui::IpcClient {

namespace {

// A worker waits this long for its next call before it ends: longer than the hidden window's
// poll (15 s), so that the idle tray keeps the one worker of its polls instead of starting a
// thread for each, while the workers of a burst of commands are gone soon after it.
constexpr std::chrono::seconds IdleFor{20};

// At most one poll is in flight at a time.
CallWorkers& Polls() {
    static CallWorkers workers(1, IdleFor);
    return workers;
}

// The user's commands come a click at a time: four at once is more than a user makes while
// the agent works on one.
CallWorkers& Commands() {
    static CallWorkers workers(4, IdleFor);
    return workers;
}

bool Installed() {
    try {
        return Platform::ServiceHost::Installed();
    } catch (...) {
        return false;
    }
}

void Exchange(const Api::IpcRequest& request, bool verifyServer, const Base::Deadline& deadline,
              const Callback& callback) {
    std::optional<Api::IpcResponse> reply;
    try {
        reply = Platform::Pipe::Call(request, verifyServer, deadline);
    } catch (...) {
        // Whatever went wrong, the window hears of it as no reply: it waits for one callback.
        reply.reset();
    }
    // The service control manager is asked only when the agent did not answer.
    bool installed = reply ? true : Installed();
    try {
        callback(std::move(reply), installed);
    } catch (const std::exception& error) {
        Core::Log::Error("Handing over a pipe reply failed", error);
    } catch (...) {
        Core::Log::Error("Handing over a pipe reply failed");
    }
}

}  // namespace

void Call(Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout, Callback callback) {
    CallWorkers& workers = request.Command == "status" ? Polls() : Commands();
    CallOn(workers, std::move(request), verifyServer, timeout, std::move(callback));
}

void CallOn(CallWorkers& workers, Api::IpcRequest request, bool verifyServer, std::chrono::milliseconds timeout,
            Callback callback) {
    auto deadline = Base::Deadline::After(timeout);
    std::function<void()> work;
    try {
        work = [request, verifyServer, deadline, callback] { Exchange(request, verifyServer, deadline, callback); };
    } catch (...) {
        // No copy of what it needs: the exchange runs here rather than leave the caller without
        // its callback.
        return Exchange(request, verifyServer, deadline, callback);
    }
    // Runs here too when no worker can be had.
    workers.Run(std::move(work));
}

}  // namespace Veridane::Ui::IpcClient
