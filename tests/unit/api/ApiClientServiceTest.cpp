// The client against the stand-in service: headers, result mapping, the clock skew, time-outs,
// cancellation and the pinned-address fallback over real sockets and TLS.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Sync.h"
#include "core/api/ApiClient.h"
#include "os/Tcp.h"
#include "tests/support/DnsResponder.h"
#include "tests/support/StandIn.h"

namespace Veridane::Api {
namespace {

using namespace std::chrono_literals;
using Testing::StandIn;

constexpr const char* Token = "test-token";

class ApiClientService : public ::testing::Test {
protected:
    void SetUp() override { stand().Reset(); }
    static StandIn& stand() { return StandIn::Get(); }
    static std::string Base(std::string_view host = "localhost") { return stand().HttpsUrl("", host); }
};

// Scripts the heartbeat's next answer.
void ScriptHeartbeat(const std::string& answer) {
    // The answer is spliced raw into a JSON array, so callers pass one JSON object, and the script
    // applies only to the heartbeat path.
    StandIn::Get().Script(R"({"path":"/api/device/heartbeat","answers":[)" + answer + "]}");
}

TEST_F(ApiClientService, ARequestCarriesTheUserAgentTheCodingsAndTheBearerToken) {
    // The appended "//" checks that trailing slashes are dropped: the target below has no doubled
    // slash.
    ApiClient client(Base() + "//", Token, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    ASSERT_TRUE(result.Ok()) << result.Error.value_or("");
    EXPECT_EQ(result.Status, 200);
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Value->Device->Name, "Test PC");

    auto requests = stand().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/api/device/heartbeat");
    EXPECT_EQ(r.Body, R"({"version":"1.0.1"})");
    EXPECT_EQ(r.Header("User-Agent"), "Veridane-Windows/1.0.1");
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(r.Header("Host"), "localhost:" + std::to_string(stand().Https));
}

TEST_F(ApiClientService, AClientWithoutATokenSendsNoAuthorization) {
    ApiClient client(Base(), std::nullopt, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    // Unscripted and without credentials, the heartbeat is answered with 401 here.
    EXPECT_EQ(result.Status, 401);
    auto requests = stand().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].Header("Authorization"));
}

TEST_F(ApiClientService, AnEmptyTokenIsStillSentAsBearerCredentials) {
    ApiClient client(Base(), std::string(), std::nullopt, std::nullopt);
    (void)client.Heartbeat({});
    auto requests = stand().Requests();
    ASSERT_EQ(requests.size(), 1u);
    auto header = requests[0].Header("Authorization");
    ASSERT_TRUE(header);
    // Only the scheme word is checked, so whatever follows it is left open.
    EXPECT_EQ(header->substr(0, 6), "Bearer");
}

TEST_F(ApiClientService, ATokenThatWouldAddHeadersIsRefusedBeforeAnythingIsSent) {
    ApiClient client(Base(), std::string("t\r\nX-Injected: 1"), std::nullopt, std::nullopt);
    EXPECT_THROW((void)client.Heartbeat({}), std::invalid_argument);
    EXPECT_TRUE(stand().Requests().empty());
}

TEST_F(ApiClientService, AnswersMapToStatusValueAndSentence) {
    struct Case {
        const char* answer;  // the stand-in's scripted answer
        int status;
        bool value;
        Core::Text error;
    };
    // A string error field becomes the sentence even when empty. A null, missing or non-string
    // field, or a body that is not JSON, gives "The server answered HTTP n." For 2xx, a body that
    // does not parse or has the wrong types gives the "does not understand" sentence, a body of
    // null gives neither value nor error, and an error field is ignored. gzip, deflate and chunked
    // framing must all be decoded, and the last case sends its bytes through base64.
    const Case cases[] = {
        {R"({"status":401,"json":{"error":"The device token is not valid."}})", 401, false,
         "The device token is not valid."},
        {R"({"status":500,"body":"<html><body>Oops</body></html>","headers":[["Content-Type","text/html"]]})", 500,
         false, "The server answered HTTP 500."},
        {R"({"status":503,"json":{"error":null}})", 503, false, "The server answered HTTP 503."},
        {R"({"status":409,"json":{"error":""}})", 409, false, ""},
        {R"({"status":400,"json":{"other":"x"}})", 400, false, "The server answered HTTP 400."},
        {R"({"status":404,"body":"null"})", 404, false, "The server answered HTTP 404."},
        {R"({"status":422,"json":{"error":5}})", 422, false, "The server answered HTTP 422."},
        {R"({"status":302,"body":""})", 302, false, "The server answered HTTP 302."},
        {R"({"status":200,"body":""})", 200, false, "The server sent an answer this app does not understand."},
        {R"({"status":200,"body":"null"})", 200, false, std::nullopt},
        {R"({"status":200,"body":"<html></html>"})", 200, false,
         "The server sent an answer this app does not understand."},
        {R"({"status":200,"json":{"pollSeconds":"60"}})", 200, false,
         "The server sent an answer this app does not understand."},
        {R"({"status":200,"json":{"error":"ignored on success"}})", 200, true, std::nullopt},
        {R"({"status":201,"json":{"version":4}})", 201, true, std::nullopt},
        {R"({"status":200,"json":{"version":5},"encoding":"gzip"})", 200, true, std::nullopt},
        {R"({"status":200,"json":{"version":6},"encoding":"deflate","framing":"chunked","chunkSize":3})", 200, true,
         std::nullopt},
        {R"({"status":200,"bodyBase64":"77u/eyJ2ZXJzaW9uIjo3fQ=="})", 200, true, std::nullopt},
    };
    // One client serves every case, so each scripted answer replaces the previous one on the same
    // client.
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    for (const auto& c : cases) {
        ScriptHeartbeat(c.answer);
        auto result = client.Heartbeat({});
        EXPECT_EQ(result.Status, c.status) << c.answer;
        EXPECT_EQ(result.Value.has_value(), c.value) << c.answer;
        EXPECT_EQ(result.Error, c.error) << c.answer;
        EXPECT_EQ(result.Ok(), c.value) << c.answer;
    }
}

TEST_F(ApiClientService, AnErrorSentenceOfAnyLengthIsCutToAFewHundredCharacters) {
    // 70,000 characters go in; the expected sentence keeps the first 255 and appends one ellipsis
    // character.
    ScriptHeartbeat(R"({"status":500,"json":{"error":")" + std::string(70'000, 'e') + R"("}})");
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 500);
    EXPECT_EQ(result.Error, Core::Text(std::string(255, 'e') + "\u2026"));
}

