#include "agent/MonitorAgent.h"

#include <algorithm>

#include "agent/DnsState.h"
#include "agent/IpcServer.h"
#include "base/Sync.h"
#include "base/Version.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "os/Clock.h"
#include "os/Files.h"
#include "os/Registry.h"
#include "os/SystemTools.h"
#include "platform/DnsConfig.h"
#include "platform/Sessions.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
namespace Files = Os::Files;
using Core::AgentConfig;

namespace {

constexpr std::chrono::milliseconds StopWait{5'000};
constexpr std::chrono::milliseconds AfterWake{2'000};
constexpr const char* ProgramKey = "SOFTWARE\\Veridane";

}  // namespace

MonitorAgent::MonitorAgent(bool dryRun) : Updater(dryRun), AppActivity(dryRun), DryRun(dryRun) {}

MonitorAgent::~MonitorAgent() {
    StopSource.request_stop();
    addressChanges_.reset();
    server_.reset();
    {
        // Polling outlives a stop, not the agent.
        std::lock_guard lock(linkTasksLock_);
        for (auto& [cancel, task] : linkTasks_) {
            cancel.request_stop();
            task.wait();
        }
    }
    if (LoopTask.valid()) LoopTask.wait();
    std::lock_guard lock(verifyLock_);
    if (verifyTask_.valid()) verifyTask_.wait();
}

void MonitorAgent::Start() {
    // A start trusts nothing an earlier agent of this process found: the rules are read back once.
    Platform::DnsConfig::ForgetConfirmedRules();
    Config.Set(Core::ConfigStore::Load());
    if (!Config.Get().Linked()) Adopt();
    if (!DryRun) RemoveLegacyTasks();
    Updater.Start(StopSource.get_token());
    AppActivity.Load();
    server_ = std::make_unique<IpcServer>(*this);
    server_->Start(StopSource.get_token());
    addressChanges_ = std::make_unique<Platform::Adapters::AddressChanges>([this] { Nudge("network change"); });
    LoopTask = std::async(std::launch::async, [this] { Loop(); });
    if (!DryRun) LaunchTrayAfterInstall(Updater.JustUpdated());

    AgentConfig config = Config.Get();
    std::string line = "Agent " + std::string(Base::ProgramVersion) + " started";
    if (DryRun) line += " (dry run)";
    line += ": ";
    if (config.Linked()) {
        line += "linked as " + (config.DeviceName ? *config.DeviceName : std::string("this PC"));
        line += config.MonitoringEnabled ? ", monitoring on" : ", monitoring off";
    } else {
        line += "not linked";
    }
    Log::Write("info", line);
}

void MonitorAgent::Stop() {
    const auto deadline = std::chrono::steady_clock::now() + StopWait;
    StopSource.request_stop();
    // Every pipe instance let go and the lines emptied before the stop is told; the commands still
    // running have until the loop's deadline.
    if (server_) server_->Stop(deadline);
    if (LoopTask.valid()) LoopTask.wait_until(deadline);
    Log::Write("info", "Agent stopped");
}

void MonitorAgent::Nudge(std::string_view) noexcept { Wake.Set(); }

std::chrono::seconds MonitorAgent::PollWait(const Core::AgentPolicy* policy) {
    if (!policy) return std::chrono::seconds(60);
    return std::chrono::seconds(std::clamp(policy->PollSeconds, 15, 600));
}

void MonitorAgent::Loop() {
    std::stop_token token = StopSource.get_token();
    while (!token.stop_requested()) {
        try {
            Cycle(token);
        } catch (const Base::Cancelled& e) {
            if (token.stop_requested()) return;
            Log::Error("Agent cycle failed", e);
        } catch (const std::exception& e) {
            // Only the stop itself ends the loop quietly; any other failure is logged, even one
            // that comes while the agent stops.
            Log::Error("Agent cycle failed", e);
        }
        auto policy = Policy.Get();
        auto woke = Wake.Wait(token, PollWait(policy.get()));
        if (woke == Base::Wake::Result::Stopped) return;
        if (woke == Base::Wake::Result::Woken && Base::Deadline(token, AfterWake).Sleep()) return;
    }
}

void MonitorAgent::Cycle(std::stop_token token) {
    bool finished = false;
    {
        Base::Gate::Permit permit = Gate.Enter(token);
        if (!Config.Get().Linked()) {
            Adapters adapters = Platform::Adapters::Active();
            UpdateNetwork(adapters, Identify(adapters));
            return;
        }
        std::unique_ptr<Api::ApiClient> client = Api();
        ReportPending(*client, token);
        RefreshPolicy(*client, token);
        if (!Config.Get().Linked()) return;
        ReportPending(*client, token);
        Adapters adapters = Platform::Adapters::Active();
        Identities identities = Identify(adapters);
        if (Config.Get().MonitoringEnabled) Apply(adapters, identities, token);
        else DnsState::Restore(Config.Get(), DryRun);
        UpdateNetwork(adapters, identities);
        if (Config.Get().MonitoringEnabled) ProbeLatency(*client, adapters, token);
        AppActivity.Sync(*client, Config.Get(), token);
        finished = true;
    }
    AgentConfig config = Config.Get();
    if (finished && config.Linked() && config.MonitoringEnabled &&
        (DnsChanged.load() || Os::Clock::UtcNow() >= NextVerify.Get()))
        StartVerify();
}

std::unique_ptr<Api::ApiClient> MonitorAgent::Api() {
    AgentConfig config = Config.Get();
    return std::make_unique<Api::ApiClient>(BaseUrl(), config.Token, config.PolicyIp, std::nullopt);
}

void MonitorAgent::Save() {
    std::lock_guard lock(saveLock_);
    try {
        Core::ConfigStore::Save(Config.Get());
    } catch (const std::exception& e) {
        Log::Error("Could not save config.json", e);
    }
}

void MonitorAgent::RemoveLegacyTasks() {
    std::string directory = Core::ConfigStore::Directory();
    // Nothing is deleted in a data folder the service could not make its own.
    if (Core::ConfigStore::HeldBack() || !Files::Exists(Files::Join(directory, "agent.ps1"))) return;
    for (const char* task : {"Veridane Network Agent", "Veridane Network Connect"}) {
        std::string arguments = "/Delete /TN \"" + std::string(task) + "\" /F";
        if (auto failure = Os::SystemTools::Run("schtasks.exe", arguments, std::chrono::milliseconds(10'000)))
            Log::Warn("Could not remove the old scheduled task " + std::string(task) + ": " + *failure);
    }
    for (const char* name : {"agent.ps1", "curl.headers", "agent.lock"}) {
        try {
            Files::Delete(Files::Join(directory, name));
        } catch (...) {
        }
    }
    Log::Write("info", "Replaced the PowerShell installer's background tasks");
}

void MonitorAgent::LaunchTrayAfterInstall(bool justUpdated) {
    try {
        // Deleted before the start, so that a failed start is not tried again at the next one.
        if (!Os::Registry::DeleteValue(ProgramKey, "OpenAppOnServiceStart")) return;
        (void)Platform::Sessions::LaunchInConsoleSession(justUpdated ? "--tray" : "--show", false);
    } catch (const std::exception& e) {
        Log::Warn(std::string("Could not open the app after installation: ") + e.what());
    }
}

}  // namespace Veridane::Agent
