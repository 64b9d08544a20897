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
            double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians_[name] = seconds;
            else if (run.run_type == Run::RT_Iteration) times_[name] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // In seconds; 0 when it did not run.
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
    const char* Unit;       // the unit of the table's cells: "ns", "us", "ms" or "s"
    std::string Goal;
};

// Returns the process exit code.
inline int RunWithRatios(int argc, char** argv, const std::vector<Figure>& figures) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> perSecond = {{"ns", 1e9}, {"us", 1e6}, {"ms", 1e3}, {"s", 1}};
    for (const auto& f : figures) {
        double scale = perSecond.at(f.Unit);
        double ours = reporter.Time(f.Measured) * scale;
        if (ours <= 0) continue;
        Row(f.Name, ours, f.Reference.empty() ? 0 : reporter.Time(f.Reference) * scale, f.Unit, f.Goal);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace Veridane::Bench
