#include "agent/IpcServer.h"

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"

namespace Veridane::Agent {

void IpcServer::Start(std::stop_token token) {
    listener_ = Platform::Pipe::Listen({Listening, limit_, CreateRetry}, std::move(token));
    running_ = Servers;
    for (std::size_t i = 0; i < Servers; ++i) threads_.emplace_back([this] { Work(); });
}

void IpcServer::Work() {
    for (;;) {
        Platform::PipeNext next = listener_->Next();
        if (next.CreateError) {
            Core::Log::Error("Could not open the tray app's pipe", *next.CreateError);
            continue;
        }
        if (!next.Request) break;
        Serve(*next.Request);
    }
    --running_;
}

void IpcServer::Serve(Platform::PipeRequest& request) {
    try {
        auto decoded = Api::ApiJson::Decode<Api::IpcRequest>(request.Line());
        if (!decoded.Ok()) return;
        // The command has no time limit; the reply is written within the connection's.
        Api::IpcResponse reply = agent_.Handle(decoded.Value.value_or(Api::IpcRequest{}), request.ClientProcessId());
        request.Reply(Api::ApiJson::Encode(reply));
    } catch (...) {
        // A connection that fails is closed without a word; the agent is not affected.
    }
}

}  // namespace Veridane::Agent
