// Element loads, stores, pointer requests and the array existence test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "core/fnv.h"
#include "storage/arrays.h"
#include "storage/elements.h"
#include "storage/provision.h"
#include "velmor_dynload.h"

namespace {

// Drives the exported array calls and checks, for f32, f64 and i32 elements, where a value ends
// up: in a binding to host memory, in storage provisioned by the library, or in the fallback table
// that holds elements of unbound keys. A key is an id plus a field. A pointer request moves
// fallback elements into storage and binds it, and a binding then decides what loads answer. The
// two helpers look inside the tables, because a load that answers 0 cannot tell an absent element
// from a hidden one. State stays in the process between tests, so a new test needs an id offset
// whose earlier use does not disturb it.
constexpr int32_t kBase = 0x3D000000;

// Counts the elements held for one key in V's table. V is the value type of the export, so
// elements stored for u8 or u16 use would be counted under int32_t.
template <class V>
size_t fallback_count(int32_t id, int32_t field) {
    auto& f = vd::fallback_table<V>();
    // Held until the return, so the count is taken under the table's lock.
    vd::Hold h(f.lock);
    return vd::fallback_size(f, vd::ArrayKey{id, field});
}

// Tells whether the library holds storage of its own for the key. Host memory bound by a register
// call is not what this map is asked about, and the size of the storage plays no part in the
// answer.
template <class E>
bool has_owned(int32_t id, int32_t field = 0) {
    auto& t = vd::array_tables<E>().owned;
    vd::Hold h(t.lock);
    return t.map.find(vd::ArrayKey{id, field}) != t.map.end();
}

// Covers an unbound key first, then a bound one, since a negative index must be refused on both
// routes.
TEST(Elements, NegativeIndicesReadZeroAndStoreNothing) {
    const int32_t id = kBase + 1;
    velmor_jit_global_f32_array_store(id, 0, -1, 1.0f);
    velmor_jit_global_f64_array_store(id, 0, -1, 1.0);
    velmor_jit_global_i32_array_store(id, 0, -1, 1);
    velmor_jit_global_i32_array_store(id, 0, INT32_MIN, 1);
    // The sum is zero only if none of the three tables took an element; the loads below would
    // answer 0 even if a store had been kept under another index.
    EXPECT_EQ(fallback_count<float>(id, 0) + fallback_count<double>(id, 0) + fallback_count<int32_t>(id, 0), 0u);
    static int32_t host[2] = {4, 5};
    velmor_jit_register_global_i32_array(id + 1, 0, host, 2);
    velmor_jit_global_i32_array_store(id + 1, 0, -1, 9);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id + 1, 0, -1), 0);
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, -1), 0.0f);
    EXPECT_EQ(velmor_jit_global_f64_array_load(id, 0, -1), 0.0);
    // The refused i32 stores must leave no trace either: one fallback element at field 0 would
    // make this true.
    EXPECT_FALSE(vd::is_array_global(id));
}

// Binds one key three times, as f32, f64 and i32. These bindings stand side by side, so each
// export must check its index against its own count.
TEST(Elements, BoundArraysIgnoreIndicesPastTheirCount) {
    const int32_t id = kBase + 2;
    static float floats[4] = {1, 2, 3, 4};
    static double doubles[4] = {1, 2, 3, 4};
    static int32_t words[4] = {1, 2, 3, 4};
    velmor_jit_register_global_f32_array(id, 0, floats, 4);
    velmor_jit_register_global_f64_array(id, 0, doubles, 4);
    velmor_jit_register_global_i32_array(id, 0, words, 4);
    // Index 4 equals the count, the first one outside the valid range 0 to 3.
    velmor_jit_global_f32_array_store(id, 0, 4, 9.0f);
    velmor_jit_global_f64_array_store(id, 0, 4, 9.0);
    velmor_jit_global_i32_array_store(id, 0, 4, 9);
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 4), 0.0f);
    EXPECT_EQ(velmor_jit_global_f64_array_load(id, 0, 4), 0.0);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 4), 0);
    // A store refused by a binding must not spill into the fallback table, where it would sit
    // unseen behind the binding.
    EXPECT_EQ(fallback_count<float>(id, 0) + fallback_count<double>(id, 0) + fallback_count<int32_t>(id, 0), 0u);
    velmor_jit_global_f64_array_store(id, 0, 3, -2.5);
    EXPECT_EQ(doubles[3], -2.5);
    // The f64 store just before went to the same key and index, yet the float there is still 4:
    // the types do not share memory.
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 3), 4.0f);
}

