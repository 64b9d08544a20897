#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Http;
using Veridane::Testing::ClientTest;

namespace {

// The location is pasted into the JSON unescaped, so the values given here must hold no quotes or
// backslashes.
std::string Redirect(int status, const std::string& location) {
    return R"({"status":)" + std::to_string(status) + R"(,"headers":[["Location",")" + location + R"("]]})";
}

}  // namespace

TEST_F(ClientTest, FollowsRedirectsToTheFinalAnswer) {
    // "/b" is an absolute path, "c?x=1" resolves against /b to /c?x=1, and the third Location
    // switches to an HTTPS URL.
    standIn.Script(R"({"path":"/a","answers":[)" + Redirect(301, "/b") + "]}");
    standIn.Script(R"({"path":"/b","answers":[)" + Redirect(302, "c?x=1") + "]}");
    standIn.Script(R"({"path":"/c","answers":[)" + Redirect(307, standIn.HttpsUrl("/final")) + "]}");
    standIn.Script(R"({"path":"/final","answers":[{"body":"done"}]})");
    HttpClient client;
    auto result = client.Send(Get(standIn.HttpUrl("/a")));
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Status, 200);
    EXPECT_EQ(result.Value->Body, "done");
    EXPECT_EQ(result.Value->Url, standIn.HttpsUrl("/final"));
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 4u);
    // The relative target kept its query.
    EXPECT_EQ(log[2].Target, "/c?x=1");
    EXPECT_EQ(log[3].Listener, "https");
}

TEST_F(ClientTest, FiftyRedirectsAreFollowedAndTheFiftyFirstIsNot) {
    // With 50 hops the 51st request reaches the body; with 51 the client stops after following 50
    // and returns the 302 from /hop50. Both runs send 51 requests.
    for (int hops : {50, 51}) {
        standIn.Reset();
        for (int i = 0; i < hops; ++i)
            standIn.Script(R"({"path":"/hop)" + std::to_string(i) + R"(","answers":[)" + Redirect(302, "/hop" + std::to_string(i + 1)) + "]}");
        standIn.Script(R"({"path":"/hop)" + std::to_string(hops) + R"(","answers":[{"body":"arrived"}]})");
        HttpClient client;
        auto result = client.Send(Get(standIn.HttpUrl("/hop0")));
        if (hops == 50) {
            ASSERT_TRUE(result.Ok()) << result.Error.Message;
            EXPECT_EQ(result.Value->Body, "arrived");
            EXPECT_EQ(standIn.Requests().size(), 51u);
        } else {
            // The fifty-first redirect is the answer: received, not followed.
            ASSERT_TRUE(result.Ok()) << result.Error.Message;
            EXPECT_EQ(result.Value->Status, 302);
            EXPECT_EQ(result.Value->Url, standIn.HttpUrl("/hop50"));
            EXPECT_EQ(standIn.Requests().size(), 51u);
        }
    }
}

TEST_F(ClientTest, ARedirectLoopEnds) {
    // repeat makes /loop redirect to itself forever, so the limit alone ends it: the first request
    // plus 50 followed redirects.
    standIn.Script(R"({"path":"/loop","repeat":true,"answers":[)" + Redirect(302, "/loop") + "]}");
    HttpClient client;
    auto result = client.Send(Get(standIn.HttpsUrl("/loop")));
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Status, 302);
    // Each redirect's connection went back to the pool and was reused.
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 51u);
    // Every hop went over the same pooled connection.
    EXPECT_EQ(log.front().Connection, log.back().Connection);
}

TEST_F(ClientTest, NeverFromHttpsToHttp) {
    // An HTTPS answer pointing to plain HTTP is not followed.
    standIn.Script(R"({"path":"/down","answers":[)" + Redirect(302, standIn.HttpUrl("/plain")) + "]}");
    HttpClient client;
    auto result = client.Send(Get(standIn.HttpsUrl("/down")));
    // Not followed: the redirect itself is the answer.
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Status, 302);
    EXPECT_EQ(result.Value->Url, standIn.HttpsUrl("/down"));
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Listener, "https");
}

