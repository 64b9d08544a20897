/*
 * Builds the adapter listing and identifies the network each adapter is on. Active joins the
 * system's adapter list with the up interface rows by GUID and keeps the Ethernet and Wi-Fi
 * adapters that are physical or carry the default route. Identify then names the network: a Wi-Fi
 * adapter by its SSID or profile, and a wired one by its gateway's hardware address. The DNS
 * server lists are read from the TCP/IP registry key of each interface. DecodeConnection parses
 * the bytes of a WLAN connection record.
 */
#include "platform/Adapters.h"

#include "base/Utf8.h"
#include "os/Registry.h"
#include "platform/NetworkSystem.h"

namespace Veridane::Platform {

using Core::NetworkIdentity;
using Core::NetworkPlan;

// A missing gateway prints as an empty value.
std::string AdapterInfo::ToString() const {
    return "AdapterInfo { Guid = " + Guid.ToString() + ", IfIndex = " + std::to_string(IfIndex) + ", Name = " + Name +
           ", Wifi = " + (Wifi ? "True" : "False") + ", Gateway = " + Gateway.value_or("") +
           ", DnsSuffix = " + DnsSuffix + " }";
}

namespace Adapters {

namespace {

std::optional<std::string> FirstIpv4Gateway(const std::vector<Os::IpAddress>& gateways) {
    for (const auto& gateway : gateways) {
        if (gateway.V6) continue;
        if (gateway.Bytes[0] == 0 && gateway.Bytes[1] == 0 && gateway.Bytes[2] == 0 && gateway.Bytes[3] == 0) continue;
        return gateway.ToString();
    }
    return std::nullopt;
}

// For example, the bytes 01 02 03 04 give 0x04030201. The caller must leave four bytes from
// offset; DecodeConnection's MinimumSize check covers offset 520.
std::uint32_t ReadLittleEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::vector<std::string> ServersOf(const std::string& key, const char* value) {
    return NetworkPlan::SplitServers(Os::Registry::ReadString(key, value));
}

}  // namespace

std::map<Os::Guid, InterfaceRow> InterfaceRows() {
    std::map<Os::Guid, InterfaceRow> rows;
    for (const auto& row : NetworkSystem::InterfaceTable()) {
        // Down interfaces never enter the map, so Active drops their adapters too.
        if (!row.OperUp) continue;
        bool physical = row.HardwareInterface && row.ConnectorPresent && !row.FilterInterface;
        // try_emplace leaves an existing entry in place, so a later duplicate GUID is ignored.
        rows.try_emplace(row.InterfaceGuid, InterfaceRow{row.InterfaceIndex, row.Type, physical});
    }
    return rows;
}

std::vector<AdapterInfo> Active() {
    auto rows = InterfaceRows();
    // Read once per listing and compared against each adapter's index.
    auto defaultRoute = DefaultRouteIfIndex();
    std::vector<AdapterInfo> active;
    for (const auto& adapter : NetworkSystem::AdapterList()) {
        if (!adapter.OperUp) continue;
        // An adapter whose id does not parse as a GUID, or that has no up interface row, is
        // skipped.
        auto guid = Os::Guid::Parse(adapter.Id);
        if (!guid) continue;
        auto found = rows.find(*guid);
        if (found == rows.end()) continue;
        const InterfaceRow& row = found->second;
        if (row.Type != EthernetType && row.Type != WifiType) continue;
        // A virtual adapter counts only while it carries the route to the internet.
        bool carriesRoute = defaultRoute && static_cast<std::int32_t>(row.Index) == *defaultRoute;
        if (!row.Physical && !carriesRoute) continue;
        // The interface index is narrowed from unsigned to signed for AdapterInfo.
        active.push_back(AdapterInfo{*guid, static_cast<std::int32_t>(row.Index), adapter.FriendlyName,
                                     row.Type == WifiType, FirstIpv4Gateway(adapter.Gateways), adapter.DnsSuffix});
    }
    return active;
}

std::optional<NetworkIdentity> Identify(const AdapterInfo& adapter) {
    if (adapter.Wifi) {
        WifiReading connection = WifiConnection(adapter.Guid);
        // The SSID is preferred and the profile name is the fallback; the same text serves as both
        // key and label.
        const auto& key = connection.Ssid ? connection.Ssid : connection.Profile;
        if (!key) return std::nullopt;
        return NetworkIdentity{"wifi", *key, *key};
    }
    // A wired network is known only through its gateway's MAC, combined with the gateway and DNS
    // suffix into the fingerprint.
    if (!adapter.Gateway) return std::nullopt;
    auto mac = GatewayMac(adapter.IfIndex, adapter.Gateway);
    if (!mac) return std::nullopt;
    return NetworkIdentity{"wired", NetworkPlan::WiredFingerprint(*adapter.Gateway, *mac, adapter.DnsSuffix),
                           NetworkPlan::WiredLabel(adapter.DnsSuffix, adapter.Name, *adapter.Gateway)};
}

std::optional<std::string> GatewayMac(std::int32_t ifIndex, const std::optional<std::string>& gateway) {
    if (!gateway) return std::nullopt;
    auto address = Os::IpAddress::Parse(*gateway);
    if (!address || address->V6) return std::nullopt;
    auto hardware = NetworkSystem::NeighbourAddress(static_cast<std::uint32_t>(ifIndex), *address);
    // An empty hardware address, or one longer than 32 bytes, is rejected before formatting.
    if (!hardware || hardware->empty() || hardware->size() > 32) return std::nullopt;
    std::string mac = NetworkPlan::FormatMac(*hardware);
    // A neighbour entry that is still being resolved reads as zeros; only the first bytes show it.
    if (mac.starts_with("00-00")) return std::nullopt;
    return mac;
}

std::string InterfaceKey(const Os::Guid& interfaceGuid, bool ipv6) {
    // For example, ipv6 true selects the Tcpip6 branch, and the GUID is written in braces.
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + (ipv6 ? "Tcpip6" : "Tcpip") +
           "\\Parameters\\Interfaces\\" + interfaceGuid.Braced();
}

std::vector<std::string> StaticDnsServers(const Os::Guid& interfaceGuid, bool ipv6) {
    return ServersOf(InterfaceKey(interfaceGuid, ipv6), "NameServer");
}

std::vector<std::string> NetworkDnsServers(const Os::Guid& interfaceGuid) {
    // Always read from the IPv4 key, so there is no IPv6 variant.
    return ServersOf(InterfaceKey(interfaceGuid, false), "DhcpNameServer");
}

WifiReading DecodeConnection(std::span<const std::uint8_t> attributes) {
    using namespace ConnectionLayout;
    WifiReading reading;
    // A record shorter than MinimumSize gives a reading with both parts none.
    if (attributes.size() < MinimumSize) return reading;
    std::u16string profile;
    // Reads little-endian UTF-16 units and stops at the first zero or after 256 units; for
    // example, 'H',0,'i',0,0,0 gives "Hi".
    for (std::size_t i = 0; i < ProfileChars; ++i) {
        std::size_t at = ProfileOffset + 2 * i;
        auto unit = static_cast<char16_t>(attributes[at] | attributes[at + 1] << 8);
        if (unit == 0) break;
        profile += unit;
    }
    if (!profile.empty()) reading.Profile = Base::Utf8::FromUtf16(profile);
    std::uint32_t ssidLength = ReadLittleEndian32(attributes, SsidLengthOffset);
    // A length of 0 or more than 32 leaves the SSID none; a length of 5 takes bytes 524 to 528.
    if (ssidLength >= 1 && ssidLength <= SsidBytes) {
        auto ssid = attributes.subspan(SsidOffset, ssidLength);
        reading.Ssid = Base::Utf8::Sanitize(std::string_view(reinterpret_cast<const char*>(ssid.data()), ssid.size()));
    }
    return reading;
}

}  // namespace Adapters

}  // namespace Veridane::Platform
