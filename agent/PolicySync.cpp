// The heartbeat and what follows from its answers: the policy, the pending monitoring report,
// the pinned service address, adoption of an earlier registration and unlinking.
#include <algorithm>

#include "agent/DnsState.h"
#include "agent/MonitorAgent.h"
#include "base/HttpUrl.h"
#include "base/Sync.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/ServiceText.h"
#include "os/Clock.h"
#include "os/Files.h"
#include "os/Registry.h"
#include "os/Resolver.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
using Core::AgentConfig;
using Core::AgentPolicy;
using Core::NetworkPlan;
using Core::Text;

namespace {

constexpr auto PolicyCacheAge = std::chrono::hours(24);
constexpr auto PinnedRefreshEvery = std::chrono::hours(1);

bool NonEmpty(const Text& text) { return text && !text->empty(); }

// A missing or empty address means none of that family; any other must be one unicast literal.
bool AcceptableResolver(const Core::Enrollment& e) {
    return (!NonEmpty(e.ResolverIp) || NetworkPlan::IsResolverAddress(e.ResolverIp, false)) &&
           (!NonEmpty(e.ResolverIpv6) || NetworkPlan::IsResolverAddress(e.ResolverIpv6, true));
}

constexpr std::string_view RegistryKey = "SOFTWARE\\Veridane";

std::string HostOf(const std::string& url) {
    auto parsed = Base::HttpUrl::Parse(url);
    return parsed ? parsed->Host : std::string();
}

}  // namespace

std::string MonitorAgent::BaseUrl() {
    if (auto configured = Config.Get().BaseUrl) return *configured;
    if (auto variable = Os::Environment::Get("VD_BASE_URL")) return *variable;
    if (auto registry = RegistryBaseUrl()) return *registry;
    return std::string(BuiltInBaseUrl);
}

std::string MonitorAgent::ShownBaseUrl() {
    if (auto configured = Config.Get().BaseUrl) return *configured;
    if (auto variable = Os::Environment::Get("VD_BASE_URL")) return *variable;
    if (auto registry = ShownRegistryBaseUrl()) return *registry;
    return std::string(BuiltInBaseUrl);
}

Text MonitorAgent::ShownRegistryBaseUrl() {
    std::lock_guard hold(shownRegistryLock_);
    if (shownRegistry_ && shownRegistry_->Watch.Unchanged()) return shownRegistry_->Url;
    shownRegistry_.reset();
    // Set up before the reading, so that a change made while reading is not missed.
    Os::RegistryWatch watch = Os::RegistryWatch::Start(std::string(RegistryKey));
    Text url = RegistryBaseUrlOrNone();
    // An unreadable value is read again next time, when it may be readable.
    if (!registryUnreadable_) shownRegistry_ = ShownRegistryUrl{std::move(watch), url};
    return url;
}

Text MonitorAgent::RegistryBaseUrlOrNone() {
    try {
        Text url = RegistryBaseUrl();
        registryUnreadable_ = false;
        return url;
    } catch (const std::exception& e) {
        if (!registryUnreadable_.exchange(true))
            Log::Warn(std::string("The registry value BaseUrl could not be read: ") + e.what());
        return std::nullopt;
    }
}

Text MonitorAgent::RegistryBaseUrl() {
    // A key that cannot be read is an error, not an absent setting: falling back to the
    // built-in address would hand the device token to another service.
    std::optional<std::string> value = Os::Registry::ReadString(std::string(RegistryKey), "BaseUrl");
    if (!value || !Base::HttpUrl::Parse(*value)) return std::nullopt;
    while (!value->empty() && value->back() == '/') value->pop_back();
    return value;
}

void MonitorAgent::RefreshPolicy(Api::ApiClient& client, std::stop_token token) {
    bool legacy = UseLegacyPolicy.load();
    auto answer = legacy ? client.LegacyPolicy(token) : client.Heartbeat(token);
    if (!legacy && answer.NotFound()) {
        UseLegacyPolicy = true;
        Log::Write("info", "The server predates heartbeats; using the trusted-network policy endpoint.");
        answer = client.LegacyPolicy(token);
    }

    if (answer.Ok()) {
        Core::ServiceText::BoundTexts(*answer.Value);
        auto policy = std::make_shared<const AgentPolicy>(std::move(*answer.Value));
        Policy.Set(policy);
        UnauthorizedCount = 0;
        if (Config.Update([](AgentConfig& c) { return std::exchange(c.Adopted, false); })) Save();
        ServerReachable = true;
        LastError.Set(std::nullopt);
        LastHeartbeat.Set(Os::Clock::UtcNow());
        if (!DryRun) TrySavePolicy(*policy);
        UpdateFromPolicy(*policy);
        AgentConfig config = Config.Get();
        // The installer's own address is not where the token goes: an unreadable value is skipped.
        Updater.Offer(policy->Update, BaseUrl(), config.PolicyIp, RegistryBaseUrlOrNone(), token);
        RefreshPinnedIp(token);
    } else if (answer.Unauthorized()) {
        if (++UnauthorizedCount > 1) {
            if (Config.Get().Adopted) ForgetAdoption();
            else Removed();
        }
    } else {
        ServerReachable = false;
        LastError.Set(answer.Error);
        if (!Policy.Get()) {
            if (auto cached = Core::ConfigStore::LoadPolicy(PolicyCacheAge)) {
                Core::ServiceText::BoundTexts(*cached);
                Policy.Set(std::make_shared<const AgentPolicy>(std::move(*cached)));
            }
        }
    }
}

