/*
 * Picks the proxy for a URL from two texts, a proxy list and a bypass list. FromSettings parses
 * the URL into scheme, host and port and gives none, meaning go direct, when the bypass rules
 * cover it. Otherwise it takes the URL scheme's own entry, or else the first entry without a
 * scheme, and parses that into a host and port.
 */
#include <vector>

#include "base/Utf8.h"
#include "os/Proxy.h"

namespace Veridane::Os {

namespace {

// Splits at any one of the separator characters and drops empty pieces, so "a;;b;" gives "a" and
// "b", and an empty text gives nothing.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

struct Target {
    std::string Scheme, Host, Port;
};

Target Parse(const std::string& url) {
    Target t;
    size_t colon = url.find("://");
    if (colon == std::string::npos) return t;
    t.Scheme = Base::Utf8::ToLowerAscii(url.substr(0, colon));
    std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        t.Host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') t.Port = authority.substr(close + 2);
    } else {
        size_t portColon = authority.rfind(':');
        t.Host = authority.substr(0, portColon);
        if (portColon != std::string::npos) t.Port = authority.substr(portColon + 1);
    }
    t.Host = Base::Utf8::ToLowerAscii(t.Host);
    if (t.Port.empty()) t.Port = t.Scheme == "https" ? "443" : "80";
    return t;
}

// "*" stands for any run of characters; letter case does not count.
bool Matches(std::string_view pattern, std::string_view text) {
    // A mismatch after a "*" retries the rest of the pattern one character further on. For
    // "*.b.com" against "a.b.com", the star first takes nothing and "." fails on "a"; the star
    // then takes "a" and the rest matches.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   Base::Utf8::ToLowerAscii(pattern.substr(p, 1)) == Base::Utf8::ToLowerAscii(text.substr(t, 1))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool Bypassed(std::string_view bypass, const Target& target) {
    bool loopbackDirect = true;
    for (auto entry : Split(bypass, "; ,\t\r\n")) {
        std::string item = Base::Utf8::ToLowerAscii(entry);
        // Wherever it stands in the list, "<-loopback>" stops localhost, ::1 and 127.x hosts from
        // going direct on their own.
        if (item == "<-loopback>") {
            loopbackDirect = false;
        } else if (item == "<local>") {
            // Only bare names such as "intranet" pass this test; IPv6 literals hold colons and
            // never do.
            if (target.Host.find('.') == std::string::npos && target.Host.find(':') == std::string::npos) return true;
        } else if (Matches(item, target.Host) || Matches(item, target.Host + ":" + target.Port) ||
                   Matches(item, target.Scheme + "://" + target.Host) ||
                   Matches(item, target.Scheme + "://" + target.Host + ":" + target.Port)) {
            return true;
        }
    }
    return loopbackDirect && IsLoopback(target.Host);
}

std::optional<ProxyEndpoint> Endpoint(std::string_view text) {
    if (size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    ProxyEndpoint endpoint;
    std::string_view port;
    if (text.starts_with("[")) {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        endpoint.Host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        endpoint.Host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (endpoint.Host.empty()) return std::nullopt;
    unsigned value = 80;
    if (!port.empty()) {
        // Five digits at most keeps stoul from throwing.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        value = static_cast<unsigned>(std::stoul(std::string(port)));
        if (value == 0 || value > 65535) return std::nullopt;
    }
    endpoint.Port = static_cast<std::uint16_t>(value);
    return endpoint;
}

}  // namespace

std::optional<ProxyEndpoint> Proxy::FromSettings(std::string_view proxies, std::string_view bypass, const std::string& url) {
    Target target = Parse(url);
    if (target.Host.empty() || Bypassed(bypass, target)) return std::nullopt;
    std::optional<std::string_view> forScheme, forAll;
    // Commas do not separate proxy entries. For each kind of entry, the first one seen wins.
    for (auto entry : Split(proxies, "; \t\r\n")) {
        size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!forAll) forAll = entry;
        } else if (Base::Utf8::ToLowerAscii(entry.substr(0, equals)) == target.Scheme && !forScheme) {
            forScheme = entry.substr(equals + 1);
        }
    }
    // With "http=a:8080;b:3128", an http URL gets a on 8080, and an https URL gets b on 3128.
    auto chosen = forScheme ? forScheme : forAll;
    if (!chosen) return std::nullopt;
    return Endpoint(*chosen);
}

}  // namespace Veridane::Os
