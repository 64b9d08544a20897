#include "platform/DnsConfig.h"

#include <algorithm>
#include <mutex>

#include "core/Log.h"
#include "core/NetworkPlan.h"
#include "os/Registry.h"
#include "platform/NetworkSystem.h"

namespace Veridane::Platform::DnsConfig {

namespace {

using Core::NetworkPlan;
namespace Log = Core::Log;

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += separator;
        joined += items[i];
    }
    return joined;
}

std::string Trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The first two words of the argument text, split at single blanks: "dns add".
std::string FirstTwoWords(const std::string& arguments) {
    size_t first = arguments.find(' ');
    if (first == std::string::npos) return arguments + " ";
    size_t second = arguments.find(' ', first + 1);
    return arguments.substr(0, second);
}

std::string EntryKey(const std::string& server) { return std::string(DohKey) + "\\" + server; }

bool IsRight(const DohEntryState& entry, const std::string& dohTemplate) {
    return entry.Exists && entry.Template == dohTemplate && (entry.Flags & AutoUpgradeFlag) != 0 &&
           (entry.Flags & UdpFallbackFlag) == 0;
}

bool Register(const std::string& server, const std::string& dohTemplate, bool exists) {
    if (!exists) return Netsh(RegisterCommand("add", server, dohTemplate));
    if (Netsh(RegisterCommand("set", server, dohTemplate))) return true;
    // An entry that "set" cannot change is replaced.
    static_cast<void>(Netsh(DeleteCommand(server)));
    return Netsh(RegisterCommand("add", server, dohTemplate));
}

// A rule of the program as the listing found it, with the key that found it, open to delete it
// through when it is to go.
struct FoundRule {
    NrptRule Rule;
    Os::RegistryKey Key;
};

// The own rules already send exactly the wanted namespaces, one rule each, to the servers.
bool RulesMatch(const std::vector<FoundRule>& own, std::vector<std::string> wanted,
                const std::vector<std::string>& servers) {
    if (own.size() != wanted.size()) return false;
    std::vector<std::string> names;
    for (const auto& [rule, key] : own) {
        if (rule.Names.size() != 1 || NetworkPlan::SplitServers(rule.Servers) != servers) return false;
        names.push_back(rule.Names.front());
    }
    // Compared as whole collections, so two rules of one namespace do not hide a missing one.
    std::sort(names.begin(), names.end());
    std::sort(wanted.begin(), wanted.end());
    return names == wanted;
}

// The wanted rules last read back and found in place, with the watch on the policy key that was
// set up before that reading: while the watch has seen no change, they are in place still.
struct Confirmed {
    std::vector<std::string> Namespaces;
    std::vector<std::string> Servers;
    Os::RegistryWatch Watch;
};

std::mutex confirmedLock;
std::optional<Confirmed> confirmed;

// The program's rules under the open policy key, each key opened also to be deleted when
// `toDelete`. The listing gives each key's class, so a rule marked by it needs no read of its
// comment, and is opened to be deleted at once; any other key is opened to be read, and only
// one whose comment makes it the program's is opened again to be deleted: another program's
// rule is never held with the right to delete it.
std::vector<FoundRule> OwnRules(const Os::RegistryKey& policy, bool toDelete) {
    std::vector<FoundRule> rules;
    for (const auto& [subkey, keyClass] : policy.Subkeys()) {
        bool marked = keyClass == RuleComment;
        auto key = toDelete && marked ? policy.OpenSubkeyToDelete(subkey) : policy.OpenSubkey(subkey);
        if (!key || (!marked && key->ReadString("Comment") != RuleComment)) continue;
        NrptRule rule{subkey, key->ReadMultiString("Name").value_or(std::vector<std::string>{}),
                      key->ReadString("GenericDNSServers").value_or("")};
        if (toDelete && !marked) key = policy.OpenSubkeyToDelete(subkey);
        if (key) rules.push_back({std::move(rule), std::move(*key)});
    }
    return rules;
}

// Deletes the rules, as read before, each through the key that found it, which is let go of
// then; a rule that cannot be deleted is logged and the others still go.
void Remove(std::vector<FoundRule> rules) {
    for (auto& found : rules) {
        Os::RegistryKey key = std::move(found.Key);
        try {
            key.Delete();
        } catch (const std::exception& error) {
            Log::Error("Could not remove NRPT rule " + found.Rule.Subkey, error);
        }
    }
}

}  // namespace

bool SetServers(const Os::Guid& interfaceGuid, const std::string& server, bool ipv6) {
    std::uint32_t result = NetworkSystem::SetInterfaceDns(interfaceGuid, server, ipv6);
    if (result == 0) return true;
    Log::Warn("SetInterfaceDnsSettings(" + interfaceGuid.Braced() + ", '" + server + "', v6=" + (ipv6 ? "True" : "False") +
              ") failed with " + std::to_string(result));
    return false;
}

DohEntryState DohEntry(const std::string& server) {
    DohEntryState entry;
    // A server's entry is one key directly below the table.
    if (server.empty() || server.find('\\') != std::string::npos) return entry;
    auto key = Os::RegistryKey::Open(EntryKey(server));
    if (!key) return entry;
    entry.Exists = true;
    entry.Template = key->ReadString("Template");
    if (auto flags = key->Read("Flags")) {
        if (auto* qword = std::get_if<std::uint64_t>(&*flags)) entry.Flags = *qword;
        else if (auto* dword = std::get_if<std::uint32_t>(&*flags)) entry.Flags = *dword;
    }
    return entry;
}

