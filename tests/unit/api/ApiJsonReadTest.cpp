/*
 * Pins the reading rules of ApiJson::Decode against literal JSON texts. Members left out keep
 * their record defaults, integers must be plain 32-bit numbers, names match exactly, a repeated
 * name keeps its last value, and unknown members are skipped but must still be valid JSON. A
 * document must be a single object or a bare null with only whitespace around it, and a failure
 * gives an Error and no Value at all, never a partial record. Further cases cover date-times with
 * offsets, escapes, bytes that are not UTF-8 and nesting depth. One full policy round-trips
 * through Encode to its exact text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/api/ApiJson.h"

namespace Veridane::Api {
namespace {

// Only version is sent, so the rest keep their defaults: monitoring on, a 60-second poll, an SSID
// list that is present but empty, and no device or update record.
TEST(ApiJsonRead, PolicyMembersTheServiceLeavesOutKeepTheirDefaults) {
    auto read = ApiJson::Decode<Core::AgentPolicy>(R"({"version":3})");
    ASSERT_TRUE(read.Value);
    EXPECT_EQ(read.Value->Version, 3);
    EXPECT_TRUE(read.Value->Monitoring);
    EXPECT_EQ(read.Value->PollSeconds, 60);
    ASSERT_TRUE(read.Value->WifiSsids);
    EXPECT_TRUE(read.Value->WifiSsids->empty());
    EXPECT_FALSE(read.Value->Device);
    EXPECT_FALSE(read.Value->Update);
}

TEST(ApiJsonRead, IntegersMustBePlainNumbersWithinThirtyTwoBits) {
    struct IntCase {
        const char* value;
        bool ok;
        std::int32_t expected;
    };
    // Only JSON integer tokens within int32 pass, and -0 reads as 0. A fraction (even 60.0), an
    // exponent, a leading zero, a plus sign, a string, null, a bool or a number out of range fails
    // the whole decode.
    const IntCase cases[] = {
        {"60", true, 60},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"0", true, 0},
        {"-0", true, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"\"60\"", false, 0},
        {"60.5", false, 0},
        {"60.0", false, 0},
        {"6e1", false, 0},
        {"060", false, 0},
        {"+60", false, 0},
        {"null", false, 0},
        {"true", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        std::string text = std::string(R"({"pollSeconds":)") + c.value + "}";
        auto read = ApiJson::Decode<Core::AgentPolicy>(text);
        EXPECT_EQ(read.Ok(), c.ok) << text;
        if (c.ok) {
            ASSERT_TRUE(read.Value) << text;
            EXPECT_EQ(read.Value->PollSeconds, c.expected) << text;
        } else {
            EXPECT_FALSE(read.Value) << text;
        }
    }
}

// Names match exactly: "Protected" is skipped, so protected keeps false. Null fails a plain bool
// but leaves an optional member unset, an empty deviceName is kept as "", and a repeated name
// keeps the last value.
TEST(ApiJsonRead, CheckResponseNullAndNameRules) {
    struct CheckCase {
        const char* text;
        bool ok;
        bool isProtected;
        std::optional<bool> monitoring;
        Core::Text deviceName;
    };
    const CheckCase cases[] = {
        {R"({"protected":true,"monitoring":null})", true, true, std::nullopt, std::nullopt},
        {R"({"protected":true,"monitoring":false,"deviceName":"PC"})", true, true, false, "PC"},
        {R"({"Protected":true})", true, false, std::nullopt, std::nullopt},
        {R"({"protected":null})", false, false, std::nullopt, std::nullopt},
        {R"({"protected":"true"})", false, false, std::nullopt, std::nullopt},
        {R"({"protected":1})", false, false, std::nullopt, std::nullopt},
        {R"({"deviceName":null,"protected":false})", true, false, std::nullopt, std::nullopt},
        {R"({"deviceName":""})", true, false, std::nullopt, ""},
        {R"({"protected":false,"protected":true})", true, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = ApiJson::Decode<CheckResponse>(c.text);
        EXPECT_EQ(read.Ok(), c.ok) << c.text;
        // For rows that fail, only Ok() is checked; their expected fields are never read.
        if (!c.ok) continue;
        ASSERT_TRUE(read.Value) << c.text;
        EXPECT_EQ(read.Value->Protected, c.isProtected) << c.text;
        EXPECT_EQ(read.Value->Monitoring, c.monitoring) << c.text;
        EXPECT_EQ(read.Value->DeviceName, c.deviceName) << c.text;
    }
}

// Skipping walks the whole unknown value. It passes over a "}" inside a string, and a
// monitoringOff nested under "more" does not set the top-level member.
TEST(ApiJsonRead, UnknownMembersAreSkippedWithEverythingNestedUnderThem) {
    auto read = ApiJson::Decode<MonitoringResponse>(
        R"({"other":{"a":[1,2,{"b":[[],{}]}],"c":"}"},"changed":true,"more":[{"monitoringOff":true}],)"
        R"("x":null,"y":-1.5e3,"monitoringOff":false})");
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    EXPECT_TRUE(read.Value->Changed);
    EXPECT_FALSE(read.Value->MonitoringOff);
}

// A skipped value is still parsed. A trailing comma, a member with no value, a bad literal or an
// unknown escape each fails the record.
TEST(ApiJsonRead, ASkippedMemberMustStillBeValidJson) {
    for (const char* text : {R"({"other":[1,],"changed":true})", R"({"other":{"a"},"changed":true})",
                             R"({"other":tru,"changed":true})", R"({"other":"\q","changed":true})"}) {
        auto read = ApiJson::Decode<MonitoringResponse>(text);
        EXPECT_FALSE(read.Ok()) << text;
        EXPECT_FALSE(read.Value) << text;
    }
}

// When apps is missing, the list is present and empty and the poll is 300. Inside the list, a null
// element stays empty, a null identifier stays unset and a missing one reads as "".
TEST(ApiJsonRead, MonitoredAppsWithoutAppsKeepsAnEmptyListAndTheDefaultPoll) {
    auto read = ApiJson::Decode<MonitoredAppsResponse>(R"({"version":2,"monitoring":true})");
    ASSERT_TRUE(read.Value);
    ASSERT_TRUE(read.Value->Apps);
    EXPECT_TRUE(read.Value->Apps->empty());
    EXPECT_EQ(read.Value->PollSeconds, 300);

    auto listed = ApiJson::Decode<MonitoredAppsResponse>(
        R"({"apps":[{"identifier":"steam.exe"},{"identifier":null},null,{}],"pollSeconds":30})");
    ASSERT_TRUE(listed.Value);
    const auto& apps = *listed.Value->Apps;
    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0]->Identifier, "steam.exe");
    EXPECT_FALSE(apps[1]->Identifier);
    EXPECT_FALSE(apps[2]);
    EXPECT_EQ(apps[3]->Identifier, "");
    EXPECT_EQ(listed.Value->PollSeconds, 30);
}

// Only one object or a bare null is accepted, with whitespace around it allowed; null is Ok but
// gives no record. Empty text, text after the value, other top-level kinds, comments, trailing
// commas, names that are unquoted or in single quotes, capitalised literals and a leading UTF-8
// byte-order mark all fail. Error is set exactly when Ok() is false.
TEST(ApiJsonRead, WholeDocumentRules) {
    struct DocCase {
        const char* text;
        bool ok;
        bool record;
    };
    const DocCase cases[] = {
        {"null", true, false},
        {" \r\n\tnull\n", true, false},
        {"{}", true, true},
        {" { } ", true, true},
        {"", false, false},
        {"   ", false, false},
        {"{} {}", false, false},
        {"{}x", false, false},
        {"null null", false, false},
        {"[]", false, false},
        {"\"text\"", false, false},
        {"5", false, false},
        {"{\"changed\":true,}", false, false},
        {"{\"changed\":true // no\n}", false, false},
        {"/* no */{}", false, false},
        {"{\"changed\":true", false, false},
        {"{'changed':true}", false, false},
        {"{changed:true}", false, false},
        {"{\"changed\":True}", false, false},
        {"\xEF\xBB\xBF{}", false, false},
    };
    for (const auto& c : cases) {
        auto read = ApiJson::Decode<MonitoringResponse>(c.text);
        EXPECT_EQ(read.Ok(), c.ok) << c.text;
        EXPECT_EQ(read.Value.has_value(), c.record) << c.text;
        EXPECT_EQ(read.Error.has_value(), !c.ok) << c.text;
    }
}

