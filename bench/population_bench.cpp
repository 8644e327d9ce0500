// Loads and stores over a population of ids, the way a compiled program has
// them: for each kind of key, 1,000 live keys named like a program's globals
// (FNV-1a of the name, as the guest compiler does) and first used in a
// shuffled order, then each of 200 sampled ids timed alone in a loop. Every
// row reports the median, 90th and 99th percentile over ids, each the median
// over several code placements of the loop and of the floor's callee (a
// cycle's worth of alignment moves a single binary's figure by a step).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ratios.h"
#include "velmor_dynload.h"
#include "velmor_ids.h"

// The floor's callee at several placements: one plain load and a return, as
// the compiler emits `return *cell;`, each at its own offset from a 64-byte
// line.
#if defined(_WIN32)
#define VB_FLOOR_ARG "(%rcx)"
#else
#define VB_FLOOR_ARG "(%rdi)"
#endif
// The padding sits in a naked function of its own, so that the compiler
// keeps choosing every section.
#define VB_FLOOR(k)                                                                                 \
    extern "C" int32_t vb_floor_load_##k(const volatile int32_t*);                                  \
    extern "C" [[gnu::naked, gnu::aligned(64), gnu::used]] void vb_floor_pad_##k() {                \
        asm(".skip " #k " * 8, 0xcc\n.globl vb_floor_load_" #k "\nvb_floor_load_" #k ":\n movl " \
            VB_FLOOR_ARG ", %eax\n ret\n");                                                         \
    }
VB_FLOOR(0)
VB_FLOOR(1)
VB_FLOOR(2)
VB_FLOOR(3)
VB_FLOOR(4)
VB_FLOOR(5)
VB_FLOOR(6)
VB_FLOOR(7)

