#pragma once
// The system's proxy settings for a URL (WinHTTP's discovery in the Windows build; natively
// there is no system proxy).
#include <cstdint>
#include <optional>
#include <string>

namespace Veridane::Platform {

struct ProxyEndpoint {
    std::string Host;
    std::uint16_t Port = 0;
};

namespace Proxy {

// The proxy to use for `url`, none for a direct connection.
[[nodiscard]] std::optional<ProxyEndpoint> ForUrl(const std::string& url);

}  // namespace Proxy

}  // namespace Veridane::Platform
