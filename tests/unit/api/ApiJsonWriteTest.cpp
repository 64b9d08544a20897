#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/ApiJson.h"

namespace Veridane::Api {
namespace {

constexpr const char* Zero = "0001-01-01T00:00:00+00:00";

Base::DateTimeOffset At(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction = 0,
                  int offset = 0) {
    return *Base::DateTimeOffset::FromLocal(year, month, day, hour, minute, second, fraction, offset);
}

struct Case {
    std::string written;
    std::string expected;
};

void ExpectAll(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].written, cases[i].expected) << "case " << i;
}

TEST(ApiJsonWrite, FreshRecordsWriteEveryMemberThatHasAValueInDeclarationOrder) {
    std::string zero = Zero;
    ExpectAll({
        {ApiJson::Encode(HeartbeatRequest{}), R"({"version":""})"},
        {ApiJson::Encode(MonitoringRequest{}), R"({"enabled":false,"reason":"app"})"},
        {ApiJson::Encode(MonitoringResponse{}), R"({"monitoringOff":false,"changed":false})"},
        {ApiJson::Encode(TrustedNetworkRequest{}), R"({"kind":"","networkKey":"","label":""})"},
        {ApiJson::Encode(LatencySample{}), R"({"domain":"","veridaneMs":0,"networkMs":0})"},
        {ApiJson::Encode(ErrorResponse{}), R"({})"},
        {ApiJson::Encode(MonitoredAppsResponse{}), R"({"version":0,"monitoring":false,"apps":[],"pollSeconds":300})"},
        {ApiJson::Encode(MonitoredAppInfo{}), R"({"identifier":""})"},
        {ApiJson::Encode(AppSessionsRequest{}), R"({"sessions":[]})"},
        {ApiJson::Encode(AppSessionUpload{}), R"({"eventId":"","appIdentifier":"","startedAt":")" + zero +
                                                  R"(","endedAt":")" + zero + R"(","precision":"exact"})"},
        {ApiJson::Encode(AppSessionsResponse{}), R"({"accepted":0,"ignored":0,"monitoring":false})"},
        {ApiJson::Encode(LinkStartRequest{}), R"({"platform":"windows","name":""})"},
        {ApiJson::Encode(LinkStartResponse{}),
         R"({"code":"","secret":"","verifyUrl":"","expiresAt":")" + zero + R"(","interval":3})"},
        {ApiJson::Encode(LinkPollRequest{}), R"({"secret":""})"},
        {ApiJson::Encode(LinkPollResponse{}),
         R"({"status":"","token":"","deviceName":"","dohUrl":"","plainDns":false})"},
        {ApiJson::Encode(ExchangeRequest{}), R"({"code":""})"},
        {ApiJson::Encode(Core::Enrollment{}), R"({"token":"","deviceName":"","dohUrl":"","plainDns":false})"},
        {ApiJson::Encode(CheckResponse{}), R"({"protected":false})"},
        {ApiJson::Encode(Core::AgentPolicy{}),
         R"({"version":0,"monitoring":true,"monitoringOff":false,"wifiSsids":[],"wiredFingerprints":[],)"
         R"("trustedNetworks":[],"domainExceptions":[],"probeDomains":[],"pollSeconds":60})"},
        {ApiJson::Encode(Core::DeviceInfo{}), R"({"id":"","name":"","platform":""})"},
        {ApiJson::Encode(Core::TrustedNetworkInfo{}), R"({"kind":"","key":"","label":"","status":""})"},
        {ApiJson::Encode(Core::DomainExceptionInfo{}), R"({"domain":"","includeSubdomains":false})"},
        {ApiJson::Encode(Core::PolicyLinks{}), R"({})"},
        {ApiJson::Encode(Core::ReleaseInfo{}), R"({"version":"","url":"","autoUpdate":true})"},
        {ApiJson::Encode(std::optional<CheckResponse>{}), "null"},
    });
}

TEST(ApiJsonWrite, OptionalMembersAppearOnlyWithAValueAndFalseOrEmptyStillCounts) {
    CheckResponse off;
    off.Monitoring = false;
    CheckResponse named;
    named.Protected = true;
    named.DeviceName = "Office PC";
    named.Monitoring = true;
    CheckResponse emptyName;
    emptyName.DeviceName = "";
    HeartbeatRequest versioned;
    versioned.Version = "1.0.1";
    HeartbeatRequest absent;
    absent.Version.reset();
    ErrorResponse error;
    error.Error = "";
    LatencySample sample;
    sample.Domain = "example.com";
    sample.VeridaneMs = 12;
    sample.NetworkMs = -1;
    ExpectAll({
        {ApiJson::Encode(off), R"({"protected":false,"monitoring":false})"},
        {ApiJson::Encode(named), R"({"protected":true,"deviceName":"Office PC","monitoring":true})"},
        {ApiJson::Encode(emptyName), R"({"protected":false,"deviceName":""})"},
        {ApiJson::Encode(versioned), R"({"version":"1.0.1"})"},
        {ApiJson::Encode(absent), R"({})"},
        {ApiJson::Encode(error), R"({"error":""})"},
        {ApiJson::Encode(sample), R"({"domain":"example.com","veridaneMs":12,"networkMs":-1})"},
    });
}

