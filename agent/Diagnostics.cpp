/*
 * Assembles the plain-text support report and writes it to the parent's console. Build calls the
 * section writers in a fixed order: version and Windows build, service, code signature, config,
 * adapters, encrypted-DNS entries, then domain-exception rules. Each section appends to one
 * Report, whose Line escapes the text and ends it with CR LF. ConfigLines probes config.json
 * before loading it, so a missing or unreadable file gives one explanatory line instead of the
 * defaults the store would load. Names from the adapters and the config pass through Name, which
 * bounds them as the status does.
 */
#include "agent/Diagnostics.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/MonitorAgent.h"
#include "base/DateTime.h"
#include "base/Version.h"
#include "core/AgentRecords.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/NetworkPlan.h"
#include "core/ServiceText.h"
#include "os/Files.h"
#include "os/SystemInfo.h"
#include "platform/Adapters.h"
#include "platform/Authenticode.h"
#include "platform/ConsoleOutput.h"
#include "platform/DnsConfig.h"
#include "platform/Processes.h"
#include "platform/ServiceHost.h"

namespace Veridane::Agent::Diagnostics {

namespace {

using Core::Text;
namespace Adapters = Platform::Adapters;
namespace DnsConfig = Platform::DnsConfig;

// Names in the report come from outside: an SSID is whatever a nearby access point sends, a
// DNS suffix whatever DHCP hands out. Each line is escaped so that no text can forge a line of
// the report or steer the terminal it is printed on, and, since the report is read where it is
// pasted, more strictly than the log: a name that holds the text of an escape or a mark that
// reorders what follows it reads back as the one text it was.
class Report {
public:
    // Escaping comes first, so the text cannot end its line early; only the CR LF added here
    // separates lines.
    void Line(std::string_view text) {
        text_ += Core::Log::Escape(text, Core::Log::Escaping::Reversible);
        text_ += "\r\n";
    }
    // Moves the accumulated text out; meant to be called once, after the last line.
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

std::string Flag(bool value) { return value ? "True" : "False"; }
std::string OnOff(bool value) { return value ? "on" : "off"; }
std::string OrDash(const Text& text) { return text ? *text : "-"; }
// A name as the status shows it: a few hundred characters at most.
std::string Name(std::string_view text) { return *Core::ServiceText::Bound(std::string(text)); }
std::string NameOrDash(const Text& text) { return text ? Name(*text) : "-"; }

// "2026-03-02 12:00:00Z"; nothing for an absent time.
std::string Utc(const std::optional<Base::DateTimeOffset>& time) {
    // An absent time gives an empty string, so "off since " with no OffSince ends with nothing
    // after it.
    if (!time) return {};
    Base::CivilTime c = Base::ToCivil(time->UtcTicks);
    char text[32];
    // Every field is zero-padded to a fixed width, which gives the form shown above for any
    // four-digit year.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", c.Year, c.Month, c.Day, c.Hour, c.Minute,
                  c.Second);
    return text;
}

// Items are separated by ", "; an empty list gives an empty string, which the callers print as
// "[]".
std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

std::string Hex8(std::int32_t status) {
    char text[16];
    // The cast keeps the bits and drops the sign, so a negative status such as -1 prints FFFFFFFF
    // rather than a minus sign.
    std::snprintf(text, sizeof text, "%08X", static_cast<std::uint32_t>(status));
    return text;
}

std::string ServiceLine() {
    // A nonzero process id means the service is running; zero falls through to whether it is
    // installed at all.
    if (std::uint32_t pid = Platform::ServiceHost::ProcessId()) return "running (pid " + std::to_string(pid) + ")";
    return Platform::ServiceHost::Installed() ? "installed, not running" : "not installed";
}

std::string SignatureLine() {
    Core::CodeSignature signature = Platform::Authenticode::Check(Platform::Processes::CurrentImagePath().value_or(""));
    // Three outcomes: unsigned, signed but failing verification with its status in hex, or the
    // signer's subject.
    if (!signature.Signed) return "none, so updates are checked by their SHA-256 alone";
    if (!signature.Valid) return "does not verify (0x" + Hex8(signature.Status) + ")";
    return signature.Subject.value_or("");
}

enum class ConfigFile { Missing, NotReadable, Readable };

// A missing file and one the caller may not read are told apart; any other failure reads as
// the defaults, as the store's own load does.
ConfigFile Probe(const std::string& path) {
    // The whole file is read and discarded; only whether the read succeeds, and how it fails,
    // matters.
    try {
        (void)Os::Files::ReadAll(path);
        return ConfigFile::Readable;
    } catch (const Os::FileAccessDenied&) {
        return ConfigFile::NotReadable;
    } catch (const Os::FileError& error) {
        // Only not-found counts as missing; any other file error counts as readable, so the Load
        // below produces the defaults and they are what gets reported.
        return error.NotFound() ? ConfigFile::Missing : ConfigFile::Readable;
    }
}

void ConfigLines(Report& report) {
    std::string path = Os::Files::Join(Core::ConfigStore::Directory(), "config.json");
    switch (Probe(path)) {
        // A missing file is reported as not linked, and no other config line follows.
        case ConfigFile::Missing: report.Line("Config: none (not linked)"); return;
        case ConfigFile::NotReadable:
            report.Line("Config: not readable; run from an administrator terminal to include it");
            return;
        case ConfigFile::Readable: break;
    }
    Core::AgentConfig config = Core::ConfigStore::Load();
    Core::UpdateState update = Core::ConfigStore::LoadUpdateState();
    report.Line("Config:");
    report.Line("  linked: " + Flag(config.Linked()) + (config.Adopted ? " (adopted, unconfirmed)" : "") +
                ", device: " + NameOrDash(config.DeviceName) + ", owner: " + NameOrDash(config.OwnerName));
    std::string monitoring = config.MonitoringEnabled ? "on" : "off since " + Utc(config.OffSince);
    // A pending report prints its Enabled flag as on or off; none prints "no".
    std::string pending = config.PendingReport ? OnOff(config.PendingReport->Enabled) : "no";
    report.Line("  monitoring: " + monitoring + ", group report pending: " + pending);
    // The DoH template is printed only through Redact, and an IPv6 server, when present, follows
    // the IPv4 one after a slash.
    report.Line("  server: " + OrDash(config.Server) + (config.ServerV6 ? " / " + *config.ServerV6 : "") +
                ", plain DNS: " + Flag(config.PlainDns) + ", DoH: " + Core::NetworkPlan::Redact(config.DohUrl));
    report.Line("  control plane: " + config.BaseUrl.value_or(std::string(BuiltInBaseUrl)) + " (pinned " +
                OrDash(config.PolicyIp) + ")");
    // Installing names the version and its start time; otherwise "idle", followed by the last
    // attempt, the failure count and, when set, the retry time.
    std::string updates = update.Installing
                              ? "installing " + *update.Installing + " since " + Utc(update.InstallStartedAt)
                              : "idle";
    updates += ", last tried: " + OrDash(update.Attempted) + ", failures in a row: " + std::to_string(update.Failures);
    if (update.RetryAfter) updates += ", next try after " + Utc(update.RetryAfter);
    report.Line("  automatic updates: " + updates);
}

std::string NetworkText(const Platform::AdapterInfo& adapter) {
    std::optional<Core::NetworkIdentity> identity = Adapters::Identify(adapter);
    // An adapter that Identify cannot place reads "not identified".
    if (!identity) return "not identified";
    if (identity->Kind == "wifi") return "Wi-Fi \"" + Name(identity->Key) + "\"";
    // A Wi-Fi network is shown by its key in quotes; any other kind by its label and only the
    // first 12 bytes of its key, followed by a trailing mark.
    return Name(identity->Label) + ", fingerprint " + identity->Key.substr(0, 12) + "\xE2\x80\xA6";
}

void AdapterLines(Report& report) {
    std::optional<std::int32_t> defaultRoute = Adapters::DefaultRouteIfIndex();
    // Without a default route the index prints "none", and no adapter below gets the ", default
    // route" mark, since an empty optional equals no index.
    report.Line("Default route interface: " + (defaultRoute ? std::to_string(*defaultRoute) : "none"));
    std::vector<Platform::AdapterInfo> adapters = Adapters::Active();
    report.Line(adapters.empty() ? "Adapters: none connected" : "Adapters:");
    for (const auto& adapter : adapters) {
        report.Line("  " + Name(adapter.Name) + " (index " + std::to_string(adapter.IfIndex) + ", " +
                    (adapter.Wifi ? "Wi-Fi" : "wired") +
                    (defaultRoute == adapter.IfIndex ? ", default route" : "") + ")");
        report.Line("    network: " + NetworkText(adapter));
        report.Line("    gateway: " + OrDash(adapter.Gateway) +
                    ", DNS suffix: " + (adapter.DnsSuffix.empty() ? "-" : Name(adapter.DnsSuffix)));
        // Each family's static list is read separately; an adapter with none shows "[]".
        report.Line("    static DNS: IPv4 [" + Joined(Adapters::StaticDnsServers(adapter.Guid, false)) + "], IPv6 [" +
                    Joined(Adapters::StaticDnsServers(adapter.Guid, true)) + "]");
        report.Line("    network's own DNS: [" + Joined(Adapters::NetworkDnsServers(adapter.Guid)) + "]");
    }
}

void EncryptedDnsLines(Report& report) {
    std::vector<Platform::TokenDohEntry> entries = DnsConfig::TokenDohEntries();
    report.Line(entries.empty() ? "Encrypted DNS entries with a device token: none"
                                : "Encrypted DNS entries with a device token:");
    for (const auto& entry : entries) {
        // An entry removed since the listing reads as no flags.
        std::uint64_t flags = DnsConfig::DohEntry(entry.Server).Flags;
        // Each flag is tested by its own bit, so an entry that has vanished since the listing
        // shows both off.
        report.Line("  " + entry.Server + " -> " + Core::NetworkPlan::Redact(entry.Template) + " (auto-upgrade " +
                    OnOff(flags & DnsConfig::AutoUpgradeFlag) + ", plaintext fallback " +
                    OnOff(flags & DnsConfig::UdpFallbackFlag) + ")");
    }
}

void RuleLines(Report& report) {
    std::vector<Platform::NrptRule> rules = DnsConfig::OurNrptRules();
    report.Line(rules.empty() ? "Domain exception rules: none" : "Domain exception rules:");
    for (const auto& rule : rules) report.Line("  " + Joined(rule.Names) + " -> " + rule.Servers);
}

}  // namespace

// Sections are written in this fixed order; each adds at least one line even when it has nothing
// to list.
std::string Build() {
    Report report;
    report.Line("Veridane " + std::string(Base::ProgramVersion) + " on Windows build " +
                std::to_string(Os::SystemInfo::BuildNumber()));
    report.Line("Service: " + ServiceLine());
    report.Line("Code signature: " + SignatureLine());
    ConfigLines(report);
    AdapterLines(report);
    EncryptedDnsLines(report);
    RuleLines(report);
    return report.Take();
}

int Run() {
    // The whole report is built before anything is written, and the exit code does not depend on
    // what it holds.
    Platform::ConsoleOutput::WriteToParent(Build());
    return 0;
}

}  // namespace Veridane::Agent::Diagnostics
