#include "tests/unit/agent/AgentFixture.h"

#include "os/Clock.h"
#include "tests/support/DnsResponder.h"

namespace Veridane::Agent::Testing {
namespace {

// A configuration whose check origin is the stand-in, reached by the name "localhost".
Core::AgentConfig CheckedAtStandIn() {
    // Starts from the fixture's linked configuration and changes only the check URL, so everything
    // else Linked() sets stays as it is.
    Core::AgentConfig config = AgentTest::Linked();
    config.CheckUrl = StandIn::Get().HttpsUrl("/some/path/");
    return config;
}

TEST_F(AgentTest, OnATrustedNetworkTheCheckIsTrustedWithoutALookup) {
    auto agent = MakeAgent();
    agent->Config.Set(CheckedAtStandIn());
    Api::NetworkStatus network;
    network.Trusted = true;
    agent->Network.Set(network);
    agent->DnsChanged = true;
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "trusted");
    EXPECT_FALSE(agent->ProtectionDetail.Get());
    EXPECT_FALSE(agent->DnsChanged.load());
    EXPECT_TRUE(Paths().empty());
}

TEST_F(AgentTest, WithoutAnOriginTheCheckOnlyMovesItsTimes) {
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    // A DohUrl that is not a URL leaves no check origin. Verify then reports "unknown" and clears
    // DnsChanged, but it still pushes NextVerify at least 10 minutes past the time read before the
    // call.
    config.DohUrl = "not a url";
    agent->Config.Set(config);
    agent->DnsChanged = true;
    auto before = Os::Clock::UtcNow();
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "unknown");
    EXPECT_FALSE(agent->DnsChanged.load());
    EXPECT_GE(agent->NextVerify.Get(), before + std::chrono::minutes(10));
}

TEST_F(AgentTest, TheCheckOriginDropsPathAndSlash) {
    auto agent = MakeAgent();
    struct Case {
        Core::Text checkUrl, dohUrl;
        Core::Text origin;
    };
    // The rows are CheckUrl, DohUrl and the expected origin. A CheckUrl keeps its scheme, host and
    // port and loses its path and trailing slash. A null or empty CheckUrl falls back to the
    // DohUrl's host, as http with "check." in front. A CheckUrl that does not parse gives no
    // origin, even when a usable DohUrl is present.
    for (const auto& c : std::initializer_list<Case>{
             {"https://check.example:8443/a/b/", std::nullopt, "https://check.example:8443"},
             {"http://check.example/", std::nullopt, "http://check.example"},
             {std::nullopt, "https://dns.example/dns-query/t", "http://check.dns.example"},
             {"", "https://dns.example/dns-query/t", "http://check.dns.example"},
             {"nonsense", "https://dns.example/dns-query/t", std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt},
         }) {
        // A fresh default config is built for each row, so no field from an earlier row carries
        // into the next.
        Core::AgentConfig config;
        config.CheckUrl = c.checkUrl;
        config.DohUrl = c.dohUrl;
        agent->Config.Set(config);
        // The streamed text names the failing row, with "-" for an absent URL.
        EXPECT_EQ(agent->CheckOrigin(), c.origin) << c.checkUrl.value_or("-") << " " << c.dohUrl.value_or("-");
    }
}

TEST_F(AgentTest, AFailingLookupIsTheDnsSentence) {
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    // .invalid is a reserved top-level domain, so the lookup of the check name fails. Verify
    // reports the DNS sentence and schedules the next check about two minutes out: no earlier than
    // before + 2 min and no later than now + 2 min.
    config.CheckUrl = "https://check.veridane.invalid";
    agent->Config.Set(config);
    auto before = Os::Clock::UtcNow();
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "unverified");
    EXPECT_EQ(agent->ProtectionDetail.Get(), "DNS lookups are failing on this network. Websites may not load until "
                                             "it is trusted or monitoring is turned off.");
    EXPECT_LE(agent->NextVerify.Get(), Os::Clock::UtcNow() + std::chrono::minutes(2));
    EXPECT_GE(agent->NextVerify.Get(), before + std::chrono::minutes(2));
}

// The cases below need the system resolver to answer the random name; they run in a network
// namespace of their own whose resolver is the test's (see own-dns.sh).
class OwnDnsTest : public AgentTest {
protected:
    void SetUp() override {
        // Skips every case in the class unless OwnResolver() holds. The DnsResponder is then
        // started and must be listening before any test uses dns_.
        if (!OwnResolver()) GTEST_SKIP() << "needs its own resolver (run through own-dns.sh)";
        dns_.emplace();
        ASSERT_TRUE(dns_->Listening());
    }
    // Optional, so the responder is built only after the skip check has passed.
    std::optional<DnsResponder> dns_;
};

TEST_F(OwnDnsTest, TheServiceSeeingTheLookupIsVerified) {
    auto agent = MakeAgent();
    agent->Config.Set(CheckedAtStandIn());
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "verified");
    EXPECT_TRUE(agent->VerifiedAt.Get());
    auto names = dns_->Names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front().size(), 16u + std::string(".localhost").size()) << names.front();
    auto requests = StandIn::Get().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Path, "/api/check");
    // The nonce sent to /api/check is that same 16-character label, which ties the request to the
    // lookup.
    EXPECT_EQ(requests[0].Query, "nonce=" + names.front().substr(0, 16));
    EXPECT_FALSE(requests[0].Header("Authorization")) << "the check never carries the device token";
}

TEST_F(OwnDnsTest, AnotherDevicesNameIsUnverified) {
    StandIn::Get().Script(R"({"path": "/api/check", "answers": [{"json": {"protected": true, "deviceName": "Other PC"}}]})");
    auto agent = MakeAgent();
    agent->Config.Set(CheckedAtStandIn());
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "unverified");
    EXPECT_EQ(agent->ProtectionDetail.Get(),
              "Lookups from this PC are being recorded as \"Other PC\", not \"Test PC\".");
}

TEST_F(OwnDnsTest, AnUnreachableEndpointStopsAskingAtOnce) {
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    // Nothing listens on port 1 of localhost, so the check request cannot connect and Verify
    // reports the not-reaching sentence.
    config.CheckUrl = "https://localhost:1";
    agent->Config.Set(config);
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->Protection.Get(), "unverified");
    EXPECT_EQ(agent->ProtectionDetail.Get(), "Lookups from this PC are not reaching Veridane yet.");
}

TEST_F(OwnDnsTest, EightErrorAnswersAreNotReaching) {
    // "repeat" keeps the 500 answer for every /api/check request. Paths() counting 8 shows that
    // Verify asked eight times before settling on the not-reaching sentence.
    StandIn::Get().Script(R"({"path": "/api/check", "answers": [{"status": 500}], "repeat": true})");
    auto agent = MakeAgent();
    agent->Config.Set(CheckedAtStandIn());
    agent->Verify(stop_.get_token());
    EXPECT_EQ(agent->ProtectionDetail.Get(), "Lookups from this PC are not reaching Veridane yet.");
    EXPECT_EQ(Paths().size(), 8u);
}

}  // namespace
}  // namespace Veridane::Agent::Testing
