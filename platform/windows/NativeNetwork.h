#pragma once
// Bindings of the network configuration: the interface table, routes, neighbours, per-adapter
// DNS, the resolver cache and the WLAN service.
#include <windows.h>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <wlanapi.h>

#include "platform/windows/Native.h"
#include "platform/windows/Win32Declarations.h"

namespace Veridane::Platform::Windows::Native {

using ::DNS_INTERFACE_SETTINGS;
using ::MIB_IF_ROW2;
using ::MIB_IPNET_ROW2;
using ::WLAN_CONNECTION_ATTRIBUTES;

VD_NATIVE_IMPORTED(GetIfTable2, NotKept, Out<0>);
VD_NATIVE_IMPORTED(FreeMibTable, NotKept);
VD_NATIVE_IMPORTED(GetBestInterface, NotKept, Out<1>);
// Under Wine a stub that ends the process when imported; looked up, it is simply missing.
VD_NATIVE_BY_NAME(L"iphlpapi.dll", ResolveIpNetEntry2, NotKept);
VD_NATIVE_BY_NAME(L"iphlpapi.dll", SetInterfaceDnsSettings, NotKept);
VD_NATIVE_BY_NAME(L"dnsapi.dll", DnsFlushResolverCache, NotKept);
VD_NATIVE_BY_NAME(L"wlanapi.dll", WlanOpenHandle, NotKept, Out<2, 3>);
VD_NATIVE_BY_NAME(L"wlanapi.dll", WlanQueryInterface, NotKept, Out<4, 5, 6>);
VD_NATIVE_BY_NAME(L"wlanapi.dll", WlanFreeMemory, NotKept);
VD_NATIVE_BY_NAME(L"wlanapi.dll", WlanCloseHandle, NotKept);

}  // namespace Veridane::Platform::Windows::Native
