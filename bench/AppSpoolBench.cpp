// AppSpool on a full spool: Accept of one report batch of 100 sessions into 2,000 spooled ones,
// and Ready on it. Goal: both well under 1 ms per call.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/BenchRatio.h"

#include "base/UnicodeText.h"
#include "core/AppSpool.h"
#include "os/Clock.h"

using namespace Veridane::Core;

namespace {

const DateTimeOffset Now = *ParseIso8601("2026-03-02T12:00:00+00:00", Veridane::Platform::Clock::LocalOffsetMinutesForLocal);
const std::unordered_set<std::string> Monitored = {"chrome.exe", "code.exe", "steam.exe", "discord.exe"};

std::string IdOf(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n * 2654435761u);
    return id;
}

const char* AppOf(int n) {
    static const char* apps[] = {"chrome.exe", "Code.exe", "steam.exe", "discord.exe"};
    return apps[n % 4];
}

// 2,000 sessions over the last days, most closed, in report order.
AppActivityState FullSpool() {
    AppActivityState state;
    for (int i = 0; i < 2000; ++i) {
        SpooledAppSession s;
        s.Id = IdOf(i);
        s.App = Veridane::Core::UnicodeText::ToLowerInvariant(AppOf(i));
        s.StartedAt = Now - std::chrono::minutes(3 * (2000 - i));
        s.EndedAt = s.StartedAt + std::chrono::minutes(2);
        s.Open = i % 50 == 0;
        s.ReporterPid = 1000;
        s.ReportedAt = s.EndedAt;
        state.Sessions->push_back(std::move(s));
    }
    return state;
}

// `fresh` of the reports are new sessions (the spool then trims back to 2,000); the rest
// update spooled ones.
std::vector<std::optional<AppSessionReport>> Reports(int fresh) {
    std::vector<std::optional<AppSessionReport>> reports;
    for (int i = 0; i < 100; ++i) {
        AppSessionReport r;
        bool isNew = i < fresh;
        int n = isNew ? 10'000 + i : 1900 + i;
        r.Id = IdOf(n);
        r.App = AppOf(n);
        r.StartedAt = isNew ? Now - std::chrono::minutes(100 - i) : Now - std::chrono::minutes(3 * (2000 - n));
        r.EndedAt = r.StartedAt + std::chrono::minutes(1);
        r.Open = i == 99;
        reports.push_back(std::move(r));
    }
    return reports;
}

void Accept(benchmark::State& bench) {
    const AppActivityState spool = FullSpool();
    const auto reports = Reports(static_cast<int>(bench.range(0)));
    // The agent keeps one state for its lifetime; only the call itself is timed.
    AppActivityState state;
    for (auto _ : bench) {
        bench.PauseTiming();
        state = spool;
        bench.ResumeTiming();
        int taken = AppSpool::Accept(state, reports, Monitored, Now, std::nullopt, 4242, 777);
        benchmark::DoNotOptimize(taken);
        if (taken != 100 || state.Sessions->size() != 2000) bench.SkipWithError("unexpected spool");
    }
}
BENCHMARK(Accept)->Arg(0)->Arg(100)->ArgName("new")->Unit(benchmark::kMicrosecond);

void Ready(benchmark::State& bench) {
    const AppActivityState state = FullSpool();
    for (auto _ : bench) {
        auto batch = AppSpool::Ready(state, Now);
        benchmark::DoNotOptimize(batch.data());
        if (batch.size() != 100) bench.SkipWithError("unexpected batch");
    }
}
BENCHMARK(Ready)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return Veridane::Bench::RunWithRatios(argc, argv,
                                          {{"AppSpool.Accept, 100 reports into 2,000 (100 new)", "Accept/new:100", "", "us", "< 1 ms"},
                                           {"AppSpool.Accept, 100 reports into 2,000 (all known)", "Accept/new:0", "", "us", "< 1 ms"},
                                           {"AppSpool.Ready on 2,000", "Ready", "", "us", "< 1 ms"}});
}
