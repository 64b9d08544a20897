#pragma once
// The monitoring agent: one object per agent process, driven by the service host or the
// console. It keeps the device's configuration and policy, runs the main loop, and holds the
// state that the pipe commands act on and the status shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AppActivity.h"
#include "agent/LinkSession.h"
#include "agent/Updater.h"
#include "base/Guarded.h"
#include "base/Sync.h"
#include "core/AgentRecords.h"
#include "core/NetworkPlan.h"
#include "core/api/ApiClient.h"
#include "core/api/IpcMessages.h"
#include "os/Registry.h"
#include "os/SlimLock.h"
#include "platform/Adapters.h"
#include "platform/ServiceHost.h"

namespace Veridane::Agent {

class IpcServer;

// The service's address when neither the configuration, VD_BASE_URL nor the registry names one.
inline constexpr std::string_view BuiltInBaseUrl = "https://api.veridane.com";
// Looked up through a plain-DNS resolver to see that it answers before DNS is pointed at it.
inline constexpr std::string_view PlainDnsTestDomain = "example.com";

class MonitorAgent final : public Platform::HostedAgent {
public:
    using Identities = std::map<Os::Guid, std::optional<Core::NetworkIdentity>>;
    using Adapters = std::vector<Platform::AdapterInfo>;

    explicit MonitorAgent(bool dryRun);
    // Stops what still runs and waits for the agent's threads, for as long as they take: the
    // service and the console agent end their process after Stop instead.
    ~MonitorAgent() override;
    MonitorAgent(const MonitorAgent&) = delete;
    MonitorAgent& operator=(const MonitorAgent&) = delete;

    // Lifecycle and main loop.
    void Start() override;
    // Returns after at most about 5 s with every pipe instance closed; a command still in a call
    // that cannot be cancelled then is not waited for. DNS settings are left as they are.
    void Stop() override;
    void Nudge(std::string_view reason) noexcept override;
    void Loop();
    void Cycle(std::stop_token token);
    // The loop's wait after a cycle: the policy's poll interval held to 15..600 s, 60 s without one.
    static std::chrono::seconds PollWait(const Core::AgentPolicy* policy);
    std::unique_ptr<Api::ApiClient> Api();
    // Writes "config.json" as the configuration is now. Safe from any thread: a disconnect's
    // report goes out beside a cycle, and both may save.
    void Save();
    static void RemoveLegacyTasks();
    void LaunchTrayAfterInstall(bool justUpdated);

    // Heartbeat, reports and unlinking.
    // A registry value that cannot be read throws: the device token must not go elsewhere.
    std::string BaseUrl();
    static Core::Text RegistryBaseUrl();
    // The same where nothing is sent with the token (the status, the installer's address): a
    // registry value that cannot be read is logged once and skipped.
    std::string ShownBaseUrl();
    Core::Text RegistryBaseUrlOrNone();
    // RegistryBaseUrlOrNone as last read, while nothing under its key has changed since.
    Core::Text ShownRegistryBaseUrl();
    void RefreshPolicy(Api::ApiClient& client, std::stop_token token);
    static void TrySavePolicy(const Core::AgentPolicy& policy);
    void UpdateFromPolicy(const Core::AgentPolicy& policy);
    void RefreshPinnedIp(std::stop_token token);
    static Core::Text ResolveIp(const std::string& url, std::stop_token token);
    // Sends the pending report after any other still on its way; throws Base::Cancelled when the
    // token fires while it waits for its turn.
    void ReportPending(Api::ApiClient& client, std::stop_token token);
    // For tests: the reports that wait for the one before them to be through.
    std::size_t ReportsWaiting() { return reportLane_.Waiting(); }
    void ForgetAdoption();
    void Removed();
    void Adopt();

    // DNS placement.
    static Identities Identify(const Adapters& adapters);
    static std::optional<Platform::AdapterInfo> Primary(const Adapters& adapters);
    void UpdateNetwork(const Adapters& adapters, const Identities& identities);
    void Apply(const Adapters& adapters, const Identities& identities, std::stop_token token);
    bool ApplyFamily(const Platform::AdapterInfo& adapter, const std::string& server, bool trusted, bool ipv6);

    // Protection check and latency probe.
    void StartVerify();
    Core::Text CheckOrigin();
    void Verify(std::stop_token token);
    void Unverified(std::string detail);
    void ProbeLatency(Api::ApiClient& client, const Adapters& adapters, std::stop_token token);

