// One steady cycle of a linked agent (simulated platform, the stand-in service) with 10, 100,
// 1,000 and 10,000 domain exceptions in its policy: the process's CPU time and the wall time
// of the cycle, the median of a few after warm-up cycles. A steady cycle is a heartbeat on a
// fresh client, DNS placement and exception rules that find nothing to change, and the policy
// cache. Goal: linear in the exceptions, at most 10 ms of CPU at 1,000.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/AgentRig.h"
#include "bench/BenchTable.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WarmUpCycles = 3;
constexpr int MeasuredCycles = 7;

double CpuMillis() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string PolicyWith(int exceptions) {
    std::string list;
    for (int i = 0; i < exceptions; ++i) {
        if (i > 0) list += ",";
        list += R"({"domain":"site)" + std::to_string(i) + R"(.school.example","includeSubdomains":)" +
                (i % 3 == 0 ? "true" : "false") + "}";
    }
    return R"({"policy":{"version":3,"device":{"id":"device-1","name":"Test PC","platform":"windows"},)"
           R"("ownerName":"Test Owner","monitoring":true,"monitoringOff":false,"wifiSsids":[],)"
           R"("wiredFingerprints":[],"trustedNetworks":[],"domainExceptions":[)" +
           list + R"(],"probeDomains":["example.com"],"pollSeconds":60}})";
}

}  // namespace

int main() {
    Veridane::Bench::AgentRig rig;
    double previous = 0;
    int previousCount = 0;
    for (int exceptions : {10, 100, 1000, 10000}) {
        Veridane::Testing::StandIn::Get().SetState(PolicyWith(exceptions));
        for (int i = 0; i < WarmUpCycles; ++i) rig.Cycle();
        rig.SettleChecks();
        Veridane::Bench::Sample cpu, wall;
        for (int i = 0; i < MeasuredCycles; ++i) {
            double cpuStart = CpuMillis();
            auto start = Clock::now();
            rig.Cycle();
            wall.Add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.Add(CpuMillis() - cpuStart);
        }
        auto policy = rig.Monitor().Policy.Get();
        if (!policy || static_cast<int>(policy->DomainExceptions->size()) != exceptions) {
            std::fprintf(stderr, "AgentCycleBench: the cycle did not take the policy of %d exceptions\n", exceptions);
            return 1;
        }
        double median = cpu.Percentile(50);
        std::printf("%5d exceptions: CPU p50 %.2f ms, wall p50 %.2f ms\n", exceptions, median, wall.Percentile(50));
        std::string growth = "-";
        if (previous > 0) {
            char text[48];
            std::snprintf(text, sizeof text, "%.1fx for %dx", median / previous, exceptions / previousCount);
            growth = text;
        }
        Veridane::Bench::Row("one cycle's CPU, " + std::to_string(exceptions) + " exceptions (native)",
                             Veridane::Bench::Amount(median, "ms"), "-", growth,
                             exceptions == 1000 ? "<= 10 ms; linear" : "linear");
        previous = median;
        previousCount = exceptions;
    }
    return 0;
}
