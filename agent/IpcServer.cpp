#include "agent/IpcServer.h"

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"

namespace Veridane::Agent {

IpcServer::~IpcServer() {
    if (acceptTask_.valid()) acceptTask_.wait();
    std::lock_guard lock(connectionsLock_);
    for (auto& connection : connections_) connection.wait();
}

void IpcServer::Start(std::stop_token token) {
    acceptTask_ = std::async(std::launch::async, [this, token] { Accept(token); });
}

void IpcServer::Accept(std::stop_token token) {
    bool first = true;
    while (!token.stop_requested()) {
        auto created = Platform::Pipe::CreateServer(first);
        if (!created.End) {
            Core::Log::Error("Could not open the tray app's pipe",
                             created.Error ? *created.Error
                                           : Platform::PipeError(Platform::PipeErrorKind::Io, "No pipe was created"));
            if (Core::Deadline(token, CreateRetry).Sleep()) return;
            continue;
        }
        first = false;
        auto waited = created.End->WaitForClient(Core::Deadline(token));
        if (waited) {
            if (waited->Kind() == Platform::PipeErrorKind::Io) continue;
            // Stopped, or a failure that is not the client's: the loop ends.
            return;
        }
        Spawn(std::move(created.End), token);
    }
}

void IpcServer::Spawn(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token) {
    std::lock_guard lock(connectionsLock_);
    connections_.remove_if(
        [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    connections_.push_back(std::async(std::launch::async, [this, end = std::move(end), token]() mutable {
        Serve(std::move(end), token);
    }));
}

void IpcServer::Serve(std::unique_ptr<Platform::PipeServerEnd> end, std::stop_token token) {
    try {
        // Reading the request and writing the reply share one limit; the command has none.
        Core::Deadline limit(token, ConnectionLimit);
        auto line = Platform::Pipe::ReadLine(*end, limit);
        if (!line.Text) return;
        auto decoded = Core::ApiJson::Decode<Core::IpcRequest>(*line.Text);
        if (!decoded.Ok()) return;
        Core::IpcRequest request = decoded.Value.value_or(Core::IpcRequest{});
        std::uint32_t pid = Platform::Pipe::ClientProcessId(*end);
        Core::IpcResponse reply = agent_.Handle(request, pid);
        if (Platform::Pipe::WriteLine(*end, Core::ApiJson::Encode(reply), limit)) return;
        (void)end->Drain(limit);
    } catch (...) {
        // A connection that fails is closed without a word; the agent is not affected.
    }
}

}  // namespace Veridane::Agent
