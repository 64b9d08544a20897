#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Http;
using Veridane::Testing::ClientTest;

namespace {

// Builds the bytes that the tests expect a scripted "pattern" answer to carry, where byte i is i*7
// mod 251; for example, byte 40 is 280 mod 251 = 29.
std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

}  // namespace

TEST_F(ClientTest, SendsTheRequestAsGiven) {
    HttpClientOptions options;
    options.DefaultHeaders.Add("User-Agent", "Veridane-Windows/1.0.1");
    // X-Default must arrive unchanged, while X-Replaced is overridden by the request's own value,
    // so a request header beats a default of the same name.
    options.DefaultHeaders.Add("X-Default", "kept");
    options.DefaultHeaders.Add("X-Replaced", "default");
    HttpClient client(options);
    auto request = Post(standIn.HttpsUrl("/api/device/heartbeat?x=1"), R"({"version":"1.0.1"})");
    request.Headers.Add("Authorization", "Bearer test-token");
    request.Headers.Add("X-Replaced", "mine");
    // The client writes these itself.
    request.Headers.Add("Host", "evil.test");
    request.Headers.Add("Accept-Encoding", "br");
    request.Headers.Add("Content-Length", "999");

    auto result = client.Send(request);
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Status, 200);
    EXPECT_NE(result.Value->Body.find("\"pollSeconds\":60"), std::string::npos);
    // The result's Url equals the request URL here because no redirect took place.
    EXPECT_EQ(result.Value->Url, standIn.HttpsUrl("/api/device/heartbeat?x=1"));

    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& seen = log[0];
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Target, "/api/device/heartbeat?x=1");
    EXPECT_EQ(seen.Body, R"({"version":"1.0.1"})");
    EXPECT_EQ(seen.Header("Host"), "localhost:" + std::to_string(standIn.Https));
    EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(seen.Header("Content-Length"), "19");
    EXPECT_EQ(seen.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen.Header("User-Agent"), "Veridane-Windows/1.0.1");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer test-token");
    EXPECT_EQ(seen.Header("X-Default"), "kept");
    EXPECT_EQ(seen.Header("X-Replaced"), "mine");
    int hosts = 0;
    // Counting Host fields proves that the caller's Host was replaced rather than sent alongside
    // the client's own.
    for (const auto& field : seen.Headers) hosts += field[0] == "Host";
    EXPECT_EQ(hosts, 1);
    // The TLS server name comes from the URL host, not from the Host header the caller tried to
    // set.
    EXPECT_EQ(seen.Sni, "localhost");
}

TEST_F(ClientTest, WithoutContentDecodingNoCodingIsAskedForAndABodyIsTakenAsItComes) {
    standIn.Script(R"({"path":"/coded","answers":[{"body":"hello","encoding":"gzip"}]})");
    HttpClientOptions options;
    options.DecodeContent = false;
    HttpClient client(options);
    auto request = Get(standIn.HttpsUrl("/coded"));
    // With DecodeContent off, even an explicit Accept-Encoding from the caller is dropped, as the
    // log check below shows. The gzip body comes back raw, starting with the gzip magic bytes 1F
    // 8B.
    request.Headers.Add("Accept-Encoding", "gzip");
    auto result = client.Send(request);
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Body.substr(0, 2), "\x1F\x8B") << "the gzip bytes as they came";
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].Header("Accept-Encoding"));
}

TEST_F(ClientTest, PostWithoutBodySaysLengthZeroAndGetSaysNothing) {
    HttpClient client;
    HttpRequest post;
    post.Method = "POST";
    post.Url = standIn.HttpUrl("/echo");
    ASSERT_TRUE(client.Send(post).Ok());
    ASSERT_TRUE(client.Send(Get(standIn.HttpUrl("/echo"))).Ok());
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Header("Content-Length"), "0");
    // A POST with no body must still state a length of 0, while a GET sends no Content-Length at
    // all.
    EXPECT_FALSE(log[1].Header("Content-Length"));
}