// The object itself counts as one level, so Nested(3) is {"x":[[]]}: three levels.
std::string Nested(int depth) {
    auto inner = static_cast<size_t>(depth - 1);
    return R"({"x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
}

// 64 levels decode and 65 fail, and a long run of opening brackets fails as well.
TEST(ApiJsonRead, NestingStopsAtSixtyFourLevels) {
    EXPECT_TRUE(ApiJson::Decode<ErrorResponse>(Nested(64)).Ok());
    EXPECT_FALSE(ApiJson::Decode<ErrorResponse>(Nested(65)).Ok());
    EXPECT_FALSE(ApiJson::Decode<ErrorResponse>(std::string(100000, '[')).Ok());
}

// One wrong value anywhere fails the whole request, even deep inside a list element. That covers
// an object or string where a list belongs, dates that cannot be parsed or cannot exist (30
// February, hour 24, offset +25:00), a number for eventId, null for endedAt and a bare number as a
// session.
TEST(ApiJsonRead, ValuesOfTheWrongKindFailTheWholeRecord) {
    for (const char* text : {
             R"({"sessions":{}})",
             R"({"sessions":"[]"})",
             R"({"sessions":[{"startedAt":"yesterday"}]})",
             R"({"sessions":[{"startedAt":20250102}]})",
             R"({"sessions":[{"startedAt":"2025-02-30T00:00:00Z"}]})",
             R"({"sessions":[{"startedAt":"2025-01-02T24:00:00Z"}]})",
             R"({"sessions":[{"startedAt":"2025-01-02T03:04:05+25:00"}]})",
             R"({"sessions":[{"eventId":7}]})",
             R"({"sessions":[{"endedAt":null}]})",
             R"({"sessions":[1]})",
         }) {
        auto read = ApiJson::Decode<AppSessionsRequest>(text);
        EXPECT_FALSE(read.Ok()) << text;
        EXPECT_FALSE(read.Value) << text;
    }
}