void MonitorAgent::TrySavePolicy(const AgentPolicy& policy) {
    try {
        Core::ConfigStore::SavePolicy(policy);
    } catch (const std::exception& e) {
        Log::Warn(std::string("Could not cache the policy: ") + e.what());
    }
}

void MonitorAgent::UpdateFromPolicy(const AgentPolicy& policy) {
    AgentConfig config = Config.Get();
    bool changed = false;
    if (policy.Device && NonEmpty(policy.Device->Name) && policy.Device->Name != config.DeviceName) {
        config.DeviceName = policy.Device->Name;
        changed = true;
    }
    if (NonEmpty(policy.OwnerName) && policy.OwnerName != config.OwnerName) {
        config.OwnerName = policy.OwnerName;
        changed = true;
    }
    if (const auto& e = policy.Enrollment) {
        bool newV4 = NonEmpty(e->ResolverIp) && e->ResolverIp != config.Server;
        bool resolverChanged = newV4 || e->ResolverIpv6 != config.ServerV6 || e->PlainDns != config.PlainDns;
        if (resolverChanged && !AcceptableResolver(*e)) {
            // A list, a host name or a broadcast address would put another server on every
            // adapter: the configuration stays as it was.
            std::string refused = e->ResolverIp.value_or("") + "/" + e->ResolverIpv6.value_or("");
            if (std::exchange(lastRefusedResolver_, refused) != refused)
                Log::Warn("Ignored a resolver address from the server that is not a single unicast IP address: " +
                          refused);
        } else if (resolverChanged) {
            Log::Write("info", "Resolver changed from " + config.Server.value_or("") + "/" +
                                   config.ServerV6.value_or("") + " to " + e->ResolverIp.value_or("") + "/" +
                                   e->ResolverIpv6.value_or(""));
            // The adapters leave the old servers before anything points at the new ones.
            DnsState::Restore(config, DryRun);
            if (NonEmpty(e->ResolverIp)) config.Server = e->ResolverIp;
            config.ServerV6 = e->ResolverIpv6;
            config.PlainDns = e->PlainDns;
            changed = true;
        }
        if (NonEmpty(e->DohUrl) && e->DohUrl != config.DohUrl) {
            if (NetworkPlan::IsDohTemplate(e->DohUrl)) {
                config.DohUrl = e->DohUrl;
                changed = true;
            } else if (std::exchange(lastRefusedTemplate_, *e->DohUrl) != *e->DohUrl) {
                // Stored, it would be registered with netsh and probed with the device token.
                Log::Warn("Ignored an encrypted-DNS template from the server that is not a plain https URL: " +
                          NetworkPlan::Redact(e->DohUrl));
            }
        }
        if (NonEmpty(e->CheckUrl) && e->CheckUrl != config.CheckUrl) {
            config.CheckUrl = e->CheckUrl;
            changed = true;
        }
    }
    bool queue = !config.PendingReport && policy.Version > 2 && policy.MonitoringOff == config.MonitoringEnabled;
    if (queue) {
        Core::PendingReport report;
        report.Enabled = config.MonitoringEnabled;
        report.At = Os::Clock::UtcNow();
        config.PendingReport = report;
    }
    if (queue || changed) {
        // Every writer of the configuration holds the gate, as this cycle does.
        Config.Set(config);
        Save();
    }
}

void MonitorAgent::RefreshPinnedIp(std::stop_token token) {
    auto now = Os::Clock::UtcNow();
    if (now - LastPinnedRefresh.Get() < PinnedRefreshEvery) return;
    LastPinnedRefresh.Set(now);
    Text ip = ResolveIp(BaseUrl(), token);
    if (ip && ip != Config.Get().PolicyIp) {
        Config.Update([&](AgentConfig& c) { c.PolicyIp = ip; });
        Save();
    }
}