    // The pipe's commands; Handle never throws.
    Api::IpcResponse Handle(const Api::IpcRequest& request, std::uint32_t clientProcessId);
    // What a command may wait for before it answers: the service, or the gate, which a cycle
    // holds while it runs (such a command may ask the service too). Every other command reads or
    // sets fields and answers at once.
    enum class Wait { None, Service, Gate };
    static Wait WaitsFor(const Api::IpcRequest& request);
    // What a command that may wait answers when it needs neither the gate nor the service for it,
    // a refusal mostly, as Handle would; none when it must wait. Never throws.
    std::optional<Api::IpcResponse> AnswerAtOnce(const Api::IpcRequest& request);
    // Whether the command looks at the client's process id; the others are handed 0.
    static bool UsesClientProcess(const Api::IpcRequest& request);
    Api::IpcResponse Ok(Core::Text message = std::nullopt);
    Api::IpcResponse Fail(std::string message);
    Api::IpcResponse FailSafely(std::string message);
    Api::IpcResponse CheckNow();
    Api::IpcResponse Refresh();
    Api::IpcResponse StartLink();
    Api::IpcResponse CancelLink();
    Api::IpcResponse EnrollWithCode(const std::string& code);
    Api::IpcResponse SetMonitoring(bool enabled);
    Api::IpcResponse RequestNetwork();
    Api::IpcResponse Disconnect();
    // The first steps of the commands above that may wait: their answer when they need neither
    // the gate nor the service, else none. Each command takes them first itself.
    std::optional<Api::IpcResponse> StartLinkAtOnce();
    std::optional<Api::IpcResponse> EnrollWithCodeAtOnce(const std::string& code);
    std::optional<Api::IpcResponse> SetMonitoringAtOnce();
    std::optional<Api::IpcResponse> RequestNetworkAtOnce();
    std::optional<Api::IpcResponse> DisconnectAtOnce(const Core::AgentConfig& config);

    // Linking. PollLink runs on a task of its own per session; EndLink clears `Link` only while
    // it is still that session. Enroll returns none on success, else why nothing was changed.
    void PollLink(LinkSession session);
    void EndLink(const LinkSession& session, Core::Text notice);
    Core::Text Enroll(Core::Enrollment enrollment);
    // A fresh status for a pipe reply.
    Api::AppStatus BuildStatus();

    // Fields. Each is replaced (or changed) as a whole value under its own small lock, so pipe
    // commands and the protection check may read and write them beside a running cycle.
    Agent::Updater Updater;
    Agent::AppActivity AppActivity;
    // Serialises the changes of `Link`: a start's swap, a cancel, the clearing of an ended link.
    std::mutex LinkLock;
    std::stop_source StopSource;
    Base::Wake Wake;
    Base::Gate Gate;
    Base::Guarded<Core::AgentConfig> Config;
    Base::Guarded<std::shared_ptr<const Core::AgentPolicy>> Policy;
    std::future<void> LoopTask;
    Base::Guarded<std::string> Protection{"unknown"};
    Base::Guarded<Core::Text> ProtectionDetail;
    Base::Guarded<Core::Text> LastError;
    Base::Guarded<Core::Text> Notice;
    Base::Guarded<std::optional<Api::NetworkStatus>> Network;
    Base::Guarded<std::optional<LinkSession>> Link;
    std::atomic<std::int32_t> UnauthorizedCount{0};
    const bool DryRun;
    std::atomic<bool> ServerReachable{true};
    std::atomic<bool> UseLegacyPolicy{false};
    std::atomic<bool> DnsChanged{false};
    Base::Guarded<std::optional<Base::DateTimeOffset>> VerifiedAt;
    Base::Guarded<std::optional<Base::DateTimeOffset>> LastHeartbeat;
    Base::Guarded<Base::DateTimeOffset> NextVerify;
    Base::Guarded<Base::DateTimeOffset> LastProbe;
    Base::Guarded<Base::DateTimeOffset> LastPinnedRefresh;

private:
    template <class Work>
    auto Answered(const Api::IpcRequest& request, Work work) -> decltype(work());

    // The last resolver and template refused from the service, so each is logged once. Written
    // under the gate only.
    std::string lastRefusedResolver_;
    std::string lastRefusedTemplate_;
    // The last unusable value of each kind found in the stored configuration, so each is warned
    // about once. Written by the placement, under the gate.
    std::string refusedStoredServer_;
    std::string refusedStoredServerV6_;
    std::string refusedStoredTemplate_;
    std::atomic<bool> registryUnreadable_{false};
    // The registry's base URL as every status shows it, read again only once its key changes:
    // the tray asks for the status far more often than an administrator changes it.
    struct ShownRegistryUrl {
        Os::RegistryWatch Watch;
        Core::Text Url;
    };
    Os::SlimLock shownRegistryLock_;
    std::optional<ShownRegistryUrl> shownRegistry_;
    // Held by one monitoring report send at a time, inside the gate or outside it; never held
    // while waiting for the gate, so a cycle or a switch that waits for it under the gate cannot
    // deadlock with a disconnect.
    Base::Gate reportLane_;
    // One save at a time, each of the configuration as it is when its turn comes: two at once
    // would share "config.json.tmp", and an older one could land last.
    std::mutex saveLock_;
    // A client of the service for the link requests: the base URL, no token, no pinned address.
    std::unique_ptr<Api::ApiClient> LinkClient();
    void StartPolling(const LinkSession& session);

    std::mutex linkTasksLock_;
    std::list<std::pair<std::stop_source, std::future<void>>> linkTasks_;
    std::mutex verifyLock_;
    std::future<void> verifyTask_;
    std::unique_ptr<IpcServer> server_;
    std::unique_ptr<Platform::Adapters::AddressChanges> addressChanges_;
};

}  // namespace Veridane::Agent
