// The adapter listing and DNS settings against Wine's network stack, which mirrors the Linux
// interfaces (eth0 with its IPv4 gateway). Where Wine lacks a function the test names it; the
// logic above it is tested on the simulated platform (platform_net_tests).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "platform/NetworkSystem.h"
#include "platform/windows/InterfaceDnsSettings.h"
#include "platform/windows/NativeNetwork.h"
#include "tests/unit/platform-net/LogCapture.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
namespace Native = Windows::Native;

// The Linux host's default route, read from the host itself (Wine maps its root to Z:), when it
// goes through a gateway on an Ethernet interface: the case in which Wine lists the adapter.
struct HostRoute {
    std::string Interface;
    std::string Gateway;
};

std::optional<HostRoute> HostDefaultGateway() {
    std::ifstream routes("Z:\\proc\\net\\route");
    std::string line;
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        fields >> name >> destination >> gateway;
        if (destination != "00000000" || gateway == "00000000" || gateway.size() != 8) continue;
        std::ifstream type("Z:\\sys\\class\\net\\" + name + "\\type");
        int arpType = 0;
        if (!(type >> arpType) || arpType != 1) continue;
        // Four bytes in the host's (little-endian) order.
        std::uint32_t value = std::stoul(gateway, nullptr, 16);
        return HostRoute{name, std::to_string(value & 0xFF) + "." + std::to_string(value >> 8 & 0xFF) + "." +
                                   std::to_string(value >> 16 & 0xFF) + "." + std::to_string(value >> 24)};
    }
    return std::nullopt;
}

#define VD_SKIP_WITHOUT_HOST_GATEWAY()                                                                  \
    if (!HostDefaultGateway())                                                                          \
    GTEST_SKIP() << "the host's default route has no gateway on an Ethernet interface, so Wine lists " \
                    "no adapter that carries it"

TEST(NetworkWindows, ListsTheAdapterThatCarriesTheDefaultRoute) {
    auto rows = Adapters::InterfaceRows();
    EXPECT_FALSE(rows.empty()) << "the loopback interface at least";
    VD_SKIP_WITHOUT_HOST_GATEWAY();
    HostRoute host = *HostDefaultGateway();
    auto route = Adapters::DefaultRouteIfIndex();
    ASSERT_TRUE(route) << "the host routes through " << host.Gateway << " on " << host.Interface;
    std::vector<AdapterInfo> active = Adapters::Active();
    auto carrier = std::find_if(active.begin(), active.end(), [&](const AdapterInfo& a) { return a.IfIndex == *route; });
    ASSERT_NE(carrier, active.end()) << "no listed adapter has interface " << *route;
    EXPECT_FALSE(carrier->Name.empty());
    EXPECT_FALSE(carrier->Wifi);
    EXPECT_EQ(carrier->Gateway, host.Gateway);
    for (const auto& adapter : active) {
        ASSERT_TRUE(rows.contains(adapter.Guid)) << adapter.ToString();
        EXPECT_EQ(static_cast<std::int32_t>(rows[adapter.Guid].Index), adapter.IfIndex);
    }
}

TEST(NetworkWindows, WithoutResolveIpNetEntry2TheGatewayStaysUnresolved) {
    // Wine exports ResolveIpNetEntry2 as a stub that ends the process when called through the
    // import table; looked up by name it is missing, and the wired network is unidentified.
    if (Native::ResolveIpNetEntry2.Available()) GTEST_SKIP() << "ResolveIpNetEntry2 exists here";
    VD_SKIP_WITHOUT_HOST_GATEWAY();
    int withGateway = 0;
    for (const auto& adapter : Adapters::Active()) {
        if (!adapter.Gateway) continue;
        ++withGateway;
        EXPECT_EQ(Adapters::GatewayMac(adapter.IfIndex, adapter.Gateway), std::nullopt);
        EXPECT_EQ(Adapters::Identify(adapter), std::nullopt) << adapter.ToString();
    }
    EXPECT_GE(withGateway, 1);
}