Text MonitorAgent::ResolveIp(const std::string& url, std::stop_token token) {
    auto parsed = Base::HttpUrl::Parse(url);
    if (!parsed) throw std::invalid_argument("The base URL is not an absolute URL: " + url);
    auto result = Os::Resolver::Resolve(parsed->Host, Base::Deadline(token));
    if (token.stop_requested()) throw Base::Cancelled();
    for (const auto& address : result.Addresses)
        if (!address.V6 && address.Bytes[0] != 127) return address.ToString();
    return std::nullopt;
}

void MonitorAgent::ReportPending(Api::ApiClient& client, std::stop_token token) {
    if (!Config.Get().PendingReport) return;
    // One report on its way at a time: an older one that the network delays must not reach the
    // service after a newer one. Once the lane is ours the latest report is the one sent.
    Base::Gate::Permit lane = reportLane_.Enter(token);
    auto report = Config.Get().PendingReport;
    if (!report) return;
    auto answer = client.SetMonitoring(report->Enabled, report->Reason.value_or(""), token);
    if (answer.Ok()) {
        Log::Write("info", std::string("Told the group monitoring is ") + (report->Enabled ? "on" : "off"));
    } else if (answer.NotFound()) {
        Log::Warn("This server cannot record turning monitoring on or off; its coverage-gap alerts still apply.");
    } else {
        return;
    }
    // A disconnect sends its report outside the gate, so a newer change may have been queued
    // while this one was on its way: only the report that was sent is cleared, and the newer one
    // is sent after it by what queued it.
    bool cleared = Config.Update([&](AgentConfig& c) {
        bool same = c.PendingReport && c.PendingReport->Enabled == report->Enabled && c.PendingReport->At == report->At;
        if (same) c.PendingReport.reset();
        return same;
    });
    if (cleared) Save();
}

void MonitorAgent::ForgetAdoption() {
    AgentConfig old = Config.Get();
    Log::Warn(HostOf(BaseUrl()) + " does not recognise the existing encrypted-DNS entry for " +
              old.Server.value_or("") + "; leaving it alone.");
    AgentConfig fresh;
    fresh.BaseUrl = old.BaseUrl;
    if (old.Server && old.DohUrl) fresh.RejectedAdoption = NetworkPlan::EntryFingerprint(old.Server, old.DohUrl);
    Config.Set(fresh);
    Save();
    AppActivity.Clear();
    Policy.Set(nullptr);
    UnauthorizedCount = 0;
    Protection.Set("unknown");
    VerifiedAt.Set(std::nullopt);
}

void MonitorAgent::Removed() {
    Log::Warn("The server no longer recognises this device; returning DNS to automatic.");
    AgentConfig old = Config.Get();
    DnsState::Restore(old, DryRun);
    AgentConfig fresh;
    fresh.BaseUrl = old.BaseUrl;
    Config.Set(fresh);
    Save();
    AppActivity.Clear();
    Policy.Set(nullptr);
    Protection.Set("unknown");
    VerifiedAt.Set(std::nullopt);
    UnauthorizedCount = 0;
    Notice.Set("This PC was removed from your account, so monitoring stopped and DNS went back to automatic. "
               "Connect it again to resume.");
}

void MonitorAgent::Adopt() {
    auto entries = Platform::DnsConfig::TokenDohEntries();
    if (entries.empty()) return;
    auto adapters = Platform::Adapters::Active();
    auto isStaticServer = [&](const std::string& server) {
        return std::any_of(adapters.begin(), adapters.end(), [&](const Platform::AdapterInfo& adapter) {
            auto servers = Platform::Adapters::StaticDnsServers(adapter.Guid, false);
            return std::find(servers.begin(), servers.end(), server) != servers.end();
        });
    };
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const Platform::TokenDohEntry& e) { return isStaticServer(e.Server); });
    if (entry == entries.end()) return;

    std::string doh = entry->Template;
    for (auto at = doh.find("{?dns}"); at != std::string::npos; at = doh.find("{?dns}", at)) doh.erase(at, 6);
    AgentConfig old = Config.Get();
    if (old.RejectedAdoption == NetworkPlan::EntryFingerprint(entry->Server, doh)) return;

    AgentConfig adopted;
    adopted.Token = NetworkPlan::TokenFromTemplate(entry->Template);
    adopted.Server = entry->Server;
    adopted.DohUrl = doh;
    adopted.BaseUrl = old.BaseUrl;
    adopted.MonitoringEnabled = true;
    adopted.Adopted = true;
    Config.Set(adopted);
    Save();
    Log::Write("info", "Kept the existing encrypted-DNS enrollment for " + entry->Server);
}

}  // namespace Veridane::Agent
