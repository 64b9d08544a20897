// The adapter listing and network identification over the simulated network.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/NetworkPlan.h"
#include "os/simulated/SimulatedRegistry.h"
#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "platform/simulated/SimulatedNetwork.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
using Veridane::Core::NetworkIdentity;
using Veridane::Core::NetworkPlan;
namespace Net = Veridane::Platform::Simulated::SimulatedNetwork;

// Tests the adapter listing, the default-route lookup, network identification and the
// address-change subscription against the simulated network, which SetUp resets together with the
// simulated registry before every test. The helpers build simulated adapters: Wired gives one with
// a fixed IPv4 gateway and a resolved six-byte gateway hardware address, and Wireless turns that
// into a Wi-Fi adapter carrying a reading. Each test adds adapters or interface rows to the
// simulation, reads them back through Adapters::Active, Identify, InterfaceRows or GatewayMac, and
// compares the result with expected values. The last test runs listing, identification and DNS
// setting from four threads at once.
Guid Id(int n) { return *Guid::Parse("{00000000-0000-4000-8000-0000000000" + std::to_string(10 + n) + "}"); }

// Fields not set here keep the defaults of Net::Adapter, and the tests show that such an adapter
// is listed. For example, Wired(1, 3) gives GUID Id(1), index 3 and the name "Ethernet 1".
Net::Adapter Wired(int n, std::uint32_t index) {
    Net::Adapter adapter;
    adapter.InterfaceGuid = Id(n);
    adapter.Index = index;
    adapter.Name = "Ethernet " + std::to_string(n);
    adapter.Gateways = {"192.168.1.1"};
    adapter.GatewayMac = std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    return adapter;
}

// Starts from a wired adapter so the gateway and its hardware address carry over, then sets the
// Wi-Fi type, a fixed name and the reading that Identify uses for the wireless key.
Net::Adapter Wireless(int n, std::uint32_t index, Adapters::WifiReading reading) {
    Net::Adapter adapter = Wired(n, index);
    adapter.Type = Adapters::WifiType;
    adapter.Name = "Wi-Fi";
    adapter.Wifi = std::move(reading);
    return adapter;
}

// Keeps only the interface indexes, in listing order, so the filtering tests compare just which
// adapters remain.
std::vector<std::int32_t> ListedIndexes() {
    std::vector<std::int32_t> indexes;
    for (const auto& adapter : Adapters::Active()) indexes.push_back(adapter.IfIndex);
    return indexes;
}

class SimulatedAdaptersTest : public testing::Test {
protected:
    // Both simulations keep state between tests, so every test starts from an empty network and an
    // empty registry.
    void SetUp() override {
        Net::Reset();
        Veridane::Os::Simulated::SimulatedRegistry::Reset();
    }
};

TEST_F(SimulatedAdaptersTest, ListsConnectedEthernetAndWifiAdaptersInTheSystemsOrder) {
    // The Wi-Fi adapter is added first and has the higher index, 12. The expected list keeps that
    // order, so the listing follows the order the system reports rather than sorting by index.
    Net::Adapter wifi = Wireless(1, 12, {"Home", std::nullopt});
    wifi.Gateways = {"fe80::1", "0.0.0.0", "10.0.0.1", "10.0.0.2"};
    wifi.DnsSuffix = "home.lan";
    Net::Adapter wired = Wired(2, 4);
    // With only an IPv6 gateway, the wired entry is expected with no gateway and an empty DNS
    // suffix.
    wired.Gateways = {"fe80::1"};
    Net::AddAdapter(wifi);
    Net::AddAdapter(wired);

    EXPECT_EQ(Adapters::Active(), (std::vector<AdapterInfo>{{Id(1), 12, "Wi-Fi", true, "10.0.0.1", "home.lan"},
                                                            {Id(2), 4, "Ethernet 2", false, std::nullopt, ""}}));
}

