// The commands that change this PC's relation to the account: the monitoring switch, the
// request to trust the network it is on, and the disconnect.
#include <algorithm>

#include "agent/DnsState.h"
#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "os/Clock.h"

namespace Veridane::Agent {

namespace Log = Core::Log;

namespace {

constexpr const char* NotConnected = "This PC is not connected.";

std::string SwitchReply(bool enabled, bool reportPending) {
    if (enabled)
        return reportPending ? "Monitoring is back on. Your group will be told when this PC is online."
                             : "Monitoring is back on. Your group has been told.";
    return reportPending ? "Monitoring is off. Your group will be told when this PC is back online."
                         : "Monitoring is off. Your group has been told.";
}

}  // namespace

std::optional<Api::IpcResponse> MonitorAgent::SetMonitoringAtOnce() {
    if (!Config.Get().Linked()) return Fail(NotConnected);
    return std::nullopt;
}

Api::IpcResponse MonitorAgent::SetMonitoring(bool enabled) {
    if (auto early = SetMonitoringAtOnce()) return std::move(*early);
    std::stop_token token = StopSource.get_token();
    bool pending = false;
    {
        Base::Gate::Permit permit = Gate.Enter(token);
        // A disconnect may have taken the gate first.
        if (!Config.Get().Linked()) return Fail(NotConnected);
        if (Config.Get().MonitoringEnabled != enabled) {
            auto now = Os::Clock::UtcNow();
            Config.Update([&](Core::AgentConfig& c) {
                c.MonitoringEnabled = enabled;
                c.OffSince = enabled ? std::nullopt : std::optional(now);
                // Only the latest change is reported.
                Core::PendingReport report;
                report.Enabled = enabled;
                report.At = now;
                c.PendingReport = report;
            });
            Save();
            Log::Write("info", std::string("Monitoring turned ") + (enabled ? "on" : "off") + " in the app");
            if (enabled) {
                Adapters adapters = Platform::Adapters::Active();
                Apply(adapters, Identify(adapters), token);
                NextVerify.Set(Base::DateTimeOffset::MinValue());
            } else {
                DnsState::Restore(Config.Get(), DryRun);
                Protection.Set("unknown");
                VerifiedAt.Set(std::nullopt);
            }
        }
        // Also when nothing changed: a report left from an earlier change gets another try.
        ReportPending(*Api(), token);
        pending = Config.Get().PendingReport.has_value();
    }
    Nudge("monitoring changed");
    return Ok(SwitchReply(enabled, pending));
}

std::optional<Api::IpcResponse> MonitorAgent::RequestNetworkAtOnce() {
    if (!Config.Get().Linked()) return Fail("Connect this PC first.");
    return std::nullopt;
}

Api::IpcResponse MonitorAgent::RequestNetwork() {
    if (auto early = RequestNetworkAtOnce()) return std::move(*early);
    Adapters adapters = Platform::Adapters::Active();
    if (auto primary = Primary(adapters)) {
        auto first = std::find_if(adapters.begin(), adapters.end(),
                                  [&](const Platform::AdapterInfo& a) { return a.Guid == primary->Guid; });
        std::rotate(adapters.begin(), first, first + 1);
    }
    std::optional<Core::NetworkIdentity> network;
    for (const auto& adapter : adapters)
        if ((network = Platform::Adapters::Identify(adapter))) break;
    if (!network) return Fail("This network could not be identified. Connect to Wi-Fi or Ethernet and try again.");

    auto answer = Api()->RequestTrustedNetwork(network->Kind, network->Key, network->Label, StopSource.get_token());
    if (!answer.Ok()) return Fail(answer.Error.value_or("The request could not be sent."));
    Nudge("network requested");
    return Ok("Asked to trust " + network->Label +
              ". Another group member or your anchor must approve it; this PC switches by itself once they do.");
}

// A PC that is not linked, also one that another disconnect unlinked meanwhile, is done.
std::optional<Api::IpcResponse> MonitorAgent::DisconnectAtOnce(const Core::AgentConfig& config) {
    if (!config.Linked()) return Ok();
    if (config.MonitoringEnabled) return Fail("Turn monitoring off first.");
    return std::nullopt;
}

Api::IpcResponse MonitorAgent::Disconnect() {
    // What a disconnect answers for this configuration before it goes ahead; none when it may.
    auto answer = [&](const Core::AgentConfig& config) -> std::optional<Api::IpcResponse> {
        if (auto early = DisconnectAtOnce(config)) return early;
        if (config.PendingReport)
            return Fail("Connect to the internet first, so your group can be told monitoring is off.");
        return std::nullopt;
    };
    Core::AgentConfig config = Config.Get();
    std::stop_token token = StopSource.get_token();
    if (auto early = DisconnectAtOnce(config)) return std::move(*early);
    if (config.PendingReport) ReportPending(*Api(), token);
    // Asked afresh: monitoring may have been switched on while the report was on its way.
    if (auto early = answer(Config.Get())) return std::move(*early);
    {
        Base::Gate::Permit permit = Gate.Enter(token);
        // Asked again under the gate: a switch that came in meanwhile must not be lost.
        config = Config.Get();
        if (auto late = answer(config)) return std::move(*late);
        // The last sessions go while the device token still works.
        AppActivity.Flush(*Api(), token);
        AppActivity.Clear();
        DnsState::Restore(config, DryRun);
        Core::AgentConfig fresh;
        fresh.BaseUrl = config.BaseUrl;
        Config.Set(fresh);
        Save();
        Policy.Set(nullptr);
        Log::Write("info", "Disconnected from the account in the app");
    }
    return Ok("This PC is disconnected. Remove it on the website if you will not use it again.");
}

}  // namespace Veridane::Agent
