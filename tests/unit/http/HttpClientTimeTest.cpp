/*
 * Tests how Send is bounded in time and how it is stopped. The per-request Timeout must span the
 * wait for the head, the body and every redirect, while ConnectTimeout bounds only the connect,
 * and a custom Connect step receives that bound as a Deadline. Stop tokens and Shutdown end a
 * request or a connect with Cancelled, a refused port gives ConnectFailed, and name lookup
 * failures are told apart. standIn.Blackhole serves as a port whose connect the tests expect to go
 * unanswered. OwnDnsClientTest adds a DNS responder and runs only when the process resolves names
 * through it.
 */
#include <algorithm>
#include <optional>
#include <thread>

#include "tests/support/DnsResponder.h"

#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Base;
using namespace Veridane::Http;
namespace Os = Veridane::Os;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Veridane::Testing::ClientTest;

TEST_F(ClientTest, RequestTimeOutRunsFromSendingToTheEndOfTheBody) {
    struct Case {
        const char* name;
        const char* answer;
    };
    for (const auto& c : std::initializer_list<Case>{{"slow to answer", R"({"delayMs":5000,"body":"late"})"},
                                                      {"stops sending mid-body", R"({"pattern":100000,"stallMs":5000})"}}) {
        // Reset clears the previous case's script and log. Both cases must end TimedOut at about
        // 700ms, well before the 5s delay or stall ends, and a timed-out connection must not be
        // pooled.
        standIn.Reset();
        standIn.Script(std::string(R"({"path":"/slow","answers":[)") + c.answer + "]}");
        HttpClient client;
        auto request = Get(standIn.HttpsUrl("/slow"));
        request.Timeout = 700ms;
        auto start = Clock::now();
        auto result = client.Send(request);
        auto took = Clock::now() - start;
        ASSERT_FALSE(result.Ok()) << c.name;
        EXPECT_EQ(result.Error.Kind, HttpErrorKind::TimedOut) << c.name;
        EXPECT_GE(took, 650ms) << c.name;
        EXPECT_LT(took, 3s) << c.name;
        EXPECT_EQ(client.PooledConnections(), 0u) << c.name;
    }
}

TEST_F(ClientTest, TimeOutCoversEveryRedirect) {
    // Each hop takes 300ms and redirects to /r again. With a 1s limit, three hops use 900ms and
    // the fourth hop runs out, which shows that the limit spans the whole chain rather than each
    // hop.
    standIn.Script(R"({"path":"/r","repeat":true,"answers":[{"delayMs":300,"status":302,"headers":[["Location","/r"]]}]})");
    HttpClientOptions options;
    options.RequestTimeout = 1s;
    HttpClient client(options);
    auto start = Clock::now();
    auto result = client.Send(Get(standIn.HttpUrl("/r")));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::TimedOut);
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(ClientTest, ConnectTimeOutEndsAnUnansweredConnect) {
    HttpClientOptions options;
    options.ConnectTimeout = 500ms;
    HttpClient client(options);
    auto start = Clock::now();
    auto result = client.Send(Get("http://127.0.0.1:" + std::to_string(standIn.Blackhole) + "/"));
    auto took = Clock::now() - start;
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::TimedOut);
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
}

TEST_F(ClientTest, ConnectStepGetsTheHostPortAndTheConnectDeadline) {
    struct Call {
        std::string host;
        std::uint16_t port;
        double seconds;
    };
    std::vector<Call> calls;
    HttpClientOptions options;
    options.ConnectTimeout = 2s;
    // Records the time left on the deadline the client passes in. Only one call is expected for
    // two sends because the second Send reuses the pooled connection. A value between 1.5 and 2.0
    // shows that the 2s ConnectTimeout starts just before the step is called.
    options.Connect = [&](const std::string& host, std::uint16_t port, const Deadline& deadline) {
        calls.push_back({host, port, std::chrono::duration<double>(deadline.Remaining()).count()});
        return Veridane::Testing::ConnectToLoopback(host, port, deadline);
    };
    HttpClient client(options);
    ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test"))).Ok());
    ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test"))).Ok());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].host, "api.veridane.test");
    EXPECT_EQ(calls[0].port, standIn.Https);
    EXPECT_GT(calls[0].seconds, 1.5);
    EXPECT_LE(calls[0].seconds, 2.0);
}

