// Adapter rules that need no network: the WLAN connection record, the interface keys and the
// DNS server values in them (read from the simulated registry natively and from the Wine
// prefix's registry in the Windows build).
#include <gtest/gtest.h>

#include <cstring>

#include "os/Registry.h"
#include "platform/Adapters.h"

namespace {

using namespace Veridane::Os;
using namespace Veridane::Platform;
namespace Layout = Adapters::ConnectionLayout;

// Shared interface GUID, parsed from upper-case braced text; InterfaceKey writes it in lower case.
const Guid Interface = *Guid::Parse("{5A0C4E1D-9B2F-4C3A-8D7E-6F1A2B3C4D5E}");

// A current-connection record with a profile name (UTF-16) and SSID bytes of a given length.
std::vector<std::uint8_t> Connection(std::u16string_view profile, std::uint32_t ssidLength, std::string_view ssid,
                                     std::size_t size = Layout::MinimumSize + 8) {
    // The record is zero-filled, so any field not written reads as empty or zero.
    std::vector<std::uint8_t> bytes(size, 0);
    // The profile is written as little-endian UTF-16 code units and cut at ProfileChars, leaving
    // no terminator when it fills the field.
    for (std::size_t i = 0; i < profile.size() && i < Layout::ProfileChars; ++i) {
        bytes[Layout::ProfileOffset + 2 * i] = static_cast<std::uint8_t>(profile[i] & 0xFF);
        bytes[Layout::ProfileOffset + 2 * i + 1] = static_cast<std::uint8_t>(profile[i] >> 8);
    }
    // The little-endian 32-bit SSID length and the SSID bytes are written only when the record is
    // long enough to hold them, so the short records of the size tests stay in bounds. The length
    // may differ from the bytes copied, which tests whether the decoder follows the length.
    if (bytes.size() >= Layout::SsidLengthOffset + 4) {
        for (int i = 0; i < 4; ++i) bytes[Layout::SsidLengthOffset + i] = static_cast<std::uint8_t>(ssidLength >> (8 * i));
    }
    if (bytes.size() >= Layout::SsidOffset + Layout::SsidBytes)
        std::memcpy(bytes.data() + Layout::SsidOffset, ssid.data(), std::min(ssid.size(), Layout::SsidBytes));
    return bytes;
}

// The SSID length must be 1 to 32 (0 and 33 give no SSID), it may be shorter than the bytes
// present, and invalid UTF-8 becomes U+FFFD. An empty profile gives no profile, a UTF-16 profile
// comes out as UTF-8, and a record shorter than MinimumSize decodes to nothing at all.
TEST(AdapterRules, DecodesTheSsidAndProfileOfAConnection) {
    using Reading = Adapters::WifiReading;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> record;
        Reading expected;
    };
    const std::string full(32, 'w');
    for (const auto& [what, record, expected] : std::initializer_list<Case>{
             {"both", Connection(u"Home profile", 4, "Home"), {"Home", "Home profile"}},
             {"SSID shorter than its bytes", Connection(u"p", 2, "Home"), {"Ho", "p"}},
             {"SSID of 32 bytes", Connection(u"p", 32, full), {full, "p"}},
             {"SSID length 0", Connection(u"Office", 0, "Office"), {std::nullopt, "Office"}},
             {"SSID length 33", Connection(u"Office", 33, "Office"), {std::nullopt, "Office"}},
             {"no profile", Connection(u"", 3, "Caf"), {"Caf", std::nullopt}},
             {"neither", Connection(u"", 0, ""), {}},
             {"invalid UTF-8", Connection(u"p", 3, "a\xFF" "b"), {"a\xEF\xBF\xBD" "b", "p"}},
             {"non-ASCII profile", Connection(u"Caf\u00E9", 0, ""), {std::nullopt, "Caf\xC3\xA9"}},
             {"record exactly long enough", Connection(u"p", 1, "x", Layout::MinimumSize), {"x", "p"}},
             {"record one byte short", Connection(u"p", 1, "x", Layout::MinimumSize - 1), {}},
             {"empty record", {}, {}}}) {
        EXPECT_EQ(Adapters::DecodeConnection(record), expected) << what;
    }
}

