// The diagnostics report, read off the simulated machine line by line.
#include "agent/Diagnostics.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "os/simulated/SimulatedRegistry.h"
#include "platform/DnsConfig.h"
#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedService.h"
#include "platform/simulated/SimulatedTrust.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Agent::Testing {
namespace {

// Fixture on top of AgentTest. It adds a reset of the simulated service, process list and trust
// store before every test, and a helper for a fully populated configuration.
class DiagnosticsTest : public AgentTest {
protected:
    // The simulations are static, so they are reset here to keep an install state, pid or
    // signature from one test out of the next. The executable then gets an unsigned signature with
    // a nonzero status. Tests that do not override it expect the "Code signature: none" line.
    DiagnosticsTest() {
        Sim::SimulatedService::Reset();
        Sim::SimulatedProcesses::Reset();
        Sim::SimulatedTrust::Reset();
        Sim::SimulatedTrust::SetSignature("/opt/veridane/Veridane.exe", {.Signed = false, .Status = -2146762496});
    }

    static Core::AgentConfig Detailed() {
        Core::AgentConfig config = Linked();
        config.OwnerName = "Sam";
        config.ServerV6 = ResolverV6;
        config.BaseUrl = "https://api.example.test";
        config.PolicyIp = "203.0.113.7";
        return config;
    }
};

// With nothing installed, saved or connected, each section prints its empty form. The exact match
// also fixes the order of the sections and the CRLF ending on every line. The code-signature line
// comes from the unsigned default that the fixture sets.
TEST_F(DiagnosticsTest, AnUnlinkedPcWithoutConfiguration) {
    EXPECT_EQ(Diagnostics::Build(),
              "Veridane 1.0.1 on Windows build 22631\r\n"
              "Service: not installed\r\n"
              "Code signature: none, so updates are checked by their SHA-256 alone\r\n"
              "Config: none (not linked)\r\n"
              "Default route interface: none\r\n"
              "Adapters: none connected\r\n"
              "Encrypted DNS entries with a device token: none\r\n"
              "Domain exception rules: none\r\n");
}

// Every section is filled, and the whole report is compared byte for byte. Any change to wording,
// order or indentation of the report has to be mirrored in this expected text.
TEST_F(DiagnosticsTest, ALinkedPcWithEverythingItChanged) {
    Sim::SimulatedService::SetInstalled(true);
    Sim::SimulatedService::SetStatus(Platform::ServiceValues::Running, 4242);
    Sim::SimulatedTrust::SetSignature("/opt/veridane/Veridane.exe",
                                      {.Signed = true, .Valid = true, .Subject = "Veridane Inc.", .Status = 0});
    Core::ConfigStore::Save(Detailed());
    Core::UpdateState update;
    update.Installing = "1.2.0";
    // The last argument is an offset of 120 minutes ahead of UTC. The local time 14:05:09 must
    // print as 12:05:09Z, so the report shows times in UTC.
    update.InstallStartedAt = Base::DateTimeOffset::FromLocal(2026, 3, 2, 14, 5, 9, 0, 120);
    update.Attempted = "1.2.0";
    update.Failures = 2;
    // Offset 0, so this time prints unchanged as 13:00:00Z.
    update.RetryAfter = Base::DateTimeOffset::FromLocal(2026, 3, 2, 13, 0, 0, 0, 0);
    Core::ConfigStore::SaveUpdateState(update);
    OneEthernet(Resolver);
    OneWifi("Home Net");
    // Index 7 is the Ethernet adapter's index in the expected text. That adapter is tagged
    // "default route", and the Wi-Fi adapter at index 9 is not.
    Sim::SimulatedNetwork::SetDefaultRoute(7);
    Sim::SimulatedNetwork::SetStaticDns(EthernetGuid, true, ResolverV6);
    // The template carries a device token. The report must cut the URL after its path and append
    // the ellipsis, both in the Config section and in the encrypted-DNS entry line.
    ASSERT_TRUE(Platform::DnsConfig::EnsureDoh(Resolver, "https://dns.veridane.test/dns-query/testtoken1234"));
    ASSERT_TRUE(Platform::DnsConfig::SyncNrpt({".bank.example"}, {"127.0.0.2"}));

    std::string report = Diagnostics::Build();
    EXPECT_EQ(report,
              "Veridane 1.0.1 on Windows build 22631\r\n"
              "Service: running (pid 4242)\r\n"
              "Code signature: Veridane Inc.\r\n"
              "Config:\r\n"
              "  linked: True, device: Test PC, owner: Sam\r\n"
              "  monitoring: on, group report pending: no\r\n"
              "  server: 192.0.2.53 / 2001:db8::53, plain DNS: False, DoH: https://dns.veridane.test/dns-query/\xE2\x80\xA6\r\n"
              "  control plane: https://api.example.test (pinned 203.0.113.7)\r\n"
              "  automatic updates: installing 1.2.0 since 2026-03-02 12:05:09Z, last tried: 1.2.0, failures in a row: 2, "
              "next try after 2026-03-02 13:00:00Z\r\n"
              "Default route interface: 7\r\n"
              "Adapters:\r\n"
              "  Ethernet (index 7, wired, default route)\r\n"
              "    network: Ethernet (Ethernet, gateway 192.168.1.1), fingerprint 9fea0272735b\xE2\x80\xA6\r\n"
              "    gateway: 192.168.1.1, DNS suffix: -\r\n"
              "    static DNS: IPv4 [192.0.2.53], IPv6 [2001:db8::53]\r\n"
              "    network's own DNS: [127.0.0.2]\r\n"
              "  Wi-Fi (index 9, Wi-Fi)\r\n"
              "    network: Wi-Fi \"Home Net\"\r\n"
              "    gateway: 10.0.0.1, DNS suffix: -\r\n"
              "    static DNS: IPv4 [], IPv6 []\r\n"
              "    network's own DNS: [127.0.0.3]\r\n"
              "Encrypted DNS entries with a device token:\r\n"
              "  192.0.2.53 -> https://dns.veridane.test/dns-query/\xE2\x80\xA6 (auto-upgrade on, plaintext fallback off)\r\n"
              "Domain exception rules:\r\n"
              "  .bank.example -> 127.0.0.2\r\n");
    // Guards on its own that the token text appears nowhere. A later change that printed the full
    // template would fail here even if the expected text above were edited to match.
    EXPECT_EQ(report.find("testtoken1234"), std::string::npos) << "the token is never printed";
}

// Each case changes one field of a linked configuration and looks only for the one line it
// affects. Together the cases pin how absent values print: an empty time after "since", "-" for a
// missing name or pin, an empty DoH value, and the built-in URL when BaseUrl is unset.
TEST_F(DiagnosticsTest, TheConfigurationLinesTellEachStateApart) {
    struct Case {
        const char* name;
        void (*change)(Core::AgentConfig&);
        const char* expected;
    };
    const Case cases[] = {
        {"off without a time or report", [](Core::AgentConfig& c) { c.MonitoringEnabled = false; },
         "  monitoring: off since , group report pending: no\r\n"},
        {"off with its report pending",
         [](Core::AgentConfig& c) {
             c.MonitoringEnabled = false;
             c.OffSince = Base::DateTimeOffset::FromLocal(2026, 1, 5, 8, 30, 0, 0, 0);
             // A pending report whose Enabled is false prints "off". The first case, with no
             // pending report at all, prints "no".
             c.PendingReport = Core::PendingReport{.Enabled = false};
         },
         "  monitoring: off since 2026-01-05 08:30:00Z, group report pending: off\r\n"},
        {"adopted, no names", [](Core::AgentConfig& c) { c.Adopted = true; c.DeviceName.reset(); },
         "  linked: True (adopted, unconfirmed), device: -, owner: -\r\n"},
        {"built-in service, not pinned", [](Core::AgentConfig& c) { c.BaseUrl.reset(); c.PolicyIp.reset(); },
         "  control plane: https://api.veridane.com (pinned -)\r\n"},
        {"plain DNS without a template", [](Core::AgentConfig& c) { c.PlainDns = true; c.DohUrl.reset(); },
         "  server: 192.0.2.53, plain DNS: True, DoH: \r\n"},
    };
    for (const Case& c : cases) {
        // Each round starts from a fresh linked configuration, so only that case's change is in
        // effect.
        Core::AgentConfig config = Linked();
        c.change(config);
        Core::ConfigStore::Save(config);
        std::string report = Diagnostics::Build();
        EXPECT_NE(report.find(c.expected), std::string::npos) << c.name << "\n" << report;
        // No update state is saved in any case, so every case must show the idle form, with a dash
        // and zero failures.
        EXPECT_NE(report.find("  automatic updates: idle, last tried: -, failures in a row: 0\r\n"), std::string::npos)
            << c.name;
    }
}

// Names come from outside: the service, a nearby access point, DHCP, the adapter's driver. A
// report is pasted into support requests, so none may forge a line of it, steer the terminal it
// is printed on or fill it; readable text of any language stays as it is.
TEST_F(DiagnosticsTest, NamesFromOutsideAreEscapedAndCutSoThatNoneForgesALine) {
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Hostile {
        const char* name;
        std::string value;
        std::string shown;
        bool cut;
    };
    // Each entry gives the raw value, the exact text the report must show for it, and whether it
    // is cut. The 70,000-character value keeps 255 characters plus the ellipsis. The last entry
    // checks that valid multi-byte UTF-8 passes through unescaped.
    const Hostile hostiles[] = {
        {"a CR LF and a forged section line", "Home\r\nDomain exception rules: none",
         "Home\\r\\nDomain exception rules: none", false},
        {"a lone line feed and a tab", "Home\n\tDefault route interface: 1", "Home\\n\\tDefault route interface: 1",
         false},
        {"a clear-screen code", "\x1B[2JHome", "\\u001b[2JHome", false},
        {"a NUL", std::string("Ho\0me", 5), "Ho\\u0000me", false},
        {"a line separator and a C1 control", "Ho\u2028m\u0085e", "Ho\\u2028m\\u0085e", false},
        {"the text of an escape", "Home\\r\\nDomain exception rules: none",
         "Home\\\\r\\\\nDomain exception rules: none", false},
        {"a right-to-left override", "PC\u202E(gnikrow)", "PC\\u202e(gnikrow)", false},
        {"70,000 characters", std::string(70'000, 'n'), std::string(255, 'n') + ellipsis, true},
        {"text in other scripts", "Caf\xC3\xA9 Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x99\x82",
         "Caf\xC3\xA9 Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x99\x82", false},
    };
    // Where each name goes, and the lines it must show up in: the text as shown, and the wired
    // label made from it (a long name leaves no room for the label's gateway).
    struct Place {
        const char* name;
        void (*put)(const std::string& value);
        std::vector<std::string> (*lines)(const std::string& shown, const std::string& label);
    };
    // Adds one wired adapter at index 7 with the given name and DNS suffix, a gateway and a
    // gateway MAC, and makes it the default route, so both the adapter line and its network label
    // are printed. The lambda is static so that the captureless lambdas in places can call it and
    // still convert to the function pointers that Place holds.
    static const auto wired = [](const std::string& name, const std::string& suffix) {
        Sim::SimulatedNetwork::Adapter adapter;
        adapter.InterfaceGuid = EthernetGuid;
        adapter.Index = 7;
        adapter.Name = name;
        adapter.DnsSuffix = suffix;
        adapter.Gateways = {"192.168.1.1"};
        adapter.GatewayMac = std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        Sim::SimulatedNetwork::AddAdapter(adapter);
        Sim::SimulatedNetwork::SetDefaultRoute(7);
    };
    // Saves a linked configuration after one change. Like wired, it is static so that the
    // captureless put lambdas can call it.
    static const auto save = [](void (*change)(Core::AgentConfig&, const std::string&), const std::string& value) {
        Core::AgentConfig config = Linked();
        change(config, value);
        Core::ConfigStore::Save(config);
    };
    // Each expected substring is wrapped in the CRLF before it and usually the CRLF after it. The
    // value must therefore fill a whole line in place, and the same text sitting on a forged line
    // elsewhere would not match.
    const Place places[] = {
        {"device name",
         [](const std::string& v) { save([](Core::AgentConfig& c, const std::string& v) { c.DeviceName = v; }, v); },
         [](const std::string& shown, const std::string&) {
             return std::vector<std::string>{"\r\n  linked: True, device: " + shown + ", owner: -\r\n"};
         }},
        {"owner name",
         [](const std::string& v) { save([](Core::AgentConfig& c, const std::string& v) { c.OwnerName = v; }, v); },
         [](const std::string& shown, const std::string&) {
             return std::vector<std::string>{"\r\n  linked: True, device: Test PC, owner: " + shown + "\r\n"};
         }},
        {"Wi-Fi name", [](const std::string& v) { OneWifi(v); },
         [](const std::string& shown, const std::string&) {
             return std::vector<std::string>{"\r\n    network: Wi-Fi \"" + shown + "\"\r\n"};
         }},
        {"DNS suffix", [](const std::string& v) { wired("Ethernet", v); },
         [](const std::string& shown, const std::string& label) {
             return std::vector<std::string>{"\r\n    network: " + label + ", fingerprint ",
                                             "\r\n    gateway: 192.168.1.1, DNS suffix: " + shown + "\r\n"};
         }},
        {"adapter name", [](const std::string& v) { wired(v, ""); },
         [](const std::string& shown, const std::string& label) {
             return std::vector<std::string>{"\r\n  " + shown + " (index 7, wired, default route)\r\n",
                                             "\r\n    network: " + label + ", fingerprint "};
         }},
    };
    // Counts only CRLF pairs. A leaked CRLF adds a line and is caught by the comparison with the
    // benign run. A stray bare CR or LF is left to the byte scan below.
    auto lineCount = [](const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
        return n;
    };
    // Resets the network and saves a plain linked configuration before each build, so only the
    // place under test carries the value.
    auto build = [](const Place& place, const std::string& value) {
        Sim::SimulatedNetwork::Reset();
        Core::ConfigStore::Save(Linked());
        place.put(value);
        return Diagnostics::Build();
    };

    for (const Place& place : places) {
        // The benign name "Home" sets the expected line count for this place. Every hostile value
        // must produce exactly as many lines.
        std::size_t lines = lineCount(build(place, "Home"));
        for (const Hostile& hostile : hostiles) {
            SCOPED_TRACE(std::string(place.name) + " with " + hostile.name);
            std::string report = build(place, hostile.value);
            std::string label = hostile.cut ? hostile.shown : hostile.shown + " (Ethernet, gateway 192.168.1.1)";
            for (const auto& line : place.lines(hostile.shown, label))
                EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report.substr(0, 3000);
            EXPECT_EQ(lineCount(report), lines) << report.substr(0, 3000);
            bool plain = true;
            // Any byte below 0x20, or 0x7F, fails the scan unless it is the CR or LF of a CRLF
            // pair. Bytes of 0x80 and above are allowed, so readable UTF-8 text still passes.
            for (std::size_t i = 0; i < report.size(); ++i) {
                auto byte = static_cast<unsigned char>(report[i]);
                bool lineEnd = (byte == '\r' && report.compare(i, 2, "\r\n") == 0) ||
                               (byte == '\n' && i > 0 && report[i - 1] == '\r');
                if ((byte < 0x20 && !lineEnd) || byte == 0x7F) plain = false;
            }
            EXPECT_TRUE(plain) << "a control character reached the report";
            // The 70,000-character value would push the report far past 4,000 bytes if it were
            // printed whole.
            EXPECT_LT(report.size(), 4'000u) << "a name was printed whole";
        }
    }
}

// A report line reads back to exactly one text: a name that holds the text of an escape prints
// apart from the name with the character itself, and no mark that reorders text is printed raw,
// so a reader sees each name in the order it was sent.
TEST_F(DiagnosticsTest, EachNameReadsBackToTheOneTextItWas) {
    // The marks of Unicode's Bidi_Control property.
    const std::vector<std::string> marks = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                                            "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
    // Raw control characters sit beside the text of their escapes and escapes of those escapes.
    // These would print the same unless backslashes are escaped too. Also here: bytes that are not
    // UTF-8, UTF-8 cut short, and reordering marks.
    std::vector<std::string> names = {
        "Home\r\nx", "Home\\r\\nx", "Home\\\r\\\nx", "Home\\\\r\\\\nx",
        "\x1B[2J", "\\u001b[2J", "\\\\u001b[2J", "\\x1b[2J",
        "a\\", "a\\\\", "\\", "\\\\", "\\\\\\",
        "bad\xFF", "bad\xEF\xBF\xBD", "bad\\xff", "bad\\ufffd", "\xC3", "\xC3\\", "\xE2\x80",
        "abc\u202Ecba", "abc\\u202ecba", "abc\\\u202Ecba",
        "\u202E\\r\\n\u2066Home\r\n\u2069\\", "\u2067\u202B\u200F\u061C\u200E",
    };
    // Each mark is tried inside text and on both sides of a lone backslash.
    for (const auto& mark : marks) {
        names.push_back("Cafe" + mark + "Bar");
        names.push_back(mark + "\\" + mark);
    }
    // The report's escapes read back: "\\", "\r", "\n", "\t", "\uXXXX" for a character, "\xXX" for a
    // byte that is not UTF-8. None for a text that is not the form of any escaped one.
    auto readBack = [](std::string_view shown) -> Core::Text {
        std::string text;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] != '\\') {
                text += shown[i];
                continue;
            }
            if (++i == shown.size()) return std::nullopt;
            auto hex = [&](std::size_t digits) -> std::optional<unsigned> {
                // shown.size() - i - 1 is the number of characters after the escape letter. Fewer
                // than needed means the escape was cut off.
                if (shown.size() - i - 1 < digits) return std::nullopt;
                unsigned value = 0;
                for (std::size_t d = 1; d <= digits; ++d) {
                    char c = shown[i + d];
                    // Uppercase digits are refused so that each character has one spelling. That
                    // keeps the map from shown text to name one-to-one.
                    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
                        return std::nullopt;
                    value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
                }
                i += digits;
                return value;
            };
            switch (shown[i]) {
                case '\\': text += '\\'; break;
                case 'r': text += '\r'; break;
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case 'u': {
                    auto code = hex(4);
                    if (!code) return std::nullopt;
                    Base::Utf8::Append(text, *code);
                    break;
                }
                case 'x': {
                    auto byte = hex(2);
                    // The report uses "\x" only for a byte that is not UTF-8, which is always 0x80
                    // or above. A lower byte after "\x" cannot have come from the report.
                    if (!byte || *byte < 0x80) return std::nullopt;
                    text += static_cast<char>(*byte);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return text;
    };

    // The Wi-Fi network line quotes the name. The shown text is what lies between the opening
    // quote and the quote before the CRLF.
    const std::string before = "\r\n    network: Wi-Fi \"", after = "\"\r\n";
    std::map<std::string, std::string> shownBy;
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        Sim::SimulatedNetwork::Reset();
        OneWifi(name);
        std::string report = Diagnostics::Build();
        for (const auto& mark : marks) EXPECT_EQ(report.find(mark), std::string::npos) << "a mark was printed raw";
        auto start = report.find(before);
        ASSERT_NE(start, std::string::npos) << report;
        start += before.size();
        auto end = report.find(after, start);
        ASSERT_NE(end, std::string::npos) << report;
        std::string shown = report.substr(start, end - start);
        EXPECT_EQ(readBack(shown), name) << shown;
        // Two names that printed the same text would meet in this map. emplace then reports the
        // name that got there first.
        auto [at, fresh] = shownBy.emplace(shown, name);
        EXPECT_TRUE(fresh) << ::testing::PrintToString(at->second) << " prints the same: " << shown;
    }
    EXPECT_EQ(shownBy.size(), names.size());
    EXPECT_EQ(shownBy.count("Home\\\\r\\\\nx"), 1u);
    EXPECT_EQ(shownBy.count("Cafe\\u202eBar"), 1u);
    EXPECT_EQ(shownBy.count("bad\\xff"), 1u);
}

// A file that does not parse does not read as a missing one. It gets the expanded section with
// "linked: False" and dashes, not "none (not linked)".
TEST_F(DiagnosticsTest, ADamagedConfigurationReadsAsUnlinked) {
    WriteFile(Os::Files::Join(Core::ConfigStore::Directory(), "config.json"), "{ not json");
    EXPECT_NE(Diagnostics::Build().find("Config:\r\n  linked: False, device: -, owner: -\r\n"), std::string::npos);
}

// A signed file that fails to verify shows its status in hex. The service is installed with no
// running status set, so it reads as installed, not running.
TEST_F(DiagnosticsTest, ASignatureThatDoesNotVerifyShowsItsResult) {
    Sim::SimulatedTrust::SetSignature("/opt/veridane/Veridane.exe",
                                      {.Signed = true, .Valid = false, .Status = static_cast<std::int32_t>(0x80096010)});
    Sim::SimulatedService::SetInstalled(true);
    std::string report = Diagnostics::Build();
    EXPECT_NE(report.find("Service: installed, not running\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Code signature: does not verify (0x80096010)\r\n"), std::string::npos) << report;
}

TEST_F(DiagnosticsTest, AnEntryWhoseFlagsCannotBeReadShowsBothOff) {
    // The DoH entry's registry key for the IPv4 resolver, built the same way as in the DNS-state
    // tests.
    const std::string key = std::string(Platform::DnsConfig::DohKey) + "\\192.0.2.53";
    ASSERT_TRUE(Platform::DnsConfig::EnsureDoh(Resolver, "https://dns.veridane.test/dns-query/testtoken1234"));
    // Flags of another kind read as none, as for an entry removed since the listing.
    Os::Simulated::SimulatedRegistry::Set(key, "Flags", std::string("not a number"));
    std::string report = Diagnostics::Build();
    // The string Flags value must read as no flags, showing both off, and must not break the
    // section.
    EXPECT_NE(report.find("(auto-upgrade off, plaintext fallback off)\r\n"), std::string::npos) << report;
}

// A configuration the caller may not read stands apart from a missing one, and the system
// sections still follow. Root reads anything, so the report is built by a child that has
// given up root (when the suite runs as root) or when the file's rights refuse everyone.
TEST_F(DiagnosticsTest, AConfigurationItCannotReadIsTold) {
    // A linked configuration is saved first, so the update line would appear if the file could be
    // read.
    Core::ConfigStore::Save(Linked());
    std::string path = Os::Files::Join(Core::ConfigStore::Directory(), "config.json");
    // Mode 0 refuses every reader except root.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    OneEthernet();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The report is built in a child, so dropping root does not change the process the rest of the
    // suite runs in.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // Under root, the child switches to group and user 65534 so that the file's mode takes
        // effect. Exit code 2 marks a failed switch and fails the status check in the parent.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        std::string report = Diagnostics::Build();
        if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(3);
        _exit(0);
    }
    // The parent closes its own copy of the write end. Without that, read would never see EOF and
    // the loop below would block.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Fails on a failed root drop (2), a short write (3) or a crash, as well as on a wrong report.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(report.find("Config: not readable; run from an administrator terminal to include it\r\n"
                          "Default route interface: 7\r\n"
                          "Adapters:\r\n  Ethernet (index 7, wired, default route)\r\n"),
              std::string::npos)
        << report;
    // The update line belongs to the Config section, so it must not print when that section could
    // not be read.
    EXPECT_EQ(report.find("automatic updates"), std::string::npos);
}

}  // namespace
}  // namespace Veridane::Agent::Testing
