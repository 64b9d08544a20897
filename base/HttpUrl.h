#pragma once
// Absolute http and https URLs, as the client sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Base {

struct HttpUrl {
    std::string Scheme;  // "http" or "https", lower case
    std::string Host;    // lower case; an IPv6 literal without its brackets
    std::uint16_t Port = 0;
    std::string Target;  // path and query as sent in the request line, at least "/"; no fragment
    std::string Fragment;  // "#" and what follows, controls and quotes encoded; never sent; empty when none

    // An absolute http or https URL; none for anything else (relative, other schemes, user
    // information, bad port, control characters or spaces).
    static std::optional<HttpUrl> Parse(std::string_view text);
    // Resolves a Location header value against this URL (absolute, scheme-relative,
    // absolute-path or relative-path references). The result has no fragment.
    std::optional<HttpUrl> Resolve(std::string_view reference) const;

    bool Secure() const { return Scheme == "https"; }
    bool DefaultPort() const { return Port == (Secure() ? 443 : 80); }
    // "host" or "host:port" as the Host header carries it (IPv6 in brackets).
    std::string Authority() const;
    // scheme://authority/target
    std::string ToString() const;
    // scheme://authority/target#fragment: the whole address, as a browser opens it.
    std::string WithFragment() const { return ToString() + Fragment; }
    // Scheme, host and port are the same.
    bool SameOrigin(const HttpUrl& other) const;
    // The path without the query.
    std::string Path() const;
};

}  // namespace Veridane::Base