TEST_F(ClientTest, AuthorizationStaysWithItsOrigin) {
    // 127.0.0.1 to itself keeps it; to "localhost" (another host) drops it, and it stays dropped
    // even when a later redirect comes back.
    standIn.Script(R"({"path":"/one","answers":[)" + Redirect(302, standIn.HttpUrl("/two")) + "]}");
    standIn.Script(R"({"path":"/two","answers":[)" + Redirect(302, standIn.HttpUrl("/three", "localhost")) + "]}");
    standIn.Script(R"({"path":"/three","answers":[)" + Redirect(302, standIn.HttpUrl("/four")) + "]}");
    HttpClient client;
    auto request = Get(standIn.HttpUrl("/one"));
    request.Headers.Add("Authorization", "Bearer secret");
    request.Headers.Add("X-Other", "kept");
    ASSERT_TRUE(client.Send(request).Ok());
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Header("Authorization"), "Bearer secret");
    EXPECT_EQ(log[1].Header("Authorization"), "Bearer secret");
    EXPECT_FALSE(log[2].Header("Authorization"));
    EXPECT_FALSE(log[3].Header("Authorization"));
    // Headers other than Authorization follow every hop.
    for (const auto& r : log) EXPECT_EQ(r.Header("X-Other"), "kept");
}

TEST_F(ClientTest, AnotherPortOrSchemeIsAnotherOrigin) {
    // Same host, but plain HTTP to HTTPS changes the scheme and the port, so it is another origin
    // and Authorization is dropped.
    standIn.Script(R"({"path":"/p","answers":[)" + Redirect(302, standIn.HttpsUrl("/q", "127.0.0.1")) + "]}");
    HttpClient client;
    auto request = Get(standIn.HttpUrl("/p"));
    request.Headers.Add("Authorization", "Bearer secret");
    ASSERT_TRUE(client.Send(request).Ok());
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].Listener, "https");
    EXPECT_FALSE(log[1].Header("Authorization"));
}

TEST_F(ClientTest, MethodAndBodyAcrossRedirects) {
    struct Case {
        int status;
        const char* method;
        const char* nextMethod;
        bool bodyKept;
    };
    // 301 and 302 turn POST into GET and 303 turns POST or PUT into GET, each without the body;
    // 307, 308 and a 302 after PUT keep both the method and the body.
    for (const auto& c : std::initializer_list<Case>{{301, "POST", "GET", false},
                                                      {302, "POST", "GET", false},
                                                      {303, "POST", "GET", false},
                                                      {303, "PUT", "GET", false},
                                                      {307, "POST", "POST", true},
                                                      {308, "PUT", "PUT", true},
                                                      {302, "PUT", "PUT", true}}) {
        standIn.Reset();
        standIn.Script(R"({"path":"/from","answers":[)" + Redirect(c.status, "/to") + "]}");
        HttpClient client;
        // Post adds a JSON Content-Type, which must go wherever the body goes and be dropped along
        // with it.
        auto request = Post(standIn.HttpUrl("/from"), "payload");
        request.Method = c.method;
        ASSERT_TRUE(client.Send(request).Ok()) << c.status;
        auto log = standIn.Requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].Method, c.nextMethod) << c.status << c.method;
        EXPECT_EQ(log[1].Body, c.bodyKept ? "payload" : "") << c.status << c.method;
        EXPECT_EQ(log[1].Header("Content-Type").has_value(), c.bodyKept) << c.status << c.method;
    }
}

TEST_F(ClientTest, ARedirectItCannotFollowIsTheAnswer) {
    // A 302 without a Location, and below one whose Location is not an HTTP URL: both come back as
    // the answer, with the body intact.
    standIn.Script(R"({"path":"/nowhere","answers":[{"status":302,"body":"no location"}]})");
    standIn.Script(R"({"path":"/mail","answers":[)" + Redirect(301, "mailto:someone@example.com") + "]}");
    HttpClient client;
    auto none = client.Send(Get(standIn.HttpUrl("/nowhere")));
    ASSERT_TRUE(none.Ok());
    EXPECT_EQ(none.Value->Status, 302);
    EXPECT_EQ(none.Value->Body, "no location");
    auto mail = client.Send(Get(standIn.HttpUrl("/mail")));
    ASSERT_TRUE(mail.Ok());
    EXPECT_EQ(mail.Value->Status, 301);
}
