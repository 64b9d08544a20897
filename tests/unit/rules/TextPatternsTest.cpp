/*
 * Table-driven tests pin the four shared patterns in TextPatterns. IdRegex and HostNameRegex are
 * used through IsMatch, and TemplateRegex through Match, which yields the token or nothing.
 * TokenInPathRegex is used through Replace with TokenReplacement. Where a pattern must reach the
 * end of the text, one final line feed is tolerated, while a carriage return, a second line feed
 * or a leading line feed is not.
 */
#include "core/TextPatterns.h"

#include <gtest/gtest.h>

#include <string>

namespace Veridane::Core::TextPatterns {
namespace {

// These are 32 lower-case hex digits; rows build near misses from it by dropping, adding or
// changing one character.
const std::string Hex32 = "0123456789abcdef0123456789abcdef";

// A single upper-case digit, a 'g', 31 or 33 digits, the hyphenated layout or a multi-byte
// character all fail. The row with an embedded NUL checks that matching covers the full string
// length instead of stopping at the first zero byte.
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
    // These are the longest label allowed and a 253-character name (63 × 3 + 61 + 3 dots), which
    // sits exactly at the whole-name limit.
    std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string text;
        bool match;
    };
    // A name needs at least two labels, a last label of two or more characters, no empty labels,
    // no trailing dot, and ASCII letters, digits and hyphens only. Inner labels may not start or
    // end with a hyphen, but the last label may ("a.-com", "a.com-" and "a.--" match). The
    // 253-character look-ahead does not count one final line feed, so name253 + "\n" matches here.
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

// Only lower-case "https" is accepted. The host may be any run without blanks or slashes, so a
// port, a bracketed IPv6 address or non-ASCII letters pass. The path must be exactly /dns-query/
// followed by a token of 8 to 32 lower-case letters or digits, optionally followed by "{?dns}". A
// 7-character token fails, and so does a 33-character one ("...012345" plus "6").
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
        // Match yields the token or nothing. The token is copied into a std::string so it can be
        // compared with the expected optional.
        auto token = TemplateRegex.Match(c.text);
        EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token) << c.text;
    }
}

// Every "/dns-query/" (lower case only) has whatever follows it replaced, of any length or
// alphabet. Replacement stops at '{', '?', '#', '/', a quote, an apostrophe, '>', a blank or a
// line end. An empty token is left alone, so in "/dns-query//dns-query/abcdefgh" only the second
// token is hidden.
TEST(TokenInPathRegex, HidesWhateverStandsInTheTokensPlaceAndLeavesTheRest) {
    const std::string e = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        std::string replaced;
    };
    const Case cases[] = {
        {"Registered https://dns.example/dns-query/abcd1234{?dns} for 1.2.3.4",
         "Registered https://dns.example/dns-query/" + e + "{?dns} for 1.2.3.4"},
        {"a /dns-query/abcdefgh b /dns-query/12345678z", "a /dns-query/" + e + " b /dns-query/" + e},
        {"/dns-query/" + std::string(40, 'a'), "/dns-query/" + e},
        // Tokens of any form: short, upper case, punctuated, not ASCII.
        {"Dry run: would register https://d.example/dns-query/AbCdEf12XyZ for 192.0.2.53",
         "Dry run: would register https://d.example/dns-query/" + e + " for 192.0.2.53"},
        {"/dns-query/abc", "/dns-query/" + e},
        {"/dns-query/abcd-efgh_ij.k~l%20m", "/dns-query/" + e},
        {"/dns-query/caf\xC3\xA9", "/dns-query/" + e},
        {"/dns-query/tok?name=x#f", "/dns-query/" + e + "?name=x#f"},
        {"/dns-query/tok/more", "/dns-query/" + e + "/more"},
        {"dohtemplate=\"https://d/dns-query/Tok\" x", "dohtemplate=\"https://d/dns-query/" + e + "\" x"},
        {"'https://d/dns-query/Tok'", "'https://d/dns-query/" + e + "'"},
        {"<https://d/dns-query/Tok>", "<https://d/dns-query/" + e + ">"},
        {"line https://d/dns-query/Tok\r\nnext", "line https://d/dns-query/" + e + "\r\nnext"},
        {"no token here", "no token here"},
        {"/dns-query/", "/dns-query/"},
        {"/dns-query/ x", "/dns-query/ x"},
        {"/dns-query//dns-query/abcdefgh", "/dns-query//dns-query/" + e},
        {"", ""},
        {"/DNS-QUERY/abcdefgh", "/DNS-QUERY/abcdefgh"},
    };
    for (const auto& c : cases) {
        std::string hidden = TokenInPathRegex.Replace(c.text, TokenReplacement);
        EXPECT_EQ(hidden, c.replaced) << c.text;
        // A second pass may match the replacement text itself as a token, but it replaces it with
        // the same text, so hiding is stable.
        EXPECT_EQ(TokenInPathRegex.Replace(hidden, TokenReplacement), hidden) << "hiding twice changes nothing";
    }
}

}  // namespace
}  // namespace Veridane::Core::TextPatterns
