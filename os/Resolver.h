#pragma once
// Host-name resolution through the system's resolver, and IP address literals.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Sync.h"
#include "os/Tcp.h"

namespace Veridane::Os {

struct IpAddress {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};  // the first 4 for IPv4
    std::uint32_t ScopeId = 0;             // IPv6 zone, 0 when none

    // "192.0.2.1", "2001:db8::1"; none when the text is not an address.
    static std::optional<IpAddress> Parse(std::string_view text);
    std::string ToString() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct ResolveResult {
    std::vector<IpAddress> Addresses;  // in the resolver's order; non-empty on success
    std::optional<NetError> Error;
    bool Ok() const { return !Error; }
};

namespace Resolver {

// The addresses of `host` (a name or an address literal). A lookup still running when the
// deadline passes or its token fires is abandoned, and the result says so.
[[nodiscard]] ResolveResult Resolve(const std::string& host, const Base::Deadline& deadline);

}  // namespace Resolver

}  // namespace Veridane::Os
