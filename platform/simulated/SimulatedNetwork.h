#pragma once
// Control of the simulated network, for tests: the interface table, the adapter list, the
// neighbour table, Wi-Fi connections, the default route, and what the DNS tool, the per-adapter
// DNS setting and the resolver-cache flush do. DNS values of interfaces, encrypted-DNS entries
// and policy rules live in the simulated registry, where Windows keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/Guid.h"
#include "platform/Adapters.h"
#include "platform/NetworkSystem.h"

namespace Veridane::Platform::Simulated::SimulatedNetwork {

// One adapter as the system shows it: its interface-table row, its adapter-list entry, and what
// its network answers.
struct Adapter {
    Os::Guid InterfaceGuid;
    std::uint32_t Index = 0;
    std::uint32_t Type = Adapters::EthernetType;
    bool RowUp = true;
    bool HardwareInterface = true;
    bool ConnectorPresent = true;
    bool FilterInterface = false;
    bool ListedUp = true;
    std::optional<std::string> Id;  // the GUID in braces when not given
    std::string Name = "Ethernet";
    std::vector<std::string> Gateways;  // address texts, both families
    std::string DnsSuffix;
    std::optional<std::vector<std::uint8_t>> GatewayMac;  // the first IPv4 gateway's hardware address
    Adapters::WifiReading Wifi;
};

// Forgets every adapter, route, script and record (the registry is reset on its own).
void Reset();
// Appends the adapter's row to the interface table and its entry to the adapter list.
void AddAdapter(const Adapter& adapter);
// Appends a bare interface-table row (a row without adapter, or a second row of a GUID).
void AddInterfaceRow(const NetworkSystem::InterfaceTableRow& row);
void SetDefaultRoute(std::optional<std::uint32_t> interfaceIndex);
void SetNeighbour(std::uint32_t interfaceIndex, const std::string& address, std::optional<std::vector<std::uint8_t>> mac);
void SetWifi(const Os::Guid& interfaceGuid, const Adapters::WifiReading& reading);
// Makes the adapter listing fail with this message.
void FailAdapterList(std::optional<std::string> message);

// The interface's "NameServer" ("DhcpNameServer" for the network's own servers) in the registry.
void SetStaticDns(const Os::Guid& interfaceGuid, bool ipv6, const std::string& servers);
void SetNetworkDns(const Os::Guid& interfaceGuid, const std::string& servers);

// Every per-adapter DNS setting asked for, in order.
struct DnsSetting {
    Os::Guid InterfaceGuid;
    std::string Servers;
    bool Ipv6 = false;
    friend bool operator==(const DnsSetting&, const DnsSetting&) = default;
};
[[nodiscard]] std::vector<DnsSetting> DnsSettings();
// Settings of the interface are refused with this code (0 accepts them again).
void FailDnsSetting(const Os::Guid& interfaceGuid, std::uint32_t code);

// What one run of the DNS tool does instead of its usual effect on the registry.
struct NetshOutcome {
    enum class Kind { Exits, Hangs, CannotStart };
    Kind What = Kind::Exits;
    std::uint32_t ExitCode = 0;
    std::string Output;
};
// The next runs, in order, take these outcomes; later runs act like the tool on the registry
// (add, set and delete of encrypted-DNS entries; an add of an existing entry or a set or delete
// of a missing one exits 1).
void ScriptNetsh(std::vector<NetshOutcome> outcomes);
// The argument text of every run, in order.
[[nodiscard]] std::vector<std::string> NetshRuns();

[[nodiscard]] int Flushes();
// While set, flushing the resolver cache fails.
void FailFlush(bool fail);

// While held, every resolution of a neighbour's hardware address waits, as on a network whose
// gateway is slow to answer: a call that nothing of the caller's can cut short. Reset lets go.
void HoldResolutions(bool hold);
// The resolutions waiting now, and those asked for since the reset.
[[nodiscard]] int ResolutionsWaiting();
[[nodiscard]] int Resolutions();

// Calls every live AddressChanges subscriber, as a change of the machine's addresses would.
void ChangeAddresses();

}  // namespace Veridane::Platform::Simulated::SimulatedNetwork
