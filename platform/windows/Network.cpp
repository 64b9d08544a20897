/*
 * Implements the platform's network queries and changes on Windows: interfaces, adapters with
 * gateways, a gateway's link-layer address, per-interface DNS servers, the resolver cache, netsh
 * runs, the default-route interface and unicast address changes. Functions that may be absent are
 * checked with Available before use, so their absence reads as no result or as a refusal code
 * instead of an exception. Tables allocated by the system are held by owners that free them on
 * every path.
 */
#include <windows.h>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "os/SystemInfo.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "os/windows/WindowsGuid.h"
#include "platform/Adapters.h"
#include "platform/NetworkSystem.h"
#include "platform/windows/CapturedRun.h"
#include "platform/windows/InterfaceDnsSettings.h"
#include "platform/windows/NativeNetwork.h"

namespace Veridane::Platform {

namespace Native = Windows::Native;

namespace {

using Os::Windows::Narrow;
using Os::Windows::Wide;

// Lets Os::Windows::Unique own a MIB table and free it with FreeMibTable.
struct MibTablePolicy {
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type table) { Native::FreeMibTable(table); }
};

// Copies an IPv4 address (4 bytes) or an IPv6 address (16 bytes plus scope id); any other family
// or a null pointer gives none.
std::optional<Os::IpAddress> FromSocketAddress(const SOCKET_ADDRESS& address) {
    if (!address.lpSockaddr) return std::nullopt;
    Os::IpAddress ip;
    if (address.lpSockaddr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
        std::memcpy(ip.Bytes.data(), &v4->sin_addr, 4);
        return ip;
    }
    if (address.lpSockaddr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr);
        ip.V6 = true;
        std::memcpy(ip.Bytes.data(), &v6->sin6_addr, 16);
        ip.ScopeId = v6->sin6_scope_id;
        return ip;
    }
    return std::nullopt;
}

std::string FromWide(const wchar_t* text) { return text ? Narrow(text) : std::string(); }

}  // namespace

namespace NetworkSystem {

std::vector<InterfaceTableRow> InterfaceTable() {
    MIB_IF_TABLE2* table = nullptr;
    // A failed call or a null table reads as no interfaces rather than as an error.
    if (Native::GetIfTable2(&table) != NO_ERROR || !table) return {};
    Os::Windows::Unique<MibTablePolicy> owner(table);
    std::vector<InterfaceTableRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        rows.push_back({Os::Windows::FromGuid(row.InterfaceGuid), row.InterfaceIndex, row.Type,
                        row.OperStatus == IfOperStatusUp, row.InterfaceAndOperStatusFlags.HardwareInterface != 0,
                        row.InterfaceAndOperStatusFlags.ConnectorPresent != 0,
                        row.InterfaceAndOperStatusFlags.FilterInterface != 0});
    }
    return rows;
}

std::vector<AdapterListing> AdapterList() {
    constexpr ULONG Flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                            GAA_FLAG_SKIP_DNS_SERVER;
    // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call stores the needed size in `size`, and
    // the next round resizes to it.
    ULONG size = 16 * 1024;
    std::vector<std::byte> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the calls; a few rounds settle it.
    for (int round = 0; round < 4 && result == ERROR_BUFFER_OVERFLOW; ++round) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, Flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // No adapters means an empty list; a fourth overflow in a row falls through to the throw.
    if (result == ERROR_NO_DATA) return {};
    if (result != NO_ERROR)
        throw std::runtime_error("The adapter list could not be read: " + Os::Windows::ErrorText(result));
    std::vector<AdapterListing> list;
    // Adapters form a linked list inside the buffer, so they are valid only while the buffer
    // lives.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        AdapterListing entry{adapter->OperStatus == IfOperStatusUp, adapter->AdapterName ? adapter->AdapterName : "",
                             FromWide(adapter->FriendlyName), {}, FromWide(adapter->DnsSuffix)};
        for (auto* gateway = adapter->FirstGatewayAddress; gateway; gateway = gateway->Next)
            if (auto address = FromSocketAddress(gateway->Address)) entry.Gateways.push_back(*address);
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<std::vector<std::uint8_t>> NeighbourAddress(std::uint32_t interfaceIndex, const Os::IpAddress& address) {
    // Missing under Wine: the gateway then stays unresolved.
    if (address.V6 || !Native::ResolveIpNetEntry2.Available()) return std::nullopt;
    MIB_IPNET_ROW2 row{};
    // Both the union's family and the sockaddr's family must say IPv4.
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    std::memcpy(&row.Address.Ipv4.sin_addr, address.Bytes.data(), 4);
    row.InterfaceIndex = interfaceIndex;
    // With no source address given, the system chooses one; on success the row's physical address
    // is filled.
    if (Native::ResolveIpNetEntry2(&row, nullptr) != NO_ERROR) return std::nullopt;
    // A zero or oversized length counts as unresolved, which keeps the copy inside the row's
    // array.
    if (row.PhysicalAddressLength == 0 || row.PhysicalAddressLength > IF_MAX_PHYS_ADDRESS_LENGTH) return std::nullopt;
    return std::vector<std::uint8_t>(row.PhysicalAddress, row.PhysicalAddress + row.PhysicalAddressLength);
}

