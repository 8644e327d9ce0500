// Scalar global loads and stores against the raw pointer and naive registry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "baselines.h"
#include "core/hash_map.h"
#include "ratios.h"
#include "storage/provision.h"
#include "strings/narrow.h"
#include "strings/text_handles.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kIdBase = 0x60000000;
int32_t g_cells[64][16];  // one cache line per thread

void BM_RawPointerLoad(benchmark::State& state) {
    volatile int32_t* cell = &g_cells[state.thread_index()][0];
    for (auto _ : state) benchmark::DoNotOptimize(*cell);
    state.SetItemsProcessed(state.iterations());
}

// The floor of any export: a call to a function that does nothing but the
// raw load.
[[gnu::noinline]] int32_t call_floor_load(const volatile int32_t* cell) { return *cell; }

void BM_CallFloorLoad(benchmark::State& state) {
    const volatile int32_t* cell = &g_cells[state.thread_index()][0];
    for (auto _ : state) benchmark::DoNotOptimize(call_floor_load(cell));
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

// 90 % loads, 10 % stores, each thread on its own held global.
void BM_HeldI32Mixed(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 2000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) {
        for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(velmor_jit_global_i32_load(id));
        velmor_jit_global_i32_store(id, ++v);
    }
    state.SetItemsProcessed(state.iterations() * 10);
}

// The same on registered cells.
void BM_RegisteredI32Mixed(benchmark::State& state) {
    register_cells();
    int32_t id = kIdBase + 1000 + state.thread_index();
    int32_t v = 0;
    for (auto _ : state) {
        for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(velmor_jit_global_i32_load(id));
        velmor_jit_global_i32_store(id, ++v);
    }
    state.SetItemsProcessed(state.iterations() * 10);
}

// Writers on one thread: registering a cell again, registering an array
// again, provisioning an array that is already long enough (the internal
// operation, as the render trace calls it).
int32_t g_array[64];

void BM_RegisterI32Ptr(benchmark::State& state) {
    for (auto _ : state) velmor_jit_register_global_i32_ptr(kIdBase + 3000, &g_cells[63][0]);
    state.SetItemsProcessed(state.iterations());
}

void BM_RegisterI32Array(benchmark::State& state) {
    for (auto _ : state) velmor_jit_register_global_i32_array(kIdBase + 3001, 0, g_array, 64);
    state.SetItemsProcessed(state.iterations());
}

void BM_ProvisionI32Array(benchmark::State& state) {
    vd::provision_array_storage(vd::ElementType::i32, kIdBase + 3002, 0, 64);
    for (auto _ : state) benchmark::DoNotOptimize(vd::provision_array_storage(vd::ElementType::i32, kIdBase + 3002, 0, 64).ok);
    state.SetItemsProcessed(state.iterations());
}

// A pointer request for an array that is long enough: what a guest pays for
// provisioning once its storage exists.
void BM_I32ArrayPtr(benchmark::State& state) {
    velmor_jit_global_i32_array_ptr(kIdBase + 3002, 0, 64);
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_global_i32_array_ptr(kIdBase + 3002, 0, 64));
    state.SetItemsProcessed(state.iterations());
}

// Rebinding to other memory every time: two host cells, two host arrays in
// turn (the guard, a new binding, and for arrays the retired record).
int32_t g_rebind_arrays[2][64];

void BM_RebindI32Ptr(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) velmor_jit_register_global_i32_ptr(kIdBase + 3003, &g_cells[60 + (i ^= 1)][0]);
    state.SetItemsProcessed(state.iterations());
}

void BM_RebindI32Array(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) velmor_jit_register_global_i32_array(kIdBase + 3004, 0, g_rebind_arrays[i ^= 1], 64);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RegisterI32Ptr);
BENCHMARK(BM_RegisterI32Array);
BENCHMARK(BM_ProvisionI32Array);
BENCHMARK(BM_I32ArrayPtr);
BENCHMARK(BM_RebindI32Ptr);
BENCHMARK(BM_RebindI32Array);

