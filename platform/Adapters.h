#pragma once
// The connected network adapters, the network each is on and the DNS servers each has. Reads
// only; every call opens and releases what it uses, so callers on several threads are fine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/NetworkPlan.h"
#include "os/Guid.h"

namespace Veridane::Platform {

// One connected adapter. A value: equal when all members are.
struct AdapterInfo {
    Os::Guid Guid;
    std::int32_t IfIndex = 0;
    std::string Name;  // the connection's friendly name
    bool Wifi = false;
    std::optional<std::string> Gateway;  // the first IPv4 default gateway that is not 0.0.0.0
    std::string DnsSuffix;  // empty when the adapter has none

    // "AdapterInfo { Guid = ..., IfIndex = ..., Name = ..., Wifi = True, Gateway = ..., DnsSuffix = ... }"
    std::string ToString() const;
    friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};

namespace Adapters {

// Interface type codes of the interface table.
constexpr std::uint32_t EthernetType = 6;
constexpr std::uint32_t WifiType = 71;

// What the listing keeps of an interface-table row.
struct InterfaceRow {
    std::uint32_t Index = 0;
    std::uint32_t Type = 0;
    bool Physical = false;  // a hardware interface with a connector, not a filter
    friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

// The Wi-Fi connection of an interface; either part may be missing.
struct WifiReading {
    std::optional<std::string> Ssid;
    std::optional<std::string> Profile;
    friend bool operator==(const WifiReading&, const WifiReading&) = default;
};

// The connected Ethernet and Wi-Fi adapters, in the order of the system's adapter list.
[[nodiscard]] std::vector<AdapterInfo> Active();
// The interface index of the route toward 8.8.8.8; none without a route.
[[nodiscard]] std::optional<std::int32_t> DefaultRouteIfIndex();
// The network the adapter is on; none when it cannot be told.
[[nodiscard]] std::optional<Core::NetworkIdentity> Identify(const AdapterInfo& adapter);
// The interface's statically set DNS servers of one family; empty when it uses automatic DNS.
[[nodiscard]] std::vector<std::string> StaticDnsServers(const Os::Guid& interfaceGuid, bool ipv6);
// The IPv4 DNS servers the network handed to the interface.
[[nodiscard]] std::vector<std::string> NetworkDnsServers(const Os::Guid& interfaceGuid);

// Calls `onChange` on a system thread whenever the machine's IP addresses change, until the
// object is destroyed; the destructor waits for a call in progress.
class AddressChanges {
public:
    explicit AddressChanges(std::function<void()> onChange);
    ~AddressChanges();
    AddressChanges(const AddressChanges&) = delete;
    AddressChanges& operator=(const AddressChanges&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The steps the operations above are made of.

// The rows that are up, by interface GUID; the first row of a GUID wins.
[[nodiscard]] std::map<Os::Guid, InterfaceRow> InterfaceRows();
[[nodiscard]] WifiReading WifiConnection(const Os::Guid& interfaceGuid);
// The gateway's hardware address as MAC text; none when it is unknown or starts with 00-00.
[[nodiscard]] std::optional<std::string> GatewayMac(std::int32_t ifIndex, const std::optional<std::string>& gateway);
// "SYSTEM\CurrentControlSet\Services\Tcpip[6]\Parameters\Interfaces\{guid}".
[[nodiscard]] std::string InterfaceKey(const Os::Guid& interfaceGuid, bool ipv6);

// Where the parts of the WLAN service's current-connection record (WLAN_CONNECTION_ATTRIBUTES)
// lie: the profile name (256 UTF-16 characters), then the SSID's length and its 32 bytes.
namespace ConnectionLayout {
constexpr std::size_t ProfileOffset = 8;
constexpr std::size_t ProfileChars = 256;
constexpr std::size_t SsidLengthOffset = 520;
constexpr std::size_t SsidOffset = 524;
constexpr std::size_t SsidBytes = 32;
// Up to the end of the SSID bytes; a shorter record is not read.
constexpr std::size_t MinimumSize = 556;
}  // namespace ConnectionLayout

// Reads a current-connection record given as its bytes.
[[nodiscard]] WifiReading DecodeConnection(std::span<const std::uint8_t> attributes);

}  // namespace Adapters

}  // namespace Veridane::Platform
