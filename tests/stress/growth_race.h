// Stores that take no lock racing growth that copies their array into
// larger storage (provisioning, or a fallback block growing): each storer reads its own element back after every store,
// so a store that landed in the old storage behind the copy shows at once.
// A lost store needs a storer held up between finding the binding and
// writing while a copy starts, which only preemption does: so there are
// several storers to a processor, and the race runs for a time rather than
// a number of rounds (a second in the unit suite catches a store left
// behind by a copy about half the time, tests/stress runs it for longer).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "velmor_dynload.h"

namespace vt {

struct GrowthRace {
    int64_t lost = 0;   // stores that did not read back, and failed pointer requests
    int64_t stores = 0;
    int rounds = 0;
};

// Storers race a grower over arrays first_id + r (i32 and f64), round r
// moving the storers to the next array (prepare(id) first) and grow(id)
// moving its storage step by step; at least min_rounds rounds, then more
// until `time` has passed, never more than max_rounds.
template <class Prepare, class Grow>
GrowthRace race_stores(int32_t first_id, int min_rounds, int max_rounds, std::chrono::milliseconds time, int storers,
                       Prepare prepare, Grow grow) {
    std::atomic<int32_t> current{first_id};
    std::atomic<bool> done{false};
    std::atomic<int64_t> lost{0};
    std::atomic<int64_t> stores{0};
    auto storer = [&](int t) {
        int32_t v = 0;
        int64_t n = 0;
        while (!done.load(std::memory_order_acquire)) {
            const int32_t id = current.load(std::memory_order_acquire);
            ++v;
            velmor_jit_global_i32_array_store(id, 0, t, v);
            if (velmor_jit_global_i32_array_load(id, 0, t) != v) lost.fetch_add(1);
            const double d = v + 0.25;
            velmor_jit_global_f64_array_store(id, 0, t, d);
            if (velmor_jit_global_f64_array_load(id, 0, t) != d) lost.fetch_add(1);
            ++n;
        }
        stores.fetch_add(n);
    };
    prepare(first_id);
    std::vector<std::thread> threads;
    for (int t = 0; t < storers; ++t) threads.emplace_back(storer, t);
    const auto end = std::chrono::steady_clock::now() + time;
    int round = 0;
    for (; round < max_rounds && (round < min_rounds || std::chrono::steady_clock::now() < end); ++round) {
        const int32_t id = first_id + round;
        if (round > 0) {
            prepare(id);
            current.store(id, std::memory_order_release);
        }
        if (!grow(id)) lost.fetch_add(1);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    return {lost.load(), stores.load(), round};
}

inline int growth_storers() { return static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency())); }

// Growth by provisioning: each round keeps about 12 KiB.
inline GrowthRace race_stores_against_growth(int32_t first_id, int min_rounds, int max_rounds,
                                             std::chrono::milliseconds time) {
    const int storers = growth_storers();
    // Bound before anyone stores: a store racing the first provisioning may
    // stay in the fallback table by design.
    auto prepare = [storers](int32_t id) {
        velmor_jit_global_i32_array_ptr(id, 0, storers);
        velmor_jit_global_f64_array_ptr(id, 0, storers);
    };
    auto grow = [storers](int32_t id) {
        bool ok = true;
        // Each request moves the storage (std::vector growth: 2x at most).
        for (int32_t len = storers * 2; len <= 1024; len *= 2) {
            ok = velmor_jit_global_i32_array_ptr(id, 0, len) != nullptr && ok;
            ok = velmor_jit_global_f64_array_ptr(id, 0, len) != nullptr && ok;
        }
        return ok;
    };
    return race_stores(first_id, min_rounds, max_rounds, time, storers, prepare, grow);
}

// Growth of the fallback blocks of arrays never bound: the grower fills the
// elements past the storers' in order, so each block grows several times
// (64, 256, 1024 elements; each growth copies it) under the storers'
// lock-free stores. Each round keeps about 12 KiB.
inline GrowthRace race_stores_against_block_growth(int32_t first_id, int min_rounds, int max_rounds,
                                                   std::chrono::milliseconds time) {
    const int storers = growth_storers();
    auto grow = [storers](int32_t id) {
        for (int32_t i = storers; i < 1024; ++i) {
            velmor_jit_global_i32_array_store(id, 0, i, -i);
            velmor_jit_global_f64_array_store(id, 0, i, -i);
        }
        return velmor_jit_global_i32_array_load(id, 0, 1023) == -1023 && velmor_jit_global_f64_array_load(id, 0, 1023) == -1023;
    };
    return race_stores(first_id, min_rounds, max_rounds, time, storers, [](int32_t) {}, grow);
}

}  // namespace vt
