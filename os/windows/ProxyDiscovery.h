#pragma once
// The calls of WinHTTP's proxy discovery, apart from WinHTTP, so that the options each attempt
// passes can be read.
#include <windows.h>

#include <winhttp.h>

#include <functional>
#include <string>

namespace Veridane::Os::Windows {

// One WinHttpGetProxyForUrl with the options; false with the thread's last error on failure.
using ProxyQuery = std::function<bool(WINHTTP_AUTOPROXY_OPTIONS& options, WINHTTP_PROXY_INFO& info)>;

// Runs a proxy script for the query's URL: first the one the network announces (auto-detection by DHCP,
// then DNS, when `autoDetect`), then the one set on this PC (`scriptUrl`, when there is one).
// The network's script is fetched without the machine's credentials, since whoever answers the
// discovery may ask for them; the PC's own is asked again with them only after a login failure.
// True with the first answer; false when every attempt failed.
bool DiscoverProxy(bool autoDetect, const std::wstring& scriptUrl, const ProxyQuery& query,
                   WINHTTP_PROXY_INFO& info);

}  // namespace Veridane::Os::Windows
