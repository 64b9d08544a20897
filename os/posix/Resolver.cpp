/*
 * Turns a host name into its IP addresses: a literal address is returned as is, and anything else
 * goes through getaddrinfo in Lookup, which Resolve runs under the caller's deadline. Failures
 * come back inside ResolveResult as a NetError.
 */
#include "os/Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace Veridane::Os {

namespace {

ResolveResult Lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // These codes mean the name has no usable address; any other getaddrinfo code becomes
        // Other, with rc kept as the error's code.
        bool notFound = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
        return {{}, NetError{notFound ? NetErrorKind::HostNotFound : NetErrorKind::Other, gai_strerror(rc), rc}};
    }
    ResolveResult result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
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
        // Each address is kept once, in the order getaddrinfo first gives it.
        if (std::find(result.Addresses.begin(), result.Addresses.end(), address) == result.Addresses.end())
            result.Addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    if (result.Addresses.empty()) result.Error = NetError{NetErrorKind::HostNotFound, "The name has no address.", 0};
    return result;
}

}  // namespace

ResolveResult Resolver::Resolve(const std::string& host, const Base::Deadline& deadline) {
    if (auto literal = IpAddress::Parse(host)) return {{*literal}, std::nullopt};
    if (host.empty() || host.find('\0') != std::string::npos)
        return {{}, NetError{NetErrorKind::HostNotFound, "The host name is empty or malformed."}};
    // host is copied into the work so it holds no reference to the caller's string; with no
    // result, the deadline tells whether the lookup was stopped or ran out of time.
    if (auto result = Base::RunAbandonable<ResolveResult>(deadline, [host] { return Lookup(host); })) return *result;
    if (deadline.Stopped()) return {{}, NetError{NetErrorKind::Stopped, "The name lookup was cancelled."}};
    return {{}, NetError{NetErrorKind::TimedOut, "The name lookup timed out."}};
}

}  // namespace Veridane::Os
