#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/ApiJson.h"

namespace Veridane::Api {
namespace {

constexpr const char* FreshStatus =
    R"({"state":"unlinked","version":"1.0.1","baseUrl":"","subscription":true,"protection":"unknown",)"
    R"("serverReachable":true,"plainDns":false,"exceptionCount":0,"reportPending":false})";

Base::DateTimeOffset At(int year, int month, int day, int hour, int minute, int second, int offset = 0) {
    return *Base::DateTimeOffset::FromLocal(year, month, day, hour, minute, second, 0, offset);
}

struct Case {
    std::string written;
    std::string expected;
};

TEST(IpcMessages, SampleLinesAreWrittenMemberByMember) {
    IpcRequest poll;
    IpcRequest noCommand;
    noCommand.Command.reset();
    IpcRequest off;
    off.Command = "monitoring.set";
    off.Enabled = false;
    IpcRequest apps;
    apps.Command = "apps";
    apps.Sessions.emplace();
    IpcResponse appsReply;
    appsReply.Ok = true;
    appsReply.Apps = AppWatchPolicy{};
    IpcResponse failure;
    failure.Message = "Unknown command.";
    failure.Status = AppStatus{};
    const Case cases[] = {
        {ApiJson::Encode(poll), R"({"command":"status"})"},
        {ApiJson::Encode(noCommand), R"({})"},
        {ApiJson::Encode(off), R"({"command":"monitoring.set","enabled":false})"},
        {ApiJson::Encode(apps), R"({"command":"apps","sessions":[]})"},
        {ApiJson::Encode(IpcResponse{}), R"({"ok":false})"},
        {ApiJson::Encode(appsReply), R"({"ok":true,"apps":{"enabled":false,"identifiers":[]}})"},
        {ApiJson::Encode(failure),
         std::string(R"({"ok":false,"message":"Unknown command.","status":)") + FreshStatus + "}"},
        {ApiJson::Encode(AppStatus{}), FreshStatus},
        {ApiJson::Encode(NetworkStatus{}), R"({"kind":"none","label":"","trusted":false,"pending":false})"},
        {ApiJson::Encode(LinkStatus{}), R"({"code":"","verifyUrl":"","expiresAt":"0001-01-01T00:00:00+00:00"})"},
        {ApiJson::Encode(Core::AppSessionReport{}),
         R"({"id":"","app":"","startedAt":"0001-01-01T00:00:00+00:00","endedAt":"0001-01-01T00:00:00+00:00",)"
         R"("open":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(IpcMessages, AFullStatusWritesEveryMemberInTableOrder) {
    AppStatus s;
    s.State = "off";
    s.BaseUrl = "https://api.example";
    s.DeviceName = "PC";
    s.OwnerName = "Ann";
    s.Subscription = false;
    s.Protection = "verified";
    s.ProtectionDetail = "ok";
    s.VerifiedAt = At(2025, 3, 2, 14, 5, 9);
    s.LastHeartbeat = At(2025, 3, 2, 14, 5, 10, 60);
    s.ServerReachable = false;
    s.LastError = "e";
    s.Network = NetworkStatus{};
    s.Network->Kind = "wifi";
    s.Network->Label = "Home";
    s.Network->Trusted = true;
    s.Link = LinkStatus{};
    s.Link->Code = "ABC";
    s.Notice = "n";
    s.Links = Core::PolicyLinks{};
    s.Links->Dashboard = "https://d.example";
    s.Update = Core::ReleaseInfo{};
    s.Update->Version = "1.0.2";
    s.UpdateStatus = "failed";
    s.PlainDns = true;
    s.ExceptionCount = 3;
    s.ReportPending = true;
    s.OffSince = At(2025, 3, 1, 0, 0, 0);
    EXPECT_EQ(ApiJson::Encode(s),
              R"({"state":"off","version":"1.0.1","baseUrl":"https://api.example","deviceName":"PC",)"
              R"("ownerName":"Ann","subscription":false,"protection":"verified","protectionDetail":"ok",)"
              R"("verifiedAt":"2025-03-02T14:05:09+00:00","lastHeartbeat":"2025-03-02T14:05:10+01:00",)"
              R"("serverReachable":false,"lastError":"e",)"
              R"("network":{"kind":"wifi","label":"Home","trusted":true,"pending":false},)"
              R"("link":{"code":"ABC","verifyUrl":"","expiresAt":"0001-01-01T00:00:00+00:00"},"notice":"n",)"
              R"("links":{"dashboard":"https://d.example"},"update":{"version":"1.0.2","url":"","autoUpdate":true},)"
              R"("updateStatus":"failed","plainDns":true,"exceptionCount":3,"reportPending":true,)"
              R"("offSince":"2025-03-01T00:00:00+00:00"})");
}

TEST(IpcMessages, SessionsAreWrittenInOrderWithAnAbsentElementAsNull) {
    IpcRequest request;
    request.Command = "apps";
    Core::AppSessionReport report;
    report.Id = "0123456789abcdef0123456789abcdef";
    report.App = "notepad.exe";
    report.StartedAt = At(2025, 1, 2, 3, 4, 5);
    report.EndedAt = At(2025, 1, 2, 3, 5, 5);
    report.Open = true;
    request.Sessions = {{report, std::nullopt}};
    EXPECT_EQ(ApiJson::Encode(request),
              R"({"command":"apps","sessions":[{"id":"0123456789abcdef0123456789abcdef","app":"notepad.exe",)"
              R"("startedAt":"2025-01-02T03:04:05+00:00","endedAt":"2025-01-02T03:05:05+00:00","open":true},null]})");
}

TEST(IpcMessages, ARequestReadsItsMembersAndSkipsTheOnesItDoesNotList) {
    auto read = ApiJson::Decode<IpcRequest>(R"({"command":"link.code","code":"K7Q-2XP","extra":{"a":[1,[2,{}]]}})");
    ASSERT_TRUE(read.Ok()) << *read.Error;
    ASSERT_TRUE(read.Value);
    EXPECT_EQ(read.Value->Command, "link.code");
    EXPECT_EQ(read.Value->Code, "K7Q-2XP");
    EXPECT_FALSE(read.Value->Enabled);
    EXPECT_FALSE(read.Value->Sessions);
}

TEST(IpcMessages, RequestReadingRules) {
    struct ReadCase {
        const char* line;
        bool ok;
        Core::Text command;
        std::optional<bool> enabled;
    };
    const ReadCase cases[] = {
        {R"({"Command":"check"})", true, "status", std::nullopt},
        {R"({})", true, "status", std::nullopt},
        {R"({"command":null})", true, std::nullopt, std::nullopt},
        {R"({"enabled":null})", true, "status", std::nullopt},
        {R"({"enabled":true,"enabled":false})", true, "status", false},
        {R"({"command":"a","command":"b"})", true, "b", std::nullopt},
        {R"({"enabled":"true"})", false, {}, {}},
        {R"({"enabled":1})", false, {}, {}},
        {R"({"command":5})", false, {}, {}},
        {R"({"sessions":{}})", false, {}, {}},
        {R"({"command":"apps","sessions":[{"id":"x","open":null}]})", false, {}, {}},
        {R"({"command":"apps","sessions":[{"startedAt":null}]})", false, {}, {}},
        {R"({"command":"status"})" "\n", true, "status", std::nullopt},
        {"", false, {}, {}},
        {"[]", false, {}, {}},
        {R"({"command":"status"}{})", false, {}, {}},
        {R"({"command":"status",})", false, {}, {}},
    };
    for (const auto& c : cases) {
        auto read = ApiJson::Decode<IpcRequest>(c.line);
        EXPECT_EQ(read.Ok(), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_FALSE(read.Value) << c.line;
            continue;
        }
        ASSERT_TRUE(read.Value) << c.line;
        EXPECT_EQ(read.Value->Command, c.command) << c.line;
        EXPECT_EQ(read.Value->Enabled, c.enabled) << c.line;
    }
}

TEST(IpcMessages, NullLineIsNoRequestAndNoFailure) {
    auto read = ApiJson::Decode<IpcRequest>(" null ");
    EXPECT_TRUE(read.Ok());
    EXPECT_FALSE(read.Value);
}

TEST(IpcMessages, SessionsReadBackWithTheirInstantsAndAbsentElements) {
    auto read = ApiJson::Decode<IpcRequest>(
        R"({"command":"apps","sessions":[null,{"id":"s1","app":"Game.exe","startedAt":"2025-01-02T03:04:05+02:00",)"
        R"("endedAt":"2025-01-02T01:05:05Z","open":true}]})");
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    const auto& sessions = *read.Value->Sessions;
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0]);
    ASSERT_TRUE(sessions[1]);
    EXPECT_EQ(sessions[1]->Id, "s1");
    EXPECT_EQ(sessions[1]->App, "Game.exe");
    EXPECT_EQ(sessions[1]->StartedAt, At(2025, 1, 2, 1, 4, 5));
    EXPECT_EQ(sessions[1]->StartedAt.OffsetMinutes, 120);
    EXPECT_EQ(sessions[1]->EndedAt, At(2025, 1, 2, 1, 5, 5));
    EXPECT_TRUE(sessions[1]->Open);
}

TEST(IpcMessages, AReplyReadsBackToWhatWasWritten) {
    IpcResponse reply;
    reply.Ok = true;
    reply.Message = "Monitoring is off.";
    reply.Status = AppStatus{};
    reply.Status->State = "linking";
    reply.Status->Link = LinkStatus{};
    reply.Status->Link->Code = "ABCD";
    reply.Status->Link->VerifyUrl = "https://x.example/link?c=ABCD&x=1";
    reply.Status->Link->ExpiresAt = At(2025, 6, 1, 12, 0, 0, -300);
    reply.Status->VerifiedAt = At(2025, 6, 1, 11, 0, 0);
    reply.Apps = AppWatchPolicy{};
    reply.Apps->Enabled = true;
    reply.Apps->Identifiers = {{std::string("steam.exe"), std::string("caf\xC3\xA9.exe")}};
    std::string line = ApiJson::Encode(reply);
    auto read = ApiJson::Decode<IpcResponse>(line);
    ASSERT_TRUE(read.Value) << read.Error.value_or("");
    EXPECT_EQ(ApiJson::Encode(*read.Value), line);
    EXPECT_EQ(read.Value->Status->Link->ExpiresAt.OffsetMinutes, -300);
    EXPECT_EQ((*read.Value->Apps->Identifiers)[1], "caf\xC3\xA9.exe");
}

TEST(IpcMessages, AListFoundInTheInputReplacesTheDefaultWholesale) {
    auto read = ApiJson::Decode<IpcResponse>(R"({"ok":true,"apps":{"identifiers":["a"],"identifiers":["b","c"]}})");
    ASSERT_TRUE(read.Value);
    ASSERT_TRUE(read.Value->Apps);
    EXPECT_FALSE(read.Value->Apps->Enabled);
    ASSERT_TRUE(read.Value->Apps->Identifiers);
    ASSERT_EQ(read.Value->Apps->Identifiers->size(), 2u);
    EXPECT_EQ((*read.Value->Apps->Identifiers)[0], "b");
    EXPECT_EQ((*read.Value->Apps->Identifiers)[1], "c");

    auto nulled = ApiJson::Decode<IpcResponse>(R"({"apps":{"identifiers":null}})");
    ASSERT_TRUE(nulled.Value);
    EXPECT_FALSE(nulled.Value->Apps->Identifiers);
}

}  // namespace
}  // namespace Veridane::Api
