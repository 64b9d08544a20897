#include "agent/IpcServer.h"

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"

namespace Veridane::Agent {

IpcServer::~IpcServer() {
    for (;;) {
        std::future<void> listener;
        {
            std::lock_guard lock(lock_);
            if (listeners_.empty()) return;
            listener = std::move(listeners_.front());
            listeners_.pop_front();
        }
        if (listener.valid()) listener.wait();
    }
}

void IpcServer::Start(std::stop_token token) {
    agentStop_ = token;
    stopListening_.emplace(token, std::function<void()>([this] { listening_.request_stop(); }));
    // One listener first: the others start once it holds the first instance of the name.
    std::lock_guard lock(lock_);
    Spawn();
}

void IpcServer::Spawn() {
    listeners_.remove_if(
        [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ++waiting_;
    listeners_.push_back(std::async(std::launch::async, [this] { Listen(listening_.get_token()); }));
}

std::unique_ptr<Platform::PipeServerEnd> IpcServer::Create(std::stop_token token) {
    for (;;) {
        if (token.stop_requested()) return nullptr;
        bool first;
        {
            std::lock_guard lock(lock_);
            first = !created_;
        }
        auto created = Platform::Pipe::CreateServer(first);
        if (created.End) {
            std::lock_guard lock(lock_);
            if (!created_) {
                created_ = true;
                // The name is ours: the other listeners join.
                for (std::size_t i = 1; i < Listeners; ++i) Spawn();
            }
            return std::move(created.End);
        }
        Core::Log::Error("Could not open the tray app's pipe",
                         created.Error ? *created.Error
                                       : Platform::PipeError(Platform::PipeErrorKind::Io, "No pipe was created"));
        if (Core::Deadline(token, CreateRetry).Sleep()) return nullptr;
    }
}

void IpcServer::Listen(std::stop_token token) {
    for (;;) {
        auto end = Create(token);
        if (!end) break;
        auto waited = end->WaitForClient(Core::Deadline(token));
        if (waited) {
            if (waited->Kind() == Platform::PipeErrorKind::Io) continue;
            // Stopped, or a failure that is not the client's: every listener ends.
            listening_.request_stop();
            break;
        }
        {
            std::lock_guard lock(lock_);
            // The last waiting listener took a client: more wait in its place.
            if (--waiting_ == 0 && !token.stop_requested())
                for (std::size_t i = 0; i < Growth; ++i) Spawn();
        }
        Serve(std::move(end), agentStop_);
        if (!StayAfterServing()) return;
    }
    std::lock_guard lock(lock_);
    --waiting_;
}

bool IpcServer::StayAfterServing() {
    std::lock_guard lock(lock_);
    if (waiting_ >= Listeners) return false;
    ++waiting_;
    return true;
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
