/*
 * Checks Proxy::FromSettings, which picks the proxy for a URL from a proxy list and a bypass list
 * written in the system settings' text format; an empty result means a direct connection.
 */
#include <gtest/gtest.h>

#include "os/Proxy.h"

using Veridane::Os::Proxy::FromSettings;

TEST(ProxySettingsTest, ChoosesTheProxyForTheUrl) {
    struct Case {
        const char* proxies;
        const char* bypass;
        const char* url;
        const char* expected;  // "host:port", or nullptr for a direct connection
    };
    // A proxy entry may carry a scheme prefix and a path, a bracketed IPv6 host, or a "scheme="
    // key matched to the URL's scheme without regard to case. An entry with no key serves schemes
    // that no key names, a missing port gave 80 for an http URL, and port 0, ports over 65535 or
    // an empty host give no proxy. Bypass entries split on semicolons, ignore case and may hold
    // wildcards, a port or a scheme. "<local>" bypasses dotless hosts, and loopback hosts bypass
    // unless "<-loopback>" is listed.
    for (const auto& c : std::initializer_list<Case>{
             {"proxy.corp.test:8080", "", "https://api.veridane.test/", "proxy.corp.test:8080"},
             {"proxy.corp.test", "", "http://api.veridane.test/", "proxy.corp.test:80"},
             {"http://proxy.corp.test:3128/", "", "https://api.veridane.test/", "proxy.corp.test:3128"},
             {"[2001:db8::8]:8080", "", "https://api.veridane.test/", "2001:db8::8:8080"},
             {"http=web.test:80;https=secure.test:443", "", "https://api.veridane.test/", "secure.test:443"},
             {"http=web.test:80;https=secure.test:443", "", "http://api.veridane.test/", "web.test:80"},
             {"HTTPS=secure.test:1", "", "https://api.veridane.test/", "secure.test:1"},
             {"http=web.test:80", "", "https://api.veridane.test/", nullptr},
             {"ftp=files.test:21 all.test:9", "", "https://api.veridane.test/", "all.test:9"},
             {"", "", "https://api.veridane.test/", nullptr},
             {"p.test:8080", "*.veridane.test", "https://api.veridane.test/", nullptr},
             {"p.test:8080", "*.veridane.test", "https://veridane.test/", "p.test:8080"},
             {"p.test:8080", "other.test; API.Veridane.TEST", "https://api.veridane.test/x", nullptr},
             {"p.test:8080", "api.veridane.test:8443", "https://api.veridane.test:8443/", nullptr},
             {"p.test:8080", "api.veridane.test:8443", "https://api.veridane.test/", "p.test:8080"},
             {"p.test:8080", "https://api*", "https://api.veridane.test/", nullptr},
             {"p.test:8080", "<local>", "http://intranet/", nullptr},
             {"p.test:8080", "<local>", "http://intranet.corp.test/", "p.test:8080"},
             {"p.test:8080", "", "http://localhost:5000/", nullptr},
             {"p.test:8080", "", "http://127.0.0.1/", nullptr},
             {"p.test:8080", "", "http://[::1]:81/", nullptr},
             {"p.test:8080", "<-loopback>", "http://127.0.0.1/", "p.test:8080"},
             {"p.test:0", "", "https://api.veridane.test/", nullptr},
             {"p.test:99999", "", "https://api.veridane.test/", nullptr},
             {":8080", "", "https://api.veridane.test/", nullptr},
         }) {
        auto proxy = FromSettings(c.proxies, c.bypass, c.url);
        if (!c.expected) {
            EXPECT_FALSE(proxy) << c.proxies << " | " << c.bypass << " | " << c.url;
        } else {
            ASSERT_TRUE(proxy) << c.proxies << " | " << c.bypass << " | " << c.url;
            // The proxy is compared as host:port text, so an IPv6 proxy host appears without its
            // brackets.
            EXPECT_EQ(proxy->Host + ":" + std::to_string(proxy->Port), c.expected) << c.proxies << " | " << c.url;
        }
    }
}
