// Array element loads and stores (bound and unbound) against the naive
// registry, the array existence test with a full fallback table against an
// empty one, and the resident memory that fallback elements cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "baselines.h"
#include "heap_count.h"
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
constexpr int32_t kSparseBase = kIdBase + 0x20000;
constexpr int kSparseArrays = 1000;
constexpr int kSparseElements = 64;  // per array, at indices up to 1,000,000

// Rows are picked by thread_index(), so no benchmark that uses them may run with more than 64
// threads.
int32_t g_arrays[64][16];  // one bound array per thread, a cache line each
// Set before the fill starts, not after it ends, so true means only that some caller has claimed
// the fill.
std::atomic<bool> g_filled{false};

// Counts arrays, not elements, and holds the table's lock while reading the size.
size_t i32_fallback_arrays() {
    auto& f = vd::fallback_table<int32_t>();
    vd::Hold h(f.lock);
    return f.arrays.size();
}

// Resident set size in bytes, from /proc/self/status (Linux; -1 elsewhere:
// under Wine that file is readable but does not follow the process).
long long resident_bytes() {
#if defined(_WIN32)
    return -1;
#endif
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 is a prefix test. stoll skips the padding after the label and
        // stops at the unit, and the figure is in kB: "VmRSS:  2048 kB" gives 2048 * 1024 =
        // 2097152.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    // Reached when the file cannot be opened or has no such line. The caller takes a negative
    // value as unknown and leaves the counter out.
    return -1;
}

// Stores to ids that are registered nowhere here, which is what sends the elements to the fallback
// table. The exchange lets one caller per process do the work, and a later one returns at once
// without waiting for it. Both callers are single-threaded benchmarks, so neither can see a
// half-filled table.
void fill_fallback_table() {
    if (g_filled.exchange(true)) return;
    for (int a = 0; a < kFillArrays; ++a) {
        for (int i = 0; i < kFillElements; ++i) velmor_jit_global_i32_array_store(kFillBase + a, 0, i, i + 1);
    }
}

