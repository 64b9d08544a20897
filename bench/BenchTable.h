#pragma once
// Rows of the one table that bench/run prints: each benchmark program writes its figures as
// lines "row<TAB>figure<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" on its standard output,
// next to whatever else it prints. Shared by the native and the Windows benchmarks.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Veridane::Bench {

// A measured amount in its unit: "1.25 ms".
inline std::string Amount(double value, const char* unit) {
    char text[64];
    if (value >= 100) std::snprintf(text, sizeof text, "%.0f %s", value, unit);
    else if (value >= 10) std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    else std::snprintf(text, sizeof text, "%.3g %s", value, unit);
    return text;
}

// A row with texts of its own; "-" stands for a missing cell.
inline void Row(const std::string& figure, const std::string& ours, const std::string& reference,
                const std::string& ratio, const std::string& goal) {
    std::printf("row\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), ours.c_str(), reference.c_str(), ratio.c_str(),
                goal.c_str());
    std::fflush(stdout);
}

inline std::string Ratio(double ours, double reference) {
    if (!(ours > 0) || !(reference > 0)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ours / reference);
    return text;
}

// A row of two amounts in one unit, with ours / reference as the ratio.
inline void Row(const std::string& figure, double ours, double reference, const char* unit, const std::string& goal) {
    Row(figure, Amount(ours, unit), reference > 0 ? Amount(reference, unit) : "-", Ratio(ours, reference), goal);
}

// Percentiles of a sample, nearest rank.
class Sample {
public:
    void Add(double value) { values_.push_back(value); }
    void Add(const Sample& other) { values_.insert(values_.end(), other.values_.begin(), other.values_.end()); }
    std::size_t Size() const { return values_.size(); }
    double Percentile(int p) {
        if (values_.empty()) return 0;
        std::sort(values_.begin(), values_.end());
        std::size_t rank = (values_.size() * static_cast<std::size_t>(p) + 99) / 100;
        return values_[std::max<std::size_t>(rank, 1) - 1];
    }
    double Mean() const {
        double sum = 0;
        for (double v : values_) sum += v;
        return values_.empty() ? 0 : sum / static_cast<double>(values_.size());
    }

private:
    std::vector<double> values_;
};

}  // namespace Veridane::Bench