TEST(ApiJsonWrite, LinkPollResponseWritesItsStatusBeforeTheEnrollmentMembers) {
    LinkPollResponse poll;
    poll.Status = "approved";
    poll.Token = "tok";
    poll.DeviceName = "PC";
    poll.DohUrl = "https://dns.example/q/abc";
    poll.ResolverIp = "192.0.2.1";
    poll.ResolverIpv6 = "2001:db8::1";
    poll.PlainDns = true;
    poll.CheckUrl = "http://check.example";
    poll.AppName = "App";
    poll.OwnerName = "Ann";
    EXPECT_EQ(ApiJson::Encode(poll),
              R"({"status":"approved","token":"tok","deviceName":"PC","dohUrl":"https://dns.example/q/abc",)"
              R"("resolverIp":"192.0.2.1","resolverIpv6":"2001:db8::1","plainDns":true,)"
              R"("checkUrl":"http://check.example","appName":"App","ownerName":"Ann"})");
}

TEST(ApiJsonWrite, FullPolicyWritesNestedRecordsAndListsInPlace) {
    Core::AgentPolicy policy;
    policy.Version = 7;
    policy.Device = Core::DeviceInfo{"d1", "PC", "windows"};
    policy.OwnerName = "Ann";
    policy.Monitoring = false;
    policy.MonitoringOff = true;
    policy.Enrollment = Core::Enrollment{};
    policy.Enrollment->ResolverIp = "192.0.2.1";
    policy.CheckHost = "check.example";
    policy.WifiSsids = {{std::string("Home"), std::nullopt}};
    policy.WiredFingerprints = {{std::string("fp")}};
    policy.TrustedNetworks = {{Core::TrustedNetworkInfo{"wifi", "Home", "Home net", "pending"}}};
    policy.DomainExceptions = {{Core::DomainExceptionInfo{"bank.example", true}}};
    policy.ProbeDomains.reset();
    policy.Links = Core::PolicyLinks{};
    policy.Links->Billing = "https://x.example/billing";
    policy.Update = Core::ReleaseInfo{};
    policy.Update->Version = "1.0.2";
    policy.Update->Url = "https://x.example/v.msi";
    policy.Update->Sha256 = "ab";
    policy.Update->AutoUpdate = false;
    policy.PollSeconds = -5;
    EXPECT_EQ(ApiJson::Encode(policy),
              R"({"version":7,"device":{"id":"d1","name":"PC","platform":"windows"},"ownerName":"Ann",)"
              R"("monitoring":false,"monitoringOff":true,)"
              R"("enrollment":{"token":"","deviceName":"","dohUrl":"","resolverIp":"192.0.2.1","plainDns":false},)"
              R"("checkHost":"check.example","wifiSsids":["Home",null],"wiredFingerprints":["fp"],)"
              R"("trustedNetworks":[{"kind":"wifi","key":"Home","label":"Home net","status":"pending"}],)"
              R"("domainExceptions":[{"domain":"bank.example","includeSubdomains":true}],)"
              R"("links":{"billing":"https://x.example/billing"},)"
              R"("update":{"version":"1.0.2","url":"https://x.example/v.msi","sha256":"ab","autoUpdate":false},)"
              R"("pollSeconds":-5})");
}

TEST(ApiJsonWrite, DateTimesCarryTheirOffsetAndOnlyTheDigitsOfANonZeroFraction) {
    struct DateCase {
        Base::DateTimeOffset value;
        const char* expected;
    };
    const DateCase cases[] = {
        {At(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05+00:00"},
        {At(2025, 1, 2, 3, 4, 5, 1'200'000), "2025-01-02T03:04:05.12+00:00"},
        {At(2025, 1, 2, 3, 4, 5, 1), "2025-01-02T03:04:05.0000001+00:00"},
        {At(2025, 1, 2, 3, 4, 5, 0, 330), "2025-01-02T03:04:05+05:30"},
        {At(2025, 12, 31, 23, 59, 59, 9'999'999, -480), "2025-12-31T23:59:59.9999999-08:00"},
        {Base::DateTimeOffset{}, Zero},
    };
    for (const auto& c : cases) {
        LinkStatus link;
        link.ExpiresAt = c.value;
        EXPECT_EQ(ApiJson::Encode(link), std::string(R"({"code":"","verifyUrl":"","expiresAt":")") + c.expected + "\"}")
            << c.expected;
    }
}

TEST(ApiJsonWrite, TextsEscapeHtmlSensitiveControlAndNonAsciiCharacters) {
    struct TextCase {
        const char* text;
        const char* expected;
    };
    const TextCase cases[] = {
        {"plain text ~!", "plain text ~!"},
        {"<&>", "\\u003C\\u0026\\u003E"},
        {"\"'+`", "\\u0022\\u0027\\u002B\\u0060"},
        {"back\\slash/", "back\\\\slash/"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
        {"caf\xC3\xA9", "caf\\u00E9"},
        {"\xE2\x82\xAC", "\\u20AC"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
    };
    for (const auto& c : cases) {
        ErrorResponse error;
        error.Error = c.text;
        EXPECT_EQ(ApiJson::Encode(error), std::string(R"({"error":")") + c.expected + "\"}") << c.expected;
    }
}

TEST(ApiJsonWrite, TextWithLineBreaksStillWritesOneLine) {
    IpcResponse reply;
    reply.Message = "first\r\nsecond\n";
    reply.Status = AppStatus{};
    reply.Status->LastError = "a\nb";
    std::string line = ApiJson::Encode(reply);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find(' '), std::string::npos);
}

TEST(ApiJsonWrite, TextThatIsNotUtf8IsRefused) {
    ErrorResponse error;
    error.Error = "bad \xC3";
    EXPECT_THROW((void)ApiJson::Encode(error), Base::Json::JsonError);
}

}  // namespace
}  // namespace Veridane::Api
