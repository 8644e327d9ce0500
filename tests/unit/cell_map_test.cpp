// The scalar globals' map (core/cell_map.h): every key is found in its home
// bucket with its own cell, a free slot's filler never matches (key 0 and
// the fillers among the keys, present or not), keys past the sparse cap are
// found out of line and never where they are a filler, a rebinding reaches
// the arrays readers may still probe, and readers racing inserts and growth
// find every key that was in before they looked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cell_map.h"
#include "core/fnv.h"

namespace {

using vd::CellMap;
using vd::CellSlot;

// A map for the rest of the process, as the library's are.
CellMap& new_map() {
    static auto* maps = new std::vector<CellMap*>;  // never destroyed
    maps->push_back(new CellMap);
    return *maps->back();
}

// Cells the maps point at: never dereferenced here, only compared.
void* cell_of(size_t i) { return reinterpret_cast<void*>(uintptr_t{0x10000} + 8 * i); }

void insert(CellMap& m, int32_t key, void* cell, bool host) {
    vd::Hold h(m.lock());
    vd::cell_insert(m, key, cell, host);
}

// Keys whose slot a mistake about free slots would hand out: 0 and both
// fillers.
std::vector<int32_t> edge_keys() { return {0, vd::cell_map_detail::filler(0), vd::cell_map_detail::filler(1)}; }

// Ids as a compiler names a program's globals, first used in shuffled order,
// with the edge values of the key type among them.
std::vector<int32_t> program_ids(size_t n, unsigned seed, bool with_edges) {
    std::vector<int32_t> ids{-1, INT32_MIN, INT32_MAX};
    if (with_edges) {
        for (int32_t k : edge_keys()) ids.push_back(k);
    }
    for (size_t i = 0; ids.size() < n; ++i) {
        ids.push_back(vd::fnv1a_id("module" + std::to_string(i % 13) + ".g_value_" + std::to_string(i)));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!with_edges) {
        for (int32_t k : edge_keys()) ids.erase(std::remove(ids.begin(), ids.end(), k), ids.end());
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

bool found_near(const CellMap& m, int32_t key, void* cell, bool host) {
    CellSlot s;
    return vd::cell_find_near(m, key, s) && s.cell().load() == cell && s.is_host() == host;
}

TEST(CellMap, EveryKeyIsFoundInItsHomeBucketWithItsCell) {
    for (bool with_edges : {true, false}) {
        CellMap& m = new_map();
        const std::vector<int32_t> ids = program_ids(5000, with_edges ? 1 : 2, with_edges);
        for (size_t i = 0; i < ids.size(); ++i) {
            CellSlot s;
            ASSERT_FALSE(vd::cell_find_near(m, ids[i], s));
            insert(m, ids[i], cell_of(i), i % 3 == 0);
            ASSERT_TRUE(found_near(m, ids[i], cell_of(i), i % 3 == 0)) << "key " << i;
            // After each growth every earlier key is in its home bucket too,
            // and the free slots answer none of the edge keys left out.
            if ((i & (i + 1)) == 0 || i + 1 == ids.size()) {
                for (size_t j = 0; j <= i; ++j) {
                    ASSERT_TRUE(found_near(m, ids[j], cell_of(j), j % 3 == 0)) << "key " << j << " of " << i + 1;
                }
                if (!with_edges) {
                    for (int32_t k : edge_keys()) {
                        EXPECT_FALSE(vd::cell_find_near(m, k, s)) << "edge key " << k << " at " << i + 1;
                        EXPECT_FALSE(vd::cell_find(m, k, s)) << "edge key " << k << " at " << i + 1;
                    }
                }
            }
        }
    }
}

TEST(CellMap, EmptyMapFindsNothing) {
    const CellMap m;
    for (int32_t key : {0, 1, -1, INT32_MIN, INT32_MAX, vd::cell_map_detail::filler(0), vd::cell_map_detail::filler(1)}) {
        CellSlot s;
        EXPECT_FALSE(vd::cell_find_near(m, key, s)) << key;
        EXPECT_FALSE(vd::cell_find(m, key, s)) << key;
    }
}

// Ids whose hashes agree with key 0's in the 20 bits that pick a home bucket:
// one home (bucket 0) for any array of up to 2^20 buckets, far past the cap
// for these keys, so they spill into the next buckets, the odd ones of which
// have key 0 for their filler.
std::vector<int32_t> colliding_with_zero(size_t n) {
    std::vector<int32_t> ids;
    constexpr uint64_t kBits = (uint64_t{1} << 20) - 1;
    for (uint32_t x = 1; ids.size() < n; ++x) {
        if (((vd::cell_map_detail::hash(static_cast<int32_t>(x)) >> 32) & kBits) == 0) ids.push_back(static_cast<int32_t>(x));
    }
    return ids;
}

TEST(CellMap, KeysPastTheCapAreFoundOutOfLineAndNeverInABucketTheyFill) {
    std::vector<int32_t> all = colliding_with_zero(60);
    all.push_back(0);  // last: its home is full by now
    CellMap& m = new_map();
    for (size_t i = 0; i < all.size(); ++i) insert(m, all[i], cell_of(i), false);
    for (size_t i = 0; i < all.size(); ++i) {
        CellSlot s;
        ASSERT_TRUE(vd::cell_find(m, all[i], s)) << "key " << i;
        EXPECT_EQ(s.cell().load(), cell_of(i)) << "key " << i;
        const size_t bucket = static_cast<size_t>(s.bucket - reinterpret_cast<const vd::CellBucket*>(m.table.load() & ~CellMap::kShiftBits));
        EXPECT_NE(vd::cell_map_detail::filler(bucket), all[i]) << "key " << i << " in bucket " << bucket;
        if (vd::cell_find_near(m, all[i], s)) EXPECT_EQ(s.cell().load(), cell_of(i)) << "key " << i;
    }
    // Growth for the full bucket stopped at the cap (plus the doubling past it).
    const size_t buckets = size_t{1} << (64 - (m.table.load() & CellMap::kShiftBits));
    EXPECT_LE(buckets * vd::CellBucket::kSlots, 2 * CellMap::kMinLoad * all.size());
    CellSlot s;
    EXPECT_FALSE(vd::cell_find(m, 7, s));
}

// A reader may still probe an array that growth replaced: a rebinding
// changes the key's cell there too, flag first.
TEST(CellMap, RebindingReachesEveryArrayThatHoldsTheKey) {
    CellMap& m = new_map();
    const std::vector<int32_t> ids = program_ids(600, 3, true);
    std::vector<uintptr_t> words;
    for (size_t i = 0; i < ids.size(); ++i) {
        insert(m, ids[i], cell_of(i), false);
        if (words.empty() || words.back() != m.table.load()) words.push_back(m.table.load());
    }
    ASSERT_GE(words.size(), 4u);
    void* host = cell_of(100000);
    {
        vd::Hold h(m.lock());
        vd::cell_rebind(m, ids[0], host);
    }
    for (uintptr_t w : words) {
        CellSlot s;
        ASSERT_TRUE(vd::cell_find_in(w, ids[0], s));
        EXPECT_EQ(s.cell().load(), host);
        EXPECT_TRUE(s.is_host());
        ASSERT_TRUE(vd::cell_find_in(w, ids[1], s));  // its neighbours keep theirs
        EXPECT_EQ(s.cell().load(), cell_of(1));
        EXPECT_FALSE(s.is_host());
    }
    EXPECT_TRUE(found_near(m, ids[0], host, true));
}

// A writer inserts (and rebinds) while readers look up keys already in: a
// reader that saw the count of published keys must find every key below it
// with a cell that key has had. Run under ThreadSanitizer too.
TEST(CellMap, ReadersRacingInsertsGrowthAndRebindingFindEveryPresentKey) {
    for (unsigned round = 0; round < 6; ++round) {
        CellMap& m = new_map();
        const std::vector<int32_t> ids = program_ids(20000, 5 + round, true);
        std::atomic<size_t> published{0};
        std::atomic<bool> done{false};
        std::atomic<uint64_t> misses{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&, r] {
                std::mt19937 rng(static_cast<unsigned>(r));
                while (!done.load(std::memory_order_acquire)) {
                    const size_t n = published.load(std::memory_order_acquire);
                    if (n == 0) continue;
                    for (int k = 0; k < 64; ++k) {
                        const size_t i = rng() % n;
                        CellSlot s;
                        if (!vd::cell_find_near(m, ids[i], s) && !vd::cell_find(m, ids[i], s)) {
                            misses.fetch_add(1);
                            continue;
                        }
                        void* c = s.cell().load(std::memory_order_acquire);
                        if (c != cell_of(i) && c != cell_of(i + ids.size())) misses.fetch_add(1);
                    }
                }
            });
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            insert(m, ids[i], cell_of(i), false);
            published.store(i + 1, std::memory_order_release);
            if (i % 7 == 3) {
                vd::Hold h(m.lock());
                vd::cell_rebind(m, ids[i / 2], cell_of(i / 2 + ids.size()));
            }
            if (i % 64 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
        for (auto& t : readers) t.join();
        EXPECT_EQ(misses.load(), 0u) << "round " << round;
    }
}

}  // namespace