TEST_F(SimulatedAdaptersTest, LeavesOutAdaptersThatAreDownUnknownOrOfAnotherType) {
    struct Case {
        const char* what;
        void (*change)(Net::Adapter&);
    };
    // Each case breaks one thing on the adapter at index 3 and adds an untouched adapter at index
    // 5 beside it. An expected list of {5} shows that only the changed adapter dropped out.
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"row down", [](Net::Adapter& a) { a.RowUp = false; }},
             {"listed down", [](Net::Adapter& a) { a.ListedUp = false; }},
             {"identifier not a GUID", [](Net::Adapter& a) { a.Id = "eth0"; }},
             {"identifier of another interface", [](Net::Adapter& a) { a.Id = Id(9).Braced(); }},
             {"loopback", [](Net::Adapter& a) { a.Type = 24; }},
             {"tunnel", [](Net::Adapter& a) { a.Type = 131; }},
             {"mobile broadband", [](Net::Adapter& a) { a.Type = 243; }}}) {
        // SetUp runs once for the whole test, so each case resets the network itself.
        Net::Reset();
        Net::Adapter adapter = Wired(1, 3);
        change(adapter);
        Net::AddAdapter(adapter);
        Net::AddAdapter(Wired(2, 5));
        EXPECT_EQ(ListedIndexes(), std::vector<std::int32_t>{5}) << what;
    }
}

TEST_F(SimulatedAdaptersTest, AVirtualAdapterIsListedOnlyWhileItCarriesTheDefaultRoute) {
    struct Case {
        const char* what;
        void (*change)(Net::Adapter&);
    };
    // Each case makes the adapter at index 3 virtual in a different way. It must be listed only
    // while the default route points at index 3, and must drop out when the route moves to 5 or is
    // cleared. The ordinary adapter at index 5 stays listed throughout.
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"no hardware interface", [](Net::Adapter& a) { a.HardwareInterface = false; }},
             {"no connector", [](Net::Adapter& a) { a.ConnectorPresent = false; }},
             {"filter interface", [](Net::Adapter& a) { a.FilterInterface = true; }}}) {
        Net::Reset();
        Net::Adapter adapter = Wired(1, 3);
        change(adapter);
        Net::AddAdapter(adapter);
        Net::AddAdapter(Wired(2, 5));
        Net::SetDefaultRoute(3);
        EXPECT_EQ(ListedIndexes(), (std::vector<std::int32_t>{3, 5})) << what;
        Net::SetDefaultRoute(5);
        EXPECT_EQ(ListedIndexes(), std::vector<std::int32_t>{5}) << what;
        Net::SetDefaultRoute(std::nullopt);
        EXPECT_EQ(ListedIndexes(), std::vector<std::int32_t>{5}) << what;
    }
}

TEST_F(SimulatedAdaptersTest, TheFirstInterfaceRowOfAGuidWins) {
    // Two interface rows share one GUID. The test expects the row with index 6 and the Ethernet
    // type to be the one kept for that GUID.
    Net::AddInterfaceRow({Id(1), 8, Adapters::WifiType, false, true, true, false});
    Net::AddInterfaceRow({Id(1), 6, Adapters::EthernetType, true, true, true, false});
    // The adapter itself reports index 9, but its listed IfIndex is expected to be 6, the index
    // taken from the interface row of its GUID.
    Net::AddAdapter(Wired(1, 9));
    auto rows = Adapters::InterfaceRows();
    ASSERT_TRUE(rows.contains(Id(1)));
    EXPECT_EQ(rows[Id(1)], (Adapters::InterfaceRow{6, Adapters::EthernetType, true}));
    EXPECT_EQ(ListedIndexes(), std::vector<std::int32_t>{6});
}

TEST_F(SimulatedAdaptersTest, WithoutAnInterfaceTableNothingIsListed) {
    EXPECT_TRUE(Adapters::Active().empty());
    Net::Adapter adapter = Wired(1, 3);
    // With RowUp false the simulation yields no interface row, so even an added adapter is not
    // listed.
    adapter.RowUp = false;
    Net::AddAdapter(adapter);
    EXPECT_TRUE(Adapters::InterfaceRows().empty());
    EXPECT_TRUE(Adapters::Active().empty());
}