namespace {

constexpr int kPopulation = 1000;
constexpr int kSample = 200;
constexpr int kPlacements = 8;
constexpr int kLength = 16;   // elements per array
constexpr int64_t kLoop = 16384;  // calls per timed loop
constexpr int kRepeats = 5;   // a loop's time is the least of its repeats

// The steady clock, and a loop's time is the least of its repeats: an
// interrupted repeat only gets longer, so the least is the loop's own cost.
// A thread's CPU-time clock is no better here: under Windows it ticks far too
// coarsely for a loop of tens of microseconds, and on the Linux machines
// measured it read twice the wall time of such a loop (2.05 ns a call against
// 1.00 ns on the steady clock and BM_CallFloorLoad's 1.05 ns).
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Key {
    int32_t id;
    int32_t index;  // the element a loop reads or writes
    const volatile int32_t* cell;  // the floor's
};

// Names like a compiled program's globals: "player_x", "enemy_17_hp",
// "tiles", "room_3_doors", ...; every kind of key takes its own.
std::vector<std::string> program_names() {
    static const char* const things[] = {"player", "enemy", "bullet", "npc",   "item",  "door",  "boss",
                                         "wave",   "level", "pickup", "coin",  "tile",  "room",  "sfx",
                                         "timer",  "menu",  "cam",    "light", "spark", "score", "boat"};
    static const char* const fields[] = {"x",    "y",     "hp",   "vx",    "vy",   "state", "frame", "flags",
                                         "dir",  "speed", "ammo", "kind",  "ttl",  "tiles", "path",  "doors",
                                         "anim", "mask",  "cool", "combo", "slot", "buf",   "map",   "queue"};
    std::vector<std::string> names;
    for (const char* t : things) {
        names.emplace_back(t);
        for (const char* f : fields) {
            names.push_back(std::string(t) + "_" + f);
            for (int n = 0; n < 32; ++n) names.push_back(std::string(t) + "_" + std::to_string(n) + "_" + f);
        }
    }
    return names;
}

// The pool of distinct ids, in shuffled program order.
std::vector<int32_t>& id_pool() {
    static std::vector<int32_t> pool = [] {
        std::vector<std::string> names = program_names();
        std::mt19937 rng(20270102);
        std::shuffle(names.begin(), names.end(), rng);
        std::vector<int32_t> ids;
        std::set<int32_t> seen;
        for (const std::string& n : names) {
            const int32_t id = velmor_global_id(n.c_str());
            if (seen.insert(id).second) ids.push_back(id);
        }
        return ids;
    }();
    return pool;
}

// The next kPopulation ids of the pool, first used in this order.
std::vector<int32_t> take_ids() {
    static size_t next = 0;
    std::vector<int32_t>& pool = id_pool();
    std::vector<int32_t> ids(pool.begin() + static_cast<long>(next), pool.begin() + static_cast<long>(next + kPopulation));
    next += kPopulation;
    return ids;
}

int32_t g_floor_cells[kSample][16];  // a cache line each
int32_t g_scalar_cells[kPopulation];
int32_t g_bound[kPopulation][kLength];
uint8_t g_bound_u8[kPopulation][kLength];
uint16_t g_bound_u16[kPopulation][kLength];

enum Kind { kHeld, kRegistered, kBound, kProvisioned, kFallback, kBoundU8, kBoundU16, kCollection, kKinds };

// Creates every kind's population before any row is measured, so every row
// sees the same tables; returns each kind's sampled keys.
const std::vector<Key>& sample(Kind kind) {
    static const std::vector<std::vector<Key>> samples = [] {
        std::vector<std::vector<Key>> out(kKinds);
        std::mt19937 rng(7);
        for (int k = 0; k < kKinds; ++k) {
            const std::vector<int32_t> ids = take_ids();
            for (int i = 0; i < kPopulation; ++i) {
                const int32_t id = ids[i];
                switch (k) {
                    case kHeld: velmor_jit_global_i32_store(id, i); break;
                    case kRegistered: velmor_jit_register_global_i32_ptr(id, &g_scalar_cells[i]); break;
                    case kBound: velmor_jit_register_global_i32_array(id, 0, g_bound[i], kLength); break;
                    case kProvisioned: velmor_jit_global_i32_array_ptr(id, 0, kLength); break;
                    case kFallback:
                        for (int e = 0; e < kLength; ++e) velmor_jit_global_i32_array_store(id, 0, e, e);
                        break;
                    case kBoundU8: velmor_jit_register_global_u8_array(id, 0, g_bound_u8[i], kLength); break;
                    case kBoundU16: velmor_jit_register_global_u16_array(id, 0, g_bound_u16[i], kLength); break;
                    case kCollection: velmor_jit_collection_i32_store(id, 1, 64); break;
                }
            }
            std::vector<int32_t> picked = ids;
            std::shuffle(picked.begin(), picked.end(), rng);
            for (int s = 0; s < kSample; ++s) {
                out[k].push_back({picked[s], static_cast<int32_t>(rng() % kLength), &g_floor_cells[s][0]});
            }
        }
        return out;
    }();
    return samples[kind];
}

// The operations a loop repeats.
template <int Floor>
struct FloorLoad;
#define VB_FLOOR_OP(k) \
    template <>        \
    struct FloorLoad<k> { \
        static void once(const Key& key, int64_t) { benchmark::DoNotOptimize(vb_floor_load_##k(key.cell)); } \
    };
VB_FLOOR_OP(0)
VB_FLOOR_OP(1)
VB_FLOOR_OP(2)
VB_FLOOR_OP(3)
VB_FLOOR_OP(4)
VB_FLOOR_OP(5)
VB_FLOOR_OP(6)
VB_FLOOR_OP(7)

[[gnu::noinline]] int32_t call_floor_load(const volatile int32_t* cell) { return *cell; }
// The same floor compiled from C++, at the loop's placements only: context.
struct CxxFloorLoad {
    static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(call_floor_load(k.cell)); }
};
struct ScalarLoad {
    static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_global_i32_load(k.id)); }
};
struct ScalarStore {
    static void once(const Key& k, int64_t i) { velmor_jit_global_i32_store(k.id, static_cast<int32_t>(i)); }
};
struct ElementLoad {
    static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(k.id, 0, k.index)); }
};
struct ElementStore {
    static void once(const Key& k, int64_t i) { velmor_jit_global_i32_array_store(k.id, 0, k.index, static_cast<int32_t>(i)); }
};
struct CollectionLoad {
    static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_collection_i32_load(k.id, 1)); }
};

// The timed loop at placement P: the padding moves the loop's code by P * 8
// bytes from a 64-byte line (the file is built without loop alignment, so
// every placement is a different one).
template <int P, class Op>
[[gnu::noinline, gnu::aligned(64)]] void loop(const Key& key, int64_t n) {
    asm volatile(".skip %c0, 0x90" : : "i"(P * 8));
    const Key k = key;  // in registers: the loop reloads nothing but what the call does
    for (int64_t i = 0; i < n; ++i) Op::once(k, i);
}

