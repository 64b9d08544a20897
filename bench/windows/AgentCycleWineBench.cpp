// The agent's steady cycle under Wine, with the prefix's real registry, a linked and placed
// configuration and the stand-in's policy of N domain exceptions (bench/windows/agent-cycle sets
// it and runs this program once per N). The adapters' servers and the encrypted-DNS entry are
// placed as an earlier cycle would have left them; the first cycle of this agent writes the
// rules, the next ones find nothing to change, which watches on the keys the placement writes
// confirm for each measured cycle. Measured per cycle: the wall time (median) and the CPU time
// (over all measured cycles, as both clocks count in 10 ms steps) of this process and of the
// prefix's wineserver, which does the registry's and the sockets' work that Windows would count
// as this process's kernel time. Also the exception rules' check alone (DnsConfig::SyncNrpt with
// the rules in place and nothing changed), against the least a check that reads every rule
// does: one open of the policy key, and per rule one open and the three reads, straight through
// the Win32 API. At 10,000 exceptions, last, cycles after the service changed one exception:
// the script changes it when this program asks. Of those cycles also the registry requests the
// process makes of the system (RegistryRequests.h), beside their wall time.
//
// usage: AgentCycleWineBench.exe EXCEPTIONS BASE_URL WINESERVER_STAT TICKS_PER_SECOND ASK_FOLDER
//   WINESERVER_STAT: the wineserver's /proc/PID/stat as a Windows path; TICKS_PER_SECOND: its
//   clock's; ASK_FOLDER: where "change.ask" asks for one exception changed, answered by
//   "change.done" holding the changed domain.   (prints bench/BenchTable.h rows)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/MonitorAgent.h"
#include "bench/BenchTable.h"
#include "bench/windows/RegistryRequests.h"
#include "core/ConfigStore.h"
#include "core/Log.h"
#include "core/NetworkPlan.h"
#include "os/Clock.h"
#include "os/Registry.h"
#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane;
using Clock = std::chrono::steady_clock;
namespace DnsConfig = Platform::DnsConfig;

constexpr const char* Server = "192.0.2.53";
constexpr const char* DohUrl = "https://dns.veridane.test/dns-query/testtoken1234";
// The network's own servers, where the exceptions go; nothing is ever sent to them.
constexpr const char* NetworkDns = "198.51.100.1 198.51.100.2";
constexpr int WarmUpCycles = 3;
constexpr int Checks = 10;
constexpr int ChangedCycles = 3;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ProcessCpuMillis() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

// The wineserver's user and system time, read from Linux's record of its process through the
// drive Wine maps to the root: fields 14 and 15, counted from the end of the program's name,
// which is in parentheses and may hold blanks.
class ServerCpu {
public:
    ServerCpu(std::string stat, double ticksPerSecond) : stat_(std::move(stat)), ticksPerSecond_(ticksPerSecond) {}

    std::optional<double> Millis() const {
        std::string text = Testing::ReadFile(stat_);
        auto end = text.rfind(')');
        if (end == std::string::npos) return std::nullopt;
        std::istringstream fields(text.substr(end + 1));
        std::string field;
        // After the name: the state, then ten fields before utime and stime.
        for (int i = 0; i < 11; ++i) fields >> field;
        double user = 0, system = 0;
        if (!(fields >> user >> system)) return std::nullopt;
        return (user + system) * 1000 / ticksPerSecond_;
    }

private:
    std::string stat_;
    double ticksPerSecond_;
};

// The CPU time of cycles, this process's and the wineserver's, summed over the cycles measured.
struct CycleCpu {
    double Agent = 0;
    double Server = 0;
    int Cycles = 0;
};

// One cycle, timed, with its CPU time added.
bool MeasuredCycle(Agent::MonitorAgent& agent, std::stop_token token, const ServerCpu& server, Bench::Sample& wall,
                   CycleCpu& cpu) {
    auto serverStart = server.Millis();
    double agentStart = ProcessCpuMillis();
    auto start = Clock::now();
    agent.Cycle(token);
    wall.Add(Millis(Clock::now() - start));
    cpu.Agent += ProcessCpuMillis() - agentStart;
    auto serverEnd = server.Millis();
    if (!serverStart || !serverEnd) return false;
    cpu.Server += *serverEnd - *serverStart;
    ++cpu.Cycles;
    return true;
}

// Watches on every key the placement writes here: the adapters', the encrypted-DNS table and
// the policy rules. Unlike the agent's DnsChanged, which the protection check takes back on its
// own thread, nothing but a write under them ends a watch.
std::vector<Os::RegistryWatch> WatchPlacement(const std::vector<Platform::AdapterInfo>& adapters) {
    std::vector<Os::RegistryWatch> watches;
    for (const auto& adapter : adapters)
        watches.push_back(Os::RegistryWatch::Start(Platform::Adapters::InterfaceKey(adapter.Guid, false)));
    watches.push_back(Os::RegistryWatch::Start(DnsConfig::DohKey));
    watches.push_back(Os::RegistryWatch::Start(DnsConfig::PolicyKey));
    return watches;
}

