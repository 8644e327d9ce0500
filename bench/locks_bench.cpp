// Table lock candidates, uncontended and with 8 threads on one lock: the
// platform's TableLock against std::mutex (and, on Windows, SRWLOCK and a
// critical section measured directly).
#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/platform.h"
#include "ratios.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// A plain integer shared by all threads: only the lock being measured makes the increment
// exclusive, so it must stay between acquire and release.
int64_t g_counter = 0;

void BM_TableLock(benchmark::State& state) {
    // Static, so that the threads of a run contend for one lock; a local would give each thread
    // its own.
    static vd::platform::TableLock lock;
    for (auto _ : state) {
        vd::platform::lock_acquire(lock);
        benchmark::DoNotOptimize(++g_counter);
        vd::platform::lock_release(lock);
    }
    // iterations() is the count for one thread, and the harness adds the threads' items together.
    state.SetItemsProcessed(state.iterations());
}

void BM_StdMutex(benchmark::State& state) {
    static std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::DoNotOptimize(++g_counter);
        m.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

#if defined(_WIN32)
void BM_SrwLock(benchmark::State& state) {
    static SRWLOCK lock = SRWLOCK_INIT;
    for (auto _ : state) {
        AcquireSRWLockExclusive(&lock);
        benchmark::DoNotOptimize(++g_counter);
        ReleaseSRWLockExclusive(&lock);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CriticalSection(benchmark::State& state) {
    // The static initialiser runs once even when 8 threads arrive together, so the section is
    // initialised before any of them enters it. It is kept until the process ends.
    static CRITICAL_SECTION* cs = [] {
        auto* c = new CRITICAL_SECTION;
        InitializeCriticalSection(c);
        return c;
    }();
    for (auto _ : state) {
        EnterCriticalSection(cs);
        benchmark::DoNotOptimize(++g_counter);
        LeaveCriticalSection(cs);
    }
    state.SetItemsProcessed(state.iterations());
}
// Each Threads call adds a run, and UseRealTime puts "/real_time" into its name, which the ratio
// strings below have to repeat exactly.
BENCHMARK(BM_SrwLock)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CriticalSection)->Threads(1)->Threads(8)->UseRealTime();
VB_RATIO("BM_SrwLock/real_time/threads:1", "BM_StdMutex/real_time/threads:1");
VB_RATIO("BM_SrwLock/real_time/threads:8", "BM_StdMutex/real_time/threads:8");
#endif

BENCHMARK(BM_TableLock)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(8)->UseRealTime();
// No limit is passed, so these lines show a ratio without a goal.
VB_RATIO("BM_TableLock/real_time/threads:1", "BM_StdMutex/real_time/threads:1");
VB_RATIO("BM_TableLock/real_time/threads:8", "BM_StdMutex/real_time/threads:8");

}  // namespace
