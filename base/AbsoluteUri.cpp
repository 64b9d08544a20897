/*
 * Pulls the lower-cased host out of an absolute URI that has an authority, or gives nothing when
 * the text does not parse as one.
 */
#include "base/AbsoluteUri.h"

#include "base/Utf8.h"

namespace Veridane::Base::AbsoluteUri {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view scheme) {
    if (scheme.empty() || !IsAlpha(scheme[0])) return false;
    for (char c : scheme)
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A registered name: unreserved characters, sub-delimiters and percent-encoded octets.
bool IsRegName(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '%') {
            // A percent needs two hex digits after it: "a%4" at the end fails.
            if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
            i += 2;
        } else if (!IsAlpha(c) && !IsDigit(c) && std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool IsPort(std::string_view port) {
    for (char c : port)
        if (!IsDigit(c)) return false;
    return true;
}

}  // namespace

std::optional<std::string> Host(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !IsScheme(text.substr(0, colon))) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    // "mailto:x" fails here: a scheme without "//" has no authority.
    if (!rest.starts_with("//")) return std::nullopt;
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host, port;
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view literal = authority.substr(1, close - 1);
        if (literal.empty() || literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else {
        // The last colon splits off the port: "a.b:8" gives host "a.b" and port "8"; without a
        // colon the whole authority is the host.
        std::size_t portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        if (!IsRegName(host)) return std::nullopt;
    }
    if (host.empty() || !IsPort(port)) return std::nullopt;
    return Utf8::ToLowerAscii(host);
}

}  // namespace Veridane::Base::AbsoluteUri
