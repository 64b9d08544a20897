#pragma once
// Pure rules about networks and DNS texts: which network an adapter is on, whether the policy
// trusts it, which domain exceptions become name-resolution namespaces, the device token in an
// encrypted-DNS template, and the small text forms the agent keeps or shows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/AgentRecords.h"

namespace Veridane::Core {

// The network an adapter is on. Kind is "wifi" or "wired"; Key is the Wi-Fi name (or profile)
// or the wired fingerprint; Label is what the user sees.
struct NetworkIdentity {
    std::string Kind;
    std::string Key;
    std::string Label;

    friend bool operator==(const NetworkIdentity&, const NetworkIdentity&) = default;
    // "NetworkIdentity { Kind = wifi, Key = Home, Label = Home }"
    std::string ToString() const;
};

class NetworkPlan {
public:
    static constexpr std::string_view WifiKind = "wifi";
    static constexpr std::string_view WiredKind = "wired";

    // SHA-256 of "gateway|mac|suffix" (each trimmed and lower-cased), as 64 lower-case hex digits.
    static std::string WiredFingerprint(std::string_view gatewayAddress, std::string_view gatewayMac,
                                        std::string_view dnsSuffix);
    // "aa-bb-cc-dd-ee-ff"
    static std::string FormatMac(std::span<const std::uint8_t> address);
    // "corp.lan (Ethernet, gateway 10.0.0.1)", or the adapter's name when it has no suffix.
    static std::string WiredLabel(std::string_view dnsSuffix, std::string_view adapterName,
                                  std::string_view gatewayAddress);

    static bool IsTrusted(const std::optional<NetworkIdentity>& identity, const AgentPolicy* policy);
    // The group has been asked to trust this network and has not answered yet.
    static bool IsPending(const std::optional<NetworkIdentity>& identity, const AgentPolicy* policy);

    // The distinct valid exception domains, lower case, "." in front when subdomains are
    // included, in ordinal order.
    static std::vector<std::string> ExceptionNamespaces(const AgentPolicy* policy);
    static bool IsHostName(const Text& text);

    // The device token inside an encrypted-DNS template; none when the template has another form.
    static Text TokenFromTemplate(const Text& dohTemplate);
    // The text with every device token in a "/dns-query/" path hidden; empty for none.
    static std::string Redact(const Text& text);
    // 16 lower-case hex digits that stand for a registration without keeping its template.
    static std::string EntryFingerprint(const Text& serverAddress, const Text& dohTemplate);

    // A resolver address as the service may hand it out and the DNS settings take it: exactly
    // one literal of a unicast address of the family, with nothing around it (no list, host
    // name, zone or line break). Unspecified, multicast and reserved addresses are refused.
    static bool IsResolverAddress(const Text& text, bool ipv6);
    // Either family.
    static bool IsResolverAddress(const Text& text);
    // An encrypted-DNS template that may be stored, registered and probed: an absolute https
    // URL of printable ASCII without blanks or quotes (it reaches netsh's command line and
    // carries the device token), no longer than any address the service may send.
    static bool IsDohTemplate(const Text& text);

    // Addresses separated by commas, blanks or semicolons, in order, without empty pieces.
    static std::vector<std::string> SplitServers(const Text& text);
    // 16 random lower-case letters and digits.
    static std::string Nonce();
    // A typed link code in upper case, letters and digits only, "O" read as zero, at most 8.
    static std::string NormalizeCode(std::string_view typed);
};

}  // namespace Veridane::Core