#define THREADED(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()
THREADED(BM_RawPointerLoad);
THREADED(BM_CallFloorLoad);
THREADED(BM_NaiveRegistryLoad);
THREADED(BM_NaiveRegistryStore);
THREADED(BM_RobinRegistryLoad);
THREADED(BM_UnorderedRegistryLoad);
THREADED(BM_RegisteredI32Load);
THREADED(BM_RegisteredI32Store);
THREADED(BM_HeldI32Load);
THREADED(BM_HeldI32Store);
THREADED(BM_HeldI32Mixed);
THREADED(BM_RegisteredI32Mixed);

VB_RATIO("BM_RobinRegistryLoad/real_time/threads:1", "BM_UnorderedRegistryLoad/real_time/threads:1");
// Goals (bench/GOALS.md): 8 threads cost a sixth of one thread's cost per
// item (0.17x) or better. One id against the call floor is context: the
// goals for one thread are judged over a population of ids
// (population_bench). The raw
// load and the naive registry are context. Writers cost no more than the
// naive registry's store; rebinding to other memory is shown without a goal.
#define ONE(fn) fn "/real_time/threads:1"
#define EIGHT(fn) fn "/real_time/threads:8"
VB_RATIO(ONE("BM_CallFloorLoad"), ONE("BM_RawPointerLoad"));
VB_RATIO(ONE("BM_RegisteredI32Load"), ONE("BM_CallFloorLoad"));
VB_RATIO(ONE("BM_HeldI32Load"), ONE("BM_CallFloorLoad"));
VB_RATIO(ONE("BM_RegisteredI32Store"), ONE("BM_CallFloorLoad"));
VB_RATIO(ONE("BM_HeldI32Store"), ONE("BM_CallFloorLoad"));
VB_RATIO(ONE("BM_RegisteredI32Load"), ONE("BM_NaiveRegistryLoad"));
VB_RATIO(ONE("BM_HeldI32Load"), ONE("BM_NaiveRegistryLoad"));
VB_RATIO(EIGHT("BM_RegisteredI32Load"), ONE("BM_RegisteredI32Load"), 0.17);
VB_RATIO(EIGHT("BM_HeldI32Load"), ONE("BM_HeldI32Load"), 0.17);
VB_RATIO(EIGHT("BM_RegisteredI32Store"), ONE("BM_RegisteredI32Store"), 0.17);
VB_RATIO(EIGHT("BM_HeldI32Store"), ONE("BM_HeldI32Store"), 0.17);
VB_RATIO(EIGHT("BM_HeldI32Mixed"), ONE("BM_HeldI32Mixed"), 1.0 / 3);
VB_RATIO(EIGHT("BM_RegisteredI32Mixed"), ONE("BM_RegisteredI32Mixed"), 1.0 / 3);
VB_RATIO(EIGHT("BM_RegisteredI32Load"), EIGHT("BM_NaiveRegistryLoad"));
VB_RATIO(EIGHT("BM_HeldI32Load"), EIGHT("BM_NaiveRegistryLoad"));
VB_RATIO(EIGHT("BM_HeldI32Store"), EIGHT("BM_NaiveRegistryStore"));
VB_RATIO("BM_RegisterI32Ptr", ONE("BM_NaiveRegistryStore"), 1.0);
VB_RATIO("BM_RegisterI32Array", ONE("BM_NaiveRegistryStore"), 1.0);
VB_RATIO("BM_ProvisionI32Array", ONE("BM_NaiveRegistryStore"), 1.0);
VB_RATIO("BM_I32ArrayPtr", ONE("BM_NaiveRegistryStore"), 1.0);
VB_RATIO("BM_RebindI32Ptr", ONE("BM_NaiveRegistryStore"));
VB_RATIO("BM_RebindI32Array", ONE("BM_NaiveRegistryStore"));