// Host memory right after a bound array: canaries. Stores at index == count
// and beyond must leave them alone, and loads there must answer 0, not them.
template <class E, class Store, class Load>
void check_fenced(const char* name, int32_t id, void (*bind)(int32_t, int32_t, E*, int32_t), Store store, Load load) {
    constexpr int32_t kCount = 4;
    // 0x5A is 90, which uint8_t and the other element types here all represent exactly, so the
    // comparisons below need no tolerance.
    const E canary = static_cast<E>(0x5A);
    // Two cells more than the count given to bind, so an overrun by one or two lands in memory the
    // test owns and can inspect. Each element type gets its own static array through its own
    // instantiation.
    static E cells[kCount + 2] = {1, 2, 3, 4, canary, canary};  // bound for the process
    bind(id, 0, cells, kCount);
    for (int32_t index : {kCount, kCount + 1, INT32_MAX}) store(id, index, static_cast<E>(9));
    // A store to the last valid index must land. Without this check the canaries would also
    // survive if stores did nothing at all.
    store(id, kCount - 1, static_cast<E>(7));
    EXPECT_EQ(cells[kCount - 1], static_cast<E>(7)) << name;
    EXPECT_EQ(cells[kCount], canary) << name;
    EXPECT_EQ(cells[kCount + 1], canary) << name;
    EXPECT_EQ(load(id, kCount), 0) << name;
    EXPECT_EQ(load(id, kCount + 1), 0) << name;
}

TEST(Elements, StoresAtTheCountLeaveTheHostMemoryAfterTheArrayAlone) {
    // The u8, u16 and i32 bindings are all reached through the i32 export, so the value is taken
    // as auto and widened here. The float and double cases pass their own lambdas.
    auto i32_store = [](int32_t id, int32_t i, auto v) { velmor_jit_global_i32_array_store(id, 0, i, static_cast<int32_t>(v)); };
    auto i32_load = [](int32_t id, int32_t i) { return velmor_jit_global_i32_array_load(id, 0, i); };
    check_fenced<uint8_t>("u8", kBase + 20, velmor_jit_register_global_u8_array, i32_store, i32_load);
    check_fenced<uint16_t>("u16", kBase + 21, velmor_jit_register_global_u16_array, i32_store, i32_load);
    check_fenced<int32_t>("i32", kBase + 22, velmor_jit_register_global_i32_array, i32_store, i32_load);
    check_fenced<float>("f32", kBase + 23, velmor_jit_register_global_f32_array,
                        [](int32_t id, int32_t i, float v) { velmor_jit_global_f32_array_store(id, 0, i, v); },
                        [](int32_t id, int32_t i) { return velmor_jit_global_f32_array_load(id, 0, i); });
    check_fenced<double>("f64", kBase + 24, velmor_jit_register_global_f64_array,
                         [](int32_t id, int32_t i, double v) { velmor_jit_global_f64_array_store(id, 0, i, v); },
                         [](int32_t id, int32_t i) { return velmor_jit_global_f64_array_load(id, 0, i); });
}

