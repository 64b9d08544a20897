#include "tests/unit/agent/AgentFixture.h"

#include <climits>
#include <set>
#include <thread>

#include "core/api/ApiJson.h"
#include "os/Clock.h"

namespace Veridane::Agent::Testing {
namespace {

// The exact sentences the agent is expected to show or return for these outcomes.
constexpr const char* NoResolver = "This installation has no resolver address configured, so nothing was changed.";
constexpr const char* RefusedNotice = "The request was refused in the browser, so nothing changed.";
constexpr const char* ExpiredNotice = "The link expired before it was confirmed. Choose Connect to try again.";
constexpr const char* WrongLength = "Enter the 8-character code from the device page.";

using Member = std::pair<std::string, std::string>;

// A JSON object of raw JSON members, with some replaced; a member replaced by "omit" is left out.
std::string Object(std::vector<Member> members, const std::vector<Member>& overrides) {
    // Only members already in the list are replaced, so an override with an unknown name is
    // ignored and never adds a member.
    for (const auto& [name, value] : overrides)
        for (auto& member : members)
            if (member.first == name) member.second = value;
    std::string json = "{";
    for (const auto& [name, value] : members) {
        // For example, members a=1 and b=2 with b overridden by "omit" give {"a":1}.
        if (value == "omit") continue;
        // json holds only "{" (size 1) until a member is written, so no leading comma appears even
        // when the first member is omitted.
        if (json.size() > 1) json += ",";
        json += "\"" + name + "\":" + value;
    }
    return json + "}";
}

// An enrollment as the service sends it.
std::string EnrollmentJson(const std::vector<Member>& overrides = {}) {
    // Values are raw JSON text: string values carry their own quotes, and false is the literal.
    return Object({{"token", R"("tok-fixed-1")"},
                   {"deviceName", R"("Front Desk")"},
                   {"dohUrl", R"("https://dns.veridane.test/dns-query/tokfixed1")"},
                   {"resolverIp", R"("192.0.2.53")"},
                   {"resolverIpv6", R"("2001:db8::53")"},
                   {"plainDns", "false"},
                   {"checkUrl", R"("https://check.veridane.test")"},
                   {"appName", R"("Veridane")"},
                   {"ownerName", R"("Dana Example")"}},
                  overrides);
}

std::string Approved(const std::vector<Member>& overrides = {}) {
    // Replacing the opening brace puts the status member first, turning an enrollment into an
    // approved poll answer.
    return EnrollmentJson(overrides).replace(0, 1, R"({"status":"approved",)");
}

// An answer to "/api/device/link".
std::string LinkAnswer(const std::string& code, const std::string& secret, std::chrono::seconds validFor,
                       const std::vector<Member>& overrides = {}) {
    // The expiry is computed from the current clock, so a negative validFor gives a link that has
    // already expired when it arrives.
    return Object({{"code", "\"" + code + "\""},
                   {"secret", "\"" + secret + "\""},
                   {"verifyUrl", "\"https://localhost/link/" + code + "\""},
                   {"expiresAt", "\"" + Base::FormatIso8601(Os::Clock::UtcNow() + validFor) + "\""},
                   {"interval", "2"}},
                  overrides);
}

void ScriptLink(const std::string& answerJson) {
    StandIn::Get().Script(R"({"path": "/api/device/link", "answers": [{"json": )" + answerJson + "}]}");
}

void ScriptPolls(const std::string& answersJson, bool repeat = false) {
    // The answers are passed as a raw JSON array, and repeat becomes the script's "repeat" member.
    StandIn::Get().Script(R"({"path": "/api/device/link/poll", "repeat": )" + std::string(repeat ? "true" : "false") +
                          R"(, "answers": )" + answersJson + "}");
}

std::string SecretOf(const LoggedRequest& poll) {
    auto at = poll.Body.find(R"("secret":")");
    if (at == std::string::npos) return {};
    // The searched text, quote, secret, quote, colon, quote, is 10 characters, so at now points at
    // the secret's first character.
    at += 10;
    // If no closing quote follows, find gives npos and substr keeps the rest of the body. A body
    // without the member yields an empty string.
    return poll.Body.substr(at, poll.Body.find('"', at) - at);
}

long PollsWith(const std::string& secret) {
    auto polls = AgentTest::RequestsTo("/api/device/link/poll");
    // Sessions are distinguished by their secret, so this counts the polls one session sent.
    return std::count_if(polls.begin(), polls.end(), [&](const LoggedRequest& r) { return SecretOf(r) == secret; });
}

class LinkingTest : public AgentTest {
protected:
    LinkingTest() { agent_ = MakeAgent(); }

    bool LinkEnded() {
        // Link is cleared when a session ends, by approval, refusal, expiry or cancel alike.
        return WaitUntil([&] { return !agent_->Link.Get(); });
    }

    std::unique_ptr<MonitorAgent> agent_;
};

TEST_F(LinkingTest, ASecondStartWithinTheLinksLifeShowsTheSameLinkWithoutARequest) {
    // Both calls happen well within the default link's life, so the second one shows the existing
    // link instead of asking again.
    auto first = agent_->StartLink();
    auto second = agent_->StartLink();
    ASSERT_TRUE(first.Ok && second.Ok);
    ASSERT_TRUE(first.Status && first.Status->Link && second.Status && second.Status->Link);
    EXPECT_EQ(first.Status->State, "linking");
    EXPECT_EQ(first.Status->Link->Code, second.Status->Link->Code);
    EXPECT_EQ(first.Status->Link->VerifyUrl, StandIn::Get().HttpsUrl("/link/" + *first.Status->Link->Code));
    // The default answer's expiry must lie more than nine minutes ahead.
    EXPECT_GT(first.Status->Link->ExpiresAt, Os::Clock::UtcNow() + std::chrono::minutes(9));
    auto starts = RequestsTo("/api/device/link");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Body, R"({"platform":"windows","name":"test-pc"})");
    EXPECT_FALSE(starts[0].Header("Authorization")) << "link requests never carry a token";

    auto cancelled = agent_->CancelLink();
    EXPECT_TRUE(cancelled.Ok);
    EXPECT_EQ(cancelled.Status->State, "unlinked");
    EXPECT_FALSE(cancelled.Status->Link);
    // Cancelling again with no link pending still succeeds, with no message and no notice.
    auto again = agent_->CancelLink();
    EXPECT_TRUE(again.Ok && !again.Message) << "cancelling with nothing pending changes nothing";
    EXPECT_FALSE(agent_->Notice.Get());
}

TEST_F(LinkingTest, TheDeviceNameIsTheComputerNameWhenTheHostNameIsEmpty) {
    // The host name is empty, so the name sent is the computer name.
    Os::Simulated::SimulatedSystem::SetNames("", "FRONT-DESK");
    ASSERT_TRUE(agent_->StartLink().Ok);
    EXPECT_EQ(RequestsTo("/api/device/link").at(0).Body, R"({"platform":"windows","name":"FRONT-DESK"})");
}

TEST_F(LinkingTest, ALinkThatExpiresWithinAMinuteIsReplacedAndOnlyTheNewOnePolls) {
    // A 50-second life is under a minute, so the next StartLink asks for a new link although this
    // one has not expired; compare the first test, where the link is reused.
    ScriptLink(LinkAnswer("OLDC0DE2", "old-secret", std::chrono::seconds(50)));
    ASSERT_TRUE(agent_->StartLink().Ok);
    // A copy is kept so the replaced session's cancel token can still be checked after Link
    // changes.
    LinkSession old = *agent_->Link.Get();
    agent_->Notice.Set("An older notice.");

    auto replaced = agent_->StartLink();
    ASSERT_TRUE(replaced.Ok && replaced.Status->Link);
    EXPECT_NE(replaced.Status->Link->Code, "OLDC0DE2");
    EXPECT_EQ(RequestsTo("/api/device/link").size(), 2u);
    EXPECT_TRUE(old.Cancel.stop_requested()) << "the older session's polling stops";
    EXPECT_FALSE(replaced.Status->Notice) << "a new link clears the notice";

    std::string secret = agent_->Link.Get()->Secret;
    // The new session's first poll comes only after its wait of at least 2 s. The old session was
    // cancelled before its own wait ended, so it never polls.
    ASSERT_TRUE(WaitUntil([&] { return PollsWith(secret) >= 1; }));
    EXPECT_EQ(PollsWith("old-secret"), 0);
}

TEST_F(LinkingTest, AFailedStartKeepsTheOlderLink) {
    ScriptLink(LinkAnswer("OLDC0DE2", "old-secret", std::chrono::seconds(50)));
    ASSERT_TRUE(agent_->StartLink().Ok);
    // The 503 answer carries a sentence, which is returned as the message; the older link is
    // neither replaced nor cancelled, so a new link must succeed before the old one goes.
    StandIn::Get().Script(R"({"path": "/api/device/link", "answers": [{"status": 503, "json": {"error": "Busy."}}]})");
    auto reply = agent_->StartLink();
    EXPECT_FALSE(reply.Ok);
    EXPECT_EQ(reply.Message, "Busy.");
    ASSERT_TRUE(agent_->Link.Get());
    EXPECT_EQ(agent_->Link.Get()->Code, "OLDC0DE2");
    EXPECT_FALSE(agent_->Link.Get()->Cancel.stop_requested());
}

TEST_F(LinkingTest, StartRefusals) {
    const std::string notUnderstood(Api::ApiClient::NotUnderstood);
    struct Case {
        const char* name;
        std::string answer;  // a scripted answer; empty for the default
        bool linked;
        std::string message;
        bool asked;
    };
    auto answer = [](const std::vector<Member>& overrides) {
        // Wraps a link answer with the given overrides as one scripted answer.
        return R"({"json": )" + LinkAnswer("ABCD2345", "s", std::chrono::minutes(10), overrides) + "}";
    };
    for (const auto& c : std::initializer_list<Case>{
             {"linked", "", true, "This PC is already connected.", false},
             {"404", R"({"status": 404})", false,
              "This server cannot link from the app yet. Use an enrollment code from the device page instead.", true},
             {"500 with a sentence", R"({"status": 500, "json": {"error": "Try later."}})", false, "Try later.", true},
             {"no code", answer({{"code", "omit"}}), false, notUnderstood, true},
             {"an empty code", answer({{"code", R"("")"}}), false, notUnderstood, true},
             {"no secret", answer({{"secret", "null"}}), false, notUnderstood, true},
             {"no address", answer({{"verifyUrl", "omit"}}), false, notUnderstood, true},
             {"a script address", answer({{"verifyUrl", R"x("javascript:alert(1)")x"}}), false, notUnderstood, true},
             {"a code with a line break", answer({{"code", R"("AB\r\nCD")"}}), false, notUnderstood, true},
             {"a code of 10,000 characters", answer({{"code", "\"" + std::string(10'000, 'C') + "\""}}), false,
              notUnderstood, true},
             {"an interval beyond 32 bits", answer({{"interval", "2147483648"}}), false, notUnderstood, true},
             {"no expiry", answer({{"expiresAt", "omit"}}), false, notUnderstood, true},
             {"a null expiry", answer({{"expiresAt", "null"}}), false, notUnderstood, true},
         }) {
        // The reset keeps one case's scripts and recorded requests from leaking into the next.
        StandIn::Get().Reset();
        auto agent = MakeAgent();
        if (c.linked) agent->Config.Set(Linked());
        if (!c.answer.empty())
            StandIn::Get().Script(R"({"path": "/api/device/link", "answers": [)" + c.answer + "]}");
        auto reply = agent->StartLink();
        EXPECT_FALSE(reply.Ok) << c.name;
        EXPECT_EQ(reply.Message, c.message) << c.name;
        EXPECT_FALSE(agent->Link.Get()) << c.name;
        EXPECT_EQ(RequestsTo("/api/device/link").size(), c.asked ? 1u : 0u) << c.name;
    }
}

TEST_F(LinkingTest, ThePollWaitIsTheIntervalHeldToTwoToTenSeconds) {
    struct Case {
        std::int32_t interval;
        int seconds;
    };
    // PollWait clamps the interval to 2..10 s: -1 and 0 give 2, 3 gives 3, and 30 gives 10. The
    // 32-bit extremes show the clamp holds at the ends.
    for (auto [interval, seconds] : std::initializer_list<Case>{
             {INT32_MIN, 2}, {-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {10, 10}, {11, 10}, {30, 10}, {INT32_MAX, 10}}) {
        Api::LinkStartResponse answer;
        answer.Interval = interval;
        EXPECT_EQ(LinkSession(answer).PollWait(), std::chrono::seconds(seconds)) << interval;
    }
    // An answer without an interval waits 3 s, unlike an interval of 0, which clamps to 2.
    auto absent = Api::ApiJson::Decode<Api::LinkStartResponse>(R"({"code":"C","secret":"S"})");
    ASSERT_TRUE(absent.Value);
    EXPECT_EQ(LinkSession(*absent.Value).PollWait(), std::chrono::seconds(3)) << "3 s when the service leaves it out";
}

TEST_F(LinkingTest, PollsWaitTheirIntervalBeforeEachPoll) {
    struct Case {
        const char* secret;
        std::string interval;
        std::chrono::milliseconds notBefore;
    };
    // The thresholds sit 100 ms under the 2 s and 3 s waits to allow for timing slack. The third
    // agent's 10 s wait is checked only against 4 s, so the test does not have to run 10 s.
    const std::vector<Case> cases = {{"every-two", "0", std::chrono::milliseconds(1'900)},
                                     {"every-three", "omit", std::chrono::milliseconds(2'900)},
                                     {"every-ten", "30", std::chrono::milliseconds(4'000)}};
    std::vector<std::unique_ptr<MonitorAgent>> agents;
    std::vector<std::chrono::steady_clock::time_point> started;
    for (const auto& c : cases) {
        // The link answer is scripted before each start, so each agent gets its own secret and
        // interval.
        ScriptLink(LinkAnswer("ABCD2345", c.secret, std::chrono::minutes(10), {{"interval", c.interval}}));
        agents.push_back(MakeAgent());
        ASSERT_TRUE(agents.back()->StartLink().Ok);
        started.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::optional<std::chrono::steady_clock::time_point>> firstPoll(cases.size());
    WaitUntil(
        [&] {
            auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (!firstPoll[i] && PollsWith(cases[i].secret) > 0) firstPoll[i] = now;
            // The wait ends once the first two agents have polled and 4 s have passed since the
            // third started.
            return firstPoll[0] && firstPoll[1] && now - started[2] > cases[2].notBefore;
        },
        std::chrono::seconds(60));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i < 2) {
            ASSERT_TRUE(firstPoll[i]) << cases[i].secret;
        }
        // The third agent has usually not polled by then. It is checked only if it did, and then
        // it must not have polled within 4 s.
        if (firstPoll[i]) {
            EXPECT_GE(*firstPoll[i] - started[i], cases[i].notBefore) << cases[i].secret;
        }
    }
}

TEST_F(LinkingTest, HowABrowserLinkEndsBadly) {
    struct Case {
        const char* name;
        std::string polls;  // scripted poll answers
        std::chrono::seconds validFor;
        const char* notice;
    };
    // Each bad ending leaves no link, the matching notice, an "unlinked" status and an unlinked
    // configuration. A status of "denied" gives the refused notice. The other cases all give the
    // expired notice: an "expired" answer, a link of 3 s that runs out while polls answer
    // "pending" or fail with 500, and a link that arrived already expired.
    for (const auto& c : std::initializer_list<Case>{
             {"denied", R"([{"json": {"status": "pending"}}, {"json": {"status": "denied"}}])",
              std::chrono::minutes(10), RefusedNotice},
             {"expired", R"([{"json": {"status": "expired"}}])", std::chrono::minutes(10), ExpiredNotice},
             {"time runs out", R"([{"json": {"status": "pending"}}])", std::chrono::seconds(3), ExpiredNotice},
             {"failing polls until it runs out", R"([{"status": 500}])", std::chrono::seconds(3), ExpiredNotice},
             {"already expired when it came", R"([{"json": {"status": "pending"}}])", -std::chrono::seconds(60),
              ExpiredNotice},
         }) {
        StandIn::Get().Reset();
        auto agent = MakeAgent();
        ScriptLink(LinkAnswer("ABCD2345", "secret-1", c.validFor));
        ScriptPolls(c.polls, true);
        ASSERT_TRUE(agent->StartLink().Ok) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return !agent->Link.Get(); })) << c.name;
        EXPECT_EQ(agent->Notice.Get(), c.notice) << c.name;
        EXPECT_EQ(agent->BuildStatus().State, "unlinked") << c.name;
        EXPECT_FALSE(agent->Config.Get().Linked()) << c.name;
        // A negative validFor means the link expired before it came, and such a link is never
        // polled.
        if (c.validFor.count() < 0) {
            EXPECT_EQ(PollsWith("secret-1"), 0) << c.name << ": an expired link is not polled";
        }
    }
}

TEST_F(LinkingTest, AnApprovedLinkReplacesTheConfiguration) {
    ScriptLink(LinkAnswer("ABCD2345", "secret-1", std::chrono::minutes(10)));
    ScriptPolls(R"([{"json": {"status": "pending"}}, {"json": )" + Approved() + "}]");
    // These values are set beforehand to show which of them an approval resets and which it
    // leaves.
    agent_->UseLegacyPolicy = true;
    agent_->UnauthorizedCount = 1;
    agent_->NextVerify.Set(Os::Clock::UtcNow() + std::chrono::hours(1));
    agent_->Protection.Set("unverified");
    ASSERT_TRUE(agent_->StartLink().Ok);
    // The notice is set after StartLink, which clears notices itself, so only the approval can
    // clear this one.
    agent_->Notice.Set("Left from before.");
    ASSERT_TRUE(LinkEnded());

    Core::AgentConfig config = agent_->Config.Get();
    EXPECT_EQ(config.Token, "tok-fixed-1");
    EXPECT_EQ(config.DeviceName, "Front Desk");
    EXPECT_EQ(config.OwnerName, "Dana Example");
    EXPECT_EQ(config.Server, "192.0.2.53");
    EXPECT_EQ(config.ServerV6, "2001:db8::53");
    EXPECT_EQ(config.DohUrl, "https://dns.veridane.test/dns-query/tokfixed1");
    EXPECT_EQ(config.CheckUrl, "https://check.veridane.test");
    EXPECT_EQ(config.BaseUrl, StandIn::Get().HttpsUrl("")) << "the base URL in use is stored";
    EXPECT_FALSE(config.PolicyIp) << "localhost has no address that is not loopback";
    EXPECT_TRUE(config.MonitoringEnabled);
    EXPECT_FALSE(config.PendingReport);
    EXPECT_EQ(Core::ConfigStore::Load().Token, "tok-fixed-1") << "saved";

    EXPECT_FALSE(agent_->UseLegacyPolicy.load());
    EXPECT_EQ(agent_->UnauthorizedCount.load(), 0);
    EXPECT_EQ(agent_->NextVerify.Get(), Base::DateTimeOffset::MinValue());
    EXPECT_FALSE(agent_->Notice.Get());
    EXPECT_EQ(agent_->Protection.Get(), "unverified") << "left for the next check";
    EXPECT_TRUE(agent_->Wake.IsSet()) << "the loop is woken at once";
    EXPECT_TRUE(Logged(" info  Linked as Front Desk for Dana Example\r\n"));
    // Neither the token, the link secret nor the secret part of the encrypted-DNS address may
    // appear in the log.
    for (const char* secret : {"tok-fixed-1", "secret-1", "tokfixed1"}) EXPECT_FALSE(Logged(secret)) << secret;
    EXPECT_EQ(agent_->BuildStatus().State, "on");
}

TEST_F(LinkingTest, AnUnusableApprovalChangesNothingAndSaysWhy) {
    Core::AgentConfig before;
    before.DeviceName = "Kept as it was";
    agent_->Config.Set(before);
    ScriptLink(LinkAnswer("ABCD2345", "secret-1", std::chrono::minutes(10)));
    // An empty resolver address makes the approval unusable: the notice explains why, the
    // configuration stays as it was, and no config.json is written.
    ScriptPolls(R"([{"json": )" + Approved({{"resolverIp", R"("")"}}) + "}]");
    ASSERT_TRUE(agent_->StartLink().Ok);
    ASSERT_TRUE(LinkEnded());
    EXPECT_EQ(agent_->Notice.Get(), NoResolver);
    EXPECT_EQ(agent_->Config.Get().DeviceName, "Kept as it was");
    EXPECT_FALSE(agent_->Config.Get().Token);
    EXPECT_FALSE(Os::Files::Exists(dataDir_ / "config.json"));
}

TEST_F(LinkingTest, EnrollmentsThatAreRefusedWhole) {
    const std::string notUnderstood(Api::ApiClient::NotUnderstood);
    // An address of exactly this many bytes is the longest kept.
    auto address = [](const std::string& start, std::size_t bytes) {
        // Pads with 'a' to exactly the given number of characters, then quotes. For example, start
        // "ab" with 5 bytes gives "abaaa" in quotes. The start must not be longer than the count.
        return "\"" + start + std::string(bytes - start.size(), 'a') + "\"";
    };
    struct Case {
        const char* name;
        Member member;
        std::string message;
        const char* reason;  // the log line's; none for a missing token or resolver
    };
    int run = 0;
    // A missing or empty token or resolver gives the no-resolver sentence and no log line. A
    // malformed value gives the not-understood message and a warning naming the member's fault. In
    // every case nothing is linked, saved or woken.
    for (const auto& c : std::initializer_list<Case>{
             {"empty resolver", {"resolverIp", R"("")"}, NoResolver, nullptr},
             {"no resolver", {"resolverIp", "null"}, NoResolver, nullptr},
             {"no token", {"token", "omit"}, NoResolver, nullptr},
             {"an empty token", {"token", R"("")"}, NoResolver, nullptr},
             {"a token with a line break", {"token", R"("tok\r\nX-Evil: 1")"}, notUnderstood,
              "its device token is not a plain token"},
             {"two resolvers", {"resolverIp", R"("192.0.2.53,203.0.113.66")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"a host name", {"resolverIp", R"("dns.example.com")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"the unspecified address", {"resolverIp", R"("0.0.0.0")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"a multicast address", {"resolverIp", R"("224.0.0.251")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"a broadcast address", {"resolverIp", R"("255.255.255.255")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"IPv6 in the IPv4 member", {"resolverIp", R"("2001:db8::1")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"IPv4 in the IPv6 member", {"resolverIpv6", R"("192.0.2.1")"}, notUnderstood,
              "its IPv6 resolver address is not one IPv6 address"},
             {"a resolver with a line break", {"resolverIp", R"("192.0.2.53\r\n")"}, notUnderstood,
              "its resolver address is not one IPv4 address"},
             {"plain http encrypted DNS", {"dohUrl", R"("http://dns.veridane.test/dns-query/t")"}, notUnderstood,
              "its encrypted-DNS address is not a plain https address"},
             {"another scheme", {"dohUrl", R"("file://dns.veridane.test/dns-query/t")"}, notUnderstood,
              "its encrypted-DNS address is not a plain https address"},
             {"a blank in the template", {"dohUrl", R"("https://dns.veridane.test/dns query/t")"}, notUnderstood,
              "its encrypted-DNS address is not a plain https address"},
             {"a quote in the template", {"dohUrl", R"("https://dns.veridane.test/\"x")"}, notUnderstood,
              "its encrypted-DNS address is not a plain https address"},
             {"a template of 2,049 bytes", {"dohUrl", address("https://dns.veridane.test/dns-query/", 2049)},
              notUnderstood, "its encrypted-DNS address is too long"},
             {"a check address of 2,049 bytes", {"checkUrl", address("https://check.veridane.test/", 2049)},
              notUnderstood, "its check address is too long"},
         }) {
        StandIn::Get().Reset();
        // Each case logs to its own file, so a line from an earlier case cannot satisfy or spoil a
        // later case's check.
        std::string logFile = logDir_ / ("refused-" + std::to_string(++run) + ".log");
        Core::Log::Init(logFile);
        auto agent = MakeAgent();
        StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "answers": [{"json": )" +
                              EnrollmentJson({c.member}) + "}]}");
        auto reply = agent->EnrollWithCode("ABCD2345");
        EXPECT_FALSE(reply.Ok) << c.name;
        EXPECT_EQ(reply.Message, c.message) << c.name;
        EXPECT_FALSE(agent->Config.Get().Linked()) << c.name;
        EXPECT_FALSE(Os::Files::Exists(dataDir_ / "config.json")) << c.name;
        EXPECT_FALSE(agent->Wake.IsSet()) << c.name;
        std::string log = Os::Files::Exists(logFile) ? ReadFile(logFile) : std::string();
        if (c.reason) {
            EXPECT_NE(log.find(std::string(" warn  Did not link with the service's enrollment: ") + c.reason + "\r\n"),
                      std::string::npos)
                << c.name << ": " << log;
        } else {
            EXPECT_EQ(log.find("Did not link"), std::string::npos) << c.name;
        }
        // Even when the enrollment is refused, neither the token nor the text injected after the
        // line break may reach the log.
        EXPECT_EQ(log.find("tok-fixed-1"), std::string::npos) << c.name << ": the token is never logged";
        EXPECT_EQ(log.find("X-Evil"), std::string::npos) << c.name;
    }

    // The longest addresses kept are kept whole.
    StandIn::Get().Reset();
    // At exactly 2048 bytes both addresses are accepted, one byte under the refused cases.
    std::string doh = address("https://dns.veridane.test/dns-query/", 2048);
    std::string check = address("https://check.veridane.test/", 2048);
    StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "answers": [{"json": )" +
                          EnrollmentJson({{"dohUrl", doh}, {"checkUrl", check}}) + "}]}");
    auto agent = MakeAgent();
    ASSERT_TRUE(agent->EnrollWithCode("ABCD2345").Ok);
    // substr(1, 2048) strips the opening quote, so the stored address must equal the sent one
    // whole.
    EXPECT_EQ(Core::ConfigStore::Load().DohUrl, doh.substr(1, 2048));
    EXPECT_EQ(Core::ConfigStore::Load().CheckUrl, check.substr(1, 2048));
}

TEST_F(LinkingTest, NamesFromTheServiceAreBoundedBeforeTheyAreKept) {
    StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "answers": [{"json": )" +
                          EnrollmentJson({{"deviceName", R"("Ada's \"Desk\"")"},
                                          {"ownerName", "\"" + std::string(10'000, 'n') + "\""}}) +
                          "}]}");
    // The device name keeps its apostrophe and quotes unchanged. The 10,000-byte owner name is cut
    // to 255 bytes followed by an ellipsis, in memory, on disk and in the log line alike.
    auto reply = agent_->EnrollWithCode("ABCD2345");
    ASSERT_TRUE(reply.Ok);
    EXPECT_EQ(agent_->Config.Get().DeviceName, "Ada's \"Desk\"");
    EXPECT_EQ(agent_->Config.Get().OwnerName, std::string(255, 'n') + "\u2026");
    EXPECT_EQ(Core::ConfigStore::Load().OwnerName, std::string(255, 'n') + "\u2026");
    EXPECT_TRUE(Logged(" info  Linked as Ada's \"Desk\" for " + std::string(255, 'n') + "\u2026\r\n"));
}

TEST_F(LinkingTest, LinkingByCode) {
    struct Case {
        const char* name;
        std::string typed;
        bool linked;
        std::string script;  // exchange answer; empty for the default
        bool ok;
        std::string message;
        std::string sent;  // the code that reached the service; empty for no request
    };
    // The typed code is upper-cased and its hyphen dropped. An "o" is read as zero, so "ABCD-234o"
    // is sent as "ABCD2340". A code with too few characters is refused before the linked check,
    // and so is one of non-ASCII bytes. A long code is cut to its first 8 characters. An empty
    // "sent" means no exchange request should be made.
    for (const auto& c : std::initializer_list<Case>{
             {"lower case with a hyphen", "abcd-2345", false, "", true, "", "ABCD2345"},
             {"an O read as zero", "ABCD-234o", false, R"({"status": 404})", false,
              "That code was not accepted. Codes work once and expire after 30 minutes; get a fresh one from the "
              "device page.",
              "ABCD2340"},
             {"too short, even when linked", "abc", true, "", false, WrongLength, ""},
             {"letters outside ASCII", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", false, "",
              false, WrongLength, ""},
             {"10,000 characters", "ABCD2345" + std::string(9'992, 'Z'), false, "", true, "", "ABCD2345"},
             {"already linked", "ABCD2345", true, "", false, "This PC is already connected.", ""},
             {"the service's sentence", "ABCD2345", false, R"({"status": 429, "json": {"error": "Slow down."}})",
              false, "Slow down.", "ABCD2345"},
         }) {
        StandIn::Get().Reset();
        auto agent = MakeAgent();
        if (c.linked) agent->Config.Set(Linked());
        if (!c.script.empty())
            StandIn::Get().Script(R"({"path": "/api/enroll/exchange", "answers": [)" + c.script + "]}");
        auto reply = agent->EnrollWithCode(c.typed);
        EXPECT_EQ(reply.Ok, c.ok) << c.name;
        // An empty expected message stands for no message, hence value_or.
        EXPECT_EQ(reply.Message.value_or(""), c.message) << c.name;
        auto exchanges = RequestsTo("/api/enroll/exchange");
        if (c.sent.empty()) {
            EXPECT_TRUE(exchanges.empty()) << c.name;
        } else {
            ASSERT_EQ(exchanges.size(), 1u) << c.name;
            // Only the code is sent, normalized, and with no Authorization header.
            EXPECT_EQ(exchanges[0].Body, R"({"code":")" + c.sent + "\"}") << c.name;
            EXPECT_FALSE(exchanges[0].Header("Authorization")) << c.name;
        }
        if (c.ok) {
            EXPECT_TRUE(agent->Config.Get().Linked()) << c.name;
            EXPECT_EQ(reply.Status->State, "on") << c.name;
        }
    }
}

// Races the thread sanitizer must see clean.

TEST_F(LinkingTest, FiftyConcurrentStartsLeaveOneSessionPolling) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Fifty threads call StartLink at once. Each call must succeed, and one link session must
    // remain.
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([&] {
            if (agent_->StartLink().Ok) ++ok;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 50);
    ASSERT_TRUE(agent_->Link.Get());
    std::string secret = agent_->Link.Get()->Secret;
    // Two polls of the survivor: every replaced session had its wait cancelled before then.
    ASSERT_TRUE(WaitUntil([&] { return PollsWith(secret) >= 2; }, std::chrono::seconds(60)));
    // The poll count is taken once the survivor has polled twice; every poll recorded after it
    // must carry the survivor's secret.
    auto seen = RequestsTo("/api/device/link/poll").size();
    ASSERT_TRUE(WaitUntil([&] { return PollsWith(secret) >= 4; }, std::chrono::seconds(60)));
    auto polls = RequestsTo("/api/device/link/poll");
    for (std::size_t i = seen; i < polls.size(); ++i) EXPECT_EQ(SecretOf(polls[i]), secret);
}

TEST_F(LinkingTest, ACancelDuringAPollEndsThatPollingQuietly) {
    ScriptLink(LinkAnswer("FIRST234", "first", std::chrono::minutes(10)));
    // The single poll answer is held for 2.5 s, so the cancel and the new start happen while it is
    // still in flight.
    ScriptPolls(R"([{"delayMs": 2500, "json": {"status": "denied"}}])");
    ASSERT_TRUE(agent_->StartLink().Ok);
    ASSERT_TRUE(WaitUntil([] { return PollsWith("first") == 1; }));
    EXPECT_TRUE(agent_->CancelLink().Ok);
    ASSERT_TRUE(agent_->StartLink().Ok);
    std::string secret = agent_->Link.Get()->Secret;
    // Past the time the cancelled poll's "denied" would have come back.
    ASSERT_TRUE(WaitUntil([&] { return PollsWith(secret) >= 2; }));
    // No notice means the late "denied" answer was not acted on, so it did not end the new session
    // either.
    EXPECT_FALSE(agent_->Notice.Get()) << "the cancelled poll's answer was not acted on";
    ASSERT_TRUE(agent_->Link.Get());
    EXPECT_EQ(agent_->Link.Get()->Secret, secret);
}

TEST_F(LinkingTest, AnApprovalDuringACycleWaitsForIt) {
    OneEthernet();
    agent_->Config.Set(Linked());
    StandIn::Get().SetState(R"({"tokens": ["test-token", "tok-fixed-1"]})");
    // The heartbeat is held for 5 s, so the cycle is still running when the approval arrives.
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"delayMs": 5000}]})");
    ScriptPolls(R"([{"json": )" + Approved() + "}]");
    std::thread cycle([&] { agent_->Cycle(stop_.get_token()); });
    // The cycle holds the gate once its heartbeat is out; a browser link started before the
    // PC was linked by code is approved meanwhile.
    ASSERT_TRUE(WaitUntil([] { return !RequestsTo("/api/device/heartbeat").empty(); }));
    auto answer =
        Api::ApiJson::Decode<Api::LinkStartResponse>(LinkAnswer("ABCD2345", "secret-1", std::chrono::minutes(10)));
    ASSERT_TRUE(answer.Value);
    // The session is built from a decoded answer and set on the agent directly, so PollLink can be
    // run on its own thread without StartLink's polling.
    LinkSession session(*answer.Value);
    agent_->Link.Set(session);
    std::thread poll([&] { agent_->PollLink(session); });
    // The poll thread is joined first. The approval must wait for the cycle, so this join returns
    // only once the cycle has finished.
    poll.join();
    cycle.join();
    EXPECT_FALSE(agent_->Link.Get());
    auto beats = RequestsTo("/api/device/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].Header("Authorization"), "Bearer test-token") << "the cycle ran with the old configuration";
    EXPECT_EQ(agent_->Config.Get().Token, "tok-fixed-1") << "then the approval replaced it";
    // A further cycle must use the token the approval stored.
    agent_->Cycle(stop_.get_token());
    EXPECT_EQ(RequestsTo("/api/device/heartbeat").back().Header("Authorization"), "Bearer tok-fixed-1");
}

}  // namespace
}  // namespace Veridane::Agent::Testing