TEST_F(ApiClientService, ARedirectThatIsNotFollowedIsReportedAsTheAnswerItWas) {
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    // To plain HTTP: never followed, and the device token stays on the secure connection.
    ScriptHeartbeat(R"({"status":302,"headers":[["Location",")" + stand().HttpUrl("/api/device/heartbeat") + R"("]]})");
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 302);
    EXPECT_EQ(result.Error, Core::Text("The server answered HTTP 302."));
    EXPECT_FALSE(result.Offline());
    // One recorded request shows that the redirect was not followed.
    EXPECT_EQ(stand().Requests().size(), 1u);

    // Past fifty: the fifty-first redirect is what came back.
    stand().Reset();
    // With repeat set, every answer is another 307 to the same path, so the client follows until
    // its limit and returns the last answer.
    stand().Script(R"({"path":"/api/device/heartbeat","repeat":true,"answers":[{"status":307,"headers":[["Location","/api/device/heartbeat"]]}]})");
    result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 307);
    EXPECT_EQ(result.Error, Core::Text("The server answered HTTP 307."));
}

TEST_F(ApiClientService, AnUnauthorizedAnswerSetsItsFlag) {
    ApiClient client(Base(), std::string("stale"), std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    EXPECT_TRUE(result.Unauthorized());
    EXPECT_FALSE(result.Ok());
    EXPECT_FALSE(result.Value);
    EXPECT_EQ(result.Error, "The device token is not valid.");
}

TEST_F(ApiClientService, ALatinOneAnswerIsReadInItsCharset) {
    // {"ownerName":"Jos\xE9"} in ISO-8859-1.
    ScriptHeartbeat(R"({"bodyBase64":"eyJvd25lck5hbWUiOiJKb3PpIn0=",)"
                    R"("headers":[["Content-Type","application/json; charset=iso-8859-1"]]})");
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    ASSERT_TRUE(result.Ok()) << result.Error.value_or("");
    // The expected name is the UTF-8 form of the Latin-1 byte.
    EXPECT_EQ(result.Value->OwnerName, "Jos\xC3\xA9");
}

TEST_F(ApiClientService, TheClockSkewFollowsTheLatestDateHeaderOfAnyStatus) {
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    // The 5 s tolerance absorbs request time and clock drift, and a missing skew fails the check.
    auto near = [](std::optional<Base::Ticks> skew, std::chrono::seconds expected) {
        return skew && std::chrono::abs(*skew - expected) < 5s;
    };
    ScriptHeartbeat(R"({"json":{},"dateOffsetSeconds":60})");
    (void)client.Heartbeat({});
    EXPECT_TRUE(near(client.ClockSkew(), 60s));

    // A missing Date or one that cannot be parsed leaves the previous skew in place, so it stays
    // near 60 s.
    ScriptHeartbeat(R"({"json":{},"date":"omit"})");
    (void)client.Heartbeat({});
    EXPECT_TRUE(near(client.ClockSkew(), 60s));

    ScriptHeartbeat(R"({"json":{},"date":"not a date"})");
    (void)client.Heartbeat({});
    EXPECT_TRUE(near(client.ClockSkew(), 60s));

    // A 500 answer still updates the skew.
    ScriptHeartbeat(R"({"status":500,"body":"x","dateOffsetSeconds":-120})");
    (void)client.Heartbeat({});
    EXPECT_TRUE(near(client.ClockSkew(), -120s));
}

TEST_F(ApiClientService, AnAnswerSlowerThanTheTimeOutIsNotAnsweredInTime) {
    // The 3000 ms delay is well past the client's 500 ms time-out, so the request ends offline
    // with NoAnswerInTime.
    ScriptHeartbeat(R"({"json":{},"delayMs":3000})");
    ApiClient client(Base(), Token, std::nullopt, 500ms);
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 0);
    EXPECT_FALSE(result.Value);
    EXPECT_EQ(result.Error, ApiClient::NoAnswerInTime);
}