// Stores at far indices must cost one table entry each, not an array reaching up to the index:
// after the store at 1000000 the key still has no owned storage.
TEST(Elements, UnboundArraysHoldSparseElements) {
    const int32_t id = kBase + 3;
    velmor_jit_global_f32_array_store(id, 0, 1000000, 2.5f);
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 1000000), 2.5f);
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 999999), 0.0f);
    EXPECT_FALSE(has_owned<float>(id));
    velmor_jit_global_f64_array_store(id, 0, INT32_MAX, 1.5);
    velmor_jit_global_f64_array_store(id, 0, INT32_MAX, 2.5);
    EXPECT_EQ(velmor_jit_global_f64_array_load(id, 0, INT32_MAX), 2.5);
    velmor_jit_global_i32_array_store(id, 9, 5, -3);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 9, 5), -3);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 5), 0);  // field keys apart
    EXPECT_EQ(fallback_count<int32_t>(id, 9), 1u);
}

// Enough elements to rebuild the array's cells several times, then
// migrated in two steps: what is left keeps answering, at any index.
TEST(Elements, FallbackElementsSurviveGrowthAndMigration) {
    // Stored indices are the multiples of 7 from 0 to 13993, with value i * 3 + 1, plus one
    // element at INT32_MAX. The gaps let the test ask for neighbours that were never stored.
    const int32_t id = kBase + 40;
    constexpr int32_t kCount = 2000;
    for (int32_t i = 0; i < kCount; ++i) velmor_jit_global_i32_array_store(id, 0, i * 7, i * 3 + 1);
    velmor_jit_global_i32_array_store(id, 0, INT32_MAX, -5);
    velmor_jit_global_i32_array_store(id, 0, 7, 99);  // overwrites in place
    // 2000 elements plus the one at INT32_MAX. The second store to index 7 replaced 4 with 99 and
    // must not add an entry.
    EXPECT_EQ(fallback_count<int32_t>(id, 0), static_cast<size_t>(kCount) + 1);
    EXPECT_TRUE(vd::is_array_global(id));
    for (int32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(velmor_jit_global_i32_array_load(id, 0, i * 7), i == 1 ? 99 : i * 3 + 1) << i;
        ASSERT_EQ(velmor_jit_global_i32_array_load(id, 0, i * 7 + 1), 0) << i;
    }
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, INT32_MAX), -5);

    int32_t* p = velmor_jit_global_i32_array_ptr(id, 0, 700);  // indices below 700 move
    ASSERT_NE(p, nullptr);
    // The multiples of 7 below 700 run from 0 to 693, which is 100 elements, so 1901 of the 2001
    // stay behind.
    EXPECT_EQ(fallback_count<int32_t>(id, 0), static_cast<size_t>(kCount) + 1 - 100);
    EXPECT_EQ(p[7], 99);
    EXPECT_EQ(p[693], 99 * 3 + 1);
    // 14000 is past the last multiple, 13993, so the other 1900 elements move and only the one at
    // INT32_MAX is left. The pointer is taken again because growth may hand back different
    // storage.
    p = velmor_jit_global_i32_array_ptr(id, 0, kCount * 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fallback_count<int32_t>(id, 0), 1u);
    EXPECT_EQ(p[(kCount - 1) * 7], (kCount - 1) * 3 + 1);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, (kCount - 1) * 7), (kCount - 1) * 3 + 1);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, INT32_MAX), 0);  // hidden by the binding

    // f64 elements migrate all at once; the key holds none afterwards.
    for (int32_t i = 0; i < 100; ++i) velmor_jit_global_f64_array_store(id, 3, i * 5, i + 0.5);
    double* d = velmor_jit_global_f64_array_ptr(id, 3, 500);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[495], 99.5);
    EXPECT_EQ(fallback_count<double>(id, 3), 0u);
}

