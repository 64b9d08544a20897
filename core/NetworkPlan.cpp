/*
 * Decides from a policy whether the current network is trusted or awaiting trust, and holds the
 * keys and checks the network code uses: hashed wired fingerprints and labels, tests for resolver
 * addresses, DoH templates and host names, and the policy's domain exceptions. Wired keys are
 * SHA-256 hex over normalized gateway and suffix fields and match ignoring case; Wi-Fi keys match
 * exactly. Nonces and typed codes are shaped here too.
 */
#include "core/NetworkPlan.h"

#include <algorithm>
#include <array>

#include "base/HttpUrl.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "core/ServiceText.h"
#include "core/TextPatterns.h"
#include "os/Crypto.h"
#include "os/Resolver.h"

namespace Veridane::Core {

namespace {

std::string Sha256Hex(std::string_view text) {
    auto digest = Os::Crypto::Sha256(text);
    return Os::Crypto::Hex(digest);
}

std::string Normalized(std::string_view text) {
    // Trimmed and lowercased culture-invariantly, so " AA-BB " and "aa-bb" hash alike.
    return Base::UnicodeText::ToLowerInvariant(Base::UnicodeText::Trim(text));
}

bool IsUnicast(const Os::IpAddress& address) {
    const auto& b = address.Bytes;
    if (!address.V6) return b[0] != 0 && b[0] < 224;  // not "this network", multicast or reserved
    if (b[0] == 0xFF) return false;                      // multicast
    bool leadingZeros = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    bool unspecified = leadingZeros && std::all_of(b.begin() + 10, b.end(), [](std::uint8_t x) { return x == 0; });
    // An IPv4-mapped address is an IPv4 server in disguise.
    bool mapped = leadingZeros && b[10] == 0xFF && b[11] == 0xFF;
    return !unspecified && !mapped;
}

}  // namespace

std::string NetworkIdentity::ToString() const {
    return "NetworkIdentity { Kind = " + Kind + ", Key = " + Key + ", Label = " + Label + " }";
}

std::string NetworkPlan::WiredFingerprint(std::string_view gatewayAddress, std::string_view gatewayMac,
                                          std::string_view dnsSuffix) {
    return Sha256Hex(Normalized(gatewayAddress) + "|" + Normalized(gatewayMac) + "|" + Normalized(dnsSuffix));
}

std::string NetworkPlan::FormatMac(std::span<const std::uint8_t> address) {
    std::string out;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i) out += '-';
        // Two hex digits per byte, joined with '-': a six-byte address gives "xx-xx-xx-xx-xx-xx".
        out += Os::Crypto::Hex(address.subspan(i, 1));
    }
    return out;
}

std::string NetworkPlan::WiredLabel(std::string_view dnsSuffix, std::string_view adapterName,
                                    std::string_view gatewayAddress) {
    std::string_view suffix = Base::UnicodeText::Trim(dnsSuffix);
    std::string label(suffix.empty() ? adapterName : suffix);
    return label + " (Ethernet, gateway " + std::string(gatewayAddress) + ")";
}

bool NetworkPlan::IsTrusted(const std::optional<NetworkIdentity>& identity, const AgentPolicy* policy) {
    if (!identity || !policy) return false;
    bool wifi = identity->Kind == WifiKind;
    const List<std::string>& keys = wifi ? policy->WifiSsids : policy->WiredFingerprints;
    // No identity, no policy or an absent list means untrusted; null entries inside the list never
    // match.
    if (!keys) return false;
    return std::any_of(keys->begin(), keys->end(), [&](const std::optional<std::string>& key) {
        // Wi-Fi names compare exactly, case included; wired fingerprints compare ignoring case.
        return key && (wifi ? *key == identity->Key : Base::UnicodeText::EqualsIgnoreCase(*key, identity->Key));
    });
}

bool NetworkPlan::IsPending(const std::optional<NetworkIdentity>& identity, const AgentPolicy* policy) {
    if (!identity || !policy || !policy->TrustedNetworks) return false;
    bool wifi = identity->Kind == WifiKind;
    return std::any_of(policy->TrustedNetworks->begin(), policy->TrustedNetworks->end(),
                       [&](const std::optional<TrustedNetworkInfo>& network) {
                           // Only an entry marked "pending", of the identity's kind and with a
                           // key, counts; keys match by the same rule as in IsTrusted.
                           if (!network || network->Status != "pending" || network->Kind != identity->Kind ||
                               !network->Key)
                               return false;
                           return wifi ? *network->Key == identity->Key
                                       : Base::UnicodeText::EqualsIgnoreCase(*network->Key, identity->Key);
                       });
}

