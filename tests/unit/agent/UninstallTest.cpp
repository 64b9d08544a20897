// "--uninstall" on the simulated machine against the stand-in service.
#include "agent/Uninstall.h"

#include "core/api/ApiJson.h"
#include "platform/DnsConfig.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/support/DnsResponder.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Agent::Testing {
namespace {

namespace DnsConfig = Platform::DnsConfig;
namespace Table = Sim::SimulatedProcesses;

class UninstallTest : public AgentTest {
protected:
    // Both simulations are process-wide, so they are reset before seeding. Process 30 is the entry
    // that the first test expects to find in Table::Terminated().
    UninstallTest() {
        Sim::SimulatedService::Reset();
        Table::Reset();
        // Another user's tray, to be ended.
        Table::Add({30, "Veridane", "/opt/veridane/Veridane.exe", 3});
    }

    // A linked PC of the stand-in whose DNS the agent changed, with two spooled sessions.
    static Core::AgentConfig LinkedAtStandIn() {
        Core::AgentConfig config = Linked();
        config.BaseUrl = StandIn::Get().HttpsUrl("");
        return config;
    }
    // Saves the config and two spooled sessions, then points the one ethernet adapter at Resolver
    // and applies the config's DoH entry and an NRPT rule for .bank.example. This leaves DNS state
    // for the uninstall to undo. The config must have a DohUrl, because it is dereferenced here.
    void Changed(const Core::AgentConfig& config) {
        Core::ConfigStore::Save(config);
        Core::AppActivityState activity;
        for (const char* id : {"s-1", "s-2"}) {
            Core::SpooledAppSession session;
            session.Id = id;
            session.App = "notepad.exe";
            session.StartedAt = Os::Clock::UtcNow() - std::chrono::minutes(20);
            session.EndedAt = Os::Clock::UtcNow() - std::chrono::minutes(10);
            // Only s-2 stays open; the upload check later expects it to be sent as well.
            session.Open = std::string(id) == "s-2";
            activity.Sessions->push_back(session);
        }
        Core::ConfigStore::SaveAppActivity(activity);
        OneEthernet(Resolver);
        ASSERT_TRUE(DnsConfig::EnsureDoh(Resolver, *config.DohUrl));
        ASSERT_TRUE(DnsConfig::SyncNrpt({".bank.example"}, {EthernetNetworkDns}));
    }
    // Collects the bodies of every /api/device/monitoring request, in order, so a test can count
    // the reports and search their text.
    static std::vector<std::string> MonitoringBodies() {
        std::vector<std::string> bodies;
        for (const auto& request : StandIn::Get().Requests())
            if (request.Path == "/api/device/monitoring") bodies.push_back(request.Body);
        return bodies;
    }
    // True only when none of the six listed files and folders remains in the data folder.
    bool DataGone() const {
        for (const char* name : {"config.json", "app-activity.json", "policy.json", "update.json", "logs", "updates"})
            if (Os::Files::Exists(Os::Files::Join(dataDir_.String(), name))) return false;
        return true;
    }
};

TEST_F(UninstallTest, AnUnlinkedPcOnlyEndsTheTraysAndDeletesTheData) {
    // Nothing here saves a linked config. Run still returns 0 and ends tray 30, but it sends no
    // request and changes no DNS setting.
    Core::ConfigStore::SaveAppActivity({});
    OneEthernet("9.9.9.9");
    EXPECT_EQ(Uninstall::Run(), 0);
    EXPECT_EQ(Table::Terminated(), std::vector<std::uint32_t>{30});
    EXPECT_TRUE(StandIn::Get().Requests().empty());
    EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty()) << "no DNS setting is touched";
    EXPECT_TRUE(DataGone());
}

