#pragma once
// Between IpAddress and the socket API's address records, which Winsock and POSIX lay out
// alike. Include it after the build's own socket headers (winsock2.h, or netinet/in.h).
#include <cstdint>
#include <cstring>

#include "os/Resolver.h"

namespace Veridane::Os::SocketAddress {

// Fills the record and returns its length.
inline int ToSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (address.V6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, address.Bytes.data(), 16);
        in6->sin6_scope_id = address.ScopeId;
        return sizeof(sockaddr_in6);
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, address.Bytes.data(), 4);
    return sizeof(sockaddr_in);
}

inline void FromSockaddr(const sockaddr_storage& storage, IpAddress& address, std::uint16_t& port) {
    address = {};
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address.V6 = true;
        std::memcpy(address.Bytes.data(), &in6->sin6_addr, 16);
        address.ScopeId = in6->sin6_scope_id;
        port = ntohs(in6->sin6_port);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(address.Bytes.data(), &in4->sin_addr, 4);
        port = ntohs(in4->sin_port);
    }
}

}  // namespace Veridane::Os::SocketAddress