// UtcTicks holds the instant, and the offset is kept in minutes. For example, 03:04:05+02:00 is
// 01:04:05Z, which is 3845 s after base, with offset 120.
TEST(ApiJsonRead, DateTimesKeepTheirOffsetAndAreComparedByInstant) {
    struct DateCase {
        const char* text;
        std::int64_t utcSeconds;  // since 2025-01-02T00:00:00Z
        int offset;
    };
    const DateCase cases[] = {
        {"2025-01-02T03:04:05+00:00", 3 * 3600 + 4 * 60 + 5, 0},
        {"2025-01-02T03:04:05Z", 3 * 3600 + 4 * 60 + 5, 0},
        {"2025-01-02T03:04:05+02:00", 1 * 3600 + 4 * 60 + 5, 120},
        {"2025-01-02T03:04:05-01:30", 4 * 3600 + 34 * 60 + 5, -90},
    };
    auto base = *Base::DateTimeOffset::FromLocal(2025, 1, 2, 0, 0, 0, 0, 0);
    for (const auto& c : cases) {
        auto read = ApiJson::Decode<LinkStartResponse>(std::string(R"({"expiresAt":")") + c.text + "\"}");
        ASSERT_TRUE(read.Value) << c.text;
        EXPECT_EQ(read.Value->ExpiresAt.UtcTicks - base.UtcTicks, c.utcSeconds * Base::DateTimeOffset::TicksPerSecond)
            << c.text;
        EXPECT_EQ(read.Value->ExpiresAt.OffsetMinutes, c.offset) << c.text;
    }

    // Seven fraction digits map to whole ticks: .1234567 s is 1,234,567 ticks, so one tick is 100
    // ns.
    auto fraction = ApiJson::Decode<LinkStartResponse>(R"({"expiresAt":"2025-01-02T00:00:00.1234567Z"})");
    ASSERT_TRUE(fraction.Value);
    EXPECT_EQ(fraction.Value->ExpiresAt.UtcTicks - base.UtcTicks, 1'234'567);
}

TEST(ApiJsonRead, ADateTimeWithoutOffsetKeepsItsWallClock) {
    // Which offset the local zone gives it is pinned per zone by the LocalTime cases of core_tests.
    auto read = ApiJson::Decode<LinkStartResponse>(R"({"expiresAt":"2025-07-01T12:00:00"})");
    ASSERT_TRUE(read.Value);
    auto wall = *Base::DateTimeOffset::FromLocal(2025, 7, 1, 12, 0, 0, 0, 0);
    // The local zone supplies the offset, so only the wall clock is compared, against a 12:00
    // built with offset 0, whose UtcTicks equal its wall clock.
    EXPECT_EQ(read.Value->ExpiresAt.LocalTicks(), wall.UtcTicks);
}

