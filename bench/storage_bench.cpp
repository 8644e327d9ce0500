// Scalar global loads and stores against the raw pointer and naive registry.
#include <benchmark/benchmark.h>

#include <atomic>

#include "baselines.h"
#include "core/hash_map.h"
#include "ratios.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kIdBase = 0x60000000;
int32_t g_cells[64][16];  // one cache line per thread

void BM_RawPointerLoad(benchmark::State& state) {
    volatile int32_t* cell = &g_cells[state.thread_index()][0];
    for (auto _ : state) benchmark::DoNotOptimize(*cell);
    state.SetItemsProcessed(state.iterations());
}

void BM_NaiveRegistryLoad(benchmark::State& state) {
    auto& r = vb::naive_registry();
    int32_t id = kIdBase + state.thread_index();
    if (state.thread_index() == 0) {
        for (int i = 0; i < 64; ++i) r.store(kIdBase + i, i);
    }
    for (auto _ : state) benchmark::DoNotOptimize(r.load(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_NaiveRegistryStore(benchmark::State& state) {
    auto& r = vb::naive_registry();
    int32_t id = kIdBase + 100 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) r.store(id, ++v);
    state.SetItemsProcessed(state.iterations());
}

// The table map candidate: the naive registry with tsl::robin_map in place of
// std::unordered_map (the library's choice is made from this ratio).
struct RobinRegistry {
    std::mutex mutex;
    vd::HashMap<int32_t, int32_t, vd::MixHash> values;
};

void BM_RobinRegistryLoad(benchmark::State& state) {
    static RobinRegistry* r = [] {
        auto* x = new RobinRegistry();
        for (int i = 0; i < 4096; ++i) x->values[kIdBase + i * 7919] = i;
        return x;
    }();
    int32_t id = kIdBase + 7919 * state.thread_index();
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(r->mutex);
        auto it = r->values.find(id);
        benchmark::DoNotOptimize(it != r->values.end() ? it->second : 0);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedRegistryLoad(benchmark::State& state) {
    static vb::NaiveRegistry* r = [] {
        auto* x = new vb::NaiveRegistry();
        for (int i = 0; i < 4096; ++i) x->values[kIdBase + i * 7919] = i;
        return x;
    }();
    int32_t id = kIdBase + 7919 * state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(r->load(id));
    state.SetItemsProcessed(state.iterations());
}

void register_cells() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    for (int i = 0; i < 64; ++i) {
        velmor_jit_register_global_i32_ptr(kIdBase + 1000 + i, &g_cells[i][0]);
        velmor_jit_global_i32_store(kIdBase + 2000 + i, i);
    }
}

void BM_RegisteredI32Load(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 1000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_load(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_RegisteredI32Store(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 1000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) velmor_jit_global_i32_store(id, ++v);
    state.SetItemsProcessed(state.iterations());
}

void BM_HeldI32Load(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 2000 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_load(id));
    state.SetItemsProcessed(state.iterations());
}

void BM_HeldI32Store(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 2000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) velmor_jit_global_i32_store(id, ++v);
    state.SetItemsProcessed(state.iterations());
}

#define THREADED(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()
THREADED(BM_RawPointerLoad);
THREADED(BM_NaiveRegistryLoad);
THREADED(BM_NaiveRegistryStore);
THREADED(BM_RobinRegistryLoad);
THREADED(BM_UnorderedRegistryLoad);
THREADED(BM_RegisteredI32Load);
THREADED(BM_RegisteredI32Store);
THREADED(BM_HeldI32Load);
THREADED(BM_HeldI32Store);

VB_RATIO("BM_RobinRegistryLoad/real_time/threads:1", "BM_UnorderedRegistryLoad/real_time/threads:1");
VB_RATIO("BM_RegisteredI32Load/real_time/threads:1", "BM_RawPointerLoad/real_time/threads:1");
VB_RATIO("BM_RegisteredI32Load/real_time/threads:1", "BM_NaiveRegistryLoad/real_time/threads:1");
VB_RATIO("BM_RegisteredI32Load/real_time/threads:8", "BM_NaiveRegistryLoad/real_time/threads:8");
VB_RATIO("BM_HeldI32Load/real_time/threads:1", "BM_RawPointerLoad/real_time/threads:1");
VB_RATIO("BM_HeldI32Load/real_time/threads:1", "BM_NaiveRegistryLoad/real_time/threads:1");
VB_RATIO("BM_HeldI32Load/real_time/threads:8", "BM_NaiveRegistryLoad/real_time/threads:8");
VB_RATIO("BM_RegisteredI32Store/real_time/threads:1", "BM_NaiveRegistryStore/real_time/threads:1");
VB_RATIO("BM_HeldI32Store/real_time/threads:1", "BM_NaiveRegistryStore/real_time/threads:1");
VB_RATIO("BM_HeldI32Store/real_time/threads:8", "BM_NaiveRegistryStore/real_time/threads:8");

}  // namespace