// -0.0 is a stored value like any other: it migrates with its sign.
TEST(Elements, NegativeZeroIsHeldAndMigrates) {
    // A store that skipped values equal to zero would lose this one, as -0.0 == 0.0 holds. For the
    // same reason the checks use signbit: EXPECT_EQ would accept a plain 0.0.
    const int32_t id = kBase + 41;
    velmor_jit_global_f32_array_store(id, 0, 3, -0.0f);
    velmor_jit_global_f64_array_store(id, 0, 3, -0.0);
    EXPECT_EQ(fallback_count<float>(id, 0), 1u);
    EXPECT_EQ(fallback_count<double>(id, 0), 1u);
    float* f = velmor_jit_global_f32_array_ptr(id, 0, 4);
    double* d = velmor_jit_global_f64_array_ptr(id, 0, 4);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(std::signbit(f[3]));
    EXPECT_TRUE(std::signbit(d[3]));
    EXPECT_TRUE(std::signbit(velmor_jit_global_f64_array_load(id, 0, 3)));
}

TEST(Elements, NarrowBindingsTruncateStoresAndZeroExtendLoads) {
    static uint8_t bytes[2] = {0xFF, 0};
    static uint16_t halves[2] = {0xFFFF, 0};
    velmor_jit_register_global_u8_array(kBase + 4, 0, bytes, 2);
    velmor_jit_register_global_u16_array(kBase + 5, 0, halves, 2);
    // Expected values are the stored value modulo 256 or 65536: 300 - 256 = 44 and 70000 - 65536 =
    // 4464. 0x8000 has the top bit of a u16 set and must come back as 32768, not as a negative
    // number.
    const struct {
        int32_t id, store, expect;
    } cases[] = {
        {kBase + 4, 300, 44}, {kBase + 4, -1, 255}, {kBase + 4, 0x1FE, 0xFE},
        {kBase + 5, -1, 65535}, {kBase + 5, 70000, 4464}, {kBase + 5, 0x8000, 0x8000},
    };
    EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 4, 0, 0), 255);
    EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 5, 0, 0), 65535);
    for (const auto& c : cases) {
        velmor_jit_global_i32_array_store(c.id, 0, 1, c.store);
        EXPECT_EQ(velmor_jit_global_i32_array_load(c.id, 0, 1), c.expect) << c.store;
    }
    // Reads the host memory itself, which holds what the last case for each id stored.
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(halves[1], 0x8000);
}

