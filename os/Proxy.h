#pragma once
// The system's proxy settings for a URL (WinHTTP's discovery in the Windows build; natively
// there is no system proxy).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Os {

struct ProxyEndpoint {
    std::string Host;
    std::uint16_t Port = 0;
};

namespace Proxy {

// The proxy to use for `url`, none for a direct connection.
[[nodiscard]] std::optional<ProxyEndpoint> ForUrl(const std::string& url);

// The proxy for `url` by a proxy list as the system keeps it ("host:port", or per scheme
// "http=host:port;https=host:port") and its bypass list ("<local>;*.corp.test"). Loopback
// addresses always go direct unless the bypass list says "<-loopback>".
[[nodiscard]] std::optional<ProxyEndpoint> FromSettings(std::string_view proxies, std::string_view bypass,
                                                        const std::string& url);

}  // namespace Proxy

}  // namespace Veridane::Os