std::vector<std::string> NetworkPlan::ExceptionNamespaces(const AgentPolicy* policy) {
    std::vector<std::string> namespaces;
    if (!policy || !policy->DomainExceptions) return namespaces;
    for (const auto& exception : *policy->DomainExceptions) {
        if (!exception || !IsHostName(exception->Domain)) continue;
        std::string domain = Base::UnicodeText::ToLowerInvariant(*exception->Domain);
        // A leading dot marks that subdomains are included: "Example.com" with subdomains becomes
        // ".example.com".
        namespaces.push_back(exception->IncludeSubdomains ? "." + domain : domain);
    }
    // Names are already lowercased, so sort and unique also drop duplicates that differed only in
    // case.
    std::sort(namespaces.begin(), namespaces.end());
    namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
    return namespaces;
}

bool NetworkPlan::IsHostName(const Text& text) {
    // Only ASCII can match, so a text of more than 253 bytes has more than 253 characters or
    // fails the pattern anyway.
    if (!text || text->empty() || text->size() > 253) return false;
    return TextPatterns::HostNameRegex.IsMatch(*text);
}

Text NetworkPlan::TokenFromTemplate(const Text& dohTemplate) {
    if (!dohTemplate) return std::nullopt;
    auto token = TextPatterns::TemplateRegex.Match(*dohTemplate);
    if (!token) return std::nullopt;
    return std::string(*token);
}

std::string NetworkPlan::Redact(const Text& text) {
    if (!text) return {};
    return TextPatterns::TokenInPathRegex.Replace(*text, TextPatterns::TokenReplacement);
}

std::string NetworkPlan::EntryFingerprint(const Text& serverAddress, const Text& dohTemplate) {
    // A missing value counts as empty text, so a missing template and "" give the same
    // 16-hex-digit prefix.
    return Sha256Hex(serverAddress.value_or("") + "|" + dohTemplate.value_or("")).substr(0, 16);
}

bool NetworkPlan::IsResolverAddress(const Text& text, bool ipv6) {
    if (!text) return false;
    // Only the characters of a plain literal: no zone, blank, separator or line break.
    bool plain = !text->empty() && std::all_of(text->begin(), text->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
    if (!plain) return false;
    auto address = Os::IpAddress::Parse(*text);
    // The literal must also parse in the requested family and be unicast, so an IPv4-mapped IPv6
    // literal is refused.
    return address && address->V6 == ipv6 && IsUnicast(*address);
}

bool NetworkPlan::IsResolverAddress(const Text& text) { return IsResolverAddress(text, false) || IsResolverAddress(text, true); }

bool NetworkPlan::IsDohTemplate(const Text& text) {
    constexpr std::string_view Scheme = "https://";
    if (!text || text->size() <= Scheme.size() || text->size() > ServiceText::MaxUrlBytes ||
        !Base::Utf8::EqualsIgnoreCaseAscii(std::string_view(*text).substr(0, Scheme.size()), Scheme))
        return false;
    bool printable = std::all_of(text->begin(), text->end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Spaces, controls, quotes and non-ASCII bytes are refused before any parsing.
        return byte > 0x20 && byte < 0x7F && c != '"' && c != '\'';
    });
    if (!printable) return false;
    auto url = Base::HttpUrl::Parse(*text);
    // Text that passes these checks must still parse as a URL, use a secure scheme and name a
    // host.
    return url && url->Secure() && !url->Host.empty();
}

std::vector<std::string> NetworkPlan::SplitServers(const Text& text) {
    std::vector<std::string> servers;
    if (!text) return servers;
    std::string_view rest = *text;
    while (true) {
        // Commas, spaces and semicolons all separate; pieces that are empty after trimming are
        // dropped, so "a, b;;c" gives a, b and c.
        size_t cut = rest.find_first_of(", ;");
        std::string_view piece = Base::UnicodeText::Trim(rest.substr(0, cut));
        if (!piece.empty()) servers.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return servers;
}

std::string NetworkPlan::Nonce() {
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 16> bytes{};
    Os::Crypto::RandomBytes(bytes);
    std::string nonce;
    // Each of the sixteen random bytes picks one of 36 characters by its remainder.
    for (std::uint8_t b : bytes) nonce += alphabet[b % alphabet.size()];
    return nonce;
}

std::string NetworkPlan::NormalizeCode(std::string_view typed) {
    std::string code;
    for (char c : Base::UnicodeText::ToUpperInvariant(typed)) {
        // Stops once eight characters are kept; the letter O becomes zero and anything other than
        // a digit or A to Z is dropped, so "ab-c o12" gives "ABC012".
        if (code.size() == 8) break;
        if (c == 'O') c = '0';
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) code += c;
    }
    return code;
}

}  // namespace Veridane::Core
