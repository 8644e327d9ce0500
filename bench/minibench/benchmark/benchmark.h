// A small harness with the part of Google Benchmark's interface that bench/
// uses, for the MinGW cross build (Debian packages Google Benchmark for the
// host only). Run names follow Google Benchmark's, so ratio lines match on
// both platforms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };
// Units per second, used to convert a time held in seconds.
double GetTimeUnitMultiplier(TimeUnit unit);

struct Counter {
    double value = 0;
    // Implicit on purpose of use: a plain number can be assigned to an entry of counters.
    Counter(double v = 0) : value(v) {}
    operator double() const { return value; }
};
using UserCounters = std::map<std::string, Counter>;

// The empty asm claims to read value from a register or memory, so the compiler has to compute it,
// yet no instruction is added. The memory clobber also makes it complete pending stores.
template <class T>
inline void DoNotOptimize(T&& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

// Defined in minibench.cpp; State needs only a pointer to it.
struct ThreadSync;

class State {
public:
    // Drives the range-for loop over a State. With left = 3 the comparison is true three times,
    // and the fourth one stops the clock and ends the loop.
    struct StateIterator {
        State* state;
        int64_t left;
        // The end iterator is ignored. Only this exhausted path calls finish_timing, so a loop
        // left by break keeps seconds_ at 0.
        bool operator!=(const StateIterator&) const {
            if (left > 0) return true;
            state->finish_timing();
            return false;
        }
        void operator++() { --left; }
        int operator*() const { return 0; }
    };
    StateIterator begin();
    StateIterator end() { return StateIterator{this, 0}; }

    // An index past the given arguments yields 0 rather than an error.
    int64_t range(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
    int thread_index() const { return thread_index_; }
    int threads() const { return threads_; }
    // The planned count for this thread, not a running one; it equals the work done only after a
    // full loop.
    int64_t iterations() const { return iterations_; }
    void SetItemsProcessed(int64_t n) { items_ = n; }
    void SetBytesProcessed(int64_t n) { bytes_ = n; }
    void SetLabel(const std::string&) {}
    void PauseTiming();
    void ResumeTiming();
    // Records the message without stopping the loop, so the body must break or return. A later
    // message replaces an earlier one.
    void SkipWithError(const char* message) { error_ = message; }

    UserCounters counters;

    // Harness internals.
    State(std::vector<int64_t> args, int64_t iterations, int thread_index, int threads, ThreadSync* sync);
    void finish_timing();
    std::vector<int64_t> args_;
    int64_t iterations_;
    int thread_index_, threads_;
    // Borrowed from run_once, which keeps it alive until all threads have joined.
    ThreadSync* sync_;
    int64_t items_ = 0, bytes_ = 0;
    std::string error_;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::duration paused_{};
    std::chrono::steady_clock::time_point pause_start_{};
    double seconds_ = 0;  // this thread's measured time
};

namespace internal {
class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    // Each Arg or Args call adds one run: Arg(8)->Arg(64) gives "/8" and "/64", while Args({8,
    // 64}) gives a single "/8/64".
    Benchmark* Arg(int64_t a) { args_.push_back({a}); return this; }
    Benchmark* Args(std::initializer_list<int64_t> a) { args_.push_back(std::vector<int64_t>(a)); return this; }
    Benchmark* Range(int64_t lo, int64_t hi);
    Benchmark* Threads(int n) { threads_.push_back(n); return this; }
    // Affects only the run name here, since this harness measures elapsed time in any case.
    Benchmark* UseRealTime() { real_time_ = true; return this; }
    Benchmark* Unit(TimeUnit u) { unit_ = u; return this; }
    // A positive count is used as is; 0 leaves the runner to search for one that fills the minimum
    // time.
    Benchmark* Iterations(int64_t n) { iterations_ = n; return this; }
    // A positive value takes precedence over the command-line minimum.
    Benchmark* MinTime(double s) { min_time_ = s; return this; }

    std::string name_;
    std::function<void(State&)> fn_;
    std::vector<std::vector<int64_t>> args_;
    std::vector<int> threads_;
    bool real_time_ = false;
    TimeUnit unit_ = kNanosecond;
    int64_t iterations_ = 0;
    double min_time_ = 0;
};
// The registry keeps the raw pointer and doesn't delete it, so options chained on the returned
// pointer still reach the registered entry.
Benchmark* RegisterBenchmarkInternal(Benchmark* b);
}  // namespace internal

inline internal::Benchmark* RegisterBenchmark(const char* name, std::function<void(State&)> fn) {
    return internal::RegisterBenchmarkInternal(new internal::Benchmark(name, std::move(fn)));
}

class BenchmarkReporter {
public:
    struct Run {
        enum RunType { RT_Iteration, RT_Aggregate };
        std::string run_name;
        RunType run_type = RT_Iteration;
        bool error_occurred = false;
        std::string error_message;
        // Per thread, not summed over threads.
        int64_t iterations = 0;
        double real_accumulated_time = 0;  // seconds
        TimeUnit time_unit = kNanosecond;
        UserCounters counters;
        const std::string& benchmark_name() const { return run_name; }
        double GetAdjustedRealTime() const;  // per iteration, in time_unit
    };
    virtual ~BenchmarkReporter() = default;
    virtual void ReportRuns(const std::vector<Run>& runs) = 0;
};

class ConsoleReporter : public BenchmarkReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
};

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
size_t RunSpecifiedBenchmarks(BenchmarkReporter* reporter = nullptr);
void Shutdown();

}  // namespace benchmark

#define BENCHMARK_CAT2(a, b) a##b
// The extra level expands __LINE__ before pasting; pasting directly would put the macro's name
// into the identifier.
#define BENCHMARK_CAT(a, b) BENCHMARK_CAT2(a, b)
// The static initialiser registers fn before main runs. The macro ends without a semicolon so that
// calls such as ->Threads(8) can follow.
#define BENCHMARK(fn)                                                              \
    static ::benchmark::internal::Benchmark* BENCHMARK_CAT(bm_reg_, __LINE__) = \
        ::benchmark::RegisterBenchmark(#fn, fn)
