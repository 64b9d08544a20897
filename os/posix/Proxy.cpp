#include "os/Proxy.h"

namespace Veridane::Os {

// The native build connects directly; only Windows has system proxy settings to follow.
std::optional<ProxyEndpoint> Proxy::ForUrl(const std::string&) { return std::nullopt; }

}  // namespace Veridane::Os
