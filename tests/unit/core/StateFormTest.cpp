/*
 * Pins down the on-disk JSON form that ConfigJson gives AgentConfig, UpdateState, AppActivityState
 * and AgentPolicy. Encode writes members in each record's fixed order, with two-space indentation
 * and CRLF line breaks. It leaves out members that hold no value and escapes text to plain ASCII.
 * Decode reads back what Encode wrote, skips unknown members, lets the last of duplicate members
 * win and keeps defaults for missing ones. It rejects any document that is not strict JSON or
 * whose values do not fit the member's type, and a failed decode carries an Error and no Value.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/AgentRecords.h"
#include "core/ConfigJson.h"

namespace Veridane::Core {
namespace {

// Joins lines with CRLF and no line break after the last, the exact shape Encode produces.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        if (!text.empty()) text += "\r\n";
        text += line;
    }
    return text;
}

// The fraction is in 100-nanosecond ticks and the offset in minutes. As the session test shows,
// 5,000,000 ticks is half a second and 120 minutes is +02:00.
Base::DateTimeOffset At(int y, int mo, int d, int h, int mi, int s, std::int64_t fraction = 0, int offset = 0) {
    return *Base::DateTimeOffset::FromLocal(y, mo, d, h, mi, s, fraction, offset);
}

// Optional members left empty are omitted rather than written as null, so a default AgentConfig
// comes out as just the four members that have defaults.
TEST(StateForm, NewRecordsWriteOnlyTheMembersThatAlwaysHaveAValue) {
    EXPECT_EQ(ConfigJson::Encode(AgentConfig{}), Lines({
                                                     "{",
                                                     "  \"PlainDns\": false,",
                                                     "  \"MonitoringEnabled\": true,",
                                                     "  \"Adopted\": false,",
                                                     "  \"Schema\": 2",
                                                     "}",
                                                 }));
    EXPECT_EQ(ConfigJson::Encode(UpdateState{}), Lines({"{", "  \"Failures\": 0", "}"}));
    // An empty list is written on one line as [].
    EXPECT_EQ(ConfigJson::Encode(AppActivityState{}), Lines({"{", "  \"Sessions\": []", "}"}));
}

TEST(StateForm, NestedRecordsListsAndEmptyContainers) {
    AgentPolicy policy;
    policy.Update = ReleaseInfo{};
    policy.Links = PolicyLinks{};
    // A null inside a list is written as null, unlike a null member, which is left out.
    policy.WifiSsids = std::vector<Text>{std::string("Home"), std::nullopt};
    // TrustedNetworks already holds an empty list by default, so push_back needs no assignment
    // first.
    policy.TrustedNetworks->push_back(TrustedNetworkInfo{});
    // Resetting the list removes DomainExceptions from the output entirely, while the empty
    // WiredFingerprints and ProbeDomains still show as [].
    policy.DomainExceptions.reset();
    EXPECT_EQ(ConfigJson::Encode(policy), Lines({
                                              "{",
                                              "  \"Version\": 0,",
                                              "  \"Monitoring\": true,",
                                              "  \"MonitoringOff\": false,",
                                              "  \"WifiSsids\": [",
                                              "    \"Home\",",
                                              "    null",
                                              "  ],",
                                              "  \"WiredFingerprints\": [],",
                                              "  \"TrustedNetworks\": [",
                                              "    {",
                                              "      \"Kind\": \"\",",
                                              "      \"Key\": \"\",",
                                              "      \"Label\": \"\",",
                                              "      \"Status\": \"\"",
                                              "    }",
                                              "  ],",
                                              "  \"ProbeDomains\": [],",
                                              "  \"Links\": {},",
                                              "  \"Update\": {",
                                              "    \"Version\": \"\",",
                                              "    \"Url\": \"\",",
                                              "    \"AutoUpdate\": true",
                                              "  },",
                                              "  \"PollSeconds\": 60",
                                              "}",
                                          }));
}

TEST(StateForm, EverySessionMemberAndDateTimeForm) {
    AppActivityState state;
    state.Apps = MonitoredAppsCache{};
    SpooledAppSession session;
    session.Id = "s1";
    session.App = "game.exe";
    // Fractions are written with trailing zeros trimmed: 5,000,000 ticks gives .5 and a single
    // tick gives .0000001, while a whole second gets no fraction at all.
    session.StartedAt = At(2025, 3, 2, 14, 5, 9, 5'000'000);
    session.EndedAt = At(2025, 3, 2, 16, 0, 0, 1, 120);
    session.Open = true;
    // The largest 32-bit unsigned value, to show ReporterPid is written and read back as unsigned.
    session.ReporterPid = 4294967295u;
    session.ReporterStarted = 133'000'000'000'000'000;
    state.Sessions->push_back(session);
    // Unset DateTimeOffset members such as FetchedAt and ReportedAt are written as the minimum
    // value, 0001-01-01T00:00:00+00:00, not left out.
    EXPECT_EQ(ConfigJson::Encode(state), Lines({
                                             "{",
                                             "  \"Apps\": {",
                                             "    \"Monitoring\": false,",
                                             "    \"Identifiers\": [],",
                                             "    \"FetchedAt\": \"0001-01-01T00:00:00+00:00\",",
                                             "    \"PollSeconds\": 300",
                                             "  },",
                                             "  \"Sessions\": [",
                                             "    {",
                                             "      \"Id\": \"s1\",",
                                             "      \"App\": \"game.exe\",",
                                             "      \"StartedAt\": \"2025-03-02T14:05:09.5+00:00\",",
                                             "      \"EndedAt\": \"2025-03-02T16:00:00.0000001+02:00\",",
                                             "      \"Open\": true,",
                                             "      \"ReporterPid\": 4294967295,",
                                             "      \"ReporterStarted\": 133000000000000000,",
                                             "      \"ReportedAt\": \"0001-01-01T00:00:00+00:00\"",
                                             "    }",
                                             "  ]",
                                             "}",
                                         }));
    // Reading back must restore both the instant and the +02:00 offset, not just an equal UTC
    // time.
    auto back = ConfigJson::Decode<AppActivityState>(ConfigJson::Encode(state));
    ASSERT_TRUE(back.Value) << back.Error.value_or("");
    const auto& read = *(*back.Value->Sessions)[0];
    EXPECT_EQ(read.EndedAt.UtcTicks, session.EndedAt.UtcTicks);
    EXPECT_EQ(read.EndedAt.OffsetMinutes, 120);
    EXPECT_EQ(read.ReporterPid, 4294967295u);
}

TEST(StateForm, TextEscaping) {
    struct Case {
        std::string text;
        const char* written;
    };
    const Case cases[] = {
        {"plain text 123", "plain text 123"},
        {"Zo\xC3\xAB", "Zo\\u00EB"},
        {"a\"b", "a\\u0022b"},
        {"&'+<>`", "\\u0026\\u0027\\u002B\\u003C\\u003E\\u0060"},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x01\x1F\x7F", 3), "\\u0001\\u001F\\u007F"},
        {"\xE2\x82\xAC", "\\u20AC"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"/~", "/~"},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.OwnerName = c.text;
        std::string json = ConfigJson::Encode(config);
        // The escaped form is checked as a substring of the whole output, then the decode must
        // give back the original bytes.
        EXPECT_NE(json.find(std::string("\"OwnerName\": \"") + c.written + "\""), std::string::npos) << json;
        auto back = ConfigJson::Decode<AgentConfig>(json);
        ASSERT_TRUE(back.Value) << c.written;
        EXPECT_EQ(back.Value->OwnerName, c.text) << c.written;
    }
}

TEST(StateForm, TextThatIsNotUnicodeCannotBeWritten) {
    AgentConfig config;
    config.DeviceName = std::string("bad \xC3 byte");
    // A lone lead byte is not a character and cannot be escaped, so Encode throws instead of
    // writing the file.
    EXPECT_THROW(ConfigJson::Encode(config), Base::Json::JsonError);
}

TEST(StateForm, ReadingFollowsNamesNullsAndDuplicates) {
    // Member names are matched by exact case. The lower-case schema is skipped like the unknown
    // Linked and Extra members, however deeply nested, so Schema keeps its default 2.
    auto lower = ConfigJson::Decode<AgentConfig>(R"({"schema": 5, "Linked": true, "Extra": {"a": [1, {"b": null}]}})");
    ASSERT_TRUE(lower.Value);
    EXPECT_EQ(lower.Value->Schema, 2);

    // With a member given twice, the last value wins.
    auto twice = ConfigJson::Decode<AgentConfig>(R"({"Schema": 3, "Schema": 4})");
    ASSERT_TRUE(twice.Value);
    EXPECT_EQ(twice.Value->Schema, 4);

    // A null text reads as no value, while an empty string stays an empty, present value.
    auto nullToken = ConfigJson::Decode<AgentConfig>(R"({"Token": null, "DeviceName": ""})");
    ASSERT_TRUE(nullToken.Value);
    EXPECT_FALSE(nullToken.Value->Token);
    EXPECT_EQ(nullToken.Value->DeviceName, std::string());

    // An empty object still creates the nested record, filled with its own defaults.
    auto report = ConfigJson::Decode<AgentConfig>(R"({"PendingReport": {}})");
    ASSERT_TRUE(report.Value && report.Value->PendingReport);
    EXPECT_EQ(report.Value->PendingReport->Reason, "app");
    EXPECT_EQ(report.Value->PendingReport->At, Base::DateTimeOffset::MinValue());

    // A list left out of the input keeps its default empty list, but an explicit null below clears
    // it.
    auto missing = ConfigJson::Decode<AgentPolicy>(R"({"Version": 7})");
    ASSERT_TRUE(missing.Value && missing.Value->WifiSsids);
    EXPECT_TRUE(missing.Value->WifiSsids->empty());

    auto nulled = ConfigJson::Decode<AgentPolicy>(R"({"WifiSsids": null, "Device": null, "ProbeDomains": ["a", null]})");
    ASSERT_TRUE(nulled.Value);
    EXPECT_FALSE(nulled.Value->WifiSsids);
    EXPECT_FALSE(nulled.Value->Device);
    ASSERT_EQ(nulled.Value->ProbeDomains->size(), 2u);
    EXPECT_FALSE((*nulled.Value->ProbeDomains)[1]);

    // A document that is just null decodes without error yet yields no record, so callers must
    // check Value as well as Ok.
    auto literalNull = ConfigJson::Decode<AgentConfig>(" null ");
    EXPECT_TRUE(literalNull.Ok());
    EXPECT_FALSE(literalNull.Value);
}

TEST(StateForm, ListsInTheInputReplaceTheDefaults) {
    // The second WifiSsids replaces the first whole instead of being appended to it, giving b and
    // c.
    auto policy = ConfigJson::Decode<AgentPolicy>(R"({"WifiSsids": ["a"], "WifiSsids": ["b", "c"]})");
    ASSERT_TRUE(policy.Value);
    ASSERT_EQ(policy.Value->WifiSsids->size(), 2u);
    EXPECT_EQ((*policy.Value->WifiSsids)[0], "b");
}

TEST(StateForm, DocumentsThatFail) {
    // Each of these must fail. They cover empty or incomplete text, trailing commas or content,
    // comments, and null for a non-nullable member. They also cover numbers given as strings or in
    // fraction or exponent form, integers outside the 32-bit signed range, leading zeros and wrong
    // value types. The rest are single quotes, bad escapes, raw control characters, unpaired or
    // reversed surrogates, a top level that is not an object, a missing colon and truncated
    // literals.
    const char* cases[] = {
        "",
        "   ",
        "{",
        R"({"Schema": 2,})",
        R"({"Schema": 2} x)",
        R"({"Schema": 2}{})",
        "// note\n{}",
        R"({/* c */})",
        R"({"MonitoringEnabled": null})",
        R"({"Schema": "2"})",
        R"({"Schema": 2.0})",
        R"({"Schema": 2e0})",
        R"({"Schema": 2147483648})",
        R"({"Schema": -2147483649})",
        R"({"Schema": 02})",
        R"({"PlainDns": "true"})",
        R"({"PlainDns": 1})",
        R"({"Token": 5})",
        R"({"OffSince": "yesterday"})",
        R"({"OffSince": 5})",
        R"({"PendingReport": []})",
        R"({'Token': 'x'})",
        R"({"Token": "a\qb"})",
        R"({"Token": "a)" "\x01" R"("})",
        R"({"Token": "\uD800"})",
        R"({"Token": "\uDC00\uD800"})",
        R"({"Token": "\u12G4"})",
        "[]",
        "true",
        "\"text\"",
        "{\"Token\" \"x\"}",
        "{\"Token\": tru}",
        "{\"Token\": nul}",
    };
    for (const char* text : cases) {
        auto result = ConfigJson::Decode<AgentConfig>(text);
        EXPECT_FALSE(result.Ok()) << text;
        // A failed decode leaves Value empty, so no part of a bad document is used.
        EXPECT_FALSE(result.Value) << text;
    }
    EXPECT_FALSE(ConfigJson::Decode<UpdateState>(R"({"Failures": "3"})").Ok());
    // 3000000000 is refused for InstallerPid although ReporterPid accepts 4294967295, so the two
    // members are read with different ranges.
    EXPECT_FALSE(ConfigJson::Decode<UpdateState>(R"({"InstallerPid": 3000000000})").Ok());
    EXPECT_FALSE(ConfigJson::Decode<AppActivityState>(R"({"Sessions": [{"ReporterPid": -1}]})").Ok());
    // Type rules hold inside list elements too: a negative ReporterPid or a null Open fails the
    // whole document.
    EXPECT_FALSE(ConfigJson::Decode<AppActivityState>(R"({"Sessions": [{"Open": null}]})").Ok());
}