// Returns a Windows error code, NO_ERROR on success.
std::uint32_t SetInterfaceDns(const Os::Guid& interfaceGuid, const std::string& servers, bool ipv6) {
    // Missing before build 19041 (and under Wine): refused like any other call, so the rest of
    // the placement and the cycle go on.
    if (!Native::SetInterfaceDnsSettings.Available()) return ERROR_PROC_NOT_FOUND;
    // `nameServer` lives until the call returns, as NameServerSettings requires.
    std::wstring nameServer = Wide(servers);
    DNS_INTERFACE_SETTINGS settings = Windows::NameServerSettings(nameServer.data(), ipv6);
    return Native::SetInterfaceDnsSettings(Os::Windows::ToGuid(interfaceGuid), &settings);
}

void FlushResolverCache() { static_cast<void>(Native::DnsFlushResolverCache()); }

ToolRun RunNetsh(const std::string& arguments) {
    // Starts netsh by its full path in the system directory rather than through a search, under
    // NetshLimit.
    return Windows::RunCaptured(Wide(Os::SystemInfo::SystemDirectory()) + L"\\netsh.exe", Wide(arguments), NetshLimit);
}

}  // namespace NetworkSystem

namespace Adapters {

std::optional<std::int32_t> DefaultRouteIfIndex() {
    // 8.8.8.8 reads the same in either byte order.
    constexpr IPAddr Internet = 0x08080808;
    DWORD index = 0;
    // The interface the system would use to reach that address, which is the default route's.
    if (Native::GetBestInterface(Internet, &index) != NO_ERROR) return std::nullopt;
    return static_cast<std::int32_t>(index);
}

// Kept behind unique_ptr so its address, handed to the system as callback context, stays fixed
// while the registration lasts.
struct AddressChanges::State {
    std::function<void()> OnChange;
    HANDLE Notification = nullptr;
};

namespace {

void CALLBACK OnAddressChange(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE) {
    // A system thread: nothing may escape into it.
    try {
        // Runs on a system thread, possibly at the same time as other work.
        static_cast<AddressChanges::State*>(context)->OnChange();
    } catch (...) {
    }
}

}  // namespace

AddressChanges::AddressChanges(std::function<void()> onChange) : state_(std::make_unique<State>()) {
    state_->OnChange = std::move(onChange);
    // FALSE asks for no initial callback at registration.
    DWORD result = NotifyUnicastIpAddressChange(AF_UNSPEC, OnAddressChange, state_.get(), FALSE, &state_->Notification);
    // If registration fails the constructor throws and state_ is freed, with nothing registered.
    if (result != NO_ERROR)
        throw std::runtime_error("Address changes cannot be followed: " + Os::Windows::ErrorText(result));
}

// Cancelling waits for a callback in progress, so the state outlives every call.
AddressChanges::~AddressChanges() { CancelMibChangeNotify2(state_->Notification); }

}  // namespace Adapters

}  // namespace Veridane::Platform