void BM_IsArrayGlobalEmptyTable(benchmark::State& state) {
    // Both tests are needed: the flag covers the large fill, while the table size also catches
    // elements that prepare_arrays() stored through its unregistered ids.
    if (g_filled.load() || i32_fallback_arrays() != 0) {
        state.SkipWithError("the i32 fallback table is not empty; run this benchmark first");
        return;
    }
    // No benchmark here registers or stores to this id, so the probe measures the answer for a
    // missing array.
    const int32_t id = kIdBase + 1;
    for (auto _ : state) benchmark::DoNotOptimize(vd::is_array_global(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_FallbackMemory(benchmark::State& state) {
    if (g_filled.load()) {
        state.SkipWithError("the fill already ran in this process");
        return;
    }
    long long before = 0, after = 0, heap_before = 0, heap_after = 0;
    for (auto _ : state) {
        before = resident_bytes();
        heap_before = vb::g_heap_live.load();
        fill_fallback_table();
        heap_after = vb::g_heap_live.load();
        after = resident_bytes();
    }
    const double elements = static_cast<double>(kFillArrays) * kFillElements;
    state.counters["bytes_per_element"] = static_cast<double>(heap_after - heap_before) / elements;
    // Resident memory also shows what the allocator adds, where it is readable.
    if (before >= 0 && after >= 0) state.counters["resident_bytes_per_element"] = static_cast<double>(after - before) / elements;
}

// Far indices: each array holds a few elements scattered below 1,000,000
// (the last one at 1,000,000 itself), as a guest writing a sparse table does.
void BM_FallbackMemorySparse(benchmark::State& state) {
    long long heap_before = 0, heap_after = 0;
    for (auto _ : state) {
        std::mt19937 rng(11);
        heap_before = vb::g_heap_live.load();
        for (int a = 0; a < kSparseArrays; ++a) {
            for (int i = 0; i + 1 < kSparseElements; ++i) {
                velmor_jit_global_i32_array_store(kSparseBase + a, 0, static_cast<int32_t>(rng() % 1000000), i + 1);
            }
            velmor_jit_global_i32_array_store(kSparseBase + a, 0, 1000000, 1);
        }
        heap_after = vb::g_heap_live.load();
    }
    // Elements stored: a repeated index stores into the same element.
    const double elements = static_cast<double>(kSparseArrays) * kSparseElements;
    state.counters["bytes_per_element"] = static_cast<double>(heap_after - heap_before) / elements;
}

void BM_IsArrayGlobalFullTable(benchmark::State& state) {
    // Does nothing if BM_FallbackMemory has already filled the table, but is needed when a filter
    // leaves that benchmark out. It runs before the timed loop.
    fill_fallback_table();
    // Missing as well, since the fill starts at offset 65536, so this is the same question as in
    // the empty-table run and only the table's size differs.
    const int32_t id = kIdBase + 2;
    for (auto _ : state) benchmark::DoNotOptimize(vd::is_array_global(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPointerLoad(benchmark::State& state) {
    // volatile forces a real load in each iteration; otherwise the compiler could read the cell
    // once and reuse the value.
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
    // Thread 0 stores the keys of all 64 possible threads. The library holds every thread at the
    // start of the timed loop until all have arrived, so no load runs before its key exists.
    if (state.thread_index() == 0) {
        for (int i = 0; i < 64; ++i) r.store(kIdBase + 100 + i, i);
    }
    for (auto _ : state) benchmark::DoNotOptimize(r.load(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_NaiveRegistryStore(benchmark::State& state) {
    auto& r = vb::naive_registry();
    // Each thread has its own key, yet all of them pass through the registry's single mutex, so
    // the 8-thread run shows lock contention. Only the first store inserts; later ones overwrite.
    int32_t id = kIdBase + 200 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) r.store(id, ++v);
    state.SetItemsProcessed(state.iterations());
}

// Sets up the arrays of all 64 possible threads in one go, whichever benchmark comes first.
// Threads that lose the exchange return before the work is done, and it is the common start of the
// timed loop that keeps them from using unfinished arrays.
void prepare_arrays() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    for (int t = 0; t < 64; ++t) {
        // The length is that of one g_arrays row and has to change with it.
        velmor_jit_register_global_i32_array(kIdBase + 1000 + t, 0, g_arrays[t], 16);
        // This id is never registered, so the element lands in the fallback table. Storing it here
        // means the fallback benchmarks find an existing element.
        velmor_jit_global_i32_array_store(kIdBase + 2000 + t, 0, kIndex, t);
    }
}

void BM_BoundI32ArrayLoad(benchmark::State& state) {
    prepare_arrays();
    // Thread t gets the id bound to row t, so threads share neither an array nor a cell.
    const int32_t id = kIdBase + 1000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(id, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundI32ArrayStore(benchmark::State& state) {
    prepare_arrays();
    // The same ids as in the load benchmark, so each store writes to the thread's own row of
    // g_arrays.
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
    // One iteration makes 9 loads and 1 store. Counting 10 items keeps the figure a cost per
    // access, comparable with the pure load and store runs.
    state.SetItemsProcessed(state.iterations() * 10);
}

void BM_FallbackI32ArrayLoad(benchmark::State& state) {
    prepare_arrays();
    // Ids from +2000 have no bound storage, so the load has to be answered from the fallback
    // table.
    const int32_t id = kIdBase + 2000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(id, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_FallbackI32ArrayStore(benchmark::State& state) {
    prepare_arrays();
    const int32_t id = kIdBase + 2000 + state.thread_index();
    int32_t v = 0;
    // Overwrites the element that prepare_arrays() stored, so the table does not grow during the
    // loop.
    for (auto _ : state) velmor_jit_global_i32_array_store(id, 0, kIndex, ++v);
    state.SetItemsProcessed(state.iterations());
}

// Registration order is run order: the empty-table figure must come before
// the fill.
BENCHMARK(BM_IsArrayGlobalEmptyTable);
BENCHMARK(BM_FallbackMemory)->Iterations(1);
BENCHMARK(BM_IsArrayGlobalFullTable);
BENCHMARK(BM_FallbackMemorySparse)->Iterations(1);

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

// Goals (bench/GOALS.md): 8 threads at most 0.17x one thread's cost per item
// on every path. One thread's figures on one id are context: their goals are
// judged over a population of ids (population_bench). The raw load and the
// naive registry are context too.
#define ONE(fn) fn "/real_time/threads:1"
#define EIGHT(fn) fn "/real_time/threads:8"
VB_RATIO("BM_IsArrayGlobalFullTable", "BM_IsArrayGlobalEmptyTable", 2.0);
VB_RATIO("BM_CallFloorLoad/real_time", ONE("BM_RawPointerLoad"));
VB_RATIO(ONE("BM_BoundI32ArrayLoad"), "BM_CallFloorLoad/real_time");
VB_RATIO(ONE("BM_BoundI32ArrayStore"), "BM_CallFloorLoad/real_time");
// Memory per fallback element, dense and at far indices.
VB_LIMIT("BM_FallbackMemory/iterations:1:bytes_per_element", 16.0);
VB_LIMIT("BM_FallbackMemorySparse/iterations:1:bytes_per_element", 40.0);
VB_RATIO(ONE("BM_FallbackI32ArrayLoad"), ONE("BM_BoundI32ArrayLoad"));
VB_RATIO(ONE("BM_FallbackI32ArrayStore"), ONE("BM_BoundI32ArrayStore"));
VB_RATIO(EIGHT("BM_BoundI32ArrayLoad"), ONE("BM_BoundI32ArrayLoad"), 0.17);
VB_RATIO(EIGHT("BM_BoundI32ArrayStore"), ONE("BM_BoundI32ArrayStore"), 0.17);
VB_RATIO(EIGHT("BM_FallbackI32ArrayLoad"), ONE("BM_FallbackI32ArrayLoad"), 0.17);
VB_RATIO(EIGHT("BM_FallbackI32ArrayStore"), ONE("BM_FallbackI32ArrayStore"), 0.17);
VB_RATIO(EIGHT("BM_BoundI32ArrayMixed"), ONE("BM_BoundI32ArrayMixed"), 1.0 / 3);
VB_RATIO(ONE("BM_BoundI32ArrayLoad"), ONE("BM_NaiveRegistryLoad"));
VB_RATIO(EIGHT("BM_BoundI32ArrayLoad"), EIGHT("BM_NaiveRegistryLoad"));
VB_RATIO(ONE("BM_FallbackI32ArrayLoad"), ONE("BM_NaiveRegistryLoad"));
VB_RATIO(EIGHT("BM_FallbackI32ArrayLoad"), EIGHT("BM_NaiveRegistryLoad"));
VB_RATIO(ONE("BM_FallbackI32ArrayStore"), ONE("BM_NaiveRegistryStore"));
VB_RATIO(EIGHT("BM_FallbackI32ArrayStore"), EIGHT("BM_NaiveRegistryStore"));

// The other element types and library-owned storage, one thread each,
// against their i32 counterpart: bound f32, f64, u8 and u16 elements (u8 and
// u16 are read through the i32 export), and a provisioned i32 array. f32 and
// f64 keep their goal here; the others are judged in population_bench.
float g_f32[16];
double g_f64[16];
uint8_t g_u8[16];
uint16_t g_u16[16];

// Same once-only pattern as prepare_arrays(), but its users are all single-threaded.
void prepare_typed() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    velmor_jit_register_global_f32_array(kIdBase + 3000, 0, g_f32, 16);
    velmor_jit_register_global_f64_array(kIdBase + 3001, 0, g_f64, 16);
    velmor_jit_register_global_u8_array(kIdBase + 3002, 0, g_u8, 16);
    velmor_jit_register_global_u16_array(kIdBase + 3003, 0, g_u16, 16);
    // No pointer is handed over, only an id and a length of 16, so the library supplies the
    // storage. The returned pointer is not needed, since the benchmarks reach the elements through
    // the load and store exports.
    velmor_jit_global_i32_array_ptr(kIdBase + 3004, 0, 16);
}

void BM_BoundF32ArrayLoad(benchmark::State& state) {
    prepare_typed();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_f32_array_load(kIdBase + 3000, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundF64ArrayLoad(benchmark::State& state) {
    prepare_typed();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_f64_array_load(kIdBase + 3001, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundU8ArrayLoad(benchmark::State& state) {
    prepare_typed();
    // The id decides the element type: this is the same export as for i32 arrays, here applied to
    // an array registered as u8.
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(kIdBase + 3002, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_BoundU16ArrayLoad(benchmark::State& state) {
    prepare_typed();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(kIdBase + 3003, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_ProvisionedI32ArrayLoad(benchmark::State& state) {
    prepare_typed();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(kIdBase + 3004, 0, kIndex));
    state.SetItemsProcessed(state.iterations());
}

void BM_ProvisionedI32ArrayStore(benchmark::State& state) {
    prepare_typed();
    int32_t v = 0;
    // Writes to the library's own storage for this id, so unlike the bound stores it touches no
    // array of this file.
    for (auto _ : state) velmor_jit_global_i32_array_store(kIdBase + 3004, 0, kIndex, ++v);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BoundF32ArrayLoad)->UseRealTime();
BENCHMARK(BM_BoundF64ArrayLoad)->UseRealTime();
BENCHMARK(BM_BoundU8ArrayLoad)->UseRealTime();
BENCHMARK(BM_BoundU16ArrayLoad)->UseRealTime();
BENCHMARK(BM_ProvisionedI32ArrayLoad)->UseRealTime();
BENCHMARK(BM_ProvisionedI32ArrayStore)->UseRealTime();
VB_RATIO("BM_BoundF32ArrayLoad/real_time", ONE("BM_BoundI32ArrayLoad"), 1.2);
VB_RATIO("BM_BoundF64ArrayLoad/real_time", ONE("BM_BoundI32ArrayLoad"), 1.2);
VB_RATIO("BM_BoundU8ArrayLoad/real_time", ONE("BM_BoundI32ArrayLoad"));
VB_RATIO("BM_BoundU16ArrayLoad/real_time", ONE("BM_BoundI32ArrayLoad"));
VB_RATIO("BM_ProvisionedI32ArrayLoad/real_time", ONE("BM_BoundI32ArrayLoad"));
VB_RATIO("BM_ProvisionedI32ArrayStore/real_time", ONE("BM_BoundI32ArrayStore"));

}  // namespace
