// Pointing each active adapter's DNS at the service, or back to the network's own on a trusted
// network, with the encrypted-DNS registration and the domain-exception rules; and the network
// the status shows.
#include <algorithm>
#include <utility>

#include "agent/MonitorAgent.h"
#include "base/Sync.h"
#include "core/DnsWire.h"
#include "core/Log.h"
#include "os/SystemInfo.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
namespace DnsConfig = Platform::DnsConfig;
using Core::NetworkPlan;
using Platform::AdapterInfo;

namespace {

// Below this Windows build, Apply leaves DNS alone unless plain DNS is configured.
constexpr std::uint32_t EncryptedDnsBuild = 22000;

// One step of the placement. A step that fails is logged and counts as no change; the steps
// after it still run, and what the others changed is still flushed and marked.
template <class Step>
bool Try(const std::string& failure, Step step) {
    // Cancellation is rethrown, so a fired stop token ends the whole placement instead of being
    // logged as one failed step.
    try {
        return step();
    } catch (const Base::Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::Error(failure, error);
        return false;
    }
}

// A stored value as the placement may use it: empty when it is absent or empty, and when it
// breaks the rule that guards what the service sends. A configuration kept by an earlier build
// was stored without that check; its refused value is warned about once, not every cycle.
std::string Placeable(const Core::Text& value, bool usable, std::string& lastRefused, const std::string& warning) {
    // Absent and empty values are dropped without a word; only a present, refused value can warn.
    if (!value || value->empty()) return {};
    if (usable) return *value;
    // std::exchange stores the refused value and returns the previous one, so the same bad value
    // refused every cycle warns once, while a different bad value warns again.
    if (std::exchange(lastRefused, *value) != *value) Log::Warn(warning);
    return {};
}

std::optional<Core::NetworkIdentity> IdentityOf(const MonitorAgent::Identities& identities, const AdapterInfo& a) {
    // An adapter missing from the map reads as unidentified, the same as one Identify could not
    // place.
    auto it = identities.find(a.Guid);
    return it == identities.end() ? std::nullopt : it->second;
}

}  // namespace

MonitorAgent::Identities MonitorAgent::Identify(const Adapters& adapters) {
    Identities identities;
    // Keyed by adapter GUID; an adapter that cannot be identified is stored as an empty entry, not
    // left out.
    for (const auto& adapter : adapters) identities[adapter.Guid] = Platform::Adapters::Identify(adapter);
    return identities;
}

// The adapter carrying the default route is primary; when no route is known or no adapter has its
// index, the first adapter is; there is none only for an empty list.
std::optional<AdapterInfo> MonitorAgent::Primary(const Adapters& adapters) {
    if (adapters.empty()) return std::nullopt;
    if (auto index = Platform::Adapters::DefaultRouteIfIndex()) {
        auto it = std::find_if(adapters.begin(), adapters.end(),
                               [&](const AdapterInfo& a) { return a.IfIndex == *index; });
        if (it != adapters.end()) return *it;
    }
    return adapters.front();
}

void MonitorAgent::UpdateNetwork(const Adapters& adapters, const Identities& identities) {
    Api::NetworkStatus status;
    if (auto primary = Primary(adapters)) {
        auto identity = IdentityOf(identities, *primary);
        auto policy = Policy.Get();
        status.Kind = primary->Wifi ? "wifi" : "wired";
        // Without an identity, the label falls back to "Wi-Fi" or to the adapter's own name.
        status.Label = identity ? identity->Label : (primary->Wifi ? std::string("Wi-Fi") : primary->Name);
        status.Trusted = NetworkPlan::IsTrusted(identity, policy.get());
        status.Pending = NetworkPlan::IsPending(identity, policy.get());
    } else {
        status.Kind = "none";
        status.Label = "Not connected";
    }
    Network.Set(status);
}

