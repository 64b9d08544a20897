#pragma once
// The settings handed to SetInterfaceDnsSettings: only the static name servers of one family.
#include <windows.h>

#include "platform/windows/Win32Declarations.h"

namespace Veridane::Platform::Windows {

// `nameServer` must outlive the call that takes the settings; empty text means automatic.
inline DNS_INTERFACE_SETTINGS NameServerSettings(wchar_t* nameServer, bool ipv6) {
    DNS_INTERFACE_SETTINGS settings{};
    settings.Version = Native::DNS_INTERFACE_SETTINGS_VERSION1;
    settings.Flags = Native::DNS_SETTING_NAMESERVER | (ipv6 ? Native::DNS_SETTING_IPV6 : 0);
    settings.NameServer = nameServer;
    return settings;
}

}  // namespace Veridane::Platform::Windows
