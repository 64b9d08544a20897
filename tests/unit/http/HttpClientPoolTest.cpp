#include <thread>

#include "core/http/ConnectionPool.h"

#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Base;
using namespace Veridane::Http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Veridane::Testing::ClientTest;

TEST_F(ClientTest, ReusesOneConnectionPerOrigin) {
    HttpClient client;
    // Five HTTPS sends and one plain HTTP send to the same host and port: the scheme is part of
    // the origin, so two connections are pooled.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
    ASSERT_TRUE(client.Send(Get(standIn.HttpUrl("/echo"))).Ok());
    EXPECT_EQ(client.PooledConnections(), 2u);
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 6u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(log[i].Connection, log[0].Connection);
    EXPECT_NE(log[5].Connection, log[0].Connection);
}

TEST_F(ClientTest, ConnectionsLiveNoLongerThanTheirLifetime) {
    // Two gaps, each shorter than the lifetime and together longer: only an age counted from the
    // opening, not from the last use, retires the connection before the third request. The
    // times around each request decide whether the run could tell the two apart; a run that a
    // busy machine made too slow to decide is done again.
    constexpr auto lifetime = 1500ms;
    HttpClientOptions options;
    options.ConnectionLifetime = lifetime;
    for (int attempt = 0; attempt < 5; ++attempt) {
        standIn.Reset();
        HttpClient client(options);
        auto first = Clock::now();
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
        auto opened = Clock::now();  // the connection was opened between `first` and here
        std::this_thread::sleep_for(lifetime / 2);
        auto second = Clock::now();
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
        auto secondDone = Clock::now();
        // With a lifetime of 1500 ms, the second request comes about 750 ms after opening and the
        // third 1550 ms after it, so an age rule must retire the connection while the gap since
        // its last use stays under 1500 ms.
        std::this_thread::sleep_until(opened + lifetime + 50ms);
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
        auto third = Clock::now();
        // The second request came within the lifetime, and the third within a lifetime of the
        // second's use: a last-use rule would have kept the connection for both.
        if (secondDone - first >= lifetime || third - second >= lifetime) continue;
        auto log = standIn.Requests();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].Connection, log[1].Connection) << "reused within its lifetime";
        EXPECT_NE(log[1].Connection, log[2].Connection) << "retired by its age, though used recently";
        return;
    }
    GTEST_SKIP() << "the machine was too slow to time the connection's lifetime five times in a row";
}

TEST(ConnectionPool, KeepsAConnectionOnlyWhileItsAgeSinceOpeningIsBelowTheLifetime) {
    // Sets only the key and an Opened time `age` in the past, which is all the pool uses to judge
    // expiry here.
    auto connection = [](Deadline::Clock::duration age) {
        auto made = std::make_unique<HttpConnection>();
        made->Key = "https://a";
        made->Opened = Deadline::Clock::now() - age;
        return made;
    };
    ConnectionPool pool(1h);
    // 59 minutes of age is kept and exactly one hour is not, so a connection whose age equals the
    // lifetime counts as expired.
    pool.Give(connection(59min));
    EXPECT_EQ(pool.Count(), 1u);
    auto taken = pool.Take("https://a");
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->Reused);
    // A connection is handed out only for its own key.
    EXPECT_FALSE(pool.Take("https://b"));
    pool.Give(connection(1h));
    EXPECT_EQ(pool.Count(), 0u) << "an expired connection is not kept";

    // A 200 ms lifetime and a 250 ms sleep: expiry is checked again at Take, and the expired
    // connection is removed, not just withheld.
    ConnectionPool brief(200ms);
    brief.Give(connection(0ms));
    ASSERT_EQ(brief.Count(), 1u);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(brief.Take("https://a")) << "one that expired while idle is not handed out";
    EXPECT_EQ(brief.Count(), 0u);
}

