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

// A goal needs a limit above 0; otherwise the row is context and prints "-" in the goal column. An
// empty baseline turns the row into an absolute limit on the figure itself.
struct Ratio {
    std::string figure, baseline;
    double limit;
};

// Built on first use, so add_ratio can fill it during static initialisation: --vb_list_goals reads
// it before a benchmark has run.
std::vector<Ratio>& ratios() {
    static std::vector<Ratio> r;
    return r;
}

// Seconds per item of every finished run, by run name.
std::map<std::string, double>& costs() {
    static std::map<std::string, double> c;
    return c;
}

int& errors() {
    static int n = 0;
    return n;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) ++errors();
            // Aggregate rows and failed runs leave no cost, so a ratio that names a failed
            // benchmark finds no figure in main.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // A counter gets its own entry under "run name:counter", the form in which a limit on
            // a counter names it.
            for (const auto& c : run.counters) costs()[run.benchmark_name() + ":" + c.first] = c.second;
            double cost;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && it->second.value > 0) {
                // The inverse of the rate: 2e8 items per second cost 5e-9 s per item.
                cost = 1.0 / it->second.value;
            } else {
                // Without an item rate the cost is the time per iteration, scaled to seconds: 5 ns
                // / 1e9 = 5e-9.
                cost = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
            costs()[run.benchmark_name()] = cost;
        }
    }
};

}  // namespace

int add_ratio(const char* figure, const char* baseline, double limit) {
    ratios().push_back({figure, baseline, limit});
    return 0;
}

// For figures a benchmark works out itself. It must be called before main compares the ratios; a
// repeated name replaces the earlier value.
void add_cost(const char* figure, double value) { costs()[figure] = value; }

}  // namespace vb

int main(int argc, char** argv) {
    bool filtered = false;
    std::string exe = argv[0];
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    exe = exe.substr(exe.find_last_of("/\\") + 1);
    if (exe.size() > 4 && exe.compare(exe.size() - 4, 4, ".exe") == 0) exe.resize(exe.size() - 4);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Noted before Initialize, which removes the flags it recognises from argv.
        filtered |= a.rfind("--benchmark_filter", 0) == 0;
        // The goals this executable judges, as bench/goals.tsv lists them.
        if (a == "--vb_list_goals") {
            for (const vb::Ratio& r : vb::ratios()) {
                if (r.limit > 0) std::printf("%s\t%s\t%s\t%g\n", exe.c_str(), r.figure.c_str(), r.baseline.c_str(), r.limit);
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vb::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A benchmark that errors fails the executable, so that ./dev bench fails
    // and counts its goals as missed rather than dropping them.
    const int status = vb::errors() > 0 ? 1 : 0;
    if (vb::errors() > 0) std::printf("%d benchmark(s) failed\n", vb::errors());
    if (vb::ratios().empty()) return status;
    // ./dev collects every executable's ratios in one table for the summary
    // and the picture.
    std::FILE* tsv = nullptr;
    // Append mode lets several executables add to one table; without the variable no table is
    // written.
    if (const char* path = std::getenv("VB_RATIOS_TSV")) tsv = std::fopen(path, "ab");
    int goals = 0, met = 0;
    std::printf("\n%-50s %-40s %9s  %s\n", "figure", "baseline", "ratio", "goal");
    int unjudged = 0;
    for (const vb::Ratio& r : vb::ratios()) {
        auto f = vb::costs().find(r.figure), b = vb::costs().find(r.baseline);
        const bool absolute = r.baseline.empty();
        if (f == vb::costs().end() || (!absolute && b == vb::costs().end())) {
            // Filtered out, or its benchmark failed: a goal is then missed.
            if (r.limit > 0 && !filtered) {
                ++goals;
                ++unjudged;
                std::printf("%-50s %-40s %9s  <= %.2f NOT JUDGED (no figure)\n", r.figure.c_str(), r.baseline.c_str(), "-", r.limit);
                if (tsv) std::fprintf(tsv, "%s\t%s\t%s\tnan\t%.4f\n", exe.c_str(), r.figure.c_str(), r.baseline.c_str(), r.limit);
            }
            continue;
        }
        // An absolute row has no baseline entry, so b must not be dereferenced there.
        double ratio = absolute ? f->second : f->second / b->second;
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
    // A goal without a figure fails the run even if no benchmark reported an error. A goal that
    // was judged and missed changes the printed table, not the exit status.
    return unjudged > 0 ? 1 : status;
}
