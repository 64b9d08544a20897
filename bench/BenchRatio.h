#pragma once
// Runs the registered Google benchmarks and writes one table row for each figure: the measured
// benchmark's time against its reference's (bench/BenchTable.h), after the usual output. Run
// with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true (bench/run does),
// the repetitions of all benchmarks are interleaved and each figure is their median.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/BenchTable.h"

namespace Veridane::Bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration) times_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // In the benchmark's own time unit; 0 when it did not run.
    double Time(const std::string& name) const {
        if (auto median = medians_.find(name); median != medians_.end()) return median->second;
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

struct Figure {
    std::string Name;       // the table's figure
    std::string Measured;   // benchmark names as Google Benchmark reports them
    std::string Reference;  // empty: no reference
    const char* Unit;       // the unit both benchmarks report in ("us", "ms")
    std::string Goal;
};

// Returns the process exit code.
inline int RunWithRatios(int argc, char** argv, const std::vector<Figure>& figures) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& f : figures) {
        double ours = reporter.Time(f.Measured);
        if (ours <= 0) continue;
        Row(f.Name, ours, f.Reference.empty() ? 0 : reporter.Time(f.Reference), f.Unit, f.Goal);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace Veridane::Bench