TEST_F(SimulatedAdaptersTest, AFailingAdapterListReachesTheCaller) {
    Net::AddAdapter(Wired(1, 3));
    // Once reading the list is set to fail, Active throws runtime_error rather than returning a
    // list, even though an adapter was added.
    Net::FailAdapterList("The adapter list could not be read.");
    EXPECT_THROW(static_cast<void>(Adapters::Active()), std::runtime_error);
}

TEST_F(SimulatedAdaptersTest, TheDefaultRouteIndexIsTheSystemsOrNone) {
    // A fresh simulation has no default route, and the lookup gives nullopt rather than an index.
    EXPECT_EQ(Adapters::DefaultRouteIfIndex(), std::nullopt);
    Net::SetDefaultRoute(17);
    EXPECT_EQ(Adapters::DefaultRouteIfIndex(), 17);
}

TEST_F(SimulatedAdaptersTest, AWifiNetworkIsKnownByItsSsidElseItsProfile) {
    using Reading = Adapters::WifiReading;
    struct Case {
        const char* what;
        Reading reading;
        std::optional<NetworkIdentity> expected;
    };
    // The Wi-Fi key and label are the SSID exactly as read, spaces included, when an SSID is
    // present, and the profile name otherwise. With neither, Identify gives no identity.
    for (const auto& [what, reading, expected] : std::initializer_list<Case>{
             {"SSID and profile", {" Home Net ", "Profile"}, NetworkIdentity{"wifi", " Home Net ", " Home Net "}},
             {"profile only", {std::nullopt, "Office"}, NetworkIdentity{"wifi", "Office", "Office"}},
             {"neither", {}, std::nullopt}}) {
        Net::Reset();
        Net::AddAdapter(Wireless(1, 3, reading));
        auto adapters = Adapters::Active();
        ASSERT_EQ(adapters.size(), 1u) << what;
        EXPECT_EQ(Adapters::Identify(adapters[0]), expected) << what;
    }
}

TEST_F(SimulatedAdaptersTest, AWiredNetworkIsKnownByItsGatewaysFingerprint) {
    Net::Adapter adapter = Wired(1, 3);
    adapter.DnsSuffix = "corp.lan";
    Net::AddAdapter(adapter);
    // The key is NetworkPlan::WiredFingerprint of the first IPv4 gateway, its hardware address as
    // lowercase dash-separated hex, and the DNS suffix. The label starts with the suffix and names
    // the gateway.
    auto identity = Adapters::Identify(Adapters::Active().at(0));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (NetworkIdentity{"wired", NetworkPlan::WiredFingerprint("192.168.1.1", "aa-bb-cc-dd-ee-ff", "corp.lan"),
                                          "corp.lan (Ethernet, gateway 192.168.1.1)"}));
}

TEST_F(SimulatedAdaptersTest, TwoAdaptersOnOneWiredNetworkShareItsKey) {
    Net::AddAdapter(Wired(1, 3));
    Net::AddAdapter(Wired(2, 4));
    auto adapters = Adapters::Active();
    ASSERT_EQ(adapters.size(), 2u);
    // Both adapters see the same gateway and hardware address and have no DNS suffix, so their
    // keys match. Without a suffix, the label starts with the adapter name instead.
    auto first = Adapters::Identify(adapters[0]);
    auto second = Adapters::Identify(adapters[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Key, second->Key);
    EXPECT_EQ(first->Label, "Ethernet 1 (Ethernet, gateway 192.168.1.1)");
    EXPECT_EQ(second->Label, "Ethernet 2 (Ethernet, gateway 192.168.1.1)");
}

TEST_F(SimulatedAdaptersTest, AWiredNetworkWithoutAKnownGatewayAddressHasNoIdentity) {
    struct Case {
        const char* what;
        std::vector<std::string> gateways;
        std::optional<std::vector<std::uint8_t>> mac;
    };
    // In each case the wired adapter is still listed but has no identity. The reasons are: no
    // usable IPv4 gateway, an unresolved hardware address, or an address that is empty, all zeros,
    // starts with two zero bytes, or is longer than 32 bytes.
    for (const auto& [what, gateways, mac] : std::initializer_list<Case>{
             {"no gateway", {}, std::vector<std::uint8_t>{0xAA, 1, 2, 3, 4, 5}},
             {"only 0.0.0.0", {"0.0.0.0"}, std::vector<std::uint8_t>{0xAA, 1, 2, 3, 4, 5}},
             {"only IPv6", {"fe80::1"}, std::vector<std::uint8_t>{0xAA, 1, 2, 3, 4, 5}},
             {"unresolved", {"192.168.1.1"}, std::nullopt},
             {"empty hardware address", {"192.168.1.1"}, std::vector<std::uint8_t>{}},
             {"all zeros", {"192.168.1.1"}, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}},
             {"first two bytes zero", {"192.168.1.1"}, std::vector<std::uint8_t>{0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}},
             {"longer than 32 bytes", {"192.168.1.1"}, std::vector<std::uint8_t>(33, 0xAA)}}) {
        Net::Reset();
        Net::Adapter adapter = Wired(1, 3);
        adapter.Gateways = gateways;
        adapter.GatewayMac = mac;
        Net::AddAdapter(adapter);
        auto adapters = Adapters::Active();
        ASSERT_EQ(adapters.size(), 1u) << what;
        EXPECT_EQ(Adapters::Identify(adapters[0]), std::nullopt) << what;
    }
}