using Loop = void (*)(const Key&, int64_t);

template <class Op, int... P>
std::vector<Loop> placements_of(std::integer_sequence<int, P...>) {
    return {&loop<P, Op>...};
}
template <class Op>
std::vector<Loop> placements() {
    return placements_of<Op>(std::make_integer_sequence<int, kPlacements>{});
}
template <int... P>
std::vector<Loop> floor_placements_of(std::integer_sequence<int, P...>) {
    return {&loop<P, FloorLoad<P>>...};
}

// Seconds per call of one key's loop.
double time_key(Loop run, const Key& key) {
    run(key, kLoop / 4);  // warm
    double best = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        const double t0 = now_seconds();
        run(key, kLoop);
        best = std::min(best, now_seconds() - t0);
    }
    return best / static_cast<double>(kLoop);
}

struct Percentiles {
    double p50, p90, p99;
};

Percentiles over_ids(Loop run, const std::vector<Key>& keys) {
    std::vector<double> t;
    for (const Key& k : keys) t.push_back(time_key(run, k));
    std::sort(t.begin(), t.end());
    auto rank = [&](double q) { return t[static_cast<size_t>(q * static_cast<double>(t.size()) + 0.999999) - 1]; };
    return {rank(0.50), rank(0.90), rank(0.99)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Row {
    const char* name;
    Kind kind;
    std::vector<Loop> loops;
};

// One benchmark measures every row at every placement, the floor beside
// them, and records each row's percentiles (medians over placements) as
// figures "Pop<row>/p50", "/p90", "/p99".
void BM_Population(benchmark::State& state) {
    const std::vector<Row> rows = {
        {"CallFloorLoad", kHeld, floor_placements_of(std::make_integer_sequence<int, kPlacements>{})},
        {"CxxFloorLoad", kHeld, placements<CxxFloorLoad>()},
        {"HeldI32Load", kHeld, placements<ScalarLoad>()},
        {"HeldI32Store", kHeld, placements<ScalarStore>()},
        {"RegisteredI32Load", kRegistered, placements<ScalarLoad>()},
        {"RegisteredI32Store", kRegistered, placements<ScalarStore>()},
        {"BoundI32ArrayLoad", kBound, placements<ElementLoad>()},
        {"BoundI32ArrayStore", kBound, placements<ElementStore>()},
        {"ProvisionedI32ArrayLoad", kProvisioned, placements<ElementLoad>()},
        {"ProvisionedI32ArrayStore", kProvisioned, placements<ElementStore>()},
        {"FallbackI32ArrayLoad", kFallback, placements<ElementLoad>()},
        {"FallbackI32ArrayStore", kFallback, placements<ElementStore>()},
        {"BoundU8ArrayLoad", kBoundU8, placements<ElementLoad>()},
        {"BoundU16ArrayLoad", kBoundU16, placements<ElementLoad>()},
        {"CollectionI32Load", kCollection, placements<CollectionLoad>()},
    };
    for (const Row& r : rows) sample(r.kind);
    for (auto _ : state) {
        // by row, then placement
        std::vector<std::vector<Percentiles>> got(rows.size());
        for (int p = 0; p < kPlacements; ++p) {
            for (size_t r = 0; r < rows.size(); ++r) got[r].push_back(over_ids(rows[r].loops[p], sample(rows[r].kind)));
        }
        const double floor = median([&] {
            std::vector<double> v;
            for (const Percentiles& q : got[0]) v.push_back(q.p50);
            return v;
        }());
        std::printf("\nfloor: %.3f ns per call (median over ids and placements)\n", floor * 1e9);
        std::printf("%-28s %8s %8s %8s   p99 / floor at each placement\n", "population row (x floor)", "median", "p90", "p99");
        for (size_t r = 0; r < rows.size(); ++r) {
            std::vector<double> p50, p90, p99;
            for (const Percentiles& q : got[r]) {
                p50.push_back(q.p50);
                p90.push_back(q.p90);
                p99.push_back(q.p99);
            }
            const std::string base = std::string("Pop") + rows[r].name;
            vb::add_cost((base + "/p50").c_str(), median(p50));
            vb::add_cost((base + "/p90").c_str(), median(p90));
            vb::add_cost((base + "/p99").c_str(), median(p99));
            std::printf("%-28s %8.3f %8.3f %8.3f  ", rows[r].name, median(p50) / floor, median(p90) / floor, median(p99) / floor);
            for (size_t p = 0; p < p99.size(); ++p) std::printf(" %.2f", p99[p] / got[0][p].p50);
            std::printf("\n");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}
BENCHMARK(BM_Population)->Iterations(1);

// The single-id floor of storage_bench and arrays_bench, in this run too: the
// population's floor should match it.

void BM_CallFloorLoad(benchmark::State& state) {
    const volatile int32_t* cell = &g_floor_cells[0][0];
    for (auto _ : state) benchmark::DoNotOptimize(call_floor_load(cell));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFloorLoad)->UseRealTime();
VB_RATIO("PopCallFloorLoad/p50", "BM_CallFloorLoad/real_time");

// Goals (bench/GOALS.md), all on the 99th percentile over ids against the
// floor's median; the median and 90th percentile are context.
#define POP(row, q) "Pop" row "/" q
#define AGAINST_FLOOR(row, limit)                                          \
    VB_RATIO(POP(row, "p50"), POP("CallFloorLoad", "p50"));                \
    VB_RATIO(POP(row, "p90"), POP("CallFloorLoad", "p50"));                \
    VB_RATIO(POP(row, "p99"), POP("CallFloorLoad", "p50"), limit)
#define NO_TAIL(row) VB_RATIO(POP(row, "p99"), POP(row, "p50"), 1.1)

VB_RATIO(POP("CallFloorLoad", "p99"), POP("CallFloorLoad", "p50"));
VB_RATIO(POP("CxxFloorLoad", "p50"), POP("CallFloorLoad", "p50"));
AGAINST_FLOOR("HeldI32Load", 1.25);
AGAINST_FLOOR("HeldI32Store", 1.25);
AGAINST_FLOOR("RegisteredI32Load", 1.25);
AGAINST_FLOOR("RegisteredI32Store", 1.25);
AGAINST_FLOOR("BoundI32ArrayLoad", 1.3);
AGAINST_FLOOR("BoundI32ArrayStore", 1.45);
AGAINST_FLOOR("ProvisionedI32ArrayLoad", 0);
AGAINST_FLOOR("ProvisionedI32ArrayStore", 0);
AGAINST_FLOOR("FallbackI32ArrayLoad", 0);
AGAINST_FLOOR("FallbackI32ArrayStore", 0);
AGAINST_FLOOR("BoundU8ArrayLoad", 0);
AGAINST_FLOOR("BoundU16ArrayLoad", 0);
AGAINST_FLOOR("CollectionI32Load", 0);
VB_RATIO(POP("ProvisionedI32ArrayLoad", "p99"), POP("BoundI32ArrayLoad", "p99"), 1.2);
VB_RATIO(POP("ProvisionedI32ArrayStore", "p99"), POP("BoundI32ArrayStore", "p99"), 1.2);
VB_RATIO(POP("FallbackI32ArrayLoad", "p99"), POP("BoundI32ArrayLoad", "p99"), 1.5);
VB_RATIO(POP("FallbackI32ArrayStore", "p99"), POP("BoundI32ArrayStore", "p99"), 1.5);
VB_RATIO(POP("BoundU8ArrayLoad", "p99"), POP("BoundI32ArrayLoad", "p99"), 1.2);
VB_RATIO(POP("BoundU16ArrayLoad", "p99"), POP("BoundI32ArrayLoad", "p99"), 1.2);
VB_RATIO(POP("CollectionI32Load", "p99"), POP("HeldI32Load", "p99"), 1.3);
NO_TAIL("HeldI32Load");
NO_TAIL("HeldI32Store");
NO_TAIL("RegisteredI32Load");
NO_TAIL("RegisteredI32Store");
NO_TAIL("BoundI32ArrayLoad");
NO_TAIL("BoundI32ArrayStore");
NO_TAIL("ProvisionedI32ArrayLoad");
NO_TAIL("ProvisionedI32ArrayStore");
NO_TAIL("FallbackI32ArrayLoad");
NO_TAIL("FallbackI32ArrayStore");
NO_TAIL("BoundU8ArrayLoad");
NO_TAIL("BoundU16ArrayLoad");
NO_TAIL("CollectionI32Load");

}  // namespace