bool Untouched(const std::vector<Os::RegistryWatch>& watches) {
    return std::all_of(watches.begin(), watches.end(), [](const Os::RegistryWatch& w) { return w.Unchanged(); });
}

// Asks the script to change one exception of the service's policy; the changed domain.
std::optional<std::string> ChangeOneException(const std::filesystem::path& folder) {
    auto done = folder / "change.done";
    Testing::WriteFile((folder / "change.ask").string(), "");
    auto until = Clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(done)) {
        if (Clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string domain = Testing::ReadFile(done.string());
    std::filesystem::remove(done);
    while (!domain.empty() && (domain.back() == '\n' || domain.back() == '\r')) domain.pop_back();
    return domain;
}

// The rules in place send exactly the policy's namespaces.
bool RulesFollow(const Core::AgentPolicy* policy) {
    std::vector<std::string> names;
    for (const auto& rule : DnsConfig::OurNrptRules())
        if (rule.Names.size() == 1) names.push_back(rule.Names.front());
    std::sort(names.begin(), names.end());
    return names == Core::NetworkPlan::ExceptionNamespaces(policy);
}

bool HasException(const Core::AgentPolicy* policy, const std::string& domain) {
    if (!policy || !policy->DomainExceptions) return false;
    return std::any_of(policy->DomainExceptions->begin(), policy->DomainExceptions->end(),
                       [&](const auto& exception) { return exception && exception->Domain == domain; });
}

// The three reads per rule that a check reading every rule needs, each through the rule's one
// open key; the number of own rules.
int ReadBack() {
    HKEY policy = nullptr;
    std::string key = DnsConfig::PolicyKey;
    std::wstring path(key.begin(), key.end());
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

// What an earlier cycle left: each active adapter pointed at the service, its network's own
// servers known, and the service's encrypted-DNS entry registered.
bool Place() {
    auto adapters = Platform::Adapters::Active();
    for (const auto& adapter : adapters)
        Os::Registry::Write(Platform::Adapters::InterfaceKey(adapter.Guid, false),
                                  {{"NameServer", std::string(Server)}, {"DhcpNameServer", std::string(NetworkDns)}});
    Os::Registry::Write(std::string(DnsConfig::DohKey) + "\\" + Server,
                              {{"Template", std::string(DohUrl)}, {"Flags", DnsConfig::AutoUpgradeFlag}});
    return !adapters.empty();
}

// A check that the first cycle started ends soon (its lookup fails in the benchmark's network),
// moving the next one minutes ahead; its thread's work falls in no measurement.
void SettleChecks(Agent::MonitorAgent& agent) {
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        if (agent.NextVerify.Get() > Os::Clock::UtcNow() && agent.Protection.Get() != "checking") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "AgentCycleWineBench: %s\n", why.c_str());
    return 1;
}

// "10", "1,000", "10,000".
std::string Count(int n) { return n >= 1000 ? std::to_string(n / 1000) + ",000" : std::to_string(n); }

void CpuRows(const std::string& cycle, const CycleCpu& cpu, const std::string& goal) {
    double agent = cpu.Agent / cpu.Cycles, server = cpu.Server / cpu.Cycles;
    Bench::Row(cycle + ", CPU of the agent and wineserver (Wine)", Bench::Amount(agent + server, "ms"), "-", "-", goal);
    Bench::Row(cycle + ", CPU of the agent alone (Wine)", Bench::Amount(agent, "ms"), "-", "-", "-");
    Bench::Row(cycle + ", CPU of wineserver alone (Wine)", Bench::Amount(server, "ms"), "-", "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return Fail("usage: AgentCycleWineBench.exe EXCEPTIONS BASE_URL WINESERVER_STAT TICKS_PER_SECOND ASK_FOLDER");
    const int exceptions = std::atoi(argv[1]);
    const ServerCpu server(argv[3], std::atof(argv[4]));
    const std::filesystem::path asks(argv[5]);
    if (!server.Millis()) return Fail(std::string("cannot read the wineserver's CPU time from ") + argv[3]);
    Testing::TempDir data, logs;
    Testing::SetEnv("VD_DATA_DIR", data.String());
    Core::Log::Init(logs / "agent.log");
    if (!Place()) return Fail("no active adapter");

    Core::AgentConfig config;
    config.Token = "test-token";
    config.DeviceName = "Bench PC";
    config.Server = Server;
    config.DohUrl = DohUrl;
    config.BaseUrl = argv[2];
    config.CheckUrl = argv[2];
    Core::ConfigStore::Save(config);

    Agent::MonitorAgent agent(false);
    agent.Config.Set(Core::ConfigStore::Load());
    std::stop_source stop;
    for (int i = 0; i < WarmUpCycles; ++i) {
        agent.Cycle(stop.get_token());
        if (i == 0) SettleChecks(agent);
    }
    auto policy = agent.Policy.Get();
    if (!policy || static_cast<int>(policy->DomainExceptions->size()) != exceptions)
        return Fail("the cycle did not take the policy of " + std::to_string(exceptions) + " exceptions");
    if (auto error = agent.LastError.Get()) return Fail("the placement stopped: " + *error);
    const auto namespaces = Core::NetworkPlan::ExceptionNamespaces(policy.get());
    if (static_cast<int>(DnsConfig::OurNrptRules().size()) != exceptions) return Fail("the rules were not written");

    const auto adapters = Platform::Adapters::Active();
    const int measured = exceptions >= 10'000 ? 5 : 10;
    Bench::Sample wall;
    CycleCpu cpu;
    for (int i = 0; i < measured; ++i) {
        auto watches = WatchPlacement(adapters);
        if (!MeasuredCycle(agent, stop.get_token(), server, wall, cpu)) return Fail("the wineserver's CPU time was lost");
        if (!Untouched(watches)) return Fail("a steady cycle changed DNS");
    }

    // The check alone, with the servers the placement gives it, interleaved with the reference.
    const std::vector<std::string> servers = Core::NetworkPlan::SplitServers(std::string(NetworkDns));
    Bench::Sample check, floor;
    for (int i = 0; i < Checks; ++i) {
        auto start = Clock::now();
        bool changed = DnsConfig::SyncNrpt(namespaces, servers);
        check.Add(Millis(Clock::now() - start));
        start = Clock::now();
        int own = ReadBack();
        floor.Add(Millis(Clock::now() - start));
        if (changed || own != exceptions) return Fail("the unchanged rules were rewritten");
    }

    std::printf("%d exceptions: cycle wall p50 %.1f ms, CPU a cycle over %d cycles %.1f ms of the agent and %.1f ms "
                "of wineserver; check p50 %.3f ms, read-back p50 %.1f ms\n",
                exceptions, wall.Percentile(50), measured, cpu.Agent / measured, cpu.Server / measured,
                check.Percentile(50), floor.Percentile(50));
    const std::string steady = "steady agent cycle, " + Count(exceptions) + " exceptions";
    Bench::Row(steady + ", wall p50 (Wine)", Bench::Amount(wall.Percentile(50), "ms"), "-", "-",
               exceptions == 10'000 ? "<= 700 ms" : "-");
    CpuRows(steady, cpu, exceptions == 10'000 ? "<= 350 ms" : exceptions == 1000 ? "<= 100 ms" : "-");
    Bench::Row("unchanged-rules check, " + Count(exceptions) + " rules, vs reading them all back, p50 (Wine)",
               check.Percentile(50), floor.Percentile(50), "ms", "<= 1 ms");
    if (exceptions < 10'000) return 0;

    // One exception changed at the service: every rule is written anew.
    Bench::Sample changedWall, requests;
    CycleCpu changedCpu;
    for (int i = 0; i < ChangedCycles; ++i) {
        auto domain = ChangeOneException(asks);
        if (!domain) return Fail("the script did not change an exception");
        SettleChecks(agent);
        if (!Bench::RegistryRequests::Start()) return Fail("the registry's requests cannot be counted");
        if (!MeasuredCycle(agent, stop.get_token(), server, changedWall, changedCpu))
            return Fail("the wineserver's CPU time was lost");
        requests.Add(static_cast<double>(Bench::RegistryRequests::Count()));
        auto now = agent.Policy.Get();
        if (!HasException(now.get(), *domain) || !RulesFollow(now.get()))
            return Fail("the cycle did not place the changed exception " + *domain);
    }
    std::printf("%d exceptions, one changed: cycle wall p50 %.1f ms, CPU a cycle %.1f ms of the agent and %.1f ms of "
                "wineserver, registry requests p50 %.0f (least %.0f, most %.0f)\n",
                exceptions, changedWall.Percentile(50), changedCpu.Agent / ChangedCycles,
                changedCpu.Server / ChangedCycles, requests.Percentile(50), requests.Percentile(0),
                requests.Percentile(100));
    const std::string changed = "agent cycle after one exception changed, " + Count(exceptions) + " exceptions";
    Bench::Row(changed + ", wall p50 (Wine)", Bench::Amount(changedWall.Percentile(50), "ms"), "-", "-", "-");
    CpuRows(changed, changedCpu, "-");
    Bench::Row(changed + ", registry requests p50, beside the wall p50 (Wine)",
               Bench::Amount(requests.Percentile(50), "requests"), Bench::Amount(changedWall.Percentile(50), "ms"), "-",
               "<= 150,100");
    return 0;
}