void MonitorAgent::Apply(const Adapters& adapters, const Identities& identities, std::stop_token token) {
    Core::AgentConfig config = Config.Get();
    // Each stored value becomes empty when absent, empty or refused, and an empty one skips every
    // step for its family below.
    std::string server = Placeable(config.Server, NetworkPlan::IsResolverAddress(config.Server, false),
                                   refusedStoredServer_,
                                   "Did not place the IPv4 resolver address in config.json, which is not one unicast "
                                   "IPv4 address: " + config.Server.value_or(""));
    std::string serverV6 = Placeable(config.ServerV6, NetworkPlan::IsResolverAddress(config.ServerV6, true),
                                     refusedStoredServerV6_,
                                     "Did not place the IPv6 resolver address in config.json, which is not one "
                                     "unicast IPv6 address: " + config.ServerV6.value_or(""));
    std::string doh = Placeable(config.DohUrl, NetworkPlan::IsDohTemplate(config.DohUrl), refusedStoredTemplate_,
                                "Did not register the encrypted-DNS template in config.json, which is not a plain "
                                "https URL: " + NetworkPlan::Redact(config.DohUrl));
    bool plainDns = config.PlainDns;

    // This check comes before any adapter is touched; LastError is set and nothing changes. With
    // plain DNS the build does not matter.
    if (!plainDns && Os::SystemInfo::BuildNumber() < EncryptedDnsBuild) {
        LastError.Set("Windows 11 is needed for encrypted DNS, so this PC's DNS was left alone. Update Windows to "
                      "turn monitoring on.");
        return;
    }

    auto policy = Policy.Get();
    // Each adapter is paired once with whether its network is trusted, so every step below uses
    // the same verdict; the pointers point into adapters, which outlives the plan.
    std::vector<std::pair<const AdapterInfo*, bool>> plan;
    for (const auto& adapter : adapters)
        plan.emplace_back(&adapter, NetworkPlan::IsTrusted(IdentityOf(identities, adapter), policy.get()));

    if (plainDns && !server.empty()) {
        // The resolver is tested only when some untrusted adapter's static IPv4 list is not
        // exactly this server, that is, only when a change would follow.
        bool wouldChange = std::any_of(plan.begin(), plan.end(), [&](const auto& entry) {
            return !entry.second &&
                   Platform::Adapters::StaticDnsServers(entry.first->Guid, false) != std::vector<std::string>{server};
        });
        // A resolver that gives no answer within three seconds stops the placement before any
        // adapter changes, so no adapter is switched to it.
        if (wouldChange &&
            !Core::DnsWire::TimeUdp(server, PlainDnsTestDomain, std::chrono::seconds(3), token)) {
            LastError.Set("The development resolver at " + server + " did not answer, so DNS was left alone.");
            return;
        }
    }

    bool changed = false;
    // Named, not structured, bindings: clang 14 cannot capture those in the lambdas below.
    for (const auto& step : plan) {
        const auto& adapter = step.first;
        const bool trusted = step.second;
        // Both families are tried for every adapter, trusted ones included, since a trusted
        // adapter may still need the service's server taken off.
        if (!server.empty())
            changed |= Try("Could not place IPv4 DNS on " + adapter->Name,
                           [&] { return ApplyFamily(*adapter, server, trusted, false); });
        if (!serverV6.empty())
            changed |= Try("Could not place IPv6 DNS on " + adapter->Name,
                           [&] { return ApplyFamily(*adapter, serverV6, trusted, true); });
    }

    // Encrypted DNS is registered only outside plain-DNS mode, once for each configured server; in
    // a dry run only the IPv4 server is checked and logged.
    if (!plainDns && !doh.empty()) {
        std::vector<std::string> servers;
        if (!server.empty()) servers.push_back(server);
        if (!serverV6.empty() && !DryRun) servers.push_back(serverV6);
        for (const auto& each : servers) {
            changed |= Try("Encrypted DNS could not be set up for " + each, [&] {
                // Outside a dry run, EnsureDoh's result says whether anything changed; a dry run
                // only logs and never counts as a change.
                if (!DryRun) return DnsConfig::EnsureDoh(each, doh);
                auto entry = DnsConfig::DohEntry(each);
                if (!(entry.Exists && entry.Template == doh))
                    Log::Write("info", "Dry run: would register " + NetworkPlan::Redact(doh) + " for " + each +
                                           " with no plaintext fallback");
                return false;
            });
        }
    }

    changed |= Try("Could not keep the domain exceptions", [&] {
        std::vector<std::string> exceptionServers;
        // Exceptions go to the primary adapter's network DNS servers minus the service's own
        // addresses, so excepted names resolve on the network's own resolver.
        if (auto primary = Primary(adapters)) {
            for (const auto& s : Platform::Adapters::NetworkDnsServers(primary->Guid))
                if (s != server && s != serverV6) exceptionServers.push_back(s);
        }
        auto namespaces = NetworkPlan::ExceptionNamespaces(policy.get());
        // A dry run logs the namespaces and servers only when there is at least one namespace.
        if (!DryRun) return DnsConfig::SyncNrpt(namespaces, exceptionServers);
        if (!namespaces.empty())
            Log::Write("info", "Dry run: would send " + Log::JoinBounded(namespaces) + " to " +
                                   Log::JoinBounded(exceptionServers));
        return false;
    });

    // The cache is flushed once, however many steps changed; DnsChanged is set in a dry run too,
    // where ApplyFamily reports would-be changes as true.
    if (changed) {
        if (!DryRun) DnsConfig::Flush();
        DnsChanged = true;
    }
}

// Returns whether the adapter was changed, or in a dry run would be; SetServers' own result is
// passed back as it is.
bool MonitorAgent::ApplyFamily(const AdapterInfo& adapter, const std::string& server, bool trusted, bool ipv6) {
    std::string family = ipv6 ? "IPv6" : "IPv4";
    auto current = Platform::Adapters::StaticDnsServers(adapter.Guid, ipv6);
    if (trusted) {
        // On a trusted network, only an adapter whose static list holds the service's server is
        // reset; any other static setting is left alone.
        if (std::find(current.begin(), current.end(), server) == current.end()) return false;
        Log::Write("info", adapter.Name + ": trusted network, returning " + family + " DNS to the network's own");
        return DryRun || DnsConfig::SetServers(adapter.Guid, "", ipv6);
    }
    // An untrusted adapter already set to exactly this one server is left as it is; a list with
    // this server plus others, or an empty one, is rewritten to this server alone.
    if (current.size() == 1 && current.front() == server) return false;
    Log::Write("info", adapter.Name + ": pointing " + family + " DNS at " + server + (DryRun ? " (dry run)" : ""));
    return DryRun || DnsConfig::SetServers(adapter.Guid, server, ipv6);
}

}  // namespace Veridane::Agent