TEST_F(ApiClientService, TheCallerCancellingMidRequestGetsNoResult) {
    ScriptHeartbeat(R"({"json":{},"delayMs":3000})");
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    std::stop_source stop;
    // The jthread joins when the test ends. The stop at 300 ms comes long before the 3000 ms
    // answer, and cancelling throws Base::Cancelled instead of returning a result.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    EXPECT_THROW((void)client.Heartbeat(stop.get_token()), Base::Cancelled);
}

TEST_F(ApiClientService, AConnectionDroppedBeforeTheAnswerCannotReachTheServer) {
    ScriptHeartbeat(R"({"drop":"before"})");
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Error, "Could not reach localhost.");
}

TEST_F(ApiClientService, AnUntrustedCertificateCannotReachTheServer) {
    // The Untrusted port presents a certificate the client does not accept, and this is reported
    // like any other failure to connect.
    ApiClient client("https://localhost:" + std::to_string(stand().Untrusted), Token, std::nullopt, std::nullopt);
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Error, "Could not reach localhost.");
}

// Through the system resolver, whose answers here come from the test's own DNS server.
class OwnDnsApiClient : public ApiClientService {
protected:
    void SetUp() override {
        if (!Testing::OwnResolver()) GTEST_SKIP() << "needs its own resolver (run through own-dns.sh)";
        ApiClientService::SetUp();
        dns_.emplace();
        // The responder must be listening before any name is looked up, and ASSERT ends SetUp, and
        // so the test, if it is not.
        ASSERT_TRUE(dns_->Listening());
    }
    std::optional<Testing::DnsResponder> dns_;
};

TEST_F(OwnDnsApiClient, AHostThatDoesNotResolveCannotBeFound) {
    struct Case {
        const char* host;
        const char* error;
    };
    // The two names fail differently: the first gives "could not be found", and the responder's
    // answer for the second gives "Could not reach" instead.
    for (auto [host, error] : std::initializer_list<Case>{
             {"nothing.veridane.invalid", "nothing.veridane.invalid could not be found. Check the internet connection."},
             {"api.failing.test", "Could not reach api.failing.test."}}) {
        ApiClient client(Base(host), Token, std::nullopt, std::nullopt);
        auto result = client.Heartbeat({});
        EXPECT_TRUE(result.Offline()) << host;
        EXPECT_EQ(result.Error, error);
    }
    EXPECT_TRUE(stand().Requests().empty());
}

