// The id tables' read map (core/bucket_map.h): every key is found by the
// inline lookup up to the sparse cap, keys chosen to collide are still found
// past it with bounded memory, and readers racing inserts and growth never
// miss a key that was in before they looked. Also through the scalar
// exports, whose table is one of these maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bucket_map.h"
#include "core/fnv.h"
#include "core/table.h"
#include "storage/scalar_table.h"
#include "velmor_dynload.h"

namespace {

struct Entry {
    int32_t key = 0;
    int32_t value = 0;
};

using Map = vd::BucketMap<Entry>;

// A map for the rest of the process, as the library's tables are: its
// arrays are never freed, and stay reachable through it.
Map& new_map() {
    static auto* maps = new std::vector<Map*>;  // never destroyed
    maps->push_back(new Map);
    return *maps->back();
}

uint64_t hash_of(int32_t key) { return vd::read_hash(key); }

Entry* insert(Map& m, int32_t key) {
    return vd::bucket_map_insert(m, key, [key](Entry& e) { e.value = key ^ 0x5A5A5A5A; });
}

size_t bucket_count(const Map& m) {
    const uintptr_t word = m.table.load();
    return word == 0 ? 0 : size_t{1} << (64 - (word & Map::kShiftBits));
}

TEST(BucketMap, EmptyMapFindsNothing) {
    const Map m;
    for (int32_t key : {0, 1, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(vd::bucket_map_find_near(m, key, hash_of(key)), nullptr);
        EXPECT_EQ(vd::bucket_map_find(m, key, hash_of(key)), nullptr);
    }
}

// Ids as a compiler names a program's globals, first used in shuffled order,
// with the edge values of the key type among them (0 meets free slots).
std::vector<int32_t> program_ids(size_t n, unsigned seed) {
    std::vector<int32_t> ids{0, -1, INT32_MIN, INT32_MAX};
    for (size_t i = 0; ids.size() < n; ++i) {
        ids.push_back(vd::fnv1a_id("module" + std::to_string(i % 13) + ".g_value_" + std::to_string(i)));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

// Ids whose hashes agree in the 20 bits that pick a home bucket (from bit
// 32 up): one home bucket for any array of up to 2^20 buckets, far past the
// cap for these few keys.
std::vector<int32_t> colliding_ids(size_t n) {
    std::vector<int32_t> ids;
    constexpr uint64_t kBits = (uint64_t{1} << 20) - 1;
    const uint64_t home = (hash_of(12345) >> 32) & kBits;
    for (uint32_t x = 0; ids.size() < n; ++x) {
        if (((hash_of(static_cast<int32_t>(x)) >> 32) & kBits) == home) ids.push_back(static_cast<int32_t>(x));
    }
    return ids;
}

TEST(BucketMap, EveryKeyIsFoundByTheInlineLookup) {
    for (unsigned seed : {1u, 2u, 3u}) {
        Map& m = new_map();
        const std::vector<int32_t> ids = program_ids(20000, seed);
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(vd::bucket_map_find_near(m, ids[i], hash_of(ids[i])), nullptr);
            Entry* e = insert(m, ids[i]);
            ASSERT_EQ(vd::bucket_map_find_near(m, ids[i], hash_of(ids[i])), e) << "seed " << seed << " key " << i;
            // After each growth every earlier key is in its home bucket too.
            if ((i & (i + 1)) == 0 || i + 1 == ids.size()) {
                for (size_t j = 0; j <= i; ++j) {
                    const Entry* f = vd::bucket_map_find_near(m, ids[j], hash_of(ids[j]));
                    ASSERT_NE(f, nullptr) << "seed " << seed << " key " << j << " of " << i + 1;
                    ASSERT_EQ(f->key, ids[j]);
                    ASSERT_EQ(f->value, ids[j] ^ 0x5A5A5A5A);
                }
            }
        }
        EXPECT_EQ(m.size, ids.size());
        for (int32_t absent : {7, 8, 9, 1 << 20}) {
            if (std::find(ids.begin(), ids.end(), absent) != ids.end()) continue;
            EXPECT_EQ(vd::bucket_map_find(m, absent, hash_of(absent)), nullptr);
            EXPECT_EQ(vd::bucket_map_find_near(m, absent, hash_of(absent)), nullptr);
        }
    }
}

TEST(BucketMap, CollidingKeysPastTheCapAreFoundOutOfLineInBoundedMemory) {
    const std::vector<int32_t> colliding = colliding_ids(100);
    const std::vector<int32_t> others = program_ids(2000, 4);
    std::vector<int32_t> all;
    for (size_t i = 0; i < others.size(); ++i) {
        if (i < colliding.size()) all.push_back(colliding[i]);
        if (std::find(colliding.begin(), colliding.end(), others[i]) == colliding.end()) all.push_back(others[i]);
    }
    Map& m = new_map();
    std::vector<Entry*> entries;
    for (int32_t id : all) entries.push_back(insert(m, id));
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(vd::bucket_map_find(m, all[i], hash_of(all[i])), entries[i]) << "key " << i;
        const Entry* near = vd::bucket_map_find_near(m, all[i], hash_of(all[i]));
        ASSERT_TRUE(near == nullptr || near == entries[i]) << "key " << i;
    }
    // Growth for full buckets stopped at the cap (plus the doubling past it).
    EXPECT_LE(bucket_count(m) * vd::MapBucket::kSlots, 2 * Map::kMinLoad * all.size());
    EXPECT_EQ(vd::bucket_map_find(m, 7, hash_of(7)), nullptr);
}

// A writer inserts while readers look up keys already in: a reader that saw
// the count of published keys must find every key below it, through either
// lookup, across every growth. Run under ThreadSanitizer too.
TEST(BucketMap, ReadersRacingInsertsAndGrowthFindEveryPresentKey) {
  for (unsigned round = 0; round < 8; ++round) {
    Map& m = new_map();
    const std::vector<int32_t> ids = program_ids(30000, 5 + round);
    std::atomic<size_t> published{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            while (!done.load(std::memory_order_acquire)) {
                const size_t n = published.load(std::memory_order_acquire);
                if (n == 0) continue;
                for (int k = 0; k < 64; ++k) {
                    const size_t i = rng() % n;
                    const int32_t id = ids[i];
                    const Entry* near = vd::bucket_map_find_near(m, id, hash_of(id));
                    const Entry* e = near != nullptr ? near : vd::bucket_map_find(m, id, hash_of(id));
                    if (e == nullptr || e->key != id || e->value != (id ^ 0x5A5A5A5A)) misses.fetch_add(1);
                }
            }
        });
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        insert(m, ids[i]);
        published.store(i + 1, std::memory_order_release);
        if (i % 64 == 0) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0u) << "round " << round;
  }
}

// The scalar table through the exports: a thousand held and registered
// globals, every one found by the exports' inline lookup.
TEST(BucketMap, ScalarGlobalsAreAllInReachOfTheExportsInlineLookup) {
    static int32_t cells[1000];
    const std::vector<int32_t> ids = program_ids(2000, 6);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % 2 == 0) {
            velmor_jit_global_i32_store(ids[i], static_cast<int32_t>(i));
        } else {
            cells[i / 2] = static_cast<int32_t>(i);
            velmor_jit_register_global_i32_ptr(ids[i], &cells[i / 2]);
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        vd::CellSlot s;
        EXPECT_TRUE(vd::cell_find_near(vd::g_scalar_table<int32_t>.map, ids[i], s)) << "id " << i;
        EXPECT_EQ(velmor_jit_global_i32_load(ids[i]), static_cast<int32_t>(i));
    }
}

}  // namespace
