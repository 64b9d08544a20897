// The adapter listing and DNS settings against Wine's network stack, which mirrors the Linux
// interfaces (eth0 with its IPv4 gateway). Where Wine lacks a function the test names it; the
// logic above it is tested on the simulated platform (platform_net_tests).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "platform/NetworkSystem.h"
#include "platform/windows/InterfaceDnsSettings.h"
#include "platform/windows/NativeNetwork.h"

namespace {

using namespace Veridane::Platform;
namespace Native = Windows::Native;

TEST(NetworkWindows, ListsTheAdapterThatCarriesTheDefaultRoute) {
    auto rows = Adapters::InterfaceRows();
    EXPECT_FALSE(rows.empty());
    auto route = Adapters::DefaultRouteIfIndex();
    if (!route) GTEST_SKIP() << "this machine has no default route";
    std::vector<AdapterInfo> active = Adapters::Active();
    auto carrier = std::find_if(active.begin(), active.end(), [&](const AdapterInfo& a) { return a.IfIndex == *route; });
    ASSERT_NE(carrier, active.end()) << "no listed adapter has interface " << *route;
    EXPECT_FALSE(carrier->Name.empty());
    EXPECT_FALSE(carrier->Wifi);
    ASSERT_TRUE(carrier->Gateway);
    EXPECT_TRUE(IpAddress::Parse(*carrier->Gateway)) << *carrier->Gateway;
    EXPECT_NE(*carrier->Gateway, "0.0.0.0");
    for (const auto& adapter : active) {
        ASSERT_TRUE(rows.contains(adapter.Guid)) << adapter.ToString();
        EXPECT_EQ(static_cast<std::int32_t>(rows[adapter.Guid].Index), adapter.IfIndex);
    }
}

TEST(NetworkWindows, WithoutResolveIpNetEntry2TheGatewayStaysUnresolved) {
    // Wine exports ResolveIpNetEntry2 as a stub that ends the process when called through the
    // import table; looked up by name it is missing, and the wired network is unidentified.
    if (Native::ResolveIpNetEntry2.Available()) GTEST_SKIP() << "ResolveIpNetEntry2 exists here";
    auto route = Adapters::DefaultRouteIfIndex();
    if (!route) GTEST_SKIP() << "this machine has no default route";
    for (const auto& adapter : Adapters::Active()) {
        if (!adapter.Gateway) continue;
        EXPECT_EQ(Adapters::GatewayMac(adapter.IfIndex, adapter.Gateway), std::nullopt);
        EXPECT_EQ(Adapters::Identify(adapter), std::nullopt) << adapter.ToString();
    }
}

TEST(NetworkWindows, TheInterfaceKeysOfWineAreAbsentSoServersReadEmpty) {
    for (const auto& adapter : Adapters::Active()) {
        EXPECT_TRUE(Adapters::StaticDnsServers(adapter.Guid, false).empty());
        EXPECT_TRUE(Adapters::NetworkDnsServers(adapter.Guid).empty());
    }
}

TEST(NetworkWindows, TheWlanServiceOfWineHasNoConnection) {
    // Wine's wlanapi.dll loads but has no interfaces; Wi-Fi identity is tested on the
    // simulated platform.
    for (const auto& row : Adapters::InterfaceRows())
        EXPECT_EQ(Adapters::WifiConnection(row.first), Adapters::WifiReading{});
}

TEST(NetworkWindows, DnsSettingsCarryOnlyTheNameServersOfOneFamily) {
    wchar_t servers[] = L"203.0.113.7";
    for (bool ipv6 : {false, true}) {
        DNS_INTERFACE_SETTINGS settings = Windows::NameServerSettings(servers, ipv6);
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

TEST(NetworkWindows, WithoutSetInterfaceDnsSettingsSettingServersFailsAtTheCallersBoundary) {
    // Wine does not export SetInterfaceDnsSettings; its callers are tested on the simulated
    // platform.
    if (Native::SetInterfaceDnsSettings.Available()) GTEST_SKIP() << "SetInterfaceDnsSettings exists here";
    auto id = *Guid::Parse("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}");
    EXPECT_THROW(static_cast<void>(DnsConfig::SetServers(id, "203.0.113.7", false)), Native::MissingBinding);
}

TEST(NetworkWindows, FlushingTheResolverCacheCallsTheSystem) {
    ASSERT_TRUE(Native::DnsFlushResolverCache.Available());
    EXPECT_NO_THROW(NetworkSystem::FlushResolverCache());
}

TEST(NetworkWindows, AddressChangesCanBeFollowed) {
    // Wine registers the notification but never sends one; the wake-up it causes is tested on
    // the simulated platform.
    std::atomic<int> calls{0};
    EXPECT_NO_THROW(Adapters::AddressChanges subscription([&] { ++calls; }));
}

}  // namespace