// The enrollment members sit beside status and token at the top level. A missing dohUrl reads as
// "", while a missing resolverIpv6 and a null ownerName stay unset; "Status" does not override
// status.
TEST(ApiJsonRead, LinkPollResponseReadsItsOwnAndItsEnrollmentMembers) {
    auto read = ApiJson::Decode<LinkPollResponse>(
        R"({"token":"t","status":"approved","resolverIp":"192.0.2.1","plainDns":true,"ownerName":null,)"
        R"("deviceName":"PC","Status":"ignored"})");
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    EXPECT_EQ(read.Value->Status, "approved");
    EXPECT_EQ(read.Value->Token, "t");
    EXPECT_EQ(read.Value->DeviceName, "PC");
    EXPECT_EQ(read.Value->DohUrl, "");
    EXPECT_EQ(read.Value->ResolverIp, "192.0.2.1");
    EXPECT_FALSE(read.Value->ResolverIpv6);
    EXPECT_TRUE(read.Value->PlainDns);
    EXPECT_FALSE(read.Value->OwnerName);
}

TEST(ApiJsonRead, EscapedTextsAndNamesReadAsTheirCharacters) {
    auto read = ApiJson::Decode<ErrorResponse>(
        R"({"\u0065rror":"\u003C\u0026\u00e9\n\/\"\\\uD83D\uDE00 plain"})");
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    EXPECT_EQ(read.Value->Error, "<&\xC3\xA9\n/\"\\\xF0\x9F\x98\x80 plain");

    for (const char* bad : {R"({"error":"\uD83D"})", R"({"error":"\uDE00"})", R"({"error":"\u12"})",
                            "{\"error\":\"raw\nbreak\"}"}) {
        EXPECT_FALSE(ApiJson::Decode<ErrorResponse>(bad).Ok()) << bad;
    }
}

// A byte that is not valid UTF-8 becomes U+FFFD, written EF BF BD, instead of failing the decode.
TEST(ApiJsonRead, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    auto read = ApiJson::Decode<ErrorResponse>("{\"error\":\"a\xFF" "b\"}");
    ASSERT_TRUE(read.Value);
    EXPECT_EQ(read.Value->Error, "a\xEF\xBF\xBD" "b");
}

TEST(ApiJsonRead, APolicyRoundTripsThroughItsWireForm) {
    const std::string text =
        R"({"version":7,"device":{"id":"d1","name":"PC","platform":"windows"},"ownerName":"Ann",)"
        R"("monitoring":false,"monitoringOff":true,)"
        R"("enrollment":{"token":"t","deviceName":"PC","dohUrl":"https://dns.example/q/t","resolverIp":"192.0.2.1",)"
        R"("resolverIpv6":"2001:db8::1","plainDns":false,"checkUrl":"http://check.example","appName":"A",)"
        R"("ownerName":"Ann"},)"
        R"("checkHost":"check.example","wifiSsids":["Home","Caf\u00E9"],"wiredFingerprints":["fp"],)"
        R"("trustedNetworks":[{"kind":"wifi","key":"Home","label":"Home","status":"pending"}],)"
        R"("domainExceptions":[{"domain":"bank.example","includeSubdomains":true}],"probeDomains":["a.example"],)"
        R"("links":{"dashboard":"https://x.example/d","device":"https://x.example/dev",)"
        R"("trustedNetworks":"https://x.example/t",)"
        R"("domainExceptions":"https://x.example/e","billing":"https://x.example/b"},)"
        R"("update":{"version":"1.0.2","url":"https://x.example/v.msi","sha256":"ab","autoUpdate":false},)"
        R"("pollSeconds":120})";
    auto read = ApiJson::Decode<Core::AgentPolicy>(text);
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    EXPECT_EQ(ApiJson::Encode(*read.Value), text);
    EXPECT_EQ((*read.Value->WifiSsids)[1], "Caf\xC3\xA9");
    EXPECT_EQ(read.Value->Update->AutoUpdate, false);
}

}  // namespace
}  // namespace Veridane::Api
