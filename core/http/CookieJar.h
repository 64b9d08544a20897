#pragma once
// Cookies set by servers, kept in memory for one client's lifetime. Host-only and domain
// cookies, paths, Secure, Max-Age and Expires are honoured; nothing is written to disk.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/HttpUrl.h"
#include "core/http/HttpHeaders.h"

namespace Veridane::Http {

class CookieJar {
public:
    // Takes the Set-Cookie fields of an answer to a request for `url`.
    void Store(const Base::HttpUrl& url, const HttpHeaders& answerHeaders, const Base::DateTimeOffset& now);
    // The Cookie header for a request to `url`; none when no cookie applies.
    std::optional<std::string> HeaderFor(const Base::HttpUrl& url, const Base::DateTimeOffset& now);
    std::size_t Count();
    void Clear();

private:
    struct Cookie {
        std::string Name, Value, Domain, Path;
        bool HostOnly = true;
        bool Secure = false;
        std::optional<Base::DateTimeOffset> Expires;
    };
    void StoreOne(const Base::HttpUrl& url, const std::string& field, const Base::DateTimeOffset& now);

    std::mutex mutex_;
    std::vector<Cookie> cookies_;
};

}  // namespace Veridane::Http