// A collection's length field is a held scalar reached through its name's id.
void BM_CollectionI32Load(benchmark::State& state) {
    static const bool ready = (velmor_jit_collection_i32_store(kIdBase + 4000, 1, 64), true);
    (void)ready;
    for (auto _ : state) benchmark::DoNotOptimize(velmor_jit_collection_i32_load(kIdBase + 4000, 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectionI32Load)->UseRealTime();
VB_RATIO("BM_CollectionI32Load/real_time", ONE("BM_HeldI32Load"));

// Text marshalling: the first step of every text argument resolves its
// handle to a C string. The floor is the call floor plus a plain copy of the
// 64 bytes.
constexpr char kPath[] = "/home/player/games/saves/slot-03/profile-settings.dat.backup.001";
static_assert(sizeof kPath - 1 == 64);

// At the start of its line, where the text rows' goals were set: the floor
// moved by a tenth with where it fell.
[[gnu::noinline, gnu::aligned(64)]] void call_floor_copy64(char* dst, const char* src) { std::memcpy(dst, src, 64); }

void BM_CallFloorCopy64(benchmark::State& state) {
    char dst[64];
    for (auto _ : state) {
        call_floor_copy64(dst, kPath);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Floors of the text rows: the call floor plus the narrowing of 64 i32
// elements to bytes (range and NUL checked, in the form the text rows'
// fast path runs), then plus the result made as the text rows make it, so
// that what the lookups cost shows on its own.
int32_t g_path_elements[64];
const bool g_path_elements_ready = [] {
    for (int i = 0; i < 64; ++i) g_path_elements[i] = static_cast<unsigned char>(kPath[i]);
    return true;
}();

[[gnu::noinline]] bool call_floor_narrow64(char* dst, const int32_t* src) {
    const vd::Narrowed r = vd::narrow_to_bytes_inline(src, 64, dst);
    return r.in_range && !r.has_nul;
}

void BM_CallFloorNarrow64(benchmark::State& state) {
    char dst[65];
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_floor_narrow64(dst, g_path_elements));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

[[gnu::noinline]] void call_floor_narrow64_into(vd::CString& out, const int32_t* src) {
    const vd::Narrowed r = vd::narrow_to_bytes_inline(src, 64, out.text.make_room(64));
    out.text.end_at(64);
    out.ok = r.in_range && !r.has_nul;
}

[[gnu::noinline]] vd::CString call_floor_narrow64_result(const int32_t* src) {
    vd::CString out;
    call_floor_narrow64_into(out, src);
    return out;
}

// The result returned by value, as text_handle_to_c_string(handle) does.
void BM_CallFloorNarrow64Result(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(call_floor_narrow64_result(g_path_elements));
    state.SetItemsProcessed(state.iterations());
}

// The result filled in place, as text_handle_to_c_string(handle, out) does.
void BM_CallFloorNarrow64InPlace(benchmark::State& state) {
    vd::CString out;
    for (auto _ : state) {
        call_floor_narrow64_into(out, g_path_elements);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The measured loop of the text rows: the handle resolved again and again,
// once it is known to resolve.
void resolve_repeatedly(benchmark::State& state, int32_t id, const char* failure) {
    if (!vd::text_handle_to_c_string(id).ok) {
        state.SkipWithError(failure);
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(vd::text_handle_to_c_string(id));
    state.SetItemsProcessed(state.iterations());
}

// The same into one result reused, as a caller resolving text after text.
void resolve_in_place(benchmark::State& state, int32_t id) {
    vd::CString out;
    vd::text_handle_to_c_string(id, out);
    if (!out.ok) {
        state.SkipWithError("the text did not resolve");
        return;
    }
    for (auto _ : state) {
        vd::text_handle_to_c_string(id, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The path held as an i32 buffer array: one element per byte (stored before
// any binding, as a guest does) and its .length.
void BM_TextBuffer64ToCString(benchmark::State& state) {
    const int32_t id = kIdBase + 5000;
    for (int i = 0; i < 64; ++i) velmor_jit_global_i32_array_store(id, 0, i, static_cast<unsigned char>(kPath[i]));
    velmor_jit_collection_i32_store(id, 1, 64);
    resolve_repeatedly(state, id, "the buffer did not resolve");
}

int32_t literal_text() {
    const int32_t id = kIdBase + 5001;
    velmor_jit_upsert_string_literal(id, kPath);
    return id;
}

void BM_TextLiteral64ToCString(benchmark::State& state) {
    resolve_repeatedly(state, literal_text(), "the literal did not resolve");
}
// The same buffer in host memory bound by a registration, and in storage the
// library provisioned (the goal is the same for every storage).
int32_t bound_text() {
    static int32_t cells[64];
    const int32_t id = kIdBase + 5002;
    for (int i = 0; i < 64; ++i) cells[i] = static_cast<unsigned char>(kPath[i]);
    velmor_jit_register_global_i32_array(id, 0, cells, 64);
    velmor_jit_collection_i32_store(id, 1, 64);
    return id;
}

void BM_TextBoundBuffer64ToCString(benchmark::State& state) {
    resolve_repeatedly(state, bound_text(), "the buffer did not resolve");
}

void BM_TextProvisionedBuffer64ToCString(benchmark::State& state) {
    const int32_t id = kIdBase + 5003;
    int32_t* cells = velmor_jit_global_i32_array_ptr(id, 0, 64);
    if (cells == nullptr) {
        state.SkipWithError("no storage");
        return;
    }
    for (int i = 0; i < 64; ++i) cells[i] = static_cast<unsigned char>(kPath[i]);
    velmor_jit_collection_i32_store(id, 1, 64);
    resolve_repeatedly(state, id, "the buffer did not resolve");
}
void BM_TextBoundBuffer64InPlace(benchmark::State& state) { resolve_in_place(state, bound_text()); }
void BM_TextLiteral64InPlace(benchmark::State& state) { resolve_in_place(state, literal_text()); }

BENCHMARK(BM_CallFloorCopy64);
BENCHMARK(BM_CallFloorNarrow64);
BENCHMARK(BM_CallFloorNarrow64Result);
BENCHMARK(BM_CallFloorNarrow64InPlace);
BENCHMARK(BM_TextBuffer64ToCString);
BENCHMARK(BM_TextBoundBuffer64ToCString);
BENCHMARK(BM_TextProvisionedBuffer64ToCString);
BENCHMARK(BM_TextLiteral64ToCString);
BENCHMARK(BM_TextBoundBuffer64InPlace);
BENCHMARK(BM_TextLiteral64InPlace);
// Goals: a 64-byte text in a bound, provisioned or fallback buffer 8x the
// floor plus copy, a literal 3.5x. The floor rows with the narrowing and the
// result show what is left beyond them.
VB_RATIO("BM_TextBuffer64ToCString", "BM_CallFloorCopy64", 8.0);
VB_RATIO("BM_TextLiteral64ToCString", "BM_CallFloorCopy64", 3.5);
VB_RATIO("BM_TextBoundBuffer64ToCString", "BM_CallFloorCopy64", 8.0);
VB_RATIO("BM_TextProvisionedBuffer64ToCString", "BM_CallFloorCopy64", 8.0);
VB_RATIO("BM_CallFloorNarrow64", "BM_CallFloorCopy64");
VB_RATIO("BM_CallFloorNarrow64Result", "BM_CallFloorCopy64");
VB_RATIO("BM_CallFloorNarrow64InPlace", "BM_CallFloorCopy64");
VB_RATIO("BM_TextBoundBuffer64InPlace", "BM_CallFloorCopy64");
VB_RATIO("BM_TextLiteral64InPlace", "BM_CallFloorCopy64");
VB_RATIO("BM_TextBoundBuffer64ToCString", "BM_CallFloorNarrow64Result");

}  // namespace
