// Each operation of the device API and the check request, as the stand-in logged it: method,
// path, body and the headers that depend on the client.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/api/ApiClient.h"
#include "tests/support/StandIn.h"

namespace Veridane::Api {
namespace {

using Testing::StandIn;

// At builds a DateTimeOffset from wall-clock parts and an offset in minutes; the dereference
// expects FromLocal to accept the date, which holds for the fixed dates used here.
Base::DateTimeOffset At(int year, int month, int day, int hour, int minute, int second, int offset = 0) {
    return *Base::DateTimeOffset::FromLocal(year, month, day, hour, minute, second, 0, offset);
}

class ApiEndpoints : public ::testing::Test {
public:
    void SetUp() override { StandIn::Get().Reset(); }

    // The agent's client holds the device token; the link client holds none.
    ApiClient agent{StandIn::Get().HttpsUrl("/"), std::string("test-token"), std::nullopt, std::nullopt};
    ApiClient link{StandIn::Get().HttpsUrl("/"), std::nullopt, std::nullopt, std::nullopt};
};

// The test is driven by a table. Each case calls one operation and states the method, the target,
// the exact JSON body and whether the bearer token must be sent.
TEST_F(ApiEndpoints, EachOperationSendsItsMethodPathAndBody) {
    AppSessionUpload upload;
    upload.EventId = "e1";
    upload.AppIdentifier = "steam.exe";
    upload.StartedAt = At(2025, 1, 2, 3, 4, 5);
    // An offset of 60 minutes is written as +01:00 in the expected endedAt, and StartedAt with
    // offset 0 as +00:00.
    upload.EndedAt = At(2025, 1, 2, 3, 14, 5, 60);
    LatencySample sample;
    sample.Domain = "example.com";
    sample.VeridaneMs = 12;
    sample.NetworkMs = 30;

    struct Case {
        const char* name;
        std::function<int(ApiEndpoints&)> call;  // the status it got
        const char* method;
        const char* target;
        // A null body means the request must have no body and no Content-Type header.
        const char* body;  // nullptr: no body
        bool token;
    };
    const Case cases[] = {
        {"Heartbeat", [](ApiEndpoints& t) { return t.agent.Heartbeat({}).Status; }, "POST", "/api/device/heartbeat",
         R"({"version":"1.0.1"})", true},
        {"LegacyPolicy", [](ApiEndpoints& t) { return t.agent.LegacyPolicy({}).Status; }, "GET",
         "/api/device/trusted-networks", nullptr, true},
        {"SetMonitoring", [](ApiEndpoints& t) { return t.agent.SetMonitoring(false, "uninstall", {}).Status; }, "POST",
         "/api/device/monitoring", R"({"enabled":false,"reason":"uninstall"})", true},
        {"RequestTrustedNetwork",
         [](ApiEndpoints& t) { return t.agent.RequestTrustedNetwork("wifi", "Home", "Home & garden", {}).Status; },
         "POST", "/api/device/trusted-networks/request",
         R"({"kind":"wifi","networkKey":"Home","label":"Home \u0026 garden"})", true},
        {"Latency", [&](ApiEndpoints& t) { return t.agent.Latency(sample, {}).Status; }, "POST",
         "/api/device/domain-latency", R"({"domain":"example.com","veridaneMs":12,"networkMs":30})", true},
        {"MonitoredApps", [](ApiEndpoints& t) { return t.agent.MonitoredApps({}).Status; }, "GET",
         "/api/device/monitored-apps", nullptr, true},
        {"AppSessions empty",
         [](ApiEndpoints& t) { return t.agent.AppSessions(Core::List<AppSessionUpload>(std::in_place), {}).Status; },
         "POST", "/api/device/app-sessions", R"({"sessions":[]})", true},
        {"AppSessions",
         [&](ApiEndpoints& t) { return t.agent.AppSessions(Core::List<AppSessionUpload>({upload}), {}).Status; },
         "POST", "/api/device/app-sessions",
         R"({"sessions":[{"eventId":"e1","appIdentifier":"steam.exe","startedAt":"2025-01-02T03:04:05+00:00",)"
         R"("endedAt":"2025-01-02T03:14:05+01:00","precision":"exact"}]})",
         true},
        {"LinkStart", [](ApiEndpoints& t) { return t.link.LinkStart("Ann's PC", {}).Status; }, "POST",
         "/api/device/link", R"({"platform":"windows","name":"Ann\u0027s PC"})", false},
        {"LinkPoll", [](ApiEndpoints& t) { return t.link.LinkPoll("s3cr3t", {}).Status; }, "POST",
         "/api/device/link/poll", R"({"secret":"s3cr3t"})", false},
        {"Exchange", [](ApiEndpoints& t) { return t.link.Exchange("ABCD2345", {}).Status; }, "POST",
         "/api/enroll/exchange", R"({"code":"ABCD2345"})", false},
        {"Check", [](ApiEndpoints& t) { return t.agent.Check(StandIn::Get().HttpsUrl("/"), "n 1", {}).Status; }, "GET",
         "/api/check?nonce=n%201", nullptr, false},
    };
    for (const auto& c : cases) {
        // Resetting before each case keeps the log to this case's one request.
        StandIn::Get().Reset();
        int status = c.call(*this);
        // Any nonzero status is enough here; the case checks what was sent, not what came back.
        EXPECT_NE(status, 0) << c.name;
        auto requests = StandIn::Get().Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto& r = requests[0];
        EXPECT_EQ(r.Method, c.method) << c.name;
        EXPECT_EQ(r.Target, c.target) << c.name;
        // Every request carries the same User-Agent and Accept-Encoding, whether or not it has a
        // token or a body.
        EXPECT_EQ(r.Header("User-Agent"), "Veridane-Windows/1.0.1") << c.name;
        EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate") << c.name;
        if (c.token) {
            EXPECT_EQ(r.Header("Authorization"), "Bearer test-token") << c.name;
        } else {
            EXPECT_FALSE(r.Header("Authorization")) << c.name;
        }
        // A JSON body comes with the utf-8 JSON content type, and a request without a body has
        // neither.
        if (c.body) {
            EXPECT_EQ(r.Body, c.body) << c.name;
            EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
        } else {
            EXPECT_EQ(r.Body, "") << c.name;
            EXPECT_FALSE(r.Header("Content-Type")) << c.name;
        }
    }
}

TEST_F(ApiEndpoints, TheDefaultAnswersDecodeIntoTheirRecords) {
    auto policy = agent.Heartbeat({});
    ASSERT_TRUE(policy.Ok()) << policy.Error.value_or("");
    EXPECT_EQ(policy.Value->OwnerName, "Test Owner");
    EXPECT_EQ((*policy.Value->ProbeDomains)[0], "example.com");

    auto monitoring = agent.SetMonitoring(false, "app", {});
    ASSERT_TRUE(monitoring.Ok());
    EXPECT_TRUE(monitoring.Value->MonitoringOff);

    auto trust = agent.RequestTrustedNetwork("wired", "fp", "Office", {});
    ASSERT_TRUE(trust.Ok());
    EXPECT_FALSE(trust.Value->Error);

    auto apps = agent.MonitoredApps({});
    ASSERT_TRUE(apps.Ok());
    EXPECT_EQ(apps.Value->PollSeconds, 300);

    AppSessionUpload upload;
    // Two sessions are sent, and the default answer reports both as accepted.
    auto sessions = agent.AppSessions(Core::List<AppSessionUpload>({upload, upload}), {});
    ASSERT_TRUE(sessions.Ok());
    EXPECT_EQ(sessions.Value->Accepted, 2);

    auto exchange = link.Exchange("ABCD2345", {});
    ASSERT_TRUE(exchange.Ok());
    EXPECT_EQ(exchange.Value->ResolverIp, "192.0.2.53");
    EXPECT_EQ(exchange.Value->Token->substr(0, 4), "tok-");

    auto wrongCode = link.Exchange("NOPE", {});
    EXPECT_TRUE(wrongCode.NotFound());
    EXPECT_EQ(wrongCode.Error, "That code is not valid.");

    auto check = agent.Check(StandIn::Get().HttpsUrl(""), "abc", {});
    ASSERT_TRUE(check.Ok());
    EXPECT_TRUE(check.Value->Protected);
    EXPECT_EQ(check.Value->Monitoring, true);
}

TEST_F(ApiEndpoints, ABrowserLinkStartsPendingAndPollsToItsEnrollment) {
    auto started = link.LinkStart("Test PC", {});
    ASSERT_TRUE(started.Ok()) << started.Error.value_or("");
    EXPECT_EQ(started.Value->Interval, 2);
    EXPECT_FALSE(started.Value->Code->empty());
    EXPECT_GT(started.Value->ExpiresAt, Base::DateTimeOffset{});

    auto pending = link.LinkPoll(*started.Value->Secret, {});
    ASSERT_TRUE(pending.Ok());
    EXPECT_EQ(pending.Value->Status, "pending");
    // While the link is pending, Token reads as an empty string, not as unset.
    EXPECT_EQ(pending.Value->Token, "");

    // The scripted answer for the poll path makes the next poll come back approved.
    StandIn::Get().Script(R"({"path":"/api/device/link/poll","answers":[{"json":{"status":"approved","token":"t9",)"
                          R"("deviceName":"PC","dohUrl":"https://d.example/t9","plainDns":true}}]})");
    auto approved = link.LinkPoll(*started.Value->Secret, {});
    ASSERT_TRUE(approved.Ok());
    EXPECT_EQ(approved.Value->Status, "approved");
    EXPECT_EQ(approved.Value->Token, "t9");
    EXPECT_TRUE(approved.Value->PlainDns);
}

TEST_F(ApiEndpoints, TheCheckFailsInTheNameOfTheCheckClientsOwnBase) {
    ApiClient check("http://127.0.0.1:1", std::nullopt, std::nullopt, std::chrono::milliseconds(8000));
    auto result = check.Check("http://127.0.0.1:1/", "n", {});
    EXPECT_TRUE(result.Offline());
    EXPECT_EQ(result.Error, "Could not reach 127.0.0.1.");
}

}  // namespace
}  // namespace Veridane::Api
