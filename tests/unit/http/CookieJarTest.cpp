#include <gtest/gtest.h>

#include "core/http/CookieJar.h"
#include "core/http/HttpClient.h"
#include "tests/support/StandIn.h"

using namespace Veridane::Base;
using namespace Veridane::Http;
using Veridane::Testing::StandIn;

namespace {

// One fixed clock for every Store and HeaderFor, so expiry does not depend on the real time.
const DateTimeOffset Now = *DateTimeOffset::FromLocal(2026, 6, 1, 12, 0, 0, 0, 0);

// Dereferences without a check, so every text passed here must parse.
HttpUrl Url(const char* text) { return *HttpUrl::Parse(text); }

void Set(CookieJar& jar, const char* url, std::initializer_list<const char*> fields, DateTimeOffset now = Now) {
    HttpHeaders headers;
    for (const char* f : fields) headers.Add("Set-Cookie", f);
    jar.Store(Url(url), headers, now);
}

}  // namespace

TEST(CookieJarTest, SendsCookiesWhereTheyApply) {
    CookieJar jar;
    Set(jar, "https://api.veridane.test/api/device/heartbeat",
        {"host=1; Path=/", "shared=2; Domain=veridane.test; Path=/", "scoped=3; Path=/api", "deep=4", "safe=5; Secure; Path=/",
         "dotted=6; Domain=.VERIDANE.test; Path=/"});
    struct Case {
        const char* url;
        std::optional<std::string> header;
    };
    // Longer paths come first (deep got /api/device, scoped /api, the rest /), then the order
    // stored. /apiary does not match /api, plain http drops the Secure cookie, other hosts get
    // only Domain cookies, and notveridane.test is not within the domain.
    for (const auto& c : std::initializer_list<Case>{
             {"https://api.veridane.test/api/device/x", "deep=4; scoped=3; host=1; shared=2; safe=5; dotted=6"},
             {"https://api.veridane.test/other", "host=1; shared=2; safe=5; dotted=6"},
             {"https://api.veridane.test/apiary", "host=1; shared=2; safe=5; dotted=6"},
             {"http://api.veridane.test/api", "scoped=3; host=1; shared=2; dotted=6"},
             {"https://www.veridane.test/", "shared=2; dotted=6"},
             {"https://veridane.test/", "shared=2; dotted=6"},
             {"https://notveridane.test/", std::nullopt},
             {"https://other.test/", std::nullopt},
         })
        EXPECT_EQ(jar.HeaderFor(Url(c.url), Now), c.header) << c.url;
}

TEST(CookieJarTest, RefusesCookiesAServerMayNotSet) {
    CookieJar jar;
    // Each is refused: an empty name, no '=', a Domain the host is not within, a Domain deeper
    // than the host, a bare top-level Domain, Secure over plain http, and a control character in
    // the value.
    Set(jar, "http://api.veridane.test/a/b",
        {"=nameless", "novalue", "other=1; Domain=evil.test", "sub=1; Domain=deeper.api.veridane.test", "tld=1; Domain=test",
         "insecure=1; Secure", "ctl=a\x01b"});
    // An IP host does not match a Domain attribute that is a suffix of it.
    Set(jar, "https://127.0.0.1/", {"ip=1; Domain=0.0.1"});
    EXPECT_EQ(jar.Count(), 0u);
    // A 5000-character name is over what the jar will store.
    Set(jar, "https://big.test/", {std::string(5000, 'x').append("=1").c_str()});
    EXPECT_EQ(jar.Count(), 0u);
}

TEST(CookieJarTest, DefaultPathIsTheRequestsFolder) {
    CookieJar jar;
    // Without Path the default is the request path up to its last slash, /api/device; a Path not
    // starting with '/' falls back to that default.
    Set(jar, "https://h.test/api/device/heartbeat", {"a=1", "b=2; Path=relative"});
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/api/device/x"), Now), "a=1; b=2");
    // /api/ lies above /api/device, so neither cookie applies.
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/api/"), Now), std::nullopt);
}

TEST(CookieJarTest, ExpiryReplacementAndRemoval) {
    CookieJar jar;
    // When both are given, Max-Age wins: "both" outlives its Expires, which is one second after
    // Now.
    Set(jar, "https://h.test/", {"gone=1; Max-Age=10", "dated=1; Expires=Mon, 01 Jun 2026 12:00:30 GMT",
                                 "both=1; Max-Age=100; Expires=Mon, 01 Jun 2026 12:00:01 GMT", "stays=1"});
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/"), Now), "gone=1; dated=1; both=1; stays=1");
    // At 20 s, gone (Max-Age 10) has expired; dated lasts until 30 s.
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/"), Now + Ticks(20 * DateTimeOffset::TicksPerSecond)), "dated=1; both=1; stays=1");
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/"), Now + Ticks(60 * DateTimeOffset::TicksPerSecond)), "both=1; stays=1");

    Set(jar, "https://h.test/", {"stays=2"});
    // gone and dated stay absent even when asked at Now, because the lookup at a later time
    // removed them from the jar. stays is replaced by the new value.
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/"), Now), "both=1; stays=2");
    // Max-Age=0 and a past Expires delete the stored cookies rather than storing expired ones, so
    // the count drops to zero.
    Set(jar, "https://h.test/", {"stays=x; Max-Age=0", "both=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
    EXPECT_EQ(jar.HeaderFor(Url("https://h.test/"), Now), std::nullopt);
    EXPECT_EQ(jar.Count(), 0u);
}

TEST(CookieJarTest, HoldsABoundedNumber) {
    CookieJar jar;
    // 1000 distinct names from one host: the jar keeps at most 300, and the newest, c999, must be
    // among them.
    for (int i = 0; i < 1000; ++i) Set(jar, "https://h.test/", {("c" + std::to_string(i) + "=v").c_str()});
    EXPECT_LE(jar.Count(), 300u);
    auto header = jar.HeaderFor(Url("https://h.test/"), Now);
    ASSERT_TRUE(header);
    EXPECT_NE(header->find("c999=v"), std::string::npos);
}

TEST(HttpClientCookieTest, KeptAndSentBackForTheClientsLifetime) {
    auto& standIn = StandIn::Get();
    standIn.Reset();
    // session has Path=/; theme has no Path, so it takes the default from /login, which is also /.
    standIn.Script(R"({"path":"/login","answers":[{"headers":[["Set-Cookie","session=abc; Path=/"],["Set-Cookie","theme=dark"]]}]})");
    HttpClientOptions options;
    HttpClient client(options);
    HttpRequest login;
    login.Url = standIn.HttpsUrl("/login");
    auto first = client.Send(login);
    ASSERT_TRUE(first.Ok()) << first.Error.Message;
    HttpRequest next;
    next.Url = standIn.HttpsUrl("/echo");
    ASSERT_TRUE(client.Send(next).Ok());

    // A second client built from the same options starts with an empty jar, so its request carries
    // no Cookie header.
    HttpClient fresh(options);
    ASSERT_TRUE(fresh.Send(next).Ok());

    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].Header("Cookie"));
    EXPECT_EQ(log[1].Header("Cookie"), "session=abc; theme=dark");
    EXPECT_FALSE(log[2].Header("Cookie"));
    EXPECT_EQ(client.Cookies().Count(), 2u);
}
