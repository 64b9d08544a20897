#pragma once
// An agent on the simulated platform, with a data directory of its own, talking to the
// stand-in service. Tests mostly drive single cycles and read back what the agent did.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>

#include "agent/MonitorAgent.h"
#include "base/DateTime.h"
#include "base/Utf8.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "os/Files.h"
#include "os/simulated/SimulatedRegistry.h"
#include "os/simulated/SimulatedSystem.h"
#include "os/simulated/SimulatedSystemTools.h"
#include "platform/simulated/SimulatedNetwork.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedSessions.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Agent::Testing {

using namespace Veridane::Testing;
namespace Sim = Platform::Simulated;

inline const Os::Guid EthernetGuid = *Os::Guid::Parse("{11111111-2222-3333-4444-555555555555}");
inline const Os::Guid WifiGuid = *Os::Guid::Parse("{66666666-7777-8888-9999-aaaaaaaaaaaa}");
inline constexpr const char* Resolver = "192.0.2.53";
inline constexpr const char* ResolverV6 = "2001:db8::53";
// The networks' own DNS servers are loopback addresses where nothing answers: the latency probe
// sends its UDP query there, and a test must never send one off this machine.
inline constexpr const char* EthernetNetworkDns = "127.0.0.2";
inline constexpr const char* WifiNetworkDns = "127.0.0.3";

class AgentTest : public ::testing::Test {
public:
    // A linked configuration with the stand-in's default token.
    static Core::AgentConfig Linked() {
        Core::AgentConfig config;
        config.Token = "test-token";
        config.DeviceName = "Test PC";
        config.Server = Resolver;
        config.DohUrl = "https://dns.veridane.test/dns-query/testtoken1234";
        return config;
    }

    // Waits, generously, for what a background task does.
    template <class Predicate>
    static bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Whether the thread is asleep now (its state in /proc, which every Linux kernel keeps).
    static bool Asleep(pid_t thread) {
        if (thread == 0) return false;
        std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The state follows the name, which is in parentheses and may hold anything.
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }

    // The requests the stand-in saw on one path, in order.
    static std::vector<LoggedRequest> RequestsTo(const std::string& path) {
        std::vector<LoggedRequest> found;
        for (auto& request : StandIn::Get().Requests())
            if (request.Path == path) found.push_back(std::move(request));
        return found;
    }

protected:
    AgentTest()
        : data_("VD_DATA_DIR", dataDir_.String()),
          base_("VD_BASE_URL", StandIn::Get().HttpsUrl("")) {
        StandIn::Get().Reset();
        Sim::SimulatedNetwork::Reset();
        Os::Simulated::SimulatedRegistry::Reset();
        Sim::SimulatedSessions::Reset();
        Os::Simulated::SimulatedSystemTools::Reset();
        Sim::SimulatedPipe::Reset();
        Os::Simulated::SimulatedSystem::SetBuildNumber(22631);
        Os::Simulated::SimulatedSystem::SetNames("test-pc", "TEST-PC");
        Core::Log::Init(logDir_ / "agent.log");
    }

    // One wired adapter on the default route, with its network's own DNS server.
    static void OneEthernet(const std::string& staticDns = "") {
        Sim::SimulatedNetwork::Adapter adapter;
        adapter.InterfaceGuid = EthernetGuid;
        adapter.Index = 7;
        adapter.Name = "Ethernet";
        adapter.Gateways = {"192.168.1.1"};
        adapter.GatewayMac = std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        Sim::SimulatedNetwork::AddAdapter(adapter);
        Sim::SimulatedNetwork::SetDefaultRoute(7);
        Sim::SimulatedNetwork::SetNetworkDns(EthernetGuid, EthernetNetworkDns);
        Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, false, staticDns);
    }

    static void OneWifi(const std::string& ssid, const std::string& staticDns = "") {
        Sim::SimulatedNetwork::Adapter adapter;
        adapter.InterfaceGuid = WifiGuid;
        adapter.Index = 9;
        adapter.Type = Platform::Adapters::WifiType;
        adapter.Name = "Wi-Fi";
        adapter.Gateways = {"10.0.0.1"};
        adapter.Wifi = {ssid, ssid};
        Sim::SimulatedNetwork::AddAdapter(adapter);
        Sim::SimulatedNetwork::SetDefaultRoute(9);
        Sim::SimulatedNetwork::SetNetworkDns(WifiGuid, WifiNetworkDns);
        Sim::SimulatedNetwork::SetStaticDns(WifiGuid, false, staticDns);
    }

    std::unique_ptr<MonitorAgent> MakeAgent(bool dryRun = false) {
        auto agent = std::make_unique<MonitorAgent>(dryRun);
        return agent;
    }

    std::string LogText() const {
        std::string path = logDir_ / "agent.log";
        return Os::Files::Exists(path) ? ReadFile(path) : std::string();
    }
    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    // When each log line holding `text` was written, read from the line's own time stamp.
    std::vector<Base::DateTimeOffset> LoggedAt(const std::string& text) const {
        std::vector<Base::DateTimeOffset> times;
        std::string log = LogText();
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            auto start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            if (log.compare(start, Base::Utf8::Bom.size(), Base::Utf8::Bom) == 0) start += Base::Utf8::Bom.size();
            // "2025-03-02 14:05:09.007 +02:00 level message"
            std::string stamp = log.substr(start, 30);
            if (stamp.size() < 30) stamp.resize(30);
            stamp[10] = 'T';
            stamp.erase(23, 1);
            auto time = Base::ParseIso8601(stamp, nullptr);
            EXPECT_TRUE(time) << "a log line without its time stamp: " << stamp;
            if (time) times.push_back(*time);
        }
        return times;
    }

    // The service paths the stand-in saw, in order.
    static std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const auto& request : StandIn::Get().Requests()) paths.push_back(request.Path);
        return paths;
    }

    TempDir dataDir_;
    TempDir logDir_;
    ScopedEnv data_;
    ScopedEnv base_;
    std::stop_source stop_;
};

}  // namespace Veridane::Agent::Testing