// The i32 export follows every change of a key's integer bindings, each
// step checked at every index through loads and a store: a u8 or u16
// binding rebound to other or shorter memory, evicted by another type,
// bound again after an i32 one, grown by provisioning, or bound beside an
// earlier u8 one (u8 decides, as the slow paths do).
TEST(Elements, TheI32ExportFollowsEveryChangeOfANarrowBinding) {
    const int32_t id = kBase + 30;
    static uint8_t a[4], b[2];
    static uint16_t c[3];
    static int32_t d[2];
    // Puts the host arrays back to known values, since the stores at the end of a step change the
    // bound one. Owned storage is not touched, which is why the growth step can expect an earlier
    // store.
    auto fill = [] {
        std::copy_n(std::begin({11, 12, 13, 14}), 4, a);
        std::copy_n(std::begin({21, 22}), 2, b);
        std::copy_n(std::begin({301, 302, 303}), 3, c);
        std::copy_n(std::begin({70001, 70002}), 2, d);
    };
    fill();
    enum Bind { u8_a, u8_b, u16_c, i32_d, owned_u8_4, owned_u8_64 };
    // One rebinding and what loads must answer after it. The steps share one key and each starts
    // from the binding the previous one left, so their order is part of the test.
    struct Step {
        const char* what;
        Bind bind;
        std::vector<int32_t> expect;  // at indices 0, 1, ...; 0 past them
    } steps[] = {
        {"u8", u8_a, {11, 12, 13, 14}},
        {"u8 rebound to shorter memory", u8_b, {21, 22}},
        {"u8 back to the longer", u8_a, {11, 12, 13, 14}},
        {"u16 evicts u8", u16_c, {301, 302, 303}},
        {"u16 again", u16_c, {301, 302, 303}},
        {"i32 evicts u16", i32_d, {70001, 70002}},
        {"u8 evicts i32", u8_a, {11, 12, 13, 14}},
        {"i32 evicts u8", i32_d, {70001, 70002}},
        {"owned u8 storage evicts i32", owned_u8_4, {0, 0, 0, 0}},
        {"owned u8 storage grows, keeping what the last step stored", owned_u8_64, [] {
             std::vector<int32_t> v(64, 0);
             // The preceding step had four elements and stored 0x10203 at index 3; u8 storage
             // keeps the low byte, 3.
             v[3] = 0x03;
             return v;
         }()},
        {"u16 after owned u8", u16_c, {301, 302, 303}},
    };
    for (const Step& step : steps) {
        fill();
        switch (step.bind) {
            case u8_a: velmor_jit_register_global_u8_array(id, 0, a, 4); break;
            case u8_b: velmor_jit_register_global_u8_array(id, 0, b, 2); break;
            case u16_c: velmor_jit_register_global_u16_array(id, 0, c, 3); break;
            case i32_d: velmor_jit_register_global_i32_array(id, 0, d, 2); break;
            case owned_u8_4: ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, id, 0, 4).ok); break;
            case owned_u8_64: ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, id, 0, 64).ok); break;
        }
        const int32_t n = static_cast<int32_t>(step.expect.size());
        // Goes three indices past the end. After a change from four elements to two, a count left
        // over from the old binding would show up here.
        for (int32_t i = 0; i <= n + 2; ++i) {
            EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, i), i < n ? step.expect[i] : 0) << step.what << ", index " << i;
        }
        // A store lands in the current binding only, at its width; past
        // the end it changes nothing.
        velmor_jit_global_i32_array_store(id, 0, n - 1, 0x10203);
        velmor_jit_global_i32_array_store(id, 0, n, 5);
        // 0x10203 reads differently at each width: 0x03 as u8, 0x0203 as u16 and unchanged as i32,
        // so a store made at the wrong width is noticed.
        const int32_t width_mask = step.bind == i32_d ? -1 : step.bind == u16_c ? 0xFFFF : 0xFF;
        EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, n - 1), 0x10203 & width_mask) << step.what;
        EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, n), 0) << step.what;
        if (step.bind != u8_a) EXPECT_EQ(a[3], 14) << step.what << ": a store reached replaced memory";
        if (step.bind != u8_b) EXPECT_EQ(b[1], 22) << step.what << ": a store reached replaced memory";
        if (step.bind != u16_c) EXPECT_EQ(c[2], 303) << step.what << ": a store reached replaced memory";
        if (step.bind != i32_d) EXPECT_EQ(d[1], 70002) << step.what << ": a store reached replaced memory";
    }
}

// An element stored through the i32 export into owned u8 storage survives
// the storage's growth (the copy), and stores after it reach the grown
// storage, not the storage let go.
TEST(Elements, NarrowStoresSurviveTheGrowthOfOwnedU8Storage) {
    const int32_t id = kBase + 31;
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, id, 0, 4).ok);
    velmor_jit_global_i32_array_store(id, 0, 3, 0x1FF);
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, id, 0, 4096).ok);
    velmor_jit_global_i32_array_store(id, 0, 4000, 7);
    // Index 2 exists in both the old and the grown storage, so a store through an outdated pointer
    // would go astray without any range check stopping it.
    velmor_jit_global_i32_array_store(id, 0, 2, 9);  // not into the storage let go
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 3), 0xFF);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 4000), 7);
    // Looks up the bound memory directly, so the checks below do not depend on the i32 export
    // finding the right storage.
    const uint8_t* grown = vd::bound_storage<uint8_t>(vd::ArrayKey{id, 0}, 4096);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[2], 9);
    EXPECT_EQ(grown[3], 0xFF);
    EXPECT_EQ(grown[4000], 7);
}

