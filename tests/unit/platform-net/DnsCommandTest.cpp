// The command lines given to netsh.
#include <gtest/gtest.h>

#include "platform/DnsConfig.h"

namespace {

using namespace Veridane::Platform;

// RegisterCommand puts its verb after "dns", passes server and template through untouched, IPv6
// colons and path token included, and ends both verbs with the same autoupgrade and udpfallback
// options; DeleteCommand names only the server, with protocol=doh.
TEST(DnsCommand, CommandLinesCarryServerAndTemplateAsTheyAre) {
    EXPECT_EQ(DnsConfig::RegisterCommand("add", "203.0.113.1", "https://dns.example/dns-query/abcdefgh12"),
              "dns add encryption server=203.0.113.1 dohtemplate=https://dns.example/dns-query/abcdefgh12 "
              "autoupgrade=yes udpfallback=no");
    EXPECT_EQ(DnsConfig::RegisterCommand("set", "2001:db8::1", "https://dns.example/q"),
              "dns set encryption server=2001:db8::1 dohtemplate=https://dns.example/q autoupgrade=yes udpfallback=no");
    EXPECT_EQ(DnsConfig::DeleteCommand("203.0.113.1"), "dns delete encryption server=203.0.113.1 protocol=doh");
}

}  // namespace
