#pragma once
// Runs the registered benchmarks and prints how each measured one compares with its reference,
// as "ratio <name>/<reference>: x" lines after the usual table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Veridane::Bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double Time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

// pairs: (measured, reference). Returns the process exit code.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [measured, reference] : pairs) {
        double a = reporter.Time(measured), b = reporter.Time(reference);
        if (a > 0 && b > 0) std::printf("ratio %s/%s: %.3f\n", measured.c_str(), reference.c_str(), a / b);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace Veridane::Bench
