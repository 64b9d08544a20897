#include "core/AgentRecords.h"

#include <gtest/gtest.h>

namespace Veridane::Core {
namespace {

TEST(AgentRecords, LinkedNeedsBothTokenAndServer) {
    struct Case {
        Text token, server;
        bool linked;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"t", std::nullopt, false},
        {"t", "", false},
        {"", "192.0.2.1", false},
        {std::nullopt, "192.0.2.1", false},
        {"t", "192.0.2.1", true},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.Token = c.token;
        config.Server = c.server;
        EXPECT_EQ(config.Linked(), c.linked) << c.token.value_or("(absent)") << " " << c.server.value_or("(absent)");
    }
}

TEST(AgentRecords, ConstructorDefaults) {
    AgentConfig config;
    EXPECT_TRUE(config.MonitoringEnabled);
    EXPECT_EQ(config.Schema, 2);
    EXPECT_FALSE(config.Token || config.DohUrl || config.OffSince || config.PendingReport);

    AgentPolicy policy;
    EXPECT_TRUE(policy.Monitoring);
    EXPECT_EQ(policy.PollSeconds, 60);
    for (const auto* list : {&policy.WifiSsids, &policy.WiredFingerprints, &policy.ProbeDomains}) {
        ASSERT_TRUE(*list);
        EXPECT_TRUE((*list)->empty());
    }
    ASSERT_TRUE(policy.TrustedNetworks && policy.DomainExceptions);
    EXPECT_FALSE(policy.Device || policy.OwnerName || policy.Enrollment || policy.CheckHost || policy.Links ||
                 policy.Update);

    ReleaseInfo release;
    EXPECT_TRUE(release.AutoUpdate);
    EXPECT_EQ(release.Version, std::string());
    EXPECT_EQ(release.Url, std::string());
    EXPECT_FALSE(release.Sha256);

    SpooledAppSession session;
    EXPECT_EQ(session.Id, std::string());
    EXPECT_EQ(session.App, std::string());
    EXPECT_EQ(session.StartedAt, Base::DateTimeOffset::MinValue());
    EXPECT_EQ(session.EndedAt, Base::DateTimeOffset::MinValue());
    EXPECT_EQ(session.ReportedAt, Base::DateTimeOffset::MinValue());

    EXPECT_EQ(PendingReport{}.Reason, "app");
    EXPECT_EQ(MonitoredAppsCache{}.PollSeconds, 300);
    EXPECT_EQ(Enrollment{}.Token, std::string());
    EXPECT_FALSE(Enrollment{}.ResolverIp);
}

TEST(AgentRecords, ListsAreNeverShared) {
    AgentPolicy a, b;
    a.WifiSsids->push_back(std::string("Home"));
    EXPECT_TRUE(b.WifiSsids->empty());
    AgentPolicy copy = a;
    copy.WifiSsids->clear();
    EXPECT_EQ(a.WifiSsids->size(), 1u);
}

}  // namespace
}  // namespace Veridane::Core