TEST_F(ClientTest, BodiesInEveryFramingAndCoding) {
    const std::string body = Pattern(200'000);
    struct Case {
        const char* name;
        const char* answer;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"length", R"({"pattern":200000})"},
             {"chunked", R"({"pattern":200000,"framing":"chunked","chunkSize":777})"},
             {"until close", R"({"pattern":200000,"framing":"close"})"},
             {"gzip", R"({"pattern":200000,"encoding":"gzip"})"},
             {"gzip chunked", R"({"pattern":200000,"encoding":"gzip","framing":"chunked","chunkSize":100})"},
             {"deflate", R"({"pattern":200000,"encoding":"deflate"})"},
             {"raw deflate", R"({"pattern":200000,"encoding":"deflate-raw","framing":"chunked"})"},
         }) {
        // Each case re-scripts /body and uses a fresh client, so every framing and coding gets its
        // own connection. Comparing inside EXPECT_TRUE keeps a failure from printing both
        // 200000-byte strings.
        standIn.Script(std::string(R"({"path":"/body","answers":[)") + c.answer + "]}");
        HttpClient client;
        auto result = client.Send(Get(standIn.HttpsUrl("/body")));
        ASSERT_TRUE(result.Ok()) << c.name << ": " << result.Error.Message;
        EXPECT_EQ(result.Value->Body.size(), body.size()) << c.name;
        EXPECT_TRUE(result.Value->Body == body) << c.name;
    }
}

