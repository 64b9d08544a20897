#pragma once
// Absolute http and https URLs, as the client sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Core {

struct HttpUrl {
    std::string Scheme;  // "http" or "https", lower case
    std::string Host;    // lower case; an IPv6 literal without its brackets
    std::uint16_t Port = 0;
    std::string Target;  // path and query as sent in the request line, at least "/"; no fragment

    // An absolute http or https URL; none for anything else (relative, other schemes, user
    // information, bad port, control characters or spaces).
    static std::optional<HttpUrl> Parse(std::string_view text);
    // Resolves a Location header value against this URL (absolute, scheme-relative,
    // absolute-path or relative-path references).
    std::optional<HttpUrl> Resolve(std::string_view reference) const;

    bool Secure() const { return Scheme == "https"; }
    bool DefaultPort() const { return Port == (Secure() ? 443 : 80); }
    // "host" or "host:port" as the Host header carries it (IPv6 in brackets).
    std::string Authority() const;
    // scheme://authority/target
    std::string ToString() const;
    // Scheme, host and port are the same.
    bool SameOrigin(const HttpUrl& other) const;
    // The path without the query.
    std::string Path() const;
};

}  // namespace Veridane::Core
