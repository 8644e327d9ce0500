// Runs the registered benchmarks, then prints the ratios of ratios.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ratios.h"

namespace vb {

namespace {

// A limit of zero or less means the ratio is shown without a goal.
struct Ratio {
    std::string figure, baseline;
    double limit;
};

// A function-local static is built on first use, so add_ratio() can be called during static
// initialisation whatever the order of the source files.
std::vector<Ratio>& ratios() {
    static std::vector<Ratio> r;
    return r;
}

// Seconds per item of every finished run, by run name.
std::map<std::string, double>& costs() {
    static std::map<std::string, double> c;
    return c;
}

// Prints as the console reporter does and also records each run's cost for the table that main()
// prints afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Leaves out failed runs and aggregates such as mean or median. With repetitions the
            // name stays the same, so the last one wins.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            double cost;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && it->second.value > 0) {
                cost = 1.0 / it->second.value;
            } else {
                // Without an item count, one iteration is the item. The time is in the run's own
                // unit: 250 ns / 1e9 = 2.5e-7 seconds.
                cost = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
            costs()[run.benchmark_name()] = cost;
        }
    }
};

}  // namespace

// The return value carries nothing; it lets the call serve as the initialiser of a variable at
// namespace scope.
int add_ratio(const char* figure, const char* baseline, double limit) {
    ratios().push_back({figure, baseline, limit});
    return 0;
}

}  // namespace vb

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vb::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (vb::ratios().empty()) return 0;
    // ./dev collects every executable's ratios in one table for the summary
    // and the picture.
    std::FILE* tsv = nullptr;
    // Append mode lets several executables add rows to one file. If the variable is unset or the
    // file cannot be opened, only the console table is written.
    if (const char* path = std::getenv("VB_RATIOS_TSV")) tsv = std::fopen(path, "ab");
    std::string exe = argv[0];
    // With no separator in the path, npos + 1 wraps to 0 and the whole name is kept.
    exe = exe.substr(exe.find_last_of("/\\") + 1);
    if (exe.size() > 4 && exe.compare(exe.size() - 4, 4, ".exe") == 0) exe.resize(exe.size() - 4);
    int goals = 0, met = 0;
    std::printf("\n%-50s %-40s %9s  %s\n", "figure", "baseline", "ratio", "goal");
    for (const vb::Ratio& r : vb::ratios()) {
        auto f = vb::costs().find(r.figure), b = vb::costs().find(r.baseline);
        if (f == vb::costs().end() || b == vb::costs().end()) continue;  // filtered out
        // Above 1 means the figure costs more than its baseline: 2.4 ns against 2.0 ns is 1.2,
        // which meets a limit of 1.3.
        double ratio = f->second / b->second;
        char goal[48] = "-";
        if (r.limit > 0) {
            bool ok = ratio <= r.limit;
            ++goals;
            met += ok;
            std::snprintf(goal, sizeof goal, "<= %.2f %s", r.limit, ok ? "met" : "MISSED");
        }
        std::printf("%-50s %-40s %9.3f  %s\n", r.figure.c_str(), r.baseline.c_str(), ratio, goal);
        if (tsv) std::fprintf(tsv, "%s\t%s\t%s\t%.4f\t%.4f\n", exe.c_str(), r.figure.c_str(), r.baseline.c_str(), ratio, r.limit);
    }
    if (goals > 0) std::printf("goals met: %d of %d\n", met, goals);
    if (tsv) std::fclose(tsv);
    // Missed goals are only printed; they do not change the exit status.
    return 0;
}
