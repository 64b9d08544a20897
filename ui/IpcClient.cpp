#include "ui/IpcClient.h"

#include <exception>

#include "core/Log.h"
#include "os/ThreadPool.h"
#include "platform/Pipe.h"
#include "platform/ServiceHost.h"

namespace Veridane::Ui::IpcClient {

namespace {

bool Installed() {
    try {
        return Platform::ServiceHost::Installed();
    } catch (...) {
        return false;
    }
}

void Exchange(const Api::IpcRequest& request, bool verifyServer, std::chrono::milliseconds timeout,
              const Callback& callback) {
    std::optional<Api::IpcResponse> reply;
    try {
        reply = Platform::Pipe::Call(request, verifyServer, timeout);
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
    std::function<void()> work;
    try {
        work = [request, verifyServer, timeout, callback] { Exchange(request, verifyServer, timeout, callback); };
    } catch (...) {
        // No copy of what it needs: the exchange runs here rather than leave the caller without
        // its callback.
        return Exchange(request, verifyServer, timeout, callback);
    }
    // Runs here too when the pool has no thread to give.
    Os::ThreadPool::Run(std::move(work), Os::ThreadPool::Hold::MayBlock);
}

}  // namespace Veridane::Ui::IpcClient
