// The agent's check that its name-resolution rules are unchanged (DnsConfig::SyncNrpt with the
// rules already in place), with 1,000 rules in the Wine prefix's registry, against the least
// that check can do: one open of the policy key, and per rule one open and one read of each of
// the three values it needs, straight through the Win32 API. Interleaved in blocks, so that a
// change of the machine's load falls on both. Goal: at most 0.1 ms per rule.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchTable.h"
#include "core/Log.h"
#include "platform/DnsConfig.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane;
using Clock = std::chrono::steady_clock;
namespace DnsConfig = Platform::DnsConfig;

constexpr int Rules = 1000;
constexpr int Blocks = 5;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The three reads per rule that the check needs, each through the rule's one open key.
int ReadBack() {
    HKEY policy = nullptr;
    std::wstring path(DnsConfig::PolicyKey, DnsConfig::PolicyKey + std::char_traits<char>::length(DnsConfig::PolicyKey));
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &policy) != ERROR_SUCCESS) return 0;
    int own = 0;
    wchar_t name[256];
    BYTE data[1024];
    for (DWORD index = 0;; ++index) {
        DWORD length = 256;
        if (RegEnumKeyExW(policy, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY rule = nullptr;
        if (RegOpenKeyExW(policy, name, 0, KEY_QUERY_VALUE, &rule) != ERROR_SUCCESS) continue;
        for (const wchar_t* value : {L"Comment", L"Name", L"GenericDNSServers"}) {
            DWORD size = sizeof data, type = 0;
            if (RegQueryValueExW(rule, value, nullptr, &type, data, &size) == ERROR_SUCCESS && value[0] == L'C') ++own;
        }
        RegCloseKey(rule);
    }
    RegCloseKey(policy);
    return own;
}

}  // namespace

int main() {
    Testing::TempDir logs;
    Core::Log::Init(logs / "agent.log");
    std::vector<std::string> namespaces;
    for (int i = 0; i < Rules; ++i) namespaces.push_back("site" + std::to_string(i) + ".school.example");
    const std::vector<std::string> servers = {"192.168.1.1", "192.168.1.2"};
    DnsConfig::RemoveNrpt();
    if (!DnsConfig::SyncNrpt(namespaces, servers)) {
        std::fprintf(stderr, "DnsRulesBench: the rules were not written\n");
        return 1;
    }

    Bench::Sample ours, reference;
    for (int block = 0; block < Blocks; ++block) {
        auto start = Clock::now();
        bool changed = DnsConfig::SyncNrpt(namespaces, servers);
        ours.Add(Millis(Clock::now() - start) / Rules);
        start = Clock::now();
        int own = ReadBack();
        reference.Add(Millis(Clock::now() - start) / Rules);
        if (changed || own != Rules) {
            std::fprintf(stderr, "DnsRulesBench: the unchanged rules were rewritten (%d own)\n", own);
            return 1;
        }
    }
    DnsConfig::RemoveNrpt();
    std::printf("unchanged-rules check, %d rules, %d blocks: ours p50 %.4f ms/rule, floor p50 %.4f ms/rule\n", Rules,
                Blocks, ours.Percentile(50), reference.Percentile(50));
    Bench::Row("NRPT unchanged-rules check, 1,000 rules, per rule (Wine)", ours.Percentile(50),
               reference.Percentile(50), "ms", "<= 0.1 ms");
    return 0;
}