TEST_F(ClientTest, AConnectStepThatOverrunsIsATimeOut) {
    HttpClientOptions options;
    options.ConnectTimeout = 300ms;
    options.Connect = [](const std::string&, std::uint16_t, const Deadline& deadline) {
        // The step waits out its whole 300ms deadline and then reports Refused. The client must
        // still report TimedOut, so an overrun is classed by the deadline rather than by the
        // step's own error.
        deadline.Sleep();
        return Os::ConnectResult{nullptr, {Os::NetErrorKind::Refused, "gave up late"}};
    };
    HttpClient client(options);
    auto start = Clock::now();
    auto result = client.Send(Get(standIn.HttpsUrl("/echo")));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::TimedOut);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ClientTest, CancellationEndsARequestAtOnce) {
    standIn.Script(R"({"path":"/slow","answers":[{"delayMs":5000,"body":"late"}]})");
    HttpClient client;
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto start = Clock::now();
    auto result = client.Send(Get(standIn.HttpsUrl("/slow")), stop.get_token());
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
    // A cancelled request leaves no connection in the pool.
    EXPECT_EQ(client.PooledConnections(), 0u);

    // The token is already stopped, so even a quick /echo fails as Cancelled.
    auto again = client.Send(Get(standIn.HttpsUrl("/echo")), stop.get_token());
    ASSERT_FALSE(again.Ok());
    EXPECT_EQ(again.Error.Kind, HttpErrorKind::Cancelled);
}

TEST_F(ClientTest, CancellationEndsAConnect) {
    HttpClient client;
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto start = Clock::now();
    // No connect time-out is set here; only the stop after 300ms ends the unanswered connect.
    auto result = client.Send(Get("http://127.0.0.1:" + std::to_string(standIn.Blackhole) + "/"), stop.get_token());
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ClientTest, ShutdownCancelsRequestsStillRunning) {
    standIn.Script(R"({"path":"/slow","answers":[{"delayMs":5000,"body":"late"}]})");
    HttpClient client;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        // Shutdown on another thread ends the Send that the main thread is blocked in, and that
        // Send reports Cancelled.
        client.Shutdown();
    });
    auto start = Clock::now();
    auto result = client.Send(Get(standIn.HttpUrl("/slow")));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ClientTest, ARefusedConnectionIsTold) {
    // Nothing listens on port 1.
    HttpClient client;
    auto refused = client.Send(Get("http://127.0.0.1:1/"));
    ASSERT_FALSE(refused.Ok());
    // A refused connect is ConnectFailed, which is kept apart from the TimedOut of an unanswered
    // one.
    EXPECT_EQ(refused.Error.Kind, HttpErrorKind::ConnectFailed) << refused.Error.Message;
}

// Through the system resolver, whose answers here come from the test's own DNS server.
class OwnDnsClientTest : public ClientTest {
protected:
    void SetUp() override {
        // The skip runs before the fixture's own SetUp, so nothing is started when no own resolver
        // is present.
        if (!Veridane::Testing::OwnResolver()) GTEST_SKIP() << "needs its own resolver (run through own-dns.sh)";
        ClientTest::SetUp();
        dns_.emplace();
        ASSERT_TRUE(dns_->Listening());
    }
    // Held in an optional so that the responder is built only in SetUp, after the skip check.
    std::optional<Veridane::Testing::DnsResponder> dns_;
};

TEST_F(OwnDnsClientTest, AHostThatDoesNotExistIsToldApartFromAResolverThatFails) {
    struct Case {
        const char* host;
        HttpErrorKind kind;
    };
    HttpClientOptions options;
    options.ConnectTimeout = 10s;
    HttpClient client(options);
    // A .invalid name must give HostNotFound. The second name is one the test expects its resolver
    // to fail on, and that must give ConnectFailed instead.
    for (auto [host, kind] : std::initializer_list<Case>{{"no-such-host.invalid", HttpErrorKind::HostNotFound},
                                                        {"resolver.failing.test", HttpErrorKind::ConnectFailed}}) {
        auto result = client.Send(Get(std::string("https://") + host + "/"));
        ASSERT_FALSE(result.Ok()) << host;
        EXPECT_EQ(result.Error.Kind, kind) << host << ": " << result.Error.Message;
    }
    // A name that resolves reaches the stand-in through the same resolver.
    auto found = client.Send(Get(standIn.HttpUrl("/echo", "stand-in.veridane.test")));
    ASSERT_TRUE(found.Ok()) << found.Error.Message;
    // Names() lists the names the responder was asked about, which proves the lookups went through
    // it.
    auto names = dns_->Names();
    EXPECT_NE(std::find(names.begin(), names.end(), "no-such-host.invalid"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "stand-in.veridane.test"), names.end());
}
