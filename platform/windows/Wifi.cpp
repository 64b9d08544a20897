/*
 * Reads the current Wi-Fi connection of one interface through the WLAN API and passes the raw
 * attribute bytes to DecodeConnection. Every failure, a missing WLAN library included, gives an
 * empty reading. The client handle and the returned memory are released on every path.
 */
#include <windows.h>

#include <wlanapi.h>

#include <cstddef>
#include <span>

#include "os/windows/Unique.h"
#include "os/windows/WindowsGuid.h"
#include "platform/Adapters.h"
#include "platform/windows/NativeNetwork.h"

namespace Veridane::Platform::Adapters {

namespace {

namespace Native = Windows::Native;

// These tie ConnectionLayout's offsets and sizes to the real WLAN structures, so DecodeConnection
// reads the profile name and the SSID from the places where the API writes them.
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, strProfileName) == ConnectionLayout::ProfileOffset);
static_assert(sizeof(WLAN_CONNECTION_ATTRIBUTES::strProfileName) / sizeof(WCHAR) == ConnectionLayout::ProfileChars);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) + offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) +
                  offsetof(DOT11_SSID, uSSIDLength) ==
              ConnectionLayout::SsidLengthOffset);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) + offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) +
                  offsetof(DOT11_SSID, ucSSID) ==
              ConnectionLayout::SsidOffset);
static_assert(sizeof(DOT11_SSID::ucSSID) == ConnectionLayout::SsidBytes);

// The WLAN library was found when these are made, so their release cannot be missing; a
// destructor still must not throw.
struct WlanClientPolicy {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type client) noexcept {
        try {
            Native::WlanCloseHandle(client, nullptr);
        } catch (...) {
        }
    }
};

struct WlanMemoryPolicy {
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type memory) noexcept {
        try {
            Native::WlanFreeMemory(memory);
        } catch (...) {
        }
    }
};

}  // namespace

WifiReading WifiConnection(const Os::Guid& interfaceGuid) {
    try {
        DWORD negotiated = 0;
        HANDLE client = nullptr;
        if (Native::WlanOpenHandle(2, nullptr, &negotiated, &client) != ERROR_SUCCESS) return {};
        Os::Windows::Unique<WlanClientPolicy> clientOwner(client);
        GUID guid = Os::Windows::ToGuid(interfaceGuid);
        DWORD size = 0;
        void* data = nullptr;
        WLAN_OPCODE_VALUE_TYPE kind{};
        if (Native::WlanQueryInterface(client, &guid, wlan_intf_opcode_current_connection, nullptr, &size, &data, &kind) !=
            ERROR_SUCCESS)
            return {};
        // Owned before the null check, so the block is freed on every return after a successful
        // query.
        Os::Windows::Unique<WlanMemoryPolicy> dataOwner(data);
        if (!data) return {};
        // size is the byte count WlanQueryInterface reported, so the span covers just the returned
        // block.
        return DecodeConnection(std::span(static_cast<const std::uint8_t*>(data), size));
    } catch (const Native::MissingBinding&) {
        // Without the WLAN service's library (server editions) Wi-Fi networks stay unidentified.
        return {};
    }
}

}  // namespace Veridane::Platform::Adapters
