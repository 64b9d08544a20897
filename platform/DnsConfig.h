#pragma once
// Changes to Windows' DNS behaviour, and their reading back: an adapter's DNS servers, the
// encrypted-DNS server table, the program's name-resolution policy rules and the resolver cache.
// Callers that could change the same settings at once serialise themselves. The one thing
// remembered between calls is which rules SyncNrpt last found in place (see there).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/Guid.h"

namespace Veridane::Platform {

// An encrypted-DNS server's entry in the system's table.
struct DohEntryState {
    bool Exists = false;
    std::optional<std::string> Template;  // none when missing or not a string
    std::uint64_t Flags = 0;  // 0 when missing or of another kind
};

// An entry whose template carries a device token.
struct TokenDohEntry {
    std::string Server;
    std::string Template;
    friend bool operator==(const TokenDohEntry&, const TokenDohEntry&) = default;
};

// A name-resolution policy rule of this program.
struct NrptRule {
    std::string Subkey;
    std::vector<std::string> Names;  // empty when missing or not a multi-string
    std::string Servers;  // "GenericDNSServers"; empty when missing or not a string
    friend bool operator==(const NrptRule&, const NrptRule&) = default;
};

namespace DnsConfig {

inline constexpr const char* DohKey = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DohWellKnownServers";
inline constexpr const char* PolicyKey = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
// A policy rule is this program's exactly when its "Comment" is this text or its key's class is.
// The class is stored by the step that creates the key, so a rule cut short before its first
// value is still known as the program's.
inline constexpr const char* RuleComment = "Veridane approved domain exception";
// Bits of an entry's "Flags".
constexpr std::uint64_t AutoUpgradeFlag = 8;
constexpr std::uint64_t UdpFallbackFlag = 4;

// Sets the adapter's DNS servers of one family; "" returns it to the network's own servers.
// True when Windows accepted the setting; a refusal is logged.
[[nodiscard]] bool SetServers(const Os::Guid& interfaceGuid, const std::string& server, bool ipv6);

[[nodiscard]] DohEntryState DohEntry(const std::string& server);
// Every entry whose template carries a device token, in the registry's order.
[[nodiscard]] std::vector<TokenDohEntry> TokenDohEntries();
// Registers the server with the template (encrypted only, no plain fallback) unless its entry
// is already so. True when a registration was attempted, whatever its outcome.
bool EnsureDoh(const std::string& server, const std::string& dohTemplate);
void RemoveDoh(const std::string& server);

[[nodiscard]] std::vector<NrptRule> OurNrptRules();
// Keeps one rule per namespace sending it to the servers; with no servers, none. True when the
// program's rules were removed or written. Rules read back and found in place are not read
// again while a watch on the policy key has seen no change there and the same namespaces and
// servers are asked for; any change, by any program, or a watch that cannot tell, means reading.
bool SyncNrpt(const std::vector<std::string>& namespaces, const std::vector<std::string>& servers);
// Makes the next SyncNrpt read the rules whatever it found before; an agent's start does so.
void ForgetConfirmedRules();
void RemoveNrpt();

// Empties the resolver cache; a failure is logged.
void Flush();

// The steps the operations above are made of.

// Runs the system's netsh with the argument text; true when it exited with 0. Failures are
// logged, with any device token in the tool's output hidden.
bool Netsh(const std::string& arguments);
// "dns <verb> encryption server=... dohtemplate=... autoupgrade=yes udpfallback=no".
[[nodiscard]] std::string RegisterCommand(const std::string& verb, const std::string& server,
                                          const std::string& dohTemplate);
// "dns delete encryption server=... protocol=doh".
[[nodiscard]] std::string DeleteCommand(const std::string& server);

}  // namespace DnsConfig

}  // namespace Veridane::Platform