TEST(StateForm, NestingIsLimitedTo64Levels) {
    // Builds an object holding depth-1 nested arrays, so the outer object counts as the first
    // level. nested(64) is exactly 64 levels deep and nested(65) is one too many.
    auto nested = [](int depth) {
        std::string text = "{\"Extra\": ";
        for (int i = 1; i < depth; ++i) text += "[";
        for (int i = 1; i < depth; ++i) text += "]";
        return text + "}";
    };
    EXPECT_TRUE(ConfigJson::Decode<AgentConfig>(nested(64)).Ok());
    EXPECT_FALSE(ConfigJson::Decode<AgentConfig>(nested(65)).Ok());
    // A far deeper document must fail too, with an error that names the 64-level limit.
    auto deep = ConfigJson::Decode<AgentConfig>(nested(10'000));
    ASSERT_FALSE(deep.Ok());
    EXPECT_NE(deep.Error->find("64"), std::string::npos) << *deep.Error;
}

TEST(StateForm, InvalidBytesReadAsReplacementCharacters) {
    // Unlike Encode, Decode does not fail on invalid UTF-8: the stray 0xFF byte becomes U+FFFD,
    // the three bytes EF BF BD.
    auto result = ConfigJson::Decode<AgentConfig>("{\"DeviceName\": \"PC\xFF\"}");
    ASSERT_TRUE(result.Value);
    EXPECT_EQ(result.Value->DeviceName, "PC\xEF\xBF\xBD");
}

TEST(StateForm, DateTimesKeepTheirInstant) {
    // A Z suffix is read as UTC and written back as +00:00, with the instant unchanged.
    auto config = ConfigJson::Decode<AgentConfig>(R"({"OffSince": "2025-03-02T14:05:09Z"})");
    ASSERT_TRUE(config.Value && config.Value->OffSince);
    EXPECT_EQ(config.Value->OffSince->UtcTicks, At(2025, 3, 2, 14, 5, 9).UtcTicks);
    EXPECT_NE(ConfigJson::Encode(*config.Value).find("\"OffSince\": \"2025-03-02T14:05:09+00:00\""),
              std::string::npos);
}

TEST(StateForm, AFullPolicyRoundTripsByteForByte) {
    // The text follows the member order and formatting Encode uses, so any change to order,
    // indentation, escaping or omission rules breaks the byte-for-byte match.
    const std::string text = Lines({
        "{",
        "  \"Version\": 12,",
        "  \"Device\": {",
        "    \"Id\": \"d-1\",",
        "    \"Name\": \"Study PC\",",
        "    \"Platform\": \"windows\"",
        "  },",
        "  \"OwnerName\": \"Ana\",",
        "  \"Monitoring\": true,",
        "  \"MonitoringOff\": false,",
        "  \"Enrollment\": {",
        "    \"Token\": \"tok\",",
        "    \"DeviceName\": \"Study PC\",",
        "    \"DohUrl\": \"https://dns.example/dns-query/tok\",",
        "    \"ResolverIp\": \"192.0.2.53\",",
        "    \"PlainDns\": false,",
        "    \"CheckUrl\": \"http://check.example\"",
        "  },",
        "  \"CheckHost\": \"check.example\",",
        "  \"WifiSsids\": [",
        "    \"Home\"",
        "  ],",
        "  \"WiredFingerprints\": [],",
        "  \"TrustedNetworks\": [",
        "    {",
        "      \"Kind\": \"wifi\",",
        "      \"Key\": \"Home\",",
        "      \"Label\": \"Home\",",
        "      \"Status\": \"pending\"",
        "    }",
        "  ],",
        "  \"DomainExceptions\": [",
        "    {",
        "      \"Domain\": \"school.example\",",
        "      \"IncludeSubdomains\": true",
        "    }",
        "  ],",
        "  \"ProbeDomains\": [",
        "    \"example.com\"",
        "  ],",
        "  \"Links\": {",
        "    \"Dashboard\": \"https://app.example/\"",
        "  },",
        "  \"Update\": {",
        "    \"Version\": \"1.0.2\",",
        "    \"Url\": \"https://app.example/Veridane-1.0.2.msi\",",
        "    \"Sha256\": \"ab\",",
        "    \"AutoUpdate\": false",
        "  },",
        "  \"PollSeconds\": 120",
        "}",
    });
    auto policy = ConfigJson::Decode<AgentPolicy>(text);
    ASSERT_TRUE(policy.Value) << policy.Error.value_or("");
    EXPECT_EQ(ConfigJson::Encode(*policy.Value), text);
}

}  // namespace
}  // namespace Veridane::Core
