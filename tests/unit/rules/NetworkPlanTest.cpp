/*
 * Table-driven tests pin the static NetworkPlan helpers that turn raw network facts into
 * identities and labels, decide trust and pending state from an AgentPolicy, and check or clean
 * the texts that end up in resolver settings. The builders at the top make identities,
 * trusted-network entries and domain exceptions, so each table row reads as data. Most tables put
 * the input in the failure message so a failing row can be found. No test shares state with
 * another; each builds its own policy.
 */
#include "core/NetworkPlan.h"

#include <gtest/gtest.h>

#include <set>

namespace Veridane::Core {
namespace {

// Uses the SSID as both Key and Label, so two Wi-Fi identities built here are equal exactly when
// their SSIDs are.
NetworkIdentity Wifi(const std::string& ssid) { return {"wifi", ssid, ssid}; }
// Every wired identity gets the same label, so only the fingerprint key tells two of them apart.
NetworkIdentity Wired(const std::string& fingerprint) { return {"wired", fingerprint, "label"}; }

// Sets only Kind, Key and Status. Status is a Text, so rows can pass an empty string or nullopt to
// cover entries whose status is blank or missing.
TrustedNetworkInfo Network(const std::string& kind, const std::string& key, Text status) {
    TrustedNetworkInfo info;
    info.Kind = kind;
    info.Key = key;
    info.Status = std::move(status);
    return info;
}

// A nullopt domain lets the namespace test include an entry that carries no name at all.
DomainExceptionInfo Exception(Text domain, bool subdomains) {
    DomainExceptionInfo info;
    info.Domain = std::move(domain);
    info.IncludeSubdomains = subdomains;
    return info;
}

// The first three calls must agree: leading and trailing characters around the gateway and MAC are
// trimmed, MAC case is ignored, and an empty or blank third part hashes the same as no third part.
TEST(NetworkPlan, WiredFingerprintHashesTheTrimmedLowerCasedParts) {
    const std::string expected = "e769fbf5e29f92b66dba01c5c9bffe363d04018cc31bc34d9dee0cf25014f559";
    EXPECT_EQ(NetworkPlan::WiredFingerprint(" 192.168.1.1 ", "AA-BB-CC-DD-EE-FF", ""), expected);
    EXPECT_EQ(NetworkPlan::WiredFingerprint("192.168.1.1", "aa-bb-cc-dd-ee-ff", "  "), expected);
    EXPECT_EQ(NetworkPlan::WiredFingerprint("\t192.168.1.1\n", " Aa-bB-cc-DD-ee-FF\xC2\xA0", ""), expected);
    EXPECT_EQ(NetworkPlan::WiredFingerprint("10.0.0.1", "00-11-22-33-44-55", " Corp.LAN "),
              "96a5bd07b2f84792d40251f86ec22bb7eb99b860b233430dc400280165d12b7c");
    // A non-blank third part takes part in the hash, so adding "x" must move the result away from
    // the blank-suffix value.
    EXPECT_NE(NetworkPlan::WiredFingerprint("192.168.1.1", "aa-bb-cc-dd-ee-ff", "x"), expected);
}

TEST(NetworkPlan, FormatMacJoinsLowerCaseHexPairs) {
    // Each byte becomes two lower-case hex digits and the pairs are joined by hyphens. For
    // example, 0x0B gives "0b", a zero byte keeps its leading zero as "00", and a single byte
    // gives "07" with no hyphen.
    const std::uint8_t mac[] = {0xAA, 0x0B, 0xCC, 0x00, 0xEE, 0xFF};
    EXPECT_EQ(NetworkPlan::FormatMac(mac), "aa-0b-cc-00-ee-ff");
    EXPECT_EQ(NetworkPlan::FormatMac({}), "");
    const std::uint8_t one[] = {0x7};
    EXPECT_EQ(NetworkPlan::FormatMac(one), "07");
}

TEST(NetworkPlan, WiredLabelPrefersTheTrimmedSuffixOverTheAdapterName) {
    // The parenthesised part always reads "Ethernet, gateway G", whatever the adapter name is.
    // Only the text before it changes.
    EXPECT_EQ(NetworkPlan::WiredLabel("corp.lan", "Ethernet", "10.0.0.1"), "corp.lan (Ethernet, gateway 10.0.0.1)");
    EXPECT_EQ(NetworkPlan::WiredLabel("  corp.lan ", "Ethernet", "10.0.0.1"), "corp.lan (Ethernet, gateway 10.0.0.1)");
    // A blank suffix falls back to the adapter name, which is used untrimmed. Its trailing blank
    // plus the separator therefore gives two spaces before "(".
    EXPECT_EQ(NetworkPlan::WiredLabel(" ", " Ethernet 2 ", "fe80::1"), " Ethernet 2  (Ethernet, gateway fe80::1)");
    EXPECT_EQ(NetworkPlan::WiredLabel("", "Ethernet", "10.0.0.1"), "Ethernet (Ethernet, gateway 10.0.0.1)");
}

// Wi-Fi keys are matched byte for byte against WifiSsids, so "home" and "Home " both fail. Any
// other kind is matched case-insensitively against WiredFingerprints, and each list is consulted
// only for its own kind.
TEST(NetworkPlan, TrustComparesWifiNamesExactlyAndFingerprintsWithoutCase) {
    AgentPolicy policy;
    // A default AgentPolicy already holds these lists, so push_back works at once. The nullopt
    // entry checks that an empty slot is skipped rather than matched.
    policy.WifiSsids->push_back(std::string("Home"));
    policy.WifiSsids->push_back(std::nullopt);
    policy.WiredFingerprints->push_back(std::string("ABCDEF0123"));
    struct Case {
        NetworkIdentity identity;
        bool trusted;
    };
    const Case cases[] = {
        {Wifi("Home"), true},
        {Wifi("home"), false},
        {Wifi("Home "), false},
        {Wired("abcdef0123"), true},
        {Wired("ABCDEF0123"), true},
        {Wired("abcdef012"), false},
        {{"wifi", "ABCDEF0123", "x"}, false},
        {{"other", "abcdef0123", "x"}, true},  // anything but Wi-Fi is matched as wired
        {{"wired", "Home", "x"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPlan::IsTrusted(c.identity, &policy), c.trusted) << c.identity.ToString();
    EXPECT_FALSE(NetworkPlan::IsTrusted(std::nullopt, &policy));
    EXPECT_FALSE(NetworkPlan::IsTrusted(Wifi("Home"), nullptr));
    // Without a Wi-Fi list no SSID can be trusted, even one that was listed before.
    policy.WifiSsids.reset();
    EXPECT_FALSE(NetworkPlan::IsTrusted(Wifi("Home"), &policy));
}

// An entry counts as pending only when its Status is exactly "pending". "Pending", an empty string
// and a missing status all fail, and the identity's Kind must equal the entry's Kind exactly.
TEST(NetworkPlan, PendingNeedsTheExactStatusAndKind) {
    AgentPolicy policy;
    policy.TrustedNetworks->push_back(Network("wifi", "Cafe", std::string("pending")));
    policy.TrustedNetworks->push_back(Network("wired", "ABCD", std::string("pending")));
    policy.TrustedNetworks->push_back(Network("wifi", "Office", std::string("Pending")));
    policy.TrustedNetworks->push_back(Network("wifi", "Hotel", std::string("")));
    policy.TrustedNetworks->push_back(Network("wifi", "Lobby", std::nullopt));
    policy.TrustedNetworks->push_back(std::nullopt);
    struct Case {
        NetworkIdentity identity;
        bool pending;
    };
    const Case cases[] = {
        {Wifi("Cafe"), true},
        {Wifi("cafe"), false},
        {Wired("abcd"), true},
        {Wired("ABCD"), true},
        {{"Wired", "abcd", "x"}, false},
        {Wifi("Office"), false},
        {Wifi("Hotel"), false},
        {Wifi("Lobby"), false},
        {Wired("Cafe"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPlan::IsPending(c.identity, &policy), c.pending) << c.identity.ToString();
    EXPECT_FALSE(NetworkPlan::IsPending(std::nullopt, &policy));
    EXPECT_FALSE(NetworkPlan::IsPending(Wifi("Cafe"), nullptr));
}

// Names are lower-cased and de-duplicated, and IncludeSubdomains adds a leading dot. Entries that
// fail the host-name check are dropped: "localhost" (one label), "-bad.com", empty, nullopt, and
// the 254-character name whose first label is longer than 63. The rest are sorted by byte value,
// so "." (0x2E) sorts before "9", which sorts before "a".
TEST(NetworkPlan, ExceptionNamespacesAreValidDistinctAndInOrdinalOrder) {
    AgentPolicy policy;
    auto& list = *policy.DomainExceptions;
    // "a.com" and "A.com", both without subdomains, collapse to one "a.com". The same name with
    // subdomains becomes the separate ".a.com".
    list.push_back(Exception(std::string("a.com"), false));
    list.push_back(Exception(std::string("A.com"), false));
    list.push_back(Exception(std::string("a.com"), true));
    list.push_back(Exception(std::string("Mail.Corp.LAN"), true));
    list.push_back(Exception(std::string("9lives.net"), false));
    list.push_back(Exception(std::string("localhost"), false));
    list.push_back(Exception(std::string("-bad.com"), false));
    list.push_back(Exception(std::string(""), false));
    list.push_back(Exception(std::nullopt, true));
    list.push_back(std::nullopt);
    list.push_back(Exception(std::string(250, 'a') + ".com", false));
    const std::vector<std::string> expected = {".a.com", ".mail.corp.lan", "9lives.net", "a.com"};
    EXPECT_EQ(NetworkPlan::ExceptionNamespaces(&policy), expected);
    // A null policy and a policy whose exception list was reset both yield an empty result rather
    // than failing.
    EXPECT_TRUE(NetworkPlan::ExceptionNamespaces(nullptr).empty());
    policy.DomainExceptions.reset();
    EXPECT_TRUE(NetworkPlan::ExceptionNamespaces(&policy).empty());
}

TEST(NetworkPlan, HostNameAlsoLimitsTheWholeTextTo253Characters) {
    // Three 63-character labels, a 61-character label and three dots make 253 characters, the
    // longest name allowed.
    std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd');
    struct Case {
        Text text;
        bool valid;
    };
    // The pattern tolerates one final line feed, but IsHostName also counts that byte. So name253
    // + "\n" (254 characters) fails, while "example.com\n" (12 characters) passes. The
    // 100000-character row has a single label far beyond 63 characters.
    const Case cases[] = {
        {std::string("example.com"), true},
        {std::string("Example.COM"), true},
        {name253, true},
        {name253 + "\n", false},  // the pattern takes it, the length rule does not
        {"x" + name253, false},
        {std::string("example.com\n"), true},
        {std::string(""), false},
        {std::nullopt, false},
        {std::string(100000, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPlan::IsHostName(c.text), c.valid) << c.text.value_or("(none)");
}

// TokenFromTemplate returns the token after /dns-query/ only for a template the token pattern
// accepts. An upper-case token, another path or a non-HTTPS scheme gives nullopt.
TEST(NetworkPlan, TokenFromTemplateAndRedact) {
    EXPECT_EQ(NetworkPlan::TokenFromTemplate(std::string("https://dns.example/dns-query/abcd1234{?dns}")),
              Text("abcd1234"));
    EXPECT_EQ(NetworkPlan::TokenFromTemplate(std::string("https://dns.example/other/abcd1234")), std::nullopt);
    EXPECT_EQ(NetworkPlan::TokenFromTemplate(std::string("https://dns.example/dns-query/ABCD1234")), std::nullopt);
    EXPECT_EQ(NetworkPlan::TokenFromTemplate(std::string("ftp://dns.example/dns-query/abcd1234")), std::nullopt);
    EXPECT_EQ(NetworkPlan::TokenFromTemplate(std::nullopt), std::nullopt);

    // Redact maps a missing text to an empty string, leaves text without a token unchanged, and
    // replaces only the token with the replacement sequence. The host and the trailing address
    // stay readable.
    EXPECT_EQ(NetworkPlan::Redact(std::nullopt), "");
    EXPECT_EQ(NetworkPlan::Redact(std::string("plain text")), "plain text");
    EXPECT_EQ(NetworkPlan::Redact(std::string("Would register https://d.example/dns-query/abcd1234 for 1.1.1.1")),
              "Would register https://d.example/dns-query/\xE2\x80\xA6 for 1.1.1.1");
}

// Passing false checks for an IPv4 literal, true for an IPv6 literal, and the default accepts
// either. The input must be one bare literal: lists, surrounding blanks or line ends, names, zone
// suffixes, IPv4-mapped IPv6 and leading-zero octets all fail. Loopback and link-local addresses
// pass, while the unspecified, 0.x, multicast, 240-and-above and broadcast addresses fail.
TEST(NetworkPlan, AResolverAddressIsOneUnicastLiteralOfItsFamily) {
    struct Case {
        Text text;
        bool v4;
        bool v6;
    };
    for (const auto& [text, v4, v6] : std::initializer_list<Case>{
             {"192.0.2.53", true, false},
             {"127.0.0.1", true, false},
             {"2001:db8::53", false, true},
             {"::1", false, true},
             {"FE80::1", false, true},
             {"192.0.2.53,203.0.113.66", false, false},
             {"192.0.2.53 203.0.113.66", false, false},
             {"192.0.2.53;2001:db8::1", false, false},
             {"192.0.2.53\r\n", false, false},
             {" 192.0.2.53", false, false},
             {"resolver.example", false, false},
             {"abc", false, false},
             {"0.0.0.0", false, false},
             {"0.1.2.3", false, false},
             {"224.0.0.251", false, false},
             {"239.255.255.250", false, false},
             {"240.0.0.1", false, false},
             {"255.255.255.255", false, false},
             {"192.0.2", false, false},
             {"192.0.2.256", false, false},
             {"192.0.2.053", false, false},
             {"::", false, false},
             {"ff02::fb", false, false},
             {"::ffff:192.0.2.53", false, false},
             {"fe80::1%1", false, false},
             {"fe80::1%eth0", false, false},
             {"203.0.113.1\"", false, false},
             {"", false, false},
             {std::nullopt, false, false}}) {
        // Attaches the input to all three expectations below, so a failure names the row it came
        // from.
        SCOPED_TRACE(text.value_or("(none)"));
        EXPECT_EQ(NetworkPlan::IsResolverAddress(text, false), v4);
        EXPECT_EQ(NetworkPlan::IsResolverAddress(text, true), v6);
        EXPECT_EQ(NetworkPlan::IsResolverAddress(text), v4 || v6);
    }
}

TEST(NetworkPlan, ADohTemplateIsAnHttpsUrlWithoutBlanksQuotesOrControlCharacters) {
    struct Case {
        Text text;
        bool ok;
    };
    for (const auto& [text, ok] : std::initializer_list<Case>{
             {"https://dns.example/dns-query/abcdefgh12", true},
             {"https://dns.example/dns-query/abcdefgh12{?dns}", true},
             {"HTTPS://dns.example/dns-query/AbCdEfGh", true},
             {"https://d", true},
             {"https://dns.example:8443/dns-query", true},
             {"http://dns.example/dns-query/abcdefgh12", false},
             {"dns.example/dns-query", false},
             {"https://", false},
             {"https:///path", false},
             {"https://dns.example/a b", false},
             {"https://dns.example/a\tb", false},
             {"https://dns.example/\" udpfallback=yes", false},
             {"https://dns.example/'x'", false},
             {"https://dns.example/dns-query/abcdefgh\r\nline", false},
             {"https://dns.example/\x7F", false},
             {"https://dns.example/caf\xC3\xA9", false},
             {"https://user@dns.example/dns-query", false},
             // The longest address the service may send, and one byte more.
             {"https://dns.example/" + std::string(2048 - 20, 'a'), true},
             {"https://dns.example/" + std::string(2048 - 19, 'a'), false},
             {"", false},
             {std::nullopt, false}})
        EXPECT_EQ(NetworkPlan::IsDohTemplate(text), ok) << text.value_or("(none)");
}

// The fingerprint is 16 hex digits. A missing address and an empty one give the same value, so a
// missing text is hashed as if it were empty.
TEST(NetworkPlan, EntryFingerprintIsTheHashPrefixOfBothTexts) {
    EXPECT_EQ(NetworkPlan::EntryFingerprint(std::string("1.1.1.1"), std::string("https://dns.example/dns-query/abcd1234")),
              "3e73cd471ed71840");
    EXPECT_EQ(NetworkPlan::EntryFingerprint(std::nullopt, std::nullopt), "cbe5cfdf7c2118a9");
    EXPECT_EQ(NetworkPlan::EntryFingerprint(std::string(""), std::nullopt), "cbe5cfdf7c2118a9");
}

// Commas, semicolons, spaces and tabs separate entries, and runs of them produce no empty entries.
// Line feeds only get trimmed at the ends of a piece, so "a\nb" stays one entry.
TEST(NetworkPlan, SplitServersOnCommasBlanksAndSemicolons) {
    struct Case {
        Text text;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {std::string("1.1.1.1, 8.8.8.8;;9.9.9.9"), {"1.1.1.1", "8.8.8.8", "9.9.9.9"}},
        {std::string(" fe80::1 "), {"fe80::1"}},
        {std::string("1.1.1.1\t,\t2.2.2.2"), {"1.1.1.1", "2.2.2.2"}},
        {std::string("a\nb"), {"a\nb"}},  // line breaks are trimmed, not separators
        {std::string(" "), {}},
        {std::string(""), {}},
        {std::string(",;, ;"), {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPlan::SplitServers(c.text), c.servers) << c.text.value_or("(none)");
}

// Each nonce must be 16 characters from a-z and 0-9. With 36^16 possible values, a repeat among
// 200 draws would point to a fixed or repeating source rather than bad luck.
TEST(NetworkPlan, NonceIsSixteenLowerCaseLettersOrDigitsAndVaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string nonce = NetworkPlan::Nonce();
        ASSERT_EQ(nonce.size(), 16u);
        // ASSERT stops the test at the first bad nonce, so one broken generator does not flood the
        // log with 200 failures.
        for (char c : nonce) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << nonce;
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Only ASCII letters and digits are kept, upper-cased, with the letter O read as zero, and the
// result stops at eight characters. For example, "ab-cd o9 12xyz" gives a b c d 0 9 1 2, and "xyz"
// is cut off.
TEST(NetworkPlan, NormalizeCodeKeepsEightLettersOrDigitsWithOAsZero) {
    struct Case {
        std::string typed, code;
    };
    const Case cases[] = {
        {"ab-cd o9 12xyz", "ABCD0912"},
        {"", ""},
        {"abcd", "ABCD"},
        {"oOoO-1234", "00001234"},
        {"\xC3\xA9" "a\xC3\xB6" "b", "AB"},
        {"\xC5\xBF" "abc", "SABC"},  // long s upper-cases to S
        {"\xEF\xBC\xA1" "1", "1"},   // a full-width letter is not ASCII
        {"12345678901234", "12345678"},
        {std::string(100000, '-') + "ab", "AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPlan::NormalizeCode(c.typed), c.code) << c.typed;
}

// Label takes part in equality, so two identities differing only in label case are unequal.
TEST(NetworkIdentity, ComparesAllThreeTextsAndWritesItsTextForm) {
    NetworkIdentity a{"wifi", "Home", "Home"};
    EXPECT_EQ(a, (NetworkIdentity{"wifi", "Home", "Home"}));
    EXPECT_NE(a, (NetworkIdentity{"wifi", "Home", "home"}));
    EXPECT_NE(a, (NetworkIdentity{"wired", "Home", "Home"}));
    EXPECT_EQ(a.ToString(), "NetworkIdentity { Kind = wifi, Key = Home, Label = Home }");
}

}  // namespace
}  // namespace Veridane::Core