TEST(Elements, ABindingHidesFallbackElements) {
    const int32_t id = kBase + 6;
    velmor_jit_global_i32_array_store(id, 0, 0, 111);
    velmor_jit_global_i32_array_store(id, 0, 5, 555);
    static uint16_t halves[2] = {7, 8};
    velmor_jit_register_global_u16_array(id, 0, halves, 2);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 0), 7);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 5), 0);
    // Registering host memory neither moves nor drops the fallback elements, unlike a pointer
    // request. Index 5 answers 0 because it is past the binding's two elements, though 555 is
    // still in the table.
    EXPECT_EQ(fallback_count<int32_t>(id, 0), 2u);
}

// Lookups compare keys alone, and an insert writes the key before it
// publishes the entry: a load that meets a key in that state answers as
// for a key not there yet. The state is made by hand, in a free slot of the
// key's probe.
TEST(Elements, ALoadThatMeetsAKeyBeforeItsEntryAnswersAsAbsent) {
    const int32_t id = kBase + 400;
    static int32_t host[1] = {9};
    velmor_jit_register_global_i32_array(id + 1, 0, host, 1);  // the map exists; this thread's loads take the inline path
    ASSERT_EQ(velmor_jit_global_i32_array_load(id + 1, 0, 0), 9);
    auto& m = vd::registered_arrays<int32_t>();
    using Slot = vd::BindingSlot<int32_t>;
    const uint64_t word = vd::ArrayKey{id, 0}.word();
    Slot* free_slot = nullptr;
    uint64_t empty = 0;
    {
        vd::Hold h(m.lock());
        // The table word carries two things: the low six bits are the shift applied to the hash,
        // the rest is the address of the slot array. Masking with 63 separates them.
        const uintptr_t t = m.table.load();
        Slot* home = reinterpret_cast<Slot*>(t & ~uintptr_t{63}) + (vd::binding_hash(word) >> (t & 63));
        // Takes the first slot without an entry among the kProbe slots from the key's home, the
        // range in which a lookup for this key would meet it.
        for (size_t k = 0; k < m.kProbe && free_slot == nullptr; ++k) {
            if (home[k].entry.load() == nullptr) free_slot = &home[k];
        }
        ASSERT_NE(free_slot, nullptr);
        // Kept so that the slot can be put back. Storing only the key leaves the entry null, which
        // is the state under test.
        empty = free_slot->key.load();
        free_slot->key.store(word);
    }
    // The loads run after the lock is released, and their answers are kept until the slot is
    // restored.
    const int32_t at_zero = velmor_jit_global_i32_array_load(id, 0, 0);
    const int32_t past = velmor_jit_global_i32_array_load(id, 0, 5);
    const float f = velmor_jit_global_f32_array_load(id, 0, 0);
    {
        vd::Hold h(m.lock());
        free_slot->key.store(empty);
    }
    EXPECT_EQ(at_zero, 0);
    EXPECT_EQ(past, 0);
    EXPECT_EQ(f, 0.0f);
}

TEST(Pointers, NonPositiveCountsGiveNullAndProvisionNothing) {
    for (int32_t count : {0, -5, INT32_MIN}) {
        EXPECT_EQ(velmor_jit_global_f32_array_ptr(kBase + 7, 0, count), nullptr);
        EXPECT_EQ(velmor_jit_global_f64_array_ptr(kBase + 7, 0, count), nullptr);
        EXPECT_EQ(velmor_jit_global_i32_array_ptr(kBase + 7, 0, count), nullptr);
    }
    // A null answer alone would not show that the request left no storage behind.
    EXPECT_FALSE(has_owned<float>(kBase + 7));
    EXPECT_FALSE(has_owned<double>(kBase + 7));
    EXPECT_FALSE(has_owned<int32_t>(kBase + 7));
}