TEST(NetworkWindows, TheInterfaceKeysOfWineAreAbsentSoServersReadEmpty) {
    VD_SKIP_WITHOUT_HOST_GATEWAY();
    auto active = Adapters::Active();
    ASSERT_FALSE(active.empty());
    for (const auto& adapter : active) {
        EXPECT_TRUE(Adapters::StaticDnsServers(adapter.Guid, false).empty());
        EXPECT_TRUE(Adapters::NetworkDnsServers(adapter.Guid).empty());
    }
}

TEST(NetworkWindows, TheWlanServiceOfWineHasNoConnection) {
    // Wine's wlanapi.dll loads but has no interfaces; Wi-Fi identity is tested on the
    // simulated platform.
    auto rows = Adapters::InterfaceRows();
    ASSERT_FALSE(rows.empty()) << "the loopback interface at least";
    for (const auto& row : rows) EXPECT_EQ(Adapters::WifiConnection(row.first), Adapters::WifiReading{});
}

TEST(NetworkWindows, DnsSettingsCarryOnlyTheNameServersOfOneFamily) {
    wchar_t servers[] = L"203.0.113.7";
    for (bool ipv6 : {false, true}) {
        DNS_INTERFACE_SETTINGS settings = Veridane::Platform::Windows::NameServerSettings(servers, ipv6);
        EXPECT_EQ(settings.Version, 1u);
        EXPECT_EQ(settings.Flags, ipv6 ? 3u : 2u);
        EXPECT_EQ(settings.NameServer, servers);
        EXPECT_EQ(settings.Domain, nullptr);
        EXPECT_EQ(settings.SearchList, nullptr);
        EXPECT_EQ(settings.RegistrationEnabled, 0u);
        EXPECT_EQ(settings.RegisterAdapterName, 0u);
        EXPECT_EQ(settings.EnableLLMNR, 0u);
        EXPECT_EQ(settings.QueryAdapterName, 0u);
        EXPECT_EQ(settings.ProfileNameServer, nullptr);
    }
}

TEST(NetworkWindows, WithoutSetInterfaceDnsSettingsSettingServersIsARefusedCall) {
    // Wine does not export SetInterfaceDnsSettings (nor do Windows builds before 19041): the
    // setting fails with the warning of any refused call, and its callers go on.
    if (Native::SetInterfaceDnsSettings.Available()) GTEST_SKIP() << "SetInterfaceDnsSettings exists here";
    Veridane::Testing::LogCapture log;
    auto id = *Guid::Parse("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
    EXPECT_FALSE(DnsConfig::SetServers(id, "203.0.113.7", false));
    EXPECT_FALSE(DnsConfig::SetServers(id, "", true));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "warn  SetInterfaceDnsSettings({3f2504e0-4f89-41d3-9a0c-0305e82c3301}, '203.0.113.7', "
                               "v6=False) failed with 127",
                               "warn  SetInterfaceDnsSettings({3f2504e0-4f89-41d3-9a0c-0305e82c3301}, '', v6=True) "
                               "failed with 127"}));
}

TEST(NetworkWindows, FlushingTheResolverCacheGoesThroughItsBinding) {
    // Wine's DnsFlushResolverCache is a stub: it does nothing and its result means nothing, so
    // what a flush did cannot be seen here. What can: the binding resolves, and the flush of the
    // DNS placement goes through it without the failure a missing function is logged as.
    ASSERT_TRUE(Native::DnsFlushResolverCache.Available());
    Veridane::Testing::LogCapture log;
    DnsConfig::Flush();
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST(NetworkWindows, AddressChangesCanBeFollowed) {
    // Wine takes the registration but never sends a change, so no callback can be waited for
    // here (the wake-up it causes is tested on the simulated platform). A refused registration
    // throws, and ending the subscription must return.
    ASSERT_NO_THROW(Adapters::AddressChanges subscription([] {}));
}

}  // namespace