TEST_F(ClientTest, DefaultLifetimeIsFiveMinutes) {
    // Other tests rely on these defaults, such as a default client following up to 50 redirects.
    EXPECT_EQ(HttpClientOptions().ConnectionLifetime, std::chrono::minutes(5));
    EXPECT_EQ(HttpClientOptions().ConnectTimeout, 8s);
    EXPECT_EQ(HttpClientOptions().RequestTimeout, 15s);
    EXPECT_EQ(HttpClientOptions().MaxRedirects, 50);
}

TEST_F(ClientTest, ConnectionsTheServerClosesAreNotKept) {
    struct Case {
        const char* name;
        const char* answer;
    };
    // No keep-alive after an explicit close, a body framed by the close, an HTTP/1.0 answer
    // without keep-alive, or bytes beyond the declared one-byte body.
    for (const auto& c : std::initializer_list<Case>{{"Connection: close", R"({"body":"x","close":true})"},
                                                      {"until close", R"({"body":"x","framing":"close"})"},
                                                      {"HTTP/1.0", R"({"raw":"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx","close":false})"},
                                                      {"extra bytes after the answer", R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy","close":false})"}}) {
        standIn.Reset();
        standIn.Script(std::string(R"({"path":"/c","answers":[)") + c.answer + "]}");
        HttpClient client;
        auto result = client.Send(Get(standIn.HttpUrl("/c")));
        ASSERT_TRUE(result.Ok()) << c.name << ": " << result.Error.Message;
        // The extra byte "y" is not part of the body.
        EXPECT_EQ(result.Value->Body, "x") << c.name;
        EXPECT_EQ(client.PooledConnections(), 0u) << c.name;
    }
}

TEST_F(ClientTest, AConnectionClosedWhileIdleIsReplacedOnce) {
    // The first answer promises keep-alive and then the server drops the connection.
    standIn.Script(R"({"path":"/first","answers":[{"body":"1","closeQuietly":true}]})");
    // For both GET and POST the second Send must succeed, opening a new connection once when the
    // pooled one turns out to be closed.
    for (const char* method : {"GET", "POST"}) {
        HttpClient client;
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/first"))).Ok()) << method;
        std::this_thread::sleep_for(100ms);
        auto request = Get(standIn.HttpsUrl("/echo"));
        request.Method = method;
        auto second = client.Send(request);
        ASSERT_TRUE(second.Ok()) << method << ": " << second.Error.Message;
        EXPECT_EQ(second.Value->Status, 200) << method;
        // The /first answer is used up, so it is scripted again for the next method.
        standIn.Script(R"({"path":"/first","answers":[{"body":"1","closeQuietly":true}]})");
    }
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[0].Connection, log[1].Connection);
    EXPECT_NE(log[2].Connection, log[3].Connection);
}

TEST_F(ClientTest, ABodyNotReadToItsEndClosesItsConnection) {
    HttpClient client;
    {
        // A streamed response of which only 10 of 100000 body bytes are read before it goes out of
        // scope.
        auto opened = client.Open(Get(standIn.HttpUrl("/download/100000")));
        ASSERT_TRUE(opened.Ok());
        std::string some(10, '\0');
        ASSERT_TRUE(opened.Value->Body->Read(some, Deadline::After(5s)).Ok());
    }
    // Dropping a response whose body was not read to its end closes its connection rather than
    // pooling it.
    EXPECT_EQ(client.PooledConnections(), 0u);
    ASSERT_TRUE(client.Send(Get(standIn.HttpUrl("/echo"))).Ok());
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].Connection, log[1].Connection);
}

TEST_F(ClientTest, ShutdownClosesThePoolAndRefusesNewRequests) {
    HttpClient client;
    ASSERT_TRUE(client.Send(Get(standIn.HttpUrl("/echo"))).Ok());
    EXPECT_EQ(client.PooledConnections(), 1u);
    client.Shutdown();
    EXPECT_EQ(client.PooledConnections(), 0u);
    // After Shutdown, Send fails with Cancelled without reaching the server, as the log's single
    // entry shows.
    auto after = client.Send(Get(standIn.HttpUrl("/echo")));
    ASSERT_FALSE(after.Ok());
    EXPECT_EQ(after.Error.Kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(standIn.Requests().size(), 1u);
}