TEST(Pointers, ASmallerRequestReusesTheStorage) {
    const int32_t id = kBase + 8;
    velmor_jit_global_f32_array_store(id, 0, 9, 3.0f);
    velmor_jit_global_f32_array_store(id, 0, 10, 4.0f);
    float* p = velmor_jit_global_f32_array_ptr(id, 0, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<float>(p, p + 10), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 3.0f}));
    // Four elements fit in the ten already provisioned, so the same pointer must come back and
    // pointers handed out earlier stay usable.
    EXPECT_EQ(velmor_jit_global_f32_array_ptr(id, 0, 4), p);
    p[0] = 6.0f;
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 0), 6.0f);
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 10), 0.0f);  // left in the fallback table
    EXPECT_EQ(fallback_count<float>(id, 0), 1u);
}

TEST(Pointers, I32RequestIgnoresAndEvictsNarrowBindings) {
    const int32_t id = kBase + 9;
    static uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    velmor_jit_register_global_u8_array(id, 0, bytes, 8);
    int32_t* p = velmor_jit_global_i32_array_ptr(id, 0, 4);
    ASSERT_NE(p, nullptr);
    // The new storage starts at zero: the eight bound bytes are neither widened into it nor
    // reinterpreted. From here on the i32 export works on p, so 300 is kept whole and bytes[1]
    // stays 2.
    EXPECT_EQ(std::vector<int32_t>(p, p + 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 0), 0);
    velmor_jit_global_i32_array_store(id, 0, 1, 300);
    EXPECT_EQ(p[1], 300);
    EXPECT_EQ(bytes[1], 2);
}

// Sets up one kind of trace per id and compares the answers at the end. Those that count are an
// i32 fallback element, a u8 binding or an i32 binding, each at field 0, and the existence of the
// .max_length global, even with value 0. Float, double and u16 traces do not count, nor do i32
// ones at another field.
TEST(IsArrayGlobal, AnswersForEachKindOfTrace) {
    const int32_t b = kBase + 0x100;
    // Fallback element at index 7, field 0 only / field 5 only.
    velmor_jit_global_i32_array_store(b + 1, 0, 7, 1);
    velmor_jit_global_i32_array_store(b + 2, 5, 7, 1);
    // The .max_length companion global.
    velmor_jit_global_i32_store(vd::companion_id(b + 3, ".max_length"), 0);
    // Bindings.
    static uint8_t bytes[1];
    static uint16_t halves[1];
    static int32_t words[1];
    static float floats[1];
    velmor_jit_register_global_u8_array(b + 4, 0, bytes, 1);
    velmor_jit_register_global_i32_array(b + 5, 0, words, 1);
    velmor_jit_register_global_u16_array(b + 6, 0, halves, 1);
    velmor_jit_register_global_f32_array(b + 7, 0, floats, 1);
    velmor_jit_register_global_i32_array(b + 8, 2, words, 1);
    velmor_jit_global_f32_array_store(b + 9, 0, 0, 1.0f);
    velmor_jit_global_f64_array_store(b + 10, 0, 0, 1.0);
    velmor_jit_collection_i32_store(b + 11, 1, 4);  // .length alone is no trace
    // Fallback elements all migrated into storage that a u16 binding then evicts.
    velmor_jit_global_i32_array_store(b + 12, 0, 0, 1);
    velmor_jit_global_i32_array_store(b + 12, 0, 2, 1);
    // A count of 3 covers indices 0 and 2, so the fallback table is emptied for this key. The u16
    // binding then evicts the i32 storage, leaving nothing that counts.
    ASSERT_NE(velmor_jit_global_i32_array_ptr(b + 12, 0, 3), nullptr);
    velmor_jit_register_global_u16_array(b + 12, 0, halves, 1);

    const struct {
        int32_t id;
        bool expect;
    } cases[] = {{b + 0, false}, {b + 1, true},  {b + 2, false},  {b + 3, true},  {b + 4, true},
                 {b + 5, true},  {b + 6, false}, {b + 7, false},  {b + 8, false}, {b + 9, false},
                 {b + 10, false}, {b + 11, false}, {b + 12, false}};
    for (const auto& c : cases) EXPECT_EQ(vd::is_array_global(c.id), c.expect) << (c.id - b);
}

}  // namespace