TEST_F(ApiClientService, ThePinnedAddressStandsInForTheNameButTlsAndHostKeepTheName) {
    ApiClient client(Base("api.veridane.test"), Token, "127.0.0.1", std::nullopt);
    auto result = client.Heartbeat({});
    ASSERT_TRUE(result.Ok()) << result.Error.value_or("");
    auto requests = stand().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Listener, "https");
    // SNI and Host carry the name from the URL, not the pinned address, so TLS checks the
    // certificate against the name.
    EXPECT_EQ(requests[0].Sni, "api.veridane.test");
    EXPECT_EQ(requests[0].Header("Host"), "api.veridane.test:" + std::to_string(stand().Https));
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-token");
}

TEST_F(ApiClientService, OverThePinnedAddressTheCertificateMustStillNameTheHost) {
    // The certificate is valid for 127.0.0.1 but not for this name.
    ApiClient wrongName(Base("other.veridane.test"), Token, "127.0.0.1", std::nullopt);
    EXPECT_EQ(wrongName.Heartbeat({}).Error, "Could not reach other.veridane.test.");

    ApiClient untrusted("https://api.veridane.test:" + std::to_string(stand().Untrusted), Token, "127.0.0.1",
                        std::nullopt);
    EXPECT_EQ(untrusted.Heartbeat({}).Error, "Could not reach api.veridane.test.");
    EXPECT_TRUE(stand().Requests().empty());
}

// The system's TCP connect, with a record of where it was asked to go.
class RecordingConnect {
public:
    // Records only the host and forwards the call unchanged to Os::Tcp::Connect, so real connect
    // time-outs apply.
    Http::ConnectStep Step() {
        return [this](const std::string& host, std::uint16_t port, const Base::Deadline& deadline) {
            {
                std::lock_guard lock(mutex_);
                attempts_.push_back(host);
            }
            return Os::Tcp::Connect(host, port, deadline);
        };
    }
    std::vector<std::string> Attempts() {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> attempts_;
};

TEST_F(ApiClientService, AConnectTimeOutDoesNotFallBackToThePinnedAddress) {
    RecordingConnect connect;
    // The Blackhole port never completes a connect, and the pinned address is the same host, so
    // any fallback would show as a second attempt.
    ApiClient client("https://127.0.0.1:" + std::to_string(stand().Blackhole), Token, "127.0.0.1", std::nullopt,
                     connect.Step());
    auto started = std::chrono::steady_clock::now();
    auto result = client.Heartbeat({});
    auto took = std::chrono::steady_clock::now() - started;
    // A single attempt shows that the connect time-out did not trigger the fallback.
    EXPECT_EQ(connect.Attempts(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Error, ApiClient::NoAnswerInTime);
    // The connect time-out, not the longer request time-out, ended it.
    EXPECT_GE(took, ApiClient::ConnectTimeout - 500ms);
    // 500 ms of slack allows for timer precision, and staying under DefaultTimeout shows the
    // longer request time-out did not apply.
    EXPECT_LT(took, ApiClient::DefaultTimeout);
}

TEST_F(ApiClientService, TheCallerCancellingAConnectGetsNoResult) {
    // The Blackhole connect is still waiting when the stop arrives at 200 ms.
    ApiClient client("https://127.0.0.1:" + std::to_string(stand().Blackhole), Token, std::nullopt, std::nullopt);
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    EXPECT_THROW((void)client.Heartbeat(stop.get_token()), Base::Cancelled);
}

TEST_F(ApiClientService, DisposingEndsARunningRequestAsNotAnsweredInTime) {
    ScriptHeartbeat(R"({"json":{},"delayMs":5000})");
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    std::jthread disposer([&] {
        std::this_thread::sleep_for(300ms);
        // Dispose from another thread at 300 ms ends the 5000 ms wait with NoAnswerInTime, not
        // Cancelled.
        client.Dispose();
    });
    auto result = client.Heartbeat({});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Error, ApiClient::NoAnswerInTime);
    // After Dispose, a later request also ends at once with NoAnswerInTime.
    EXPECT_EQ(client.LegacyPolicy({}).Error, ApiClient::NoAnswerInTime);
}

TEST_F(ApiClientService, ConnectionsAreReusedAcrossRequests) {
    ApiClient client(Base(), Token, std::nullopt, std::nullopt);
    (void)client.Heartbeat({});
    (void)client.MonitoredApps({});
    auto requests = stand().Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two requests on one client share a single recorded connection.
    EXPECT_EQ(requests[0].Connection, requests[1].Connection);
}

}  // namespace
}  // namespace Veridane::Api
