#include "core/TextPatterns.h"

#include <gtest/gtest.h>

#include <string>

namespace Veridane::Core::TextPatterns {
namespace {

const std::string Hex32 = "0123456789abcdef0123456789abcdef";

TEST(IdRegex, AcceptsExactly32LowerCaseHexDigitsAndOneFinalLineFeed) {
    struct Case {
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {Hex32, true},
        {Hex32 + "\n", true},
        {"ffffffffffffffffffffffffffffffff", true},
        {"0123456789Abcdef0123456789abcdef", false},
        {Hex32.substr(1), false},
        {Hex32 + "0", false},
        {"01234567-89ab-cdef-0123-456789abcdef", false},
        {Hex32 + "\r\n", false},
        {Hex32 + "\n\n", false},
        {"\n" + Hex32, false},
        {"0123456789abcdeg0123456789abcdef", false},
        {"", false},
        {"\n", false},
        {std::string(31, 'a') + "\xC3\xA9", false},
        {std::string(16, 'a') + std::string(1, '\0') + std::string(15, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IdRegex.IsMatch(c.text), c.match) << '"' << c.text << '"';
}

TEST(HostNameRegex, FollowsTheLabelRulesAndTheLengthLookAhead) {
    std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {"example.com", true},
        {"localhost", false},
        {"a.co", true},
        {"a.c", false},
        {"example.com.", false},
        {"a..com", false},
        {".a.com", false},
        {"-bad.com", false},
        {"bad-.com", false},
        {"good-name.com", true},
        {"a.-com", true},
        {"a.com-", true},
        {"a.--", true},
        {"host.123", true},
        {"10.0.0.1", false},  // the last label needs two characters
        {"10.0.0.12", true},
        {label63 + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"a." + label63, true},
        {"a." + std::string(64, 'b'), false},
        {name253, true},
        {name253 + "\n", true},
        {"b" + name253, false},
        {"under_score.com", false},
        {"a.under_score", false},
        {"example.com\n", true},
        {"example.com\r\n", false},
        {"example.com\n\n", false},
        {"exa\nmple.com", false},
        {"caf\xC3\xA9.com", false},
        {"example.c\xC3\xB3m", false},
        {"Mail.Corp.LAN", true},
        {"", false},
        {"\n", false},
        {".", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostNameRegex.IsMatch(c.text), c.match) << '"' << c.text << '"';
}

TEST(TemplateRegex, YieldsTheTokenOfAWellFormedTemplateOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"https://dns.example/dns-query/abcd1234", "abcd1234"},
        {"https://dns.example/dns-query/abcd1234{?dns}", "abcd1234"},
        {"https://dns.example:8443/dns-query/abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
        {"https://dns.example/dns-query/abcd1234\n", "abcd1234"},
        {"https://dns.example/dns-query/abcd1234{?dns}\n", "abcd1234"},
        {"https://[2001:db8::1]/dns-query/abcd1234", "abcd1234"},
        {"https://d\xC3\xA9.example/dns-query/abcd1234", "abcd1234"},
        {"HTTPS://dns.example/dns-query/abcd1234", std::nullopt},
        {"http://dns.example/dns-query/abcd1234", std::nullopt},
        {"https://dns.example/dns-query/abcd123", std::nullopt},
        {"https://dns.example/dns-query/abcdefghijklmnopqrstuvwxyz0123456", std::nullopt},
        {"https://dns.example/dns-query/abcD1234", std::nullopt},
        {"https://dns.example/dns-query/abcd1234/", std::nullopt},
        {"https://dns.example/dns-query/abcd1234?x=1", std::nullopt},
        {"https://dns.example/dns-query/abcd1234/more", std::nullopt},
        {"https://dns.example/dns-query/abcd1234{?dns}x", std::nullopt},
        {"https://dns.example/dns-query/abcd1234\r\n", std::nullopt},
        {"https://dns.example/dns-query/abcd1234\n\n", std::nullopt},
        {"https://dns example/dns-query/abcd1234", std::nullopt},
        {"https://dns\texample/dns-query/abcd1234", std::nullopt},
        {"https://dns\xC2\xA0" "example/dns-query/abcd1234", std::nullopt},  // no-break space
        {"https://dns\xE3\x80\x80" "example/dns-query/abcd1234", std::nullopt},  // ideographic space
        {"https:///dns-query/abcd1234", std::nullopt},
        {"https://dns.example/path/dns-query/abcd1234", std::nullopt},
        {"https://dns.example/dns-query/", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto token = TemplateRegex.Match(c.text);
        EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token) << c.text;
    }
}

TEST(TokenInPathRegex, ReplacesEveryTokenAndLeavesTheRest) {
    const std::string e = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        std::string replaced;
    };
    const Case cases[] = {
        {"Registered https://dns.example/dns-query/abcd1234{?dns} for 1.2.3.4",
         "Registered https://dns.example/dns-query/" + e + "{?dns} for 1.2.3.4"},
        {"a /dns-query/abcdefgh b /dns-query/12345678z", "a /dns-query/" + e + " b /dns-query/" + e},
        {"/dns-query/" + std::string(32, 'a') + "12345678", "/dns-query/" + e + "12345678"},
        {"/dns-query/abcdefg", "/dns-query/abcdefg"},
        {"/dns-query/ABCDEFGH", "/dns-query/ABCDEFGH"},
        {"/dns-query/abcd-efgh", "/dns-query/abcd-efgh"},
        {"no token here", "no token here"},
        {"/dns-query/dns-query/abcdefgh", "/dns-query" + std::string("/dns-query/") + e},
        {"/dns-query//dns-query/abcdefgh", "/dns-query//dns-query/" + e},
        {"", ""},
        {"/DNS-QUERY/abcdefgh", "/DNS-QUERY/abcdefgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(TokenInPathRegex.Replace(c.text, TokenReplacement), c.replaced) << c.text;
}

}  // namespace
}  // namespace Veridane::Core::TextPatterns
