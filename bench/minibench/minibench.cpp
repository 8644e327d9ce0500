/*
 * Runs registered benchmarks and turns their timings into reports. Static initialisers fill the
 * registry, Initialize then takes its options out of argv, and RunSpecifiedBenchmarks walks the
 * registry for each combination of arguments and thread count whose name matches the filter.
 * run_once makes one pass with fresh State objects, whose threads meet at a ThreadSync before
 * their clocks start. The pass is repeated with more iterations until it lasts long enough, and
 * only the last pass is reported. The options are plain globals, so Initialize has to come before
 * the run.
 */
#include "benchmark/benchmark.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

namespace benchmark {

namespace {

double g_min_time = 0.5;
// A regular expression; "." matches any name that isn't empty.
std::string g_filter = ".";

std::vector<internal::Benchmark*>& registry() {
    // A function-local static is built on first use, so registrations from other source files work
    // whatever order static initialisers run in.
    static std::vector<internal::Benchmark*> r;
    return r;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// All threads of one run start together.
struct ThreadSync {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0, total = 0;
    // Blocks until total threads have arrived, so each thread of a run must reach its loop or the
    // others keep waiting. The count isn't reset: an object serves one pass.
    void arrive() {
        std::unique_lock<std::mutex> l(m);
        if (++waiting == total) {
            cv.notify_all();
        } else {
            // The condition is checked again on each wake-up, so a spurious one doesn't release a
            // thread early.
            cv.wait(l, [&] { return waiting >= total; });
        }
    }
};

double GetTimeUnitMultiplier(TimeUnit unit) {
    switch (unit) {
        case kSecond: return 1;
        case kMillisecond: return 1e3;
        case kMicrosecond: return 1e6;
        default: return 1e9;
    }
}

State::State(std::vector<int64_t> args, int64_t iterations, int thread_index, int threads, ThreadSync* sync)
    : args_(std::move(args)), iterations_(iterations), thread_index_(thread_index), threads_(threads), sync_(sync) {}

State::StateIterator State::begin() {
    // Waiting comes before the clock is read, so thread start-up and uneven setup stay out of the
    // measured time.
    sync_->arrive();
    started_ = Clock::now();
    return StateIterator{this, iterations_};
}

void State::PauseTiming() { pause_start_ = Clock::now(); }
// Adds the latest pause to the total, so each call needs a PauseTiming before it.
void State::ResumeTiming() { paused_ += Clock::now() - pause_start_; }

void State::finish_timing() {
    // For 10 ms elapsed with 3 ms paused, 7 ms is kept.
    seconds_ = std::chrono::duration<double>(Clock::now() - started_ - paused_).count();
}

internal::Benchmark* internal::Benchmark::Range(int64_t lo, int64_t hi) {
    // Steps by 8 and then adds hi itself: 8 to 100 gives 8, 64, 100, and 8 to 64 gives 64 only
    // once because the test is strict. lo must be positive for v to grow.
    for (int64_t v = lo; v < hi; v *= 8) args_.push_back({v});
    args_.push_back({hi});
    return this;
}

internal::Benchmark* internal::RegisterBenchmarkInternal(Benchmark* b) {
    registry().push_back(b);
    return b;
}

double BenchmarkReporter::Run::GetAdjustedRealTime() const {
    if (iterations == 0) return 0;
    // 0.5 s over 1000 iterations in microseconds is 0.5 x 1e6 / 1000 = 500.
    return real_accumulated_time * GetTimeUnitMultiplier(time_unit) / static_cast<double>(iterations);
}

void ConsoleReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& r : runs) {
        if (r.error_occurred) {
            std::printf("%-45s ERROR: %s\n", r.run_name.c_str(), r.error_message.c_str());
            continue;
        }
        // The console prints nanoseconds whatever unit the benchmark chose; time_unit matters only
        // to GetAdjustedRealTime.
        std::printf("%-45s %12.3f ns %12lld", r.run_name.c_str(), r.real_accumulated_time * 1e9 / r.iterations,
                    static_cast<long long>(r.iterations));
        for (const auto& c : r.counters) std::printf("  %s=%.4g", c.first.c_str(), c.second.value);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void Initialize(int* argc, char** argv) {
    // Unknown arguments are moved down over the consumed ones, starting after the program name, so
    // *argc and argv describe just what is left.
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--benchmark_min_time=", 21) == 0) {
            // atof stops at the first character that isn't part of a number, so "0.1s" reads as
            // 0.1.
            g_min_time = std::atof(a + 21);
        } else if (std::strncmp(a, "--benchmark_filter=", 19) == 0) {
            g_filter = a + 19;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "unrecognized argument: %s\n", argv[i]);
    // Meant for use after Initialize, when anything beyond the program name is unknown.
    return argc > 1;
}

namespace {

// Ratio lines look runs up by this text, so the order of the parts matters: argument 64 with real
// time and 8 threads gives "/64/real_time/threads:8". The thread part appears only if Threads was
// called.
std::string run_name(const internal::Benchmark& b, const std::vector<int64_t>& args, int threads) {
    std::string n = b.name_;
    for (int64_t a : args) n += "/" + std::to_string(a);
    if (b.iterations_ > 0) n += "/iterations:" + std::to_string(b.iterations_);
    if (b.real_time_) n += "/real_time";
    if (!b.threads_.empty()) n += "/threads:" + std::to_string(threads);
    return n;
}

// One pass with `iterations` per thread; returns wall seconds.
double run_once(const internal::Benchmark& b, const std::vector<int64_t>& args, int threads, int64_t iterations,
                std::vector<State>& states) {
    ThreadSync sync;
    sync.total = threads;
    states.clear();
    // All states exist before any thread starts; growing the vector later would move them while
    // threads hold references.
    for (int t = 0; t < threads; ++t) states.emplace_back(args, iterations, t, threads, &sync);
    auto start = Clock::now();
    std::vector<std::thread> pool;
    // The calling thread acts as thread 0, so one fewer is started. t is captured by value because
    // the loop changes it.
    for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { b.fn_(states[t]); });
    b.fn_(states[0]);
    // Joining comes before seconds_ is read and before sync goes out of scope.
    for (auto& th : pool) th.join();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double longest = 0;
    for (const State& s : states) longest = std::max(longest, s.seconds_);
    // The slowest thread sets the time of the pass. If no loop ran to its end, all seconds_ are 0
    // and the wall time stands in.
    return longest > 0 ? longest : wall;
}

}  // namespace

size_t RunSpecifiedBenchmarks(BenchmarkReporter* reporter) {
    ConsoleReporter fallback;
    if (reporter == nullptr) reporter = &fallback;
    std::regex filter(g_filter);
    size_t count = 0;
    for (internal::Benchmark* b : registry()) {
        // An empty list becomes one empty argument set, so a benchmark without arguments still
        // runs once.
        std::vector<std::vector<int64_t>> arg_sets = b->args_.empty() ? std::vector<std::vector<int64_t>>{{}} : b->args_;
        std::vector<int> thread_counts = b->threads_.empty() ? std::vector<int>{1} : b->threads_;
        for (const auto& args : arg_sets) {
            for (int threads : thread_counts) {
                std::string name = run_name(*b, args, threads);
                // A search, not a full match: a filter of "Load" selects any name containing it.
                if (!std::regex_search(name, filter)) continue;
                double min_time = b->min_time_ > 0 ? b->min_time_ : g_min_time;
                std::vector<State> states;
                int64_t iters = b->iterations_ > 0 ? b->iterations_ : 1;
                double secs = run_once(*b, args, threads, iters, states);
                while (b->iterations_ == 0 && secs < min_time && iters < (int64_t{1} << 40)) {
                    // Aims 40 % past the minimum, with growth held between 1.5 and 10. For a 0.5 s
                    // minimum, 0.1 s at 1000 iterations gives a factor of 7 and 7001 next; 0.001 s
                    // would ask for 700 and gets 10. The whole function runs again on each pass,
                    // setup included.
                    double grow = secs > 0 ? std::min(10.0, std::max(1.5, 1.4 * min_time / secs)) : 10.0;
                    iters = static_cast<int64_t>(static_cast<double>(iters) * grow) + 1;
                    secs = run_once(*b, args, threads, iters, states);
                }
                BenchmarkReporter::Run run;
                run.run_name = name;
                run.iterations = iters;
                run.real_accumulated_time = secs;
                run.time_unit = b->unit_;
                int64_t items = 0, bytes = 0;
                for (const State& s : states) {
                    items += s.items_;
                    bytes += s.bytes_;
                    if (!s.error_.empty()) {
                        run.error_occurred = true;
                        run.error_message = s.error_;
                    }
                    // User counters aren't summed: for equal names the last thread's value stays.
                    for (const auto& c : s.counters) run.counters[c.first] = c.second;
                }
                // Items of all threads over the time of the slowest: 8 threads with 1000 items
                // each in 0.5 s give 16000 per second. A benchmark that sets no items gets no such
                // counter.
                if (items > 0) run.counters["items_per_second"] = Counter(static_cast<double>(items) / secs);
                if (bytes > 0) run.counters["bytes_per_second"] = Counter(static_cast<double>(bytes) / secs);
                reporter->ReportRuns({run});
                // Runs that reported an error are counted as well.
                ++count;
            }
        }
    }
    return count;
}

void Shutdown() {}

}  // namespace benchmark
