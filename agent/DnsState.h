#pragma once
// Returning DNS to automatic wherever it points at the service, and removing what the program
// registered. Used by the cycle, the monitoring switch, the disconnect and the uninstaller.
#include <vector>

#include "core/AgentRecords.h"
#include "os/Guid.h"

namespace Veridane::Agent::DnsState {

void Restore(const Core::AgentConfig& config, bool dryRun);
// Every interface Windows knows of the family, connected or not, in the registry's order.
std::vector<Os::Guid> InterfaceGuids(bool ipv6);

}  // namespace Veridane::Agent::DnsState
