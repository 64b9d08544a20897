/*
 * Splits absolute http and https URLs into a lower-cased scheme and host, a port defaulted from
 * the scheme, a request target and an encoded fragment. It also resolves redirect references
 * against such a URL. Parse and Resolve both end in CleanTarget, so every Target they produce
 * starts with "/" and holds no control byte, and no space or non-ASCII byte left unencoded.
 * Resolve hands absolute and scheme-relative references back to Parse and merges path references
 * with RemoveDotSegments.
 */
#include "base/HttpUrl.h"

#include <vector>

#include "base/Utf8.h"

namespace Veridane::Base {

namespace {

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

void AppendEscaped(std::string& out, unsigned char b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    // Writes the high nibble, then the low, in upper-case hex: a space becomes "%20".
    out += hex[b >> 4];
    out += hex[b & 15];
}

// The request target as sent: spaces and bytes outside ASCII percent-encoded, controls refused.
std::optional<std::string> CleanTarget(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    // An empty target, or one starting with "?", gets a leading slash, so "?q" becomes "/?q".
    if (text.empty() || text[0] != '/') out += '/';
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // A control byte refuses the whole URL rather than being encoded.
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        if (b == ' ' || b >= 0x80) AppendEscaped(out, b);
        else out += c;
    }
    return out;
}

// The fragment as a browser keeps it: controls, spaces, quotes, angle brackets, backticks and
// bytes outside ASCII percent-encoded, so that it cannot break out of a command line or a page.
std::string CleanFragment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // '#' itself is printable, so the fragment keeps its leading "#".
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') AppendEscaped(out, b);
        else out += c;
    }
    return out;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
    std::vector<std::string_view> kept;
    size_t i = 0;
    bool trailingSlash = false;
    while (i < path.size()) {
        // After the first pass i sits on a "/"; a path that does not start with "/" has its first
        // segment read from i itself.
        size_t start = path[i] == '/' ? i + 1 : i;
        size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool last = end == std::string_view::npos;
        // A "." or ".." as the last segment leaves a trailing slash: "/a/b/.." gives "/a/", and
        // "/a/.." with nothing kept gives "/".
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            // A ".." above the root is dropped.
            if (!kept.empty()) kept.pop_back();
            trailingSlash = last;
        } else {
            // Empty segments from doubled slashes are kept, and a final empty one reproduces a
            // trailing slash: "/a/b/../c/./" gives "/a/c/".
            kept.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        i = end;
    }
    std::string out;
    for (auto segment : kept) {
        out += '/';
        out += segment;
    }
    if (trailingSlash || out.empty()) out += '/';
    return out;
}

}  // namespace

std::optional<HttpUrl> HttpUrl::Parse(std::string_view text) {
    size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    HttpUrl url;
    url.Scheme = Utf8::ToLowerAscii(text.substr(0, colon));
    if (url.Scheme != "http" && url.Scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is cut off before the authority is split, so a "#" never reaches the host,
        // port or target.
        url.Fragment = CleanFragment(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // "@" refuses any user information, and a backslash anywhere in the authority is refused too.
    if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) return std::nullopt;

    std::string_view host, port;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
        // Only hex digits, colons and dots may stand between the brackets, and anything after "]"
        // must be a port.
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
    } else {
        // The last colon splits off the port; "example.com:" leaves an empty port and so the
        // scheme's default.
        size_t portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!IsHostChar(c)) return std::nullopt;
    }
    url.Host = Utf8::ToLowerAscii(host);
    url.Port = url.Scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        // The five-digit limit bounds the value before it is accumulated, so it cannot overflow; 0
        // and anything over 65535 are refused.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        url.Port = static_cast<std::uint16_t>(value);
    }
    auto cleaned = CleanTarget(target);
    if (!cleaned) return std::nullopt;
    url.Target = std::move(*cleaned);
    return url;
}

std::optional<HttpUrl> HttpUrl::Resolve(std::string_view reference) const {
    while (!reference.empty() && (reference.front() == ' ' || reference.front() == '\t')) reference.remove_prefix(1);
    while (!reference.empty() && (reference.back() == ' ' || reference.back() == '\t')) reference.remove_suffix(1);
    if (size_t hash = reference.find('#'); hash != std::string_view::npos) reference = reference.substr(0, hash);

    size_t schemeEnd = reference.find(':');
    size_t firstDelimiter = reference.find_first_of("/?");
    if (schemeEnd != std::string_view::npos && (firstDelimiter == std::string_view::npos || schemeEnd < firstDelimiter)) {
        return Parse(reference);
    }
    if (reference.starts_with("//")) return Parse(Scheme + ":" + std::string(reference));

    HttpUrl url = *this;
    url.Fragment.clear();
    std::string_view query;
    std::string_view path = reference;
    if (size_t q = reference.find('?'); q != std::string_view::npos) {
        path = reference.substr(0, q);
        query = reference.substr(q);
    }
    std::string merged;
    // An empty path keeps the base path, and also the base query when the reference brings none,
    // so "?q" replaces only the query.
    if (path.empty()) {
        merged = Path();
        if (query.empty()) {
            size_t q = Target.find('?');
            if (q != std::string::npos) query = std::string_view(Target).substr(q);
        }
    } else if (path.front() == '/') {
        merged = RemoveDotSegments(path);
    } else {
        std::string base = Path();
        // The base path up to and including its last "/", then the reference: "/dir/page" with
        // "img.png" gives "/dir/img.png".
        merged = RemoveDotSegments(base.substr(0, base.rfind('/') + 1) + std::string(path));
    }
    // The reference may carry spaces or non-ASCII bytes; CleanTarget encodes them, and refuses
    // controls, as Parse does.
    auto cleaned = CleanTarget(merged + std::string(query));
    if (!cleaned) return std::nullopt;
    url.Target = std::move(*cleaned);
    return url;
}

std::string HttpUrl::Authority() const {
    // Only an IPv6 host can hold a colon. Parse removed its brackets, and the Host header needs
    // them back.
    std::string text = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!DefaultPort()) text += ":" + std::to_string(Port);
    return text;
}

std::string HttpUrl::ToString() const { return Scheme + "://" + Authority() + Target; }

bool HttpUrl::SameOrigin(const HttpUrl& other) const {
    return Scheme == other.Scheme && Host == other.Host && Port == other.Port;
}

std::string HttpUrl::Path() const { return Target.substr(0, Target.find('?')); }

}  // namespace Veridane::Base
