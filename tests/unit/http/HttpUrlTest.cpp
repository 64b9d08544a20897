/*
 * Checks HttpUrl. Parse accepts only absolute http and https URLs, lower-cases scheme and host,
 * fills in the default port, builds the request target from path and query, and keeps the fragment
 * apart. Resolve applies redirect references against a parsed base, and SameOrigin and Path read
 * parts back. Expectations are placed on Target, Authority and ToString, the text a request would
 * actually use.
 */
#include <gtest/gtest.h>

#include "base/HttpUrl.h"

using namespace Veridane::Base;

// Authority drops the port when it is the scheme's default and brackets IPv6 hosts. A colon with
// no port means the default port. Spaces and non-ASCII bytes in the path are percent-encoded byte
// by byte, and a query with no path gets "/" in front of it.
TEST(HttpUrlTest, ParsesAbsoluteHttpUrls) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* target;
        const char* authority;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"https://api.veridane.test/api/device/heartbeat", "https", "api.veridane.test", 443, "/api/device/heartbeat", "api.veridane.test"},
             {"HTTPS://API.Veridane.TEST", "https", "api.veridane.test", 443, "/", "api.veridane.test"},
             {"http://127.0.0.1:8080/a?b=c#frag", "http", "127.0.0.1", 8080, "/a?b=c", "127.0.0.1:8080"},
             {"http://host?x=1", "http", "host", 80, "/?x=1", "host"},
             {"https://[::1]:8443/p", "https", "::1", 8443, "/p", "[::1]:8443"},
             {"https://[2001:DB8::1]/", "https", "2001:db8::1", 443, "/", "[2001:db8::1]"},
             {"https://host:443/", "https", "host", 443, "/", "host"},
             {"http://host:/x", "http", "host", 80, "/x", "host"},
             {"https://h/a b/\xC3\xA9", "https", "h", 443, "/a%20b/%C3%A9", "h"},
         }) {
        auto url = HttpUrl::Parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->Scheme, c.scheme) << c.text;
        EXPECT_EQ(url->Host, c.host) << c.text;
        EXPECT_EQ(url->Port, c.port) << c.text;
        EXPECT_EQ(url->Target, c.target) << c.text;
        EXPECT_EQ(url->Authority(), c.authority) << c.text;
    }
}

TEST(HttpUrlTest, RefusesWhatItCannotSend) {
    // Refused texts include relative or scheme-less text, other schemes, empty hosts, user info,
    // ports outside 1 to 65535 or containing letters, spaces or line breaks, unclosed or invalid
    // IPv6 brackets, a backslash, and a percent escape in the host.
    for (const char* text : {"", "/relative", "api.veridane.test/x", "ftp://host/", "file:///etc/passwd", "https://",
                             "https:///path", "https://user:pw@host/", "https://host:0/", "https://host:65536/",
                             "https://host:12a/", "https://ho st/", "https://host/\r\nInjected: yes", "https://[::1/",
                             "https://[zz::1]/", "https://host\\evil/", "https://h%41st/"})
        EXPECT_FALSE(HttpUrl::Parse(text)) << text;
}

TEST(HttpUrlTest, ResolvesRedirectLocations) {
    // The base has a non-default port and a query. A relative path replaces the last segment, dot
    // segments are removed, and extra ".." segments stop at the root. A scheme-relative reference
    // keeps only the scheme, an empty or fragment-only reference gives the base, and spaces around
    // the reference are trimmed.
    auto base = *HttpUrl::Parse("https://api.veridane.test:8443/a/b/c?q=1");
    struct Case {
        const char* reference;
        const char* resolved;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"https://other.test/x", "https://other.test/x"},
             {"http://other.test:81/x", "http://other.test:81/x"},
             {"//cdn.test/y", "https://cdn.test/y"},
             {"/root", "https://api.veridane.test:8443/root"},
             {"d", "https://api.veridane.test:8443/a/b/d"},
             {"../d?z", "https://api.veridane.test:8443/a/d?z"},
             {"../../../../d", "https://api.veridane.test:8443/d"},
             {"./", "https://api.veridane.test:8443/a/b/"},
             {"?only=query", "https://api.veridane.test:8443/a/b/c?only=query"},
             {"", "https://api.veridane.test:8443/a/b/c?q=1"},
             {"#frag", "https://api.veridane.test:8443/a/b/c?q=1"},
             {" /trimmed ", "https://api.veridane.test:8443/trimmed"},
             {"/x/./y/../z", "https://api.veridane.test:8443/x/z"},
         }) {
        auto url = base.Resolve(c.reference);
        ASSERT_TRUE(url) << c.reference;
        EXPECT_EQ(url->ToString(), c.resolved) << c.reference;
    }
    // References with a scheme other than http or https cannot be resolved.
    EXPECT_FALSE(base.Resolve("mailto:someone@example.com"));
    EXPECT_FALSE(base.Resolve("javascript:alert(1)"));
}

// The fragment is stored with its leading "#" but never enters Target or ToString; WithFragment
// appends it. Inside a fragment, control bytes, spaces, quotes, angle brackets, backtick, DEL and
// non-ASCII bytes are percent-encoded, while braces, the pipe sign and existing escapes stay as
// they are.
TEST(HttpUrlTest, TheFragmentIsKeptApartFromWhatIsSent) {
    struct Case {
        const char* text;
        const char* target;
        const char* fragment;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"https://app.test/#/link?code=ABCD", "/", "#/link?code=ABCD"},
             {"https://app.test?q=1#top", "/?q=1", "#top"},
             {"https://app.test/x#", "/x", "#"},
             {"https://app.test/x", "/x", ""},
             {"https://app.test/#a#b", "/", "#a#b"},
             {"https://app.test/#\r\n\t \x7F\xC3\xA9\"<>`{}|%41", "/", "#%0D%0A%09%20%7F%C3%A9%22%3C%3E%60{}|%41"},
         }) {
        auto url = HttpUrl::Parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->Target, c.target) << c.text;
        EXPECT_EQ(url->Fragment, c.fragment) << c.text;
        EXPECT_EQ(url->ToString(), "https://app.test" + std::string(c.target)) << "never sent: " << c.text;
        EXPECT_EQ(url->WithFragment(), url->ToString() + c.fragment) << c.text;
    }
    // A redirect's target never takes its base's fragment, nor its own.
    auto base = *HttpUrl::Parse("https://app.test/a/b#/route");
    for (const char* reference : {"c", "/d#x", "https://other.test/e#y", "?q"})
        EXPECT_EQ(base.Resolve(reference)->Fragment, "") << reference;
}

// Origin compares scheme, host without regard to case, and port, with an explicit default port
// equal to none; path and query are ignored. Path is the target without its query.
TEST(HttpUrlTest, OriginIsSchemeHostAndPort) {
    auto a = *HttpUrl::Parse("https://h.test/x");
    EXPECT_TRUE(a.SameOrigin(*HttpUrl::Parse("https://H.test:443/other?q")));
    EXPECT_FALSE(a.SameOrigin(*HttpUrl::Parse("http://h.test/x")));
    EXPECT_FALSE(a.SameOrigin(*HttpUrl::Parse("https://h.test:444/x")));
    EXPECT_FALSE(a.SameOrigin(*HttpUrl::Parse("https://g.test/x")));
    EXPECT_EQ(HttpUrl::Parse("https://h/p/q?x=1")->Path(), "/p/q");
}
