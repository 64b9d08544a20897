/*
 * Checks IpAddress::Parse and ToString for both families. Every accepted address must be written
 * back in canonical form (lower-case hex, the longest zero run compressed, the zone kept) and
 * parse again to an equal value, and text that is not an address is refused.
 */
#include <gtest/gtest.h>

#include "os/Resolver.h"

using Veridane::Os::IpAddress;

TEST(IpAddressTest, ParsesAndWritesBothFamilies) {
    struct Case {
        const char* text;
        bool v6;
        const char* written;
    };
    // When two zero runs tie, only the first is compressed. An embedded IPv4 tail is written in
    // dotted form after ::ffff: only and becomes hex elsewhere.
    for (const auto& c : std::initializer_list<Case>{
             {"127.0.0.1", false, "127.0.0.1"},
             {"0.0.0.0", false, "0.0.0.0"},
             {"255.255.255.255", false, "255.255.255.255"},
             {"::1", true, "::1"},
             {"::", true, "::"},
             {"2001:DB8::53", true, "2001:db8::53"},
             {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
             {"fe80::1%12", true, "fe80::1%12"},
             {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1"},
             {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
             {"1:0:0:2::3", true, "1:0:0:2::3"},
             {"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221"},
         }) {
        auto address = IpAddress::Parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->V6, c.v6) << c.text;
        EXPECT_EQ(address->ToString(), c.written) << c.text;
        EXPECT_EQ(IpAddress::Parse(address->ToString()), address) << c.text;
    }
}

TEST(IpAddressTest, RefusesWhatIsNotAnAddress) {
    // Refused: leading zeros in IPv4, surrounding spaces, ports and brackets, an empty or
    // non-numeric zone, a doubled "::", groups over four digits, and too many groups.
    for (const char* text : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                             ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "g::1", "1:2:3:4:5:6:7::8:9",
                             "::1%", "::1%x", "1.2.3.4:80", "[::1]", "::ffff:1.2.3", "1:2:3:4:5:6:7:1.2.3.4"})
        EXPECT_FALSE(IpAddress::Parse(text)) << text;
}
