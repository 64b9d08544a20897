// The pipe's command table and the commands that need nothing more than the agent's fields.
#include <string_view>
#include <utility>

#include "agent/MonitorAgent.h"
#include "core/Log.h"

namespace Veridane::Agent {

namespace {

constexpr const char* SomethingWentWrong = "Something went wrong. It has been logged.";

// Logging what went wrong must not itself keep the reply from being sent.
void LogFailure(const std::string& command, const std::exception* error) noexcept {
    try {
        if (error) Core::Log::Error("Command " + command + " failed", *error);
        else Core::Log::Error("Command " + command + " failed");
    } catch (...) {
    }
}

}  // namespace

// Runs one command's work; whatever it lets escape is logged and answered.
template <class Work>
auto MonitorAgent::Answered(const Api::IpcRequest& request, Work work) -> decltype(work()) {
    const std::string command = request.Command.value_or("");
    try {
        return work();
    } catch (const std::exception& e) {
        LogFailure(command, &e);
    } catch (...) {
        LogFailure(command, nullptr);
    }
    return FailSafely(SomethingWentWrong);
}

Api::IpcResponse MonitorAgent::Handle(const Api::IpcRequest& request, std::uint32_t clientProcessId) {
    return Answered(request, [&] {
        const std::string command = request.Command.value_or("");
        if (!request.Command) return Fail("Unknown command.");
        if (command == "status") return Ok();
        if (command == "check") return CheckNow();
        if (command == "refresh") return Refresh();
        if (command == "apps") return AppActivity.Report(request, clientProcessId, Config.Get());
        if (command == "link.start") return StartLink();
        if (command == "link.cancel") return CancelLink();
        if (command == "link.code") return EnrollWithCode(request.Code.value_or(""));
        if (command == "monitoring.set") return SetMonitoring(request.Enabled.value_or(true));
        if (command == "network.request") return RequestNetwork();
        if (command == "disconnect") return Disconnect();
        if (command == "notice.dismiss") {
            Notice.Set(std::nullopt);
            return Ok();
        }
        return Fail("Unknown command.");
    });
}

MonitorAgent::Wait MonitorAgent::WaitsFor(const Api::IpcRequest& request) {
    // Linking and the trust request ask the service (completing a link takes the gate only for
    // a moment); the switch and the disconnect take the gate, and then may ask the service too.
    static constexpr std::pair<std::string_view, Wait> Waiting[] = {
        {"link.start", Wait::Service}, {"link.code", Wait::Service}, {"network.request", Wait::Service},
        {"monitoring.set", Wait::Gate}, {"disconnect", Wait::Gate}};
    if (!request.Command) return Wait::None;
    for (const auto& [command, wait] : Waiting)
        if (*request.Command == command) return wait;
    return Wait::None;
}

std::optional<Api::IpcResponse> MonitorAgent::AnswerAtOnce(const Api::IpcRequest& request) {
    return Answered(request, [&]() -> std::optional<Api::IpcResponse> {
        const std::string command = request.Command.value_or("");
        if (command == "link.start") return StartLinkAtOnce();
        if (command == "link.code") return EnrollWithCodeAtOnce(request.Code.value_or(""));
        if (command == "monitoring.set") return SetMonitoringAtOnce();
        if (command == "network.request") return RequestNetworkAtOnce();
        if (command == "disconnect") return DisconnectAtOnce(Config.Get());
        return std::nullopt;
    });
}

bool MonitorAgent::UsesClientProcess(const Api::IpcRequest& request) { return request.Command == "apps"; }

// Whatever a command let escape still gets an answer; should the status itself fail, the
// reply carries a fresh default status instead of none at all.
Api::IpcResponse MonitorAgent::FailSafely(std::string message) {
    try {
        return Fail(message);
    } catch (...) {
        Api::IpcResponse reply;
        reply.Ok = false;
        reply.Message = std::move(message);
        reply.Status = Api::AppStatus{};
        return reply;
    }
}

Api::IpcResponse MonitorAgent::Ok(Core::Text message) {
    Api::IpcResponse reply;
    reply.Ok = true;
    reply.Message = std::move(message);
    reply.Status = BuildStatus();
    return reply;
}

Api::IpcResponse MonitorAgent::Fail(std::string message) {
    Api::IpcResponse reply;
    reply.Ok = false;
    reply.Message = std::move(message);
    reply.Status = BuildStatus();
    return reply;
}

Api::IpcResponse MonitorAgent::CheckNow() {
    Core::AgentConfig config = Config.Get();
    if (!config.Linked() || !config.MonitoringEnabled) return Fail("Monitoring is not on.");
    Protection.Set("checking");
    NextVerify.Set(Base::DateTimeOffset::MinValue());
    // The reply is built first: a check that ends at once must not take "checking" out of it.
    Api::IpcResponse reply = Ok();
    StartVerify();
    return reply;
}

Api::IpcResponse MonitorAgent::Refresh() {
    Nudge("refresh");
    return Ok();
}

}  // namespace Veridane::Agent
