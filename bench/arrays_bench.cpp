// Array element loads and stores (bound and unbound) against the naive
// registry, the array existence test with a full fallback table against an
// empty one, and the resident memory that fallback elements cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include "baselines.h"
#include "ratios.h"
#include "storage/arrays.h"
#include "storage/elements.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kIdBase = 0x61000000;
constexpr int32_t kFillBase = kIdBase + 0x10000;
constexpr int kFillArrays = 1000;
constexpr int kFillElements = 1000;  // per array: 1,000,000 in all
constexpr int kIndex = 5;

int32_t g_arrays[64][16];  // one bound array per thread, a cache line each
std::atomic<bool> g_filled{false};

size_t i32_fallback_arrays() {
    auto& f = vd::fallback_table<int32_t>();
    vd::Hold h(f.lock);
    return f.arrays.size();
}

// Resident set size in bytes, from /proc/self/status (Linux).
long long resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

void fill_fallback_table() {
    if (g_filled.exchange(true)) return;
    for (int a = 0; a < kFillArrays; ++a) {
        for (int i = 0; i < kFillElements; ++i) velmor_jit_global_i32_array_store(kFillBase + a, 0, i, i + 1);
    }
}

void BM_IsArrayGlobalEmptyTable(benchmark::State& state) {
    if (g_filled.load() || i32_fallback_arrays() != 0) {
        state.SkipWithError("the i32 fallback table is not empty; run this benchmark first");
        return;
    }
    const int32_t id = kIdBase + 1;
    for (auto _ : state) benchmark::DoNotOptimize(vd::is_array_global(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_FallbackMemory(benchmark::State& state) {
    if (g_filled.load()) {
        state.SkipWithError("the fill already ran in this process");
        return;
    }
    long long before = 0, after = 0;
    for (auto _ : state) {
        before = resident_bytes();
        fill_fallback_table();
        after = resident_bytes();
    }
    if (before < 0 || after < 0) {
        state.SkipWithError("resident memory is not readable here");
        return;
    }
    state.counters["bytes_per_element"] =
        static_cast<double>(after - before) / (static_cast<double>(kFillArrays) * kFillElements);
    state.SetLabel("goal <= 40 bytes per element");
}

void BM_IsArrayGlobalFullTable(benchmark::State& state) {
    fill_fallback_table();
    const int32_t id = kIdBase + 2;
    for (auto _ : state) benchmark::DoNotOptimize(vd::is_array_global(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPointerLoad(benchmark::State& state) {
    volatile int32_t* cell = &g_arrays[state.thread_index()][kIndex];
    for (auto _ : state) benchmark::DoNotOptimize(*cell);
    state.SetItemsProcessed(state.iterations());
}

// The floor of any export: a call to a function that does nothing but the
// raw load.
[[gnu::noinline]] int32_t call_floor_load(const volatile int32_t* cell) { return *cell; }

void BM_CallFloorLoad(benchmark::State& state) {
    const volatile int32_t* cell = &g_arrays[state.thread_index()][kIndex];
    for (auto _ : state) benchmark::DoNotOptimize(call_floor_load(cell));
    state.SetItemsProcessed(state.iterations());
}

void BM_NaiveRegistryLoad(benchmark::State& state) {
    auto& r = vb::naive_registry();
    int32_t id = kIdBase + 100 + state.thread_index();
    if (state.thread_index() == 0) {
        for (int i = 0; i < 64; ++i) r.store(kIdBase + 100 + i, i);
    }
    for (auto _ : state) benchmark::DoNotOptimize(r.load(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_NaiveRegistryStore(benchmark::State& state) {
    auto& r = vb::naive_registry();
    int32_t id = kIdBase + 200 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) r.store(id, ++v);
    state.SetItemsProcessed(state.iterations());
}

void prepare_arrays() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    for (int t = 0; t < 64; ++t) {
        velmor_jit_register_global_i32_array(kIdBase + 1000 + t, 0, g_arrays[t], 16);
        velmor_jit_global_i32_array_store(kIdBase + 2000 + t, 0, kIndex, t);
    }
}

void BM_BoundI32ArrayLoad(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 1000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(id, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundI32ArrayStore(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 1000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) velmor_jit_global_i32_array_store(id, 0, kIndex, ++v);
    state.SetItemsProcessed(state.iterations());
}

// 90 % loads, 10 % stores, each thread on its own bound array.
void BM_BoundI32ArrayMixed(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 1000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) {
        for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(id, 0, kIndex));
        velmor_jit_global_i32_array_store(id, 0, kIndex, ++v);
    }
    state.SetItemsProcessed(state.iterations() * 10);
}

void BM_FallbackI32ArrayLoad(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 2000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(id, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_FallbackI32ArrayStore(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 2000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) velmor_jit_global_i32_array_store(id, 0, kIndex, ++v);
    state.SetItemsProcessed(state.iterations());
}

// Registration order is run order: the empty-table figure must come before
// the fill.
BENCHMARK(BM_IsArrayGlobalEmptyTable);
BENCHMARK(BM_FallbackMemory)->Iterations(1);
BENCHMARK(BM_IsArrayGlobalFullTable);

#define THREADED(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()
THREADED(BM_RawPointerLoad);
BENCHMARK(BM_CallFloorLoad)->UseRealTime();
THREADED(BM_NaiveRegistryLoad);
THREADED(BM_NaiveRegistryStore);
THREADED(BM_BoundI32ArrayLoad);
THREADED(BM_BoundI32ArrayStore);
THREADED(BM_BoundI32ArrayMixed);
THREADED(BM_FallbackI32ArrayLoad);
THREADED(BM_FallbackI32ArrayStore);

VB_RATIO("BM_IsArrayGlobalFullTable", "BM_IsArrayGlobalEmptyTable", 2.0);
VB_RATIO("BM_CallFloorLoad/real_time", "BM_RawPointerLoad/real_time/threads:1");
VB_RATIO("BM_BoundI32ArrayLoad/real_time/threads:1", "BM_RawPointerLoad/real_time/threads:1", 3.0);
VB_RATIO("BM_BoundI32ArrayLoad/real_time/threads:8", "BM_RawPointerLoad/real_time/threads:8");
VB_RATIO("BM_BoundI32ArrayLoad/real_time/threads:1", "BM_NaiveRegistryLoad/real_time/threads:1", 0.2);
VB_RATIO("BM_BoundI32ArrayLoad/real_time/threads:8", "BM_BoundI32ArrayLoad/real_time/threads:1", 1.0 / 6);
VB_RATIO("BM_BoundI32ArrayLoad/real_time/threads:8", "BM_NaiveRegistryLoad/real_time/threads:8");
VB_RATIO("BM_BoundI32ArrayStore/real_time/threads:1", "BM_NaiveRegistryStore/real_time/threads:1", 1.0);
VB_RATIO("BM_BoundI32ArrayStore/real_time/threads:8", "BM_NaiveRegistryStore/real_time/threads:8");
VB_RATIO("BM_BoundI32ArrayStore/real_time/threads:8", "BM_BoundI32ArrayStore/real_time/threads:1");
VB_RATIO("BM_BoundI32ArrayMixed/real_time/threads:8", "BM_BoundI32ArrayMixed/real_time/threads:1", 1.0 / 3);
VB_RATIO("BM_FallbackI32ArrayLoad/real_time/threads:1", "BM_NaiveRegistryLoad/real_time/threads:1");
VB_RATIO("BM_FallbackI32ArrayLoad/real_time/threads:8", "BM_NaiveRegistryLoad/real_time/threads:8");
VB_RATIO("BM_FallbackI32ArrayStore/real_time/threads:1", "BM_NaiveRegistryStore/real_time/threads:1");
VB_RATIO("BM_FallbackI32ArrayStore/real_time/threads:8", "BM_NaiveRegistryStore/real_time/threads:8");

}  // namespace