// A profile that fills all ProfileChars units with no terminator is read to the field's end and
// not into the bytes after it.
TEST(AdapterRules, AProfileNameFillingAllItsCharactersEndsThere) {
    std::u16string longest(Layout::ProfileChars, u'n');
    auto record = Connection(longest, 1, "x");
    EXPECT_EQ(Adapters::DecodeConnection(record).Profile, std::string(Layout::ProfileChars, 'n'));
}

// The family flag picks Tcpip or Tcpip6, and the GUID is written braced and in lower case.
TEST(AdapterRules, InterfaceKeysNameTheFamilyAndTheBracedLowerCaseGuid) {
    EXPECT_EQ(Adapters::InterfaceKey(Interface, false),
              "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{5a0c4e1d-9b2f-4c3a-8d7e-6f1a2b3c4d5e}");
    EXPECT_EQ(Adapters::InterfaceKey(Interface, true),
              "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\{5a0c4e1d-9b2f-4c3a-8d7e-6f1a2b3c4d5e}");
}

// ToString names every member and writes booleans as True and False. An empty Gateway or DnsSuffix
// leaves nothing after the equals sign.
TEST(AdapterRules, AdapterTextNamesEveryMember) {
    AdapterInfo adapter{Interface, 7, "Wi-Fi 2", true, "192.168.1.1", "home.lan"};
    EXPECT_EQ(adapter.ToString(), "AdapterInfo { Guid = 5a0c4e1d-9b2f-4c3a-8d7e-6f1a2b3c4d5e, IfIndex = 7, Name = Wi-Fi 2, "
                                  "Wifi = True, Gateway = 192.168.1.1, DnsSuffix = home.lan }");
    adapter.Wifi = false;
    adapter.Gateway.reset();
    adapter.DnsSuffix.clear();
    EXPECT_EQ(adapter.ToString(), "AdapterInfo { Guid = 5a0c4e1d-9b2f-4c3a-8d7e-6f1a2b3c4d5e, IfIndex = 7, Name = Wi-Fi 2, "
                                  "Wifi = False, Gateway = , DnsSuffix =  }");
}

// TearDown removes both interface keys so that each test starts without them.
class InterfaceDnsTest : public testing::Test {
protected:
    void TearDown() override {
        Registry::DeleteTree(Adapters::InterfaceKey(Interface, false));
        Registry::DeleteTree(Adapters::InterfaceKey(Interface, true));
    }
};

TEST_F(InterfaceDnsTest, ReadsTheStaticAndNetworkServersOfAnInterface) {
    // Static servers come from NameServer under each family's key, split on commas. Network
    // servers come here from DhcpNameServer under the IPv4 key, split on spaces.
    Registry::Write(Adapters::InterfaceKey(Interface, false),
                    {{"NameServer", std::string("1.1.1.1,1.0.0.1")}, {"DhcpNameServer", std::string("192.168.1.1 192.168.1.2")}});
    Registry::Write(Adapters::InterfaceKey(Interface, true), {{"NameServer", std::string("2606:4700:4700::1111")}});
    EXPECT_EQ(Adapters::StaticDnsServers(Interface, false), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    EXPECT_EQ(Adapters::StaticDnsServers(Interface, true), std::vector<std::string>{"2606:4700:4700::1111"});
    EXPECT_EQ(Adapters::NetworkDnsServers(Interface), (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
}

// A missing key, an empty string, a multi-string or a number all give an empty list.
TEST_F(InterfaceDnsTest, EmptyMissingOrOtherKindsOfValuesGiveNoServers) {
    EXPECT_TRUE(Adapters::StaticDnsServers(Interface, false).empty());
    EXPECT_TRUE(Adapters::NetworkDnsServers(Interface).empty());
    Registry::Write(Adapters::InterfaceKey(Interface, false),
                    {{"NameServer", std::string("")}, {"DhcpNameServer", std::vector<std::string>{"192.168.1.1"}}});
    Registry::Write(Adapters::InterfaceKey(Interface, true), {{"NameServer", std::uint32_t{1}}});
    EXPECT_TRUE(Adapters::StaticDnsServers(Interface, false).empty());
    EXPECT_TRUE(Adapters::StaticDnsServers(Interface, true).empty());
    EXPECT_TRUE(Adapters::NetworkDnsServers(Interface).empty());
}

}  // namespace
