#include "os/Proxy.h"

namespace Veridane::Platform {

// The native build connects directly; only Windows has system proxy settings to follow.
std::optional<ProxyEndpoint> Proxy::ForUrl(const std::string&) { return std::nullopt; }

}  // namespace Veridane::Platform