TEST_F(UninstallTest, ALinkedPcTellsTheGroupUploadsRestoresAndDeletes) {
    struct Case {
        const char* name;
        bool monitoring;
        bool pendingOn;
        bool told;
    };
    // In the three rows, monitoring is on; off with an enabled report still pending; and off with
    // nothing pending. Only the first two rows expect a monitoring report to be sent.
    for (const Case& c : {Case{"monitoring on", true, false, true}, Case{"off, its 'on' report pending", false, true, true},
                          Case{"off, nothing pending", false, false, false}}) {
        StandIn::Get().Reset();
        Sim::SimulatedNetwork::Reset();
        Os::Simulated::SimulatedRegistry::Reset();
        Core::AgentConfig config = LinkedAtStandIn();
        config.MonitoringEnabled = c.monitoring;
        if (c.pendingOn) config.PendingReport = Core::PendingReport{.Enabled = true};
        Changed(config);

        EXPECT_EQ(Uninstall::Run(), 0) << c.name;

        auto bodies = MonitoringBodies();
        if (c.told) {
            ASSERT_EQ(bodies.size(), 1u) << c.name;
            // The single report carries enabled false and the reason "uninstall".
            EXPECT_NE(bodies[0].find(R"("enabled":false)"), std::string::npos) << c.name << bodies[0];
            EXPECT_NE(bodies[0].find(R"("reason":"uninstall")"), std::string::npos) << c.name << bodies[0];
        } else {
            EXPECT_TRUE(bodies.empty()) << c.name;
        }
        auto requests = StandIn::Get().Requests();
        auto upload = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.Path == "/api/device/app-sessions"; });
        ASSERT_NE(upload, requests.end()) << c.name;
        EXPECT_NE(upload->Body.find("s-1"), std::string::npos) << c.name;
        EXPECT_NE(upload->Body.find("s-2"), std::string::npos) << c.name << ": the open session is closed and sent";
        // The session upload carries the config's device token as a bearer token.
        EXPECT_EQ(upload->Header("Authorization"), "Bearer test-token") << c.name;
        // Afterwards exactly one DNS setting remains: the ethernet adapter's, with an empty value.
        // Both the token DoH entries and this program's NRPT rules are gone.
        EXPECT_EQ(Sim::SimulatedNetwork::DnsSettings(),
                  (std::vector<Sim::SimulatedNetwork::DnsSetting>{{EthernetGuid, "", false}}))
            << c.name;
        EXPECT_TRUE(DnsConfig::TokenDohEntries().empty()) << c.name;
        EXPECT_TRUE(DnsConfig::OurNrptRules().empty()) << c.name;
        EXPECT_TRUE(DataGone()) << c.name;
    }
    // The log builds up across rows, so checking once after the loop is enough.
    EXPECT_TRUE(Logged("info  Told the group the app was removed\r\n"));
}

TEST_F(UninstallTest, ASilentServiceCostsOnlyTheReportAndTheUpload) {
    // The monitoring answer is delayed 12 s and the upload gets a 500. Run still returns 0, logs
    // the timeout, and goes on to remove the NRPT rules and the data.
    StandIn::Get().Script(R"({"path": "/api/device/monitoring", "answers": [{"delayMs": 12000}]})");
    StandIn::Get().Script(R"({"path": "/api/device/app-sessions", "answers": [{"status": 500}]})");
    Changed(LinkedAtStandIn());
    EXPECT_EQ(Uninstall::Run(), 0);
    EXPECT_TRUE(Logged("info  Could not tell the group the app was removed: The server did not answer in time.\r\n"))
        << LogText();
    EXPECT_TRUE(DnsConfig::OurNrptRules().empty());
    EXPECT_TRUE(DataGone());
}

TEST_F(UninstallTest, AnUnusableServiceAddressIsLoggedAndTheRestStillRuns) {
    Core::AgentConfig config = LinkedAtStandIn();
    // With a base URL that is not a URL, both requests fail and each failure is logged as an
    // error, while DNS is still restored and the data is deleted.
    config.BaseUrl = "not a url";
    Changed(config);
    EXPECT_EQ(Uninstall::Run(), 0);
    EXPECT_TRUE(Logged("error Could not tell the group the app was removed: ")) << LogText();
    EXPECT_TRUE(Logged("error Could not upload the last app sessions: ")) << LogText();
    EXPECT_TRUE(DnsConfig::TokenDohEntries().empty());
    EXPECT_TRUE(DataGone());
}

// Without a base URL of its own the configuration's requests go to the built-in service, never
// to VD_BASE_URL: this test's resolver answers every name with 127.0.0.1, where nothing serves
// port 443, so the requests fail at once and the names looked up can be read back.
class OwnDnsUninstallTest : public UninstallTest {
protected:
    void SetUp() override {
        // Skips unless VD_TEST_OWN_DNS is set. dns_ is built together with the fixture, before
        // this check, and must be listening.
        if (!std::getenv("VD_TEST_OWN_DNS")) GTEST_SKIP() << "needs its own resolver (run through own-dns.sh)";
        ASSERT_TRUE(dns_.Listening());
    }
    DnsResponder dns_;
};

TEST_F(OwnDnsUninstallTest, WithoutABaseUrlBothRequestsGoToTheBuiltInService) {
    Core::AgentConfig config = Linked();
    config.BaseUrl.reset();
    Changed(config);
    EXPECT_EQ(Uninstall::Run(), 0);
    EXPECT_TRUE(StandIn::Get().Requests().empty()) << "VD_BASE_URL is not consulted";
    auto names = dns_.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), "api.veridane.com"), names.end());
    EXPECT_TRUE(Logged("info  Could not tell the group the app was removed: ")) << LogText();
    EXPECT_TRUE(DataGone());
}

}  // namespace
}  // namespace Veridane::Agent::Testing