TEST_F(ClientTest, StatusHeadersAndBytesComeBackUntouched) {
    standIn.Script(R"({"path":"/x","answers":[{"status":418,"reason":"I'm a teapot","headers":[["X-Twice","1"],["X-Twice","2"]],"bodyBase64":"/wDD"}]})");
    HttpClient client;
    auto result = client.Send(Get(standIn.HttpUrl("/x")));
    ASSERT_TRUE(result.Ok());
    EXPECT_EQ(result.Value->Status, 418);
    EXPECT_EQ(result.Value->Reason, "I'm a teapot");
    // Header lookup ignores case, since "x-twice" finds X-Twice, and GetAll keeps repeated fields
    // in the order they were sent.
    EXPECT_EQ(result.Value->Headers.GetAll("x-twice"), (std::vector<std::string>{"1", "2"}));
    // Invalid UTF-8 is the caller's business: the bytes arrive as sent.
    EXPECT_EQ(result.Value->Body, std::string("\xFF\x00\xC3", 3));
    // Date is not in the script, so the check shows that headers beyond the scripted ones also
    // come through.
    EXPECT_TRUE(result.Value->Headers.Get("Date"));
}

TEST_F(ClientTest, HeadAnswersCarryNoBody) {
    standIn.Script(R"({"path":"/h","answers":[{"pattern":5000}]})");
    HttpClient client;
    auto request = Get(standIn.HttpUrl("/h"));
    request.Method = "HEAD";
    auto result = client.Send(request);
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    EXPECT_EQ(result.Value->Headers.Get("Content-Length"), "5000");
    EXPECT_EQ(result.Value->Body, "");
    // The reply declares 5000 bytes but a HEAD reply carries none. The connection returning to the
    // pool shows that the client did not wait for those bytes.
    EXPECT_EQ(client.PooledConnections(), 1u);
}

TEST_F(ClientTest, DecodedBodyCapIsExact) {
    HttpClientOptions options;
    options.MaxBodyBytes = 100'000;
    HttpClient client(options);
    // Both paths repeat so they can answer more than once. The cap applies to decoded bytes and is
    // exact: 100000 passes and 100001 fails as TooLarge.
    standIn.Script(R"({"path":"/exact","repeat":true,"answers":[{"pattern":100000,"encoding":"gzip"}]})");
    standIn.Script(R"({"path":"/over","repeat":true,"answers":[{"pattern":100001,"encoding":"gzip"}]})");
    auto exact = client.Send(Get(standIn.HttpUrl("/exact")));
    ASSERT_TRUE(exact.Ok()) << exact.Error.Message;
    EXPECT_EQ(exact.Value->Body.size(), 100'000u);
    auto over = client.Send(Get(standIn.HttpUrl("/over")));
    ASSERT_FALSE(over.Ok());
    EXPECT_EQ(over.Error.Kind, HttpErrorKind::TooLarge);
    auto request = Get(standIn.HttpUrl("/over"));
    request.MaxBodyBytes = 200'000;
    // A request's own MaxBodyBytes takes precedence over the client option, so the same
    // 100001-byte answer now succeeds.
    EXPECT_TRUE(client.Send(request).Ok());
}

TEST_F(ClientTest, RefusesRequestsItCannotSendSafely) {
    HttpClient client;
    struct Case {
        const char* name;
        HttpRequest request;
    };
    auto withHeader = [&](std::string name, std::string value) {
        auto r = Get(standIn.HttpUrl("/echo"));
        r.Headers.Add(std::move(name), std::move(value));
        return r;
    };
    auto withMethod = [&](std::string method) {
        auto r = Get(standIn.HttpUrl("/echo"));
        r.Method = std::move(method);
        return r;
    };
    // Each case covers one kind of malformed request: a relative URL, a scheme other than http or
    // https, a CR or LF inside a header value, a colon in or an empty header name, and a space in
    // or an empty method. Each must fail as InvalidRequest.
    for (auto& c : std::initializer_list<Case>{
             {"relative URL", Get("/api/device/heartbeat")},
             {"other scheme", Get("ftp://127.0.0.1/")},
             {"line break in a value", withHeader("X-A", "one\r\nInjected: yes")},
             {"bare line feed in a value", withHeader("X-A", "one\nInjected: yes")},
             {"colon in a name", withHeader("X:A", "v")},
             {"empty name", withHeader("", "v")},
             {"space in the method", withMethod("GET /evil")},
             {"empty method", withMethod("")},
         }) {
        auto result = client.Send(c.request);
        ASSERT_FALSE(result.Ok()) << c.name;
        EXPECT_EQ(result.Error.Kind, HttpErrorKind::InvalidRequest) << c.name;
    }
    // The empty log proves that every refusal happened before anything reached the server.
    EXPECT_TRUE(standIn.Requests().empty());
}

TEST_F(ClientTest, ConcurrentRequestsOnOneClient) {
    // Eight TLS handshakes at once can outlast the usual connect limit on a busy machine under
    // Wine; what is checked here is that every answer reaches its own request.
    HttpClientOptions options;
    options.ConnectTimeout = std::chrono::seconds(60);
    options.RequestTimeout = std::chrono::seconds(60);
    HttpClient client(options);
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    std::mutex failuresLock;
    std::string failures;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each body carries a distinct n equal to t*100+i, so thread 3's fifth request
                // sends 304. The echo returns the request body as an escaped string, which is why
                // the search text has escaped quotes. An answer delivered to the wrong request
                // therefore counts as a failure.
                auto result = client.Send(Post(standIn.HttpsUrl("/echo"), "{\"n\":" + std::to_string(t * 100 + i) + "}"));
                if (result.Ok() && result.Value->Body.find("\\\"n\\\":" + std::to_string(t * 100 + i)) != std::string::npos) {
                    ++ok;
                    continue;
                }
                std::lock_guard lock(failuresLock);
                failures += (result.Ok() ? "wrong body: " + result.Value->Body : result.Error.Message) + "\n";
            }
        });
    // Clearing the jthread vector joins all eight threads before the counters are read.
    threads.clear();
    EXPECT_EQ(ok, 80) << failures;
    // At most one idle connection per thread is expected to remain in the pool, and at least one
    // must remain.
    EXPECT_LE(client.PooledConnections(), 8u);
    EXPECT_GE(client.PooledConnections(), 1u);
}
