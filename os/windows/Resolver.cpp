/*
 * Resolves a host name to its distinct IPv4 and IPv6 addresses within a deadline. Resolve answers
 * literal addresses itself and refuses empty or NUL-bearing names, starts Winsock, then runs
 * Lookup through Base::RunAbandonable so a slow lookup is given up when the deadline passes or is
 * stopped.
 */
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "os/Resolver.h"
#include "os/windows/Wide.h"
#include "os/windows/Winsock.h"

namespace Veridane::Os {

namespace {

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

ResolveResult Lookup(const std::string& host) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // Restricting to one socket type keeps each address from coming back once per type.
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* raw = nullptr;
    int rc = ::GetAddrInfoW(Windows::Wide(host).c_str(), nullptr, &hints, &raw);
    // unique_ptr calls the deleter only when raw is non-null, so a failed call frees nothing.
    std::unique_ptr<ADDRINFOW, AddrInfoFree> list(raw);
    if (rc != 0) {
        // WSAHOST_NOT_FOUND (11001): the name does not exist.
        NetErrorKind kind = rc == WSAHOST_NOT_FOUND ? NetErrorKind::HostNotFound : NetErrorKind::Other;
        return {{}, NetError{kind, Windows::ErrorText(static_cast<DWORD>(rc)) + " (error " + std::to_string(rc) + ")", rc}};
    }
    ResolveResult result;
    for (ADDRINFOW* ai = list.get(); ai; ai = ai->ai_next) {
        IpAddress address;
        if (ai->ai_family == AF_INET) {
            std::memcpy(address.Bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            address.V6 = true;
            std::memcpy(address.Bytes.data(), &sa->sin6_addr, 16);
            address.ScopeId = sa->sin6_scope_id;
        } else {
            continue;
        }
        // A linear search keeps the system's order and drops repeats; the lists are short.
        if (std::find(result.Addresses.begin(), result.Addresses.end(), address) == result.Addresses.end())
            result.Addresses.push_back(address);
    }
    // A successful answer with no IPv4 or IPv6 entry is reported like a missing name.
    if (result.Addresses.empty())
        result.Error = NetError{NetErrorKind::HostNotFound, "The name has no address.", WSAHOST_NOT_FOUND};
    return result;
}

}  // namespace

ResolveResult Resolver::Resolve(const std::string& host, const Base::Deadline& deadline) {
    if (auto literal = IpAddress::Parse(host)) return {{*literal}, std::nullopt};
    // GetAddrInfoW gets a NUL-terminated wide string, so an embedded NUL would silently resolve a
    // shorter name.
    if (host.empty() || host.find('\0') != std::string::npos)
        return {{}, NetError{NetErrorKind::HostNotFound, "The host name is empty or malformed.", WSAHOST_NOT_FOUND}};
    if (!Windows::EnsureWinsock()) return {{}, NetError{NetErrorKind::Other, "Winsock could not start."}};
    if (auto result = Base::RunAbandonable<ResolveResult>(deadline, [host] { return Lookup(host); })) return *result;
    // No result means the lookup was abandoned: a stopped deadline is told apart from one that ran
    // out.
    if (deadline.Stopped()) return {{}, NetError{NetErrorKind::Stopped, "The name lookup was cancelled."}};
    return {{}, NetError{NetErrorKind::TimedOut, "The name lookup timed out."}};
}

}  // namespace Veridane::Os