std::vector<TokenDohEntry> TokenDohEntries() {
    std::vector<TokenDohEntry> entries;
    auto table = Os::RegistryKey::Open(DohKey);
    if (!table) return entries;
    for (const auto& server : table->SubkeyNames()) {
        auto key = table->OpenSubkey(server);
        if (!key) continue;
        auto dohTemplate = key->ReadString("Template");
        if (dohTemplate && NetworkPlan::TokenFromTemplate(dohTemplate)) entries.push_back({server, *dohTemplate});
    }
    return entries;
}

bool EnsureDoh(const std::string& server, const std::string& dohTemplate) {
    DohEntryState entry = DohEntry(server);
    if (IsRight(entry, dohTemplate)) return false;
    if (!NetworkPlan::IsResolverAddress(server) || !NetworkPlan::IsDohTemplate(dohTemplate)) {
        Log::Warn("Encrypted DNS was not registered: the server is not an IP address or the template is not a plain https URL.");
        return false;
    }
    bool registered = Register(server, dohTemplate, entry.Exists);
    Log::Write("info", (registered ? "Encrypted DNS registered for " : "Could not register encrypted DNS for ") + server);
    return true;
}

void RemoveDoh(const std::string& server) {
    if (!DohEntry(server).Exists) return;
    if (!NetworkPlan::IsResolverAddress(server)) {
        Log::Warn("Encrypted DNS was not removed: the server is not an IP address.");
        return;
    }
    static_cast<void>(Netsh(DeleteCommand(server)));
}

std::vector<NrptRule> OurNrptRules() {
    std::vector<NrptRule> rules;
    if (auto policy = Os::RegistryKey::Open(PolicyKey))
        for (auto& found : OwnRules(*policy, false)) rules.push_back(std::move(found.Rule));
    return rules;
}

bool SyncNrpt(const std::vector<std::string>& namespaces, const std::vector<std::string>& servers) {
    static const std::vector<std::string> none;
    // Without servers to send them to, exceptions cannot be kept.
    const std::vector<std::string>& wanted = servers.empty() ? none : namespaces;
    std::lock_guard guard(confirmedLock);
    if (confirmed && confirmed->Namespaces == wanted && confirmed->Servers == servers && confirmed->Watch.Unchanged())
        return false;
    confirmed.reset();
    // Set up before the reading, so that a change made while reading is not missed.
    Os::RegistryWatch watch = Os::RegistryWatch::Start(PolicyKey);
    // One open of the policy key, through which the rules are read once, removed and written.
    // Should another program delete the key meanwhile, what follows through it fails, and the
    // next check, reading again, writes the rules anew.
    auto policy = Os::RegistryKey::OpenForChanges(PolicyKey);
    std::vector<FoundRule> own = policy ? OwnRules(*policy, true) : std::vector<FoundRule>{};
    if (RulesMatch(own, wanted, servers)) {
        confirmed = Confirmed{wanted, servers, std::move(watch)};
        return false;
    }
    // The rules written below change the key too: the next call reads them back before trusting them.
    bool removed = !own.empty();
    Remove(std::move(own));
    if (wanted.empty()) return removed;
    if (!policy) policy = Os::RegistryKey::Create(PolicyKey);
    std::string serversText = Join(servers, ";");
    for (const auto& name : wanted) {
        // Marked as the program's from its creation, and by "Comment" from its first value; "Name"
        // comes last, so that a rule cut short matches nothing, and the next check, finding it
        // out of place, removes it and writes it again.
        policy->Write(Os::Guid::Random().Braced(),
                      {
                          {"Comment", std::string(RuleComment)},
                          {"Version", std::uint32_t{2}},
                          {"GenericDNSServers", serversText},
                          {"ConfigOptions", std::uint32_t{8}},
                          {"IPSECCARestriction", std::string()},
                          {"DisplayName", std::string()},
                          {"Name", std::vector<std::string>{name}},
                      },
                      RuleComment);
    }
    Log::Write("info", "Domain exceptions now use the network's DNS: " + Log::JoinBounded(wanted));
    return true;
}

void ForgetConfirmedRules() {
    std::lock_guard guard(confirmedLock);
    confirmed.reset();
}

void RemoveNrpt() {
    if (auto policy = Os::RegistryKey::Open(PolicyKey)) Remove(OwnRules(*policy, true));
}

void Flush() {
    try {
        NetworkSystem::FlushResolverCache();
    } catch (const std::exception& error) {
        Log::Error("DNS cache flush failed", error);
    }
}

bool Netsh(const std::string& arguments) {
    try {
        NetworkSystem::ToolRun run = NetworkSystem::RunNetsh(arguments);
        if (run.TimedOut) return false;
        if (run.ExitCode == 0) return true;
        // The tool echoes its arguments, which carry the device's template.
        Log::Warn("netsh " + FirstTwoWords(arguments) + " exited " + std::to_string(static_cast<std::int32_t>(run.ExitCode)) +
                  ": " + NetworkPlan::Redact(Trim(run.Output)));
        return false;
    } catch (const std::exception& error) {
        Log::Error("netsh failed", error);
        return false;
    }
}

std::string RegisterCommand(const std::string& verb, const std::string& server, const std::string& dohTemplate) {
    return "dns " + verb + " encryption server=" + server + " dohtemplate=" + dohTemplate +
           " autoupgrade=yes udpfallback=no";
}

std::string DeleteCommand(const std::string& server) { return "dns delete encryption server=" + server + " protocol=doh"; }

}  // namespace Veridane::Platform::DnsConfig
