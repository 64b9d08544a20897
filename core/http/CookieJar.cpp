/*
 * Parses each Set-Cookie field into a Cookie and checks it against the request URL. A new cookie
 * replaces any stored one with the same name, domain, path and host-only flag. Store takes the
 * mutex once, and StoreOne runs with it held. HeaderFor drops expired cookies, picks those whose
 * host, path and Secure flag fit the URL, and joins them longest path first.
 */
#include "core/http/CookieJar.h"

#include <algorithm>

#include "base/Utf8.h"
#include "core/http/HttpDate.h"

namespace Veridane::Http {

namespace {

// A hostile server cannot make the jar grow without bound.
constexpr std::size_t MaxCookies = 300;
// A Set-Cookie field longer than this is ignored whole.
constexpr std::size_t MaxCookieBytes = 4096;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool IsIpLiteral(const std::string& host) {
    return host.find(':') != std::string::npos ||
           host.find_first_not_of("0123456789.") == std::string::npos;
}

bool DomainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    // The suffix must begin at a dot: "a.example.com" matches "example.com", but "badexample.com"
    // does not.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
           !IsIpLiteral(host);
}

bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (!requestPath.starts_with(cookiePath)) return false;
    // "/api" matches "/api" and "/api/x" but not "/apix". A cookie path ending in "/", such as
    // "/api/", matches "/api/x". Stored paths are never empty, so back() is safe to call.
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string DefaultPath(const std::string& requestPath) {
    size_t slash = requestPath.rfind('/');
    // The request path up to its last slash: "/a/b/c" gives "/a/b", while "/a" or a path without a
    // slash gives "/".
    if (slash == 0 || slash == std::string::npos) return "/";
    return requestPath.substr(0, slash);
}

}  // namespace

void CookieJar::Store(const Base::HttpUrl& url, const HttpHeaders& answerHeaders, const Base::DateTimeOffset& now) {
    std::lock_guard lock(mutex_);
    for (const auto& field : answerHeaders.GetAll("Set-Cookie")) StoreOne(url, field, now);
}

void CookieJar::StoreOne(const Base::HttpUrl& url, const std::string& field, const Base::DateTimeOffset& now) {
    if (field.size() > MaxCookieBytes) return;
    std::string_view text = field;
    size_t semicolon = text.find(';');
    std::string_view pair = Trim(text.substr(0, semicolon));
    size_t equals = pair.find('=');
    // A field with no '=' in its first part is dropped whole.
    if (equals == std::string_view::npos) return;
    Cookie cookie;
    cookie.Name = std::string(Trim(pair.substr(0, equals)));
    cookie.Value = std::string(Trim(pair.substr(equals + 1)));
    if (cookie.Name.empty()) return;
    // Name and value are checked together. A control character, DEL or ';' in either drops the
    // cookie.
    for (char c : cookie.Name + cookie.Value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ';') return;

    std::optional<Base::DateTimeOffset> expires, maxAgeExpiry;
    bool hasDomain = false;
    std::string domain, path;
    while (semicolon != std::string_view::npos) {
        text = text.substr(semicolon + 1);
        semicolon = text.find(';');
        std::string_view attribute = Trim(text.substr(0, semicolon));
        size_t eq = attribute.find('=');
        std::string name = Base::Utf8::ToLowerAscii(Trim(attribute.substr(0, eq)));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(eq + 1));
        if (name == "domain" && !value.empty()) {
            // A leading dot is stripped, so ".example.com" is stored as "example.com". An empty
            // value after stripping means host-only.
            if (value.front() == '.') value.remove_prefix(1);
            domain = Base::Utf8::ToLowerAscii(value);
            hasDomain = !domain.empty();
        } else if (name == "path") {
            path = std::string(value);
        } else if (name == "secure") {
            cookie.Secure = true;
        } else if (name == "expires") {
            // Each Expires attribute overwrites the previous one, so the last one wins.
            expires = ParseHttpDate(value);
        } else if (name == "max-age" && !value.empty()) {
            bool negative = value.front() == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            // A malformed Max-Age is skipped and leaves any earlier valid one in force.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            long long seconds = 0;
            for (char c : digits) {
                seconds = seconds * 10 + (c - '0');
                // Stops once past the 400-day cap of 34,560,000 seconds, so a long digit string
                // cannot overflow; the result is then clamped to the cap.
                if (seconds > 400LL * 24 * 3600) break;
            }
            // Zero or negative gives MinValue, which is already past. The store then deletes any
            // matching cookie and keeps nothing.
            maxAgeExpiry =
                negative || seconds == 0
                    ? Base::DateTimeOffset::MinValue()
                    : now + Base::Ticks(std::min(seconds, 400LL * 24 * 3600) * Base::DateTimeOffset::TicksPerSecond);
        }
    }
    // A Secure cookie must come from a secure origin.
    if (cookie.Secure && !url.Secure()) return;
    if (hasDomain) {
        if (!DomainMatches(url.Host, domain)) return;
        // Without a list of public suffixes, a domain of one label is never shared.
        if (domain != url.Host && domain.find('.') == std::string::npos) return;
        cookie.Domain = domain;
        cookie.HostOnly = false;
    } else {
        // With no Domain attribute, HostOnly keeps its default and the cookie goes back only to
        // this exact host.
        cookie.Domain = url.Host;
    }
    cookie.Path = path.empty() || path.front() != '/' ? DefaultPath(url.Path()) : path;
    // Max-Age wins over Expires whatever order they appear in.
    cookie.Expires = maxAgeExpiry ? maxAgeExpiry : expires;

    // The old copy is erased before the expiry check, so a Set-Cookie that is already expired
    // deletes the cookie.
    std::erase_if(cookies_, [&](const Cookie& c) {
        return c.Name == cookie.Name && c.Domain == cookie.Domain && c.Path == cookie.Path && c.HostOnly == cookie.HostOnly;
    });
    if (cookie.Expires && *cookie.Expires <= now) return;
    // When the jar is full, the oldest insertion is dropped. A replaced cookie is pushed at the
    // end, so refreshing it makes it the newest.
    if (cookies_.size() >= MaxCookies) cookies_.erase(cookies_.begin());
    cookies_.push_back(std::move(cookie));
}

std::optional<std::string> CookieJar::HeaderFor(const Base::HttpUrl& url, const Base::DateTimeOffset& now) {
    std::lock_guard lock(mutex_);
    // Expired cookies are purged on every lookup, not only when new cookies are stored.
    std::erase_if(cookies_, [&](const Cookie& c) { return c.Expires && *c.Expires <= now; });
    std::vector<const Cookie*> matching;
    std::string path = url.Path();
    for (const auto& c : cookies_) {
        // A host-only cookie needs the exact host. A domain cookie also fits subdomains.
        bool hostOk = c.HostOnly ? url.Host == c.Domain : DomainMatches(url.Host, c.Domain);
        if (hostOk && PathMatches(path, c.Path) && (!c.Secure || url.Secure())) matching.push_back(&c);
    }
    if (matching.empty()) return std::nullopt;
    // Longer paths first; among equals, the order they were set in.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie* a, const Cookie* b) { return a->Path.size() > b->Path.size(); });
    std::string header;
    for (const Cookie* c : matching) {
        if (!header.empty()) header += "; ";
        // Name and value go out exactly as they were stored, with no encoding.
        header += c->Name + "=" + c->Value;
    }
    return header;
}

std::size_t CookieJar::Count() {
    std::lock_guard lock(mutex_);
    return cookies_.size();
}

void CookieJar::Clear() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

}  // namespace Veridane::Http
