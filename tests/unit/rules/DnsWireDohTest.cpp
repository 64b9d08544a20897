/*
 * Exercises DnsWire::TimeDoh, which posts a DNS query as an application/dns-message body to an
 * HTTPS URL through HttpClient. It returns the elapsed milliseconds only when a matching DNS
 * response comes back. A shared local HTTPS server from the test support code is scripted per test
 * with its answer for one path, and its request log shows what was sent. The cases cover timing,
 * which statuses and bodies count, client time-outs, cancellation, a server the client does not
 * trust, unusable URLs and invalid names.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/http/DnsWireDoh.h"
#include "core/http/HttpClient.h"
#include "tests/support/StandIn.h"

namespace Veridane::Http {
namespace {

using Testing::StandIn;

class TimeDoh : public ::testing::Test {
protected:
    // The server is shared across tests, so each test starts by clearing its script and request
    // log.
    void SetUp() override { standIn.Reset(); }

    // Scripts the list of answers for the single fixed path that Time posts to.
    void Answer(const std::string& answer) {
        standIn.Script(R"({"path":"/dns-query/abcd1234","answers":[)" + answer + "]}");
    }
    // By default the token is never stopped.
    std::optional<std::int32_t> Time(std::stop_token token = {}) {
        return DnsWire::TimeDoh(client, standIn.HttpsUrl("/dns-query/abcd1234"), "probe.example", token);
    }

    StandIn& standIn = StandIn::Get();
    // Time enough for a first TLS handshake on a busy machine; the time-out has a case of its own.
    HttpClient client{HttpClientOptions{.RequestTimeout = std::chrono::seconds(15)}};
};

// A header-only answer with identifier 0 and the response bit, and variants of it.
constexpr const char* Response = "AACBgAABAAAAAAAA";
// Both variants must be refused by TimeDoh, as the cases below check.
constexpr const char* EchoedQuery = "AAABAAABAAAAAAAA";
constexpr const char* OtherId = "AAeBgAABAAAAAAAA";

TEST_F(TimeDoh, PostsTheQueryAsADnsMessageAndTimesTheAnswer) {
    Answer(std::string(R"({"status":200,"headers":[["Content-Type","application/dns-message"]],"bodyBase64":")") +
           Response + R"(","delayMs":120})");
    auto ms = Time();
    ASSERT_TRUE(ms);
    // The server holds its answer for 120 ms, so the measured time must reach at least 110 ms and
    // stay under the 15-second request limit.
    EXPECT_GE(*ms, 110);
    EXPECT_LT(*ms, 15000);
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Method, "POST");
    EXPECT_EQ(log[0].Path, "/dns-query/abcd1234");
    EXPECT_EQ(log[0].Header("Content-Type"), "application/dns-message");
    // The request must carry no Authorization header.
    EXPECT_FALSE(log[0].Header("Authorization"));
    // The body must equal the query built with id 0, the identifier that the scripted response
    // carries.
    auto query = Core::DnsWire::Query("probe.example", 0);
    EXPECT_EQ(log[0].Body, std::string(query.begin(), query.end()));
}

TEST_F(TimeDoh, OnlyASuccessCarryingADnsResponseCounts) {
    struct Case {
        std::string answer;
        bool counts;
    };
    // A 203 with a response body counts but a 204 does not, and neither do error statuses or a
    // body that is not a DNS response. A gzip-encoded body still counts.
    const Case cases[] = {
        {std::string(R"({"status":203,"bodyBase64":")") + Response + "\"}", true},
        {std::string(R"({"status":204,"bodyBase64":")") + Response + "\"}", false},  // 204 has no body
        {std::string(R"({"status":200,"body":"not a DNS message at all"})"), false},
        {std::string(R"({"status":500,"bodyBase64":")") + Response + "\"}", false},
        {std::string(R"({"status":404,"bodyBase64":")") + Response + "\"}", false},
        {std::string(R"({"status":200,"bodyBase64":")") + EchoedQuery + "\"}", false},
        {std::string(R"({"status":200,"bodyBase64":")") + OtherId + "\"}", false},
        {std::string(R"({"status":200,"bodyBase64":")") + Response + R"(","encoding":"gzip"})", true},
        {R"({"drop":"before"})", false},
    };
    for (const auto& c : cases) {
        standIn.Reset();
        Answer(c.answer);
        EXPECT_EQ(Time().has_value(), c.counts) << c.answer;
    }
}

TEST_F(TimeDoh, GivesNoneOnTheClientsTimeOut) {
    HttpClient hasty{HttpClientOptions{.RequestTimeout = std::chrono::seconds(2)}};
    // Both answers make the server wait 20 seconds, far past the 2-second client limit, so the
    // call must give none well inside 15 seconds.
    for (const char* answer : {R"("delayMs":20000)", R"("stallMs":20000)"}) {
        standIn.Reset();
        Answer(std::string(R"({"bodyBase64":")") + Response + "\"," + answer + "}");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(DnsWire::TimeDoh(hasty, standIn.HttpsUrl("/dns-query/abcd1234"), "probe.example", {})) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << answer;
    }
}

TEST_F(TimeDoh, GivesNoneWhenCancelled) {
    Answer(std::string(R"({"bodyBase64":")") + Response + R"(","delayMs":20000})");
    HttpClient patient{HttpClientOptions{.RequestTimeout = std::chrono::seconds(30)}};
    std::stop_source stop;
    // The token stops after 200 ms. The call must give none long before the 20-second delay or the
    // 30-second client limit could end it.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DnsWire::TimeDoh(patient, standIn.HttpsUrl("/dns-query/abcd1234"), "probe.example", stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(TimeDoh, GivesNoneForAnUntrustedServerOrAnUnusableUrl) {
    // The Untrusted port is one the client must refuse to talk to.
    std::string untrusted = "https://localhost:" + std::to_string(standIn.Untrusted) + "/dns-query/abcd1234";
    EXPECT_FALSE(DnsWire::TimeDoh(client, untrusted, "probe.example", {}));
    for (const char* url : {"", "dns-query/abcd1234", "ftp://localhost/dns-query/abcd1234"})
        EXPECT_FALSE(DnsWire::TimeDoh(client, url, "probe.example", {})) << url;
    // Neither the refused server nor any of the bad URLs may produce a request on the logged
    // server.
    EXPECT_TRUE(standIn.Requests().empty());
}

// A malformed name throws ArgumentError to the caller before any request is made.
TEST_F(TimeDoh, AnInvalidNameReachesTheCaller) {
    EXPECT_THROW((void)DnsWire::TimeDoh(client, standIn.HttpsUrl("/dns-query/abcd1234"), "a..b", {}),
                 Core::ArgumentError);
    EXPECT_TRUE(standIn.Requests().empty());
}

}  // namespace
}  // namespace Veridane::Http
