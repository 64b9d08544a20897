// The command lines given to netsh and the checks that guard them.
#include <gtest/gtest.h>

#include "platform/DnsConfig.h"

namespace {

using namespace Veridane::Platform;

TEST(DnsCommand, CommandLinesCarryServerAndTemplateAsTheyAre) {
    EXPECT_EQ(DnsConfig::RegisterCommand("add", "203.0.113.1", "https://dns.example/dns-query/abcdefgh12"),
              "dns add encryption server=203.0.113.1 dohtemplate=https://dns.example/dns-query/abcdefgh12 "
              "autoupgrade=yes udpfallback=no");
    EXPECT_EQ(DnsConfig::RegisterCommand("set", "2001:db8::1", "https://dns.example/q"),
              "dns set encryption server=2001:db8::1 dohtemplate=https://dns.example/q autoupgrade=yes udpfallback=no");
    EXPECT_EQ(DnsConfig::DeleteCommand("203.0.113.1"), "dns delete encryption server=203.0.113.1 protocol=doh");
}

TEST(DnsCommand, OnlyAddressLiteralsPassAsServers) {
    struct Case {
        const char* server;
        bool ok;
    };
    for (auto [server, ok] : std::initializer_list<Case>{{"203.0.113.1", true},
                                                         {"2001:db8::1", true},
                                                         {"::1", true},
                                                         {"", false},
                                                         {"dns.example", false},
                                                         {"203.0.113.1 dohtemplate=https://evil", false},
                                                         {"203.0.113.1\"", false},
                                                         {"203.0.113", false},
                                                         {"203.0.113.256", false},
                                                         {"fe80::1%eth0", false},
                                                         {"fe80::1%1", false},
                                                         {"abc", false},
                                                         {"1.2.3.4\n", false}})
        EXPECT_EQ(DnsConfig::IsServerLiteral(server), ok) << server;
}

TEST(DnsCommand, OnlyPlainHttpsUrlsPassAsTemplates) {
    struct Case {
        const char* dohTemplate;
        bool ok;
    };
    for (auto [dohTemplate, ok] : std::initializer_list<Case>{
             {"https://dns.example/dns-query/abcdefgh12", true},
             {"HTTPS://dns.example/dns-query{?dns}", true},
             {"https://d", true},
             {"https://", false},
             {"https:///path", false},
             {"http://dns.example/dns-query", false},
             {"dns.example/dns-query", false},
             {"https://dns.example/a b", false},
             {"https://dns.example/a\tb", false},
             {"https://dns.example/\" udpfallback=yes", false},
             {"https://dns.example/'x'", false},
             {"https://dns.example/\r\n", false},
             {"https://dns.example/\x7F", false},
             {"https://dns.example/caf\xC3\xA9", false},
             {"", false}})
        EXPECT_EQ(DnsConfig::IsPlainHttpsUrl(dohTemplate), ok) << dohTemplate;
}

}  // namespace
