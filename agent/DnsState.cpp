/*
 * Returns DNS to automatic on every interface, IPv4 and IPv6, whose static servers include the
 * configured IPv4 or IPv6 resolver, then removes the DoH entries and NRPT rules and flushes the
 * cache. Interfaces come from the registry's Tcpip or Tcpip6 interface subkeys. A dry run only
 * logs.
 */
#include "agent/DnsState.h"

#include <algorithm>

#include "core/Log.h"
#include "core/NetworkPlan.h"
#include "os/Registry.h"
#include "platform/Adapters.h"
#include "platform/DnsConfig.h"

namespace Veridane::Agent::DnsState {

namespace DnsConfig = Platform::DnsConfig;

void Restore(const Core::AgentConfig& config, bool dryRun) {
    std::vector<std::string> ours;
    for (const auto& server : {config.Server, config.ServerV6})
        if (server && !server->empty()) ours.push_back(*server);
    // With no configured server nothing can point at the service, so nothing is changed, not even
    // the NRPT rules.
    if (ours.empty()) return;

    for (bool ipv6 : {false, true}) {
        for (const auto& guid : InterfaceGuids(ipv6)) {
            auto current = Platform::Adapters::StaticDnsServers(guid, ipv6);
            bool pointsAtUs = std::any_of(current.begin(), current.end(), [&](const std::string& s) {
                return std::find(ours.begin(), ours.end(), s) != ours.end();
            });
            // Interfaces with only other servers, or none, are left as they are.
            if (!pointsAtUs) continue;
            Core::Log::Write("info", std::string("Returning ") + (ipv6 ? "IPv6" : "IPv4") + " DNS on " + guid.Braced() +
                                         " to automatic");
            if (!dryRun) (void)DnsConfig::SetServers(guid, "", ipv6);
        }
    }
    // A dry run stops here, leaving DoH entries, NRPT rules and the cache untouched.
    if (dryRun) return;
    for (const auto& server : ours) {
        auto entry = DnsConfig::DohEntry(server);
        // Only an existing entry whose template yields a token is removed.
        if (entry.Exists && Core::NetworkPlan::TokenFromTemplate(entry.Template)) DnsConfig::RemoveDoh(server);
    }
    DnsConfig::RemoveNrpt();
    DnsConfig::Flush();
}

std::vector<Os::Guid> InterfaceGuids(bool ipv6) {
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + (ipv6 ? "Tcpip6" : "Tcpip") +
                      "\\Parameters\\Interfaces";
    std::vector<Os::Guid> guids;
    // Subkey names that do not parse as GUIDs are skipped.
    for (const auto& name : Os::Registry::SubkeyNames(key))
        if (auto guid = Os::Guid::Parse(name)) guids.push_back(*guid);
    return guids;
}

}  // namespace Veridane::Agent::DnsState