TEST_F(SimulatedAdaptersTest, TheGatewayMacIsLookedUpOnTheAdaptersInterface) {
    // The neighbour entry is registered on interface 3 only, so looking it up on interface 4
    // fails. The bytes come back as lowercase hex joined by dashes.
    Net::SetNeighbour(3, "10.1.1.1", std::vector<std::uint8_t>{0x00, 0x01, 0x0C, 0x12, 0x34, 0x56});
    EXPECT_EQ(Adapters::GatewayMac(3, "10.1.1.1"), "00-01-0c-12-34-56");
    EXPECT_EQ(Adapters::GatewayMac(4, "10.1.1.1"), std::nullopt);
    // A gateway that is not an IPv4 address, including an empty string, and a missing gateway both
    // give nullopt rather than an error.
    for (const char* gateway : {"not an address", "fe80::1", ""}) EXPECT_EQ(Adapters::GatewayMac(3, gateway), std::nullopt) << gateway;
    EXPECT_EQ(Adapters::GatewayMac(3, std::nullopt), std::nullopt);
}

TEST_F(SimulatedAdaptersTest, AddressChangesReachSubscribersUntilTheyGo) {
    std::atomic<int> calls{0};
    {
        // The subscription's lifetime bounds delivery: two changes while it exists give two calls,
        // and the change after the block ends is not delivered.
        Adapters::AddressChanges subscription([&] { ++calls; });
        Net::ChangeAddresses();
        Net::ChangeAddresses();
        EXPECT_EQ(calls, 2);
    }
    Net::ChangeAddresses();
    EXPECT_EQ(calls, 2);
}

TEST_F(SimulatedAdaptersTest, TheCycleAndPipeCommandsMayReadAndSetAtOnce) {
    Net::AddAdapter(Wired(1, 3));
    Net::AddAdapter(Wireless(2, 4, {"Home", std::nullopt}));
    // Keeps a subscription alive so that the ChangeAddresses calls inside the threads also run a
    // callback while other threads read.
    Adapters::AddressChanges subscription([] {});
    std::atomic<int> wrong{0};
    {
        // Each jthread joins when the vector is destroyed at the end of this block, so the checks
        // below see every thread finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    auto adapters = Adapters::Active();
                    // Using t % 2 makes the threads alternate between identifying the first and
                    // the second listed adapter.
                    if (adapters.size() != 2 || !Adapters::Identify(adapters[t % 2])) ++wrong;
                    if (!DnsConfig::SetServers(adapters[0].Guid, "203.0.113." + std::to_string(t), false)) ++wrong;
                    if (Adapters::StaticDnsServers(adapters[0].Guid, false).size() != 1) ++wrong;
                    Net::ChangeAddresses();
                }
            });
        }
    }
    EXPECT_EQ(wrong, 0);
    // Four threads each set DNS servers 200 times, so 800 recorded settings show that none was
    // lost.
    EXPECT_EQ(Net::DnsSettings().size(), 800u);
}

}  // namespace
