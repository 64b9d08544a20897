#pragma once
// What the rules of Adapters and DnsConfig read from, and ask of, the system's network stack.
// Each build supplies these: the Windows build from Windows, the native build from the
// simulated network. The rules themselves are shared and live in Adapters.cpp and DnsConfig.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/Guid.h"
#include "os/Resolver.h"

namespace Veridane::Platform::NetworkSystem {

// One row of the interface table, with the flags the adapter rules look at.
struct InterfaceTableRow {
    Os::Guid InterfaceGuid;
    std::uint32_t InterfaceIndex = 0;
    std::uint32_t Type = 0;
    bool OperUp = false;
    bool HardwareInterface = false;
    bool ConnectorPresent = false;
    bool FilterInterface = false;
};

// One entry of the system's adapter list.
struct AdapterListing {
    bool OperUp = false;
    std::string Id;  // the adapter's identifier, a GUID in braces on Windows
    std::string FriendlyName;
    std::vector<Os::IpAddress> Gateways;  // in the system's order, both families
    std::string DnsSuffix;
};

// The interface table in its order; empty when it cannot be read.
[[nodiscard]] std::vector<InterfaceTableRow> InterfaceTable();
// The adapter list in its order. Failures throw.
[[nodiscard]] std::vector<AdapterListing> AdapterList();
// The hardware address of an IPv4 neighbour on the interface, resolving it on the network when
// the neighbour table has none; none when it cannot be resolved.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> NeighbourAddress(std::uint32_t interfaceIndex,
                                                                        const Os::IpAddress& address);

// Sets the interface's static DNS servers of one family ("" returns it to the network's own);
// the system's result code, 0 on success.
[[nodiscard]] std::uint32_t SetInterfaceDns(const Os::Guid& interfaceGuid, const std::string& servers, bool ipv6);

// How a run of the system's DNS tool ended.
struct ToolRun {
    bool TimedOut = false;  // killed after the time limit
    std::uint32_t ExitCode = 0;
    std::string Output;  // standard output
};

// The DNS tool may take this long before it is killed.
constexpr std::chrono::milliseconds NetshLimit{15'000};

// Runs "netsh.exe" of the system folder with the argument text, without a window or shell.
// Failures to start or follow the tool throw.
[[nodiscard]] ToolRun RunNetsh(const std::string& arguments);

// Empties the system resolver's cache; throws when the system cannot.
void FlushResolverCache();

}  // namespace Veridane::Platform::NetworkSystem
