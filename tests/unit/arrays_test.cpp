// Array registration and storage provisioning.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/arrays.h"
#include "storage/provision.h"
#include "velmor_dynload.h"

namespace {

// The binding tables are reached through global functions and no test here clears them, so each
// test works on its own offsets from this base. A new test needs offsets that no other test uses,
// or it will start from bindings left behind by an earlier one.
constexpr int32_t kBase = 0x3C000000;

// Copies the binding out of the callback, with a null pointer turned into nullopt. The result is a
// snapshot: after a later registration or growth it still holds the old data pointer and count, so
// tests fetch it again.
template <class E>
std::optional<vd::ArrayBinding<E>> binding(int32_t id, int32_t field = 0) {
    return vd::with_array_binding<E>({id, field}, [](const vd::ArrayBinding<E>* b) {
        return b ? std::optional<vd::ArrayBinding<E>>(*b) : std::nullopt;
    });
}

// Looks in the table of library storage instead of the bindings, which lets a test tell memory
// allocated by the library from memory registered by the host. The table's lock is held for the
// whole lookup.
template <class E>
bool has_owned(int32_t id, int32_t field = 0) {
    auto& t = vd::array_tables<E>().owned;
    vd::Hold h(t.lock);
    return t.map.find(vd::ArrayKey{id, field}) != t.map.end();
}

// Reports only whether an element is waiting in the fallback table. The value written to v is
// dropped, and the lock is taken here before find_fallback is called.
template <class V>
bool has_fallback(int32_t id, int32_t field, int32_t index) {
    auto& f = vd::fallback_table<V>();
    vd::Hold h(f.lock);
    V v{};
    return vd::find_fallback(f, vd::ArrayKey{id, field}, index, v);
}

TEST(Registration, InvalidCountOrNullKeepsTheEarlierBinding) {
    // Registration keeps the pointer itself, as the check against host below shows, and the
    // binding outlives the test. That is why registered arrays are static throughout.
    static int32_t host[3] = {1, 2, 3};
    static int32_t other[3] = {7, 8, 9};
    velmor_jit_register_global_i32_array(kBase + 1, 0, host, 3);
    // The three refused forms are a zero count, a negative count and a null pointer with a valid
    // count. Each must leave host with its 3 elements in place.
    velmor_jit_register_global_i32_array(kBase + 1, 0, other, 0);
    velmor_jit_register_global_i32_array(kBase + 1, 0, other, -4);
    velmor_jit_register_global_i32_array(kBase + 1, 0, nullptr, 3);
    auto b = binding<int32_t>(kBase + 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, host);
    EXPECT_EQ(b->count, 3u);
    EXPECT_FALSE(binding<int32_t>(kBase + 2));
}

TEST(Registration, SecondMemoryReplacesTheFirst) {
    static float first[2] = {1.0f, 2.0f};
    static float second[2] = {5.0f, 6.0f};
    velmor_jit_register_global_f32_array(kBase + 3, 7, first, 2);
    velmor_jit_register_global_f32_array(kBase + 3, 7, second, 2);
    // Index 1 is 6.0 in second and 2.0 in first, so the value shows which memory is bound. The
    // store that follows must change second[0] from 5 to 9 and leave first[0] at 1.
    EXPECT_EQ(velmor_jit_global_f32_array_load(kBase + 3, 7, 1), 6.0f);
    velmor_jit_global_f32_array_store(kBase + 3, 7, 0, 9.0f);
    EXPECT_EQ(second[0], 9.0f);
    EXPECT_EQ(first[0], 1.0f);
    // The field key is part of the key.
    EXPECT_FALSE(binding<float>(kBase + 3, 0));
}

TEST(Registration, HostMemoryFreesLibraryStorageWithoutCopying) {
    double* owned = velmor_jit_global_f64_array_ptr(kBase + 4, 0, 4);
    ASSERT_NE(owned, nullptr);
    // This marks the library's copy. If registration copied old contents into the host array,
    // index 1 would read 3.5 afterwards instead of the host's own 0.5.
    owned[1] = 3.5;
    static double host[4] = {0.25, 0.5, 0.75, 1.0};
    velmor_jit_register_global_f64_array(kBase + 4, 0, host, 4);
    // The entry that held the library storage is gone by now, so the owned pointer must not be
    // read from here on.
    EXPECT_FALSE(has_owned<double>(kBase + 4));
    EXPECT_EQ(velmor_jit_global_f64_array_load(kBase + 4, 0, 1), 0.5);
    EXPECT_EQ(host[1], 0.5);
}

TEST(Registration, RegisteringTheHandedOutPointerKeepsTheStorage) {
    float* p = velmor_jit_global_f32_array_ptr(kBase + 5, 0, 10);
    ASSERT_NE(p, nullptr);
    // The pointer is the library's own, so evicting the old storage would leave the new binding
    // dangling. The 10 allocated floats stay, and only the visible count drops to 6.
    velmor_jit_register_global_f32_array(kBase + 5, 0, p, 6);
    EXPECT_TRUE(has_owned<float>(kBase + 5));
    auto b = binding<float>(kBase + 5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, p);
    EXPECT_EQ(b->count, 6u);
    velmor_jit_global_f32_array_store(kBase + 5, 0, 2, 1.25f);
    EXPECT_EQ(p[2], 1.25f);
}

// How the first array of a key gets its storage.
enum class Origin { host, library };

struct EvictionCase {
    const char* what;
    vd::ElementType first;
    Origin origin;
    vd::ElementType second;  // always registered by the host
};

// Gives a key 8 elements of the first type of a case. A failed ASSERT returns only from this
// function, not from the test, so the caller checks with int_binding that storage really exists.
void make_storage(vd::ElementType type, Origin origin, int32_t id) {
    // When the outer vector grows it moves the inner vectors, and a move keeps their heap buffers
    // at the same address. Pointers registered in earlier cases therefore stay valid.
    static std::vector<std::vector<unsigned char>> keep;  // host memory lives on
    // 64 bytes are enough for 8 elements of the widest type used here, since 8 int32_t take 32.
    keep.emplace_back(64, 0xAB);
    void* host = keep.back().data();
    switch (type) {
        case vd::ElementType::u8:
            if (origin == Origin::host) velmor_jit_register_global_u8_array(id, 0, static_cast<uint8_t*>(host), 8);
            else ASSERT_TRUE(vd::provision_array_storage(type, id, 0, 8).ok);
            break;
        case vd::ElementType::u16:
            ASSERT_EQ(origin, Origin::host);
            velmor_jit_register_global_u16_array(id, 0, static_cast<uint16_t*>(host), 8);
            break;
        case vd::ElementType::i32:
            if (origin == Origin::host) velmor_jit_register_global_i32_array(id, 0, static_cast<int32_t*>(host), 8);
            else ASSERT_NE(velmor_jit_global_i32_array_ptr(id, 0, 8), nullptr);
            break;
        default: FAIL();
    }
}

// A binding or an owned entry is enough for true, so false means that both are gone. An eviction
// that dropped the binding but kept the library storage would still be noticed.
bool int_binding(vd::ElementType type, int32_t id) {
    switch (type) {
        case vd::ElementType::u8: return binding<uint8_t>(id).has_value() || has_owned<uint8_t>(id);
        case vd::ElementType::u16: return binding<uint16_t>(id).has_value() || has_owned<uint16_t>(id);
        default: return binding<int32_t>(id).has_value() || has_owned<int32_t>(id);
    }
}

TEST(Registration, IntegerTypesEvictEachOther) {
    using T = vd::ElementType;
    const EvictionCase cases[] = {
        {"host u8 then i32", T::u8, Origin::host, T::i32},
        {"host u16 then u8", T::u16, Origin::host, T::u8},
        {"host i32 then u16", T::i32, Origin::host, T::u16},
        {"library u8 then i32", T::u8, Origin::library, T::i32},
        {"library u8 then u16", T::u8, Origin::library, T::u16},
        {"library i32 then u8", T::i32, Origin::library, T::u8},
        {"library i32 then u16", T::i32, Origin::library, T::u16},
    };
    int32_t id = kBase + 100;
    for (const EvictionCase& c : cases) {
        // Each case gets a fresh key, from kBase + 101 to kBase + 107, so one eviction cannot
        // influence the next.
        ++id;
        make_storage(c.first, c.origin, id);
        // Without this check the later EXPECT_FALSE would also pass when the first array had never
        // been set up.
        ASSERT_TRUE(int_binding(c.first, id)) << c.what;
        static int32_t words[4] = {0x01020304, 5, 6, 7};
        static uint16_t halves[4] = {0x0102, 5, 6, 7};
        static uint8_t bytes[4] = {0x04, 5, 6, 7};
        if (c.second == T::i32) velmor_jit_register_global_i32_array(id, 0, words, 4);
        if (c.second == T::u16) velmor_jit_register_global_u16_array(id, 0, halves, 4);
        if (c.second == T::u8) velmor_jit_register_global_u8_array(id, 0, bytes, 4);
        EXPECT_FALSE(int_binding(c.first, id)) << c.what;
        EXPECT_TRUE(int_binding(c.second, id)) << c.what;
        // The i32 load reads whichever integer type is bound and widens the element. The width
        // matters: halves read as 32-bit words on a little-endian machine would give 0x00050102,
        // not 0x0102.
        const int32_t expected = c.second == T::i32 ? 0x01020304 : c.second == T::u16 ? 0x0102 : 0x04;
        EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 0), expected) << c.what;
    }
}

TEST(Registration, FloatKeysStandApart) {
    static int32_t words[2] = {1, 2};
    static float floats[2] = {1.5f, 2.5f};
    static double doubles[2] = {3.5, 4.5};
    velmor_jit_register_global_f32_array(kBase + 6, 0, floats, 2);
    velmor_jit_register_global_f64_array(kBase + 6, 0, doubles, 2);
    // An integer registration evicts other integer types, but must leave both float types on the
    // same id and field alone.
    velmor_jit_register_global_i32_array(kBase + 6, 0, words, 2);
    static float floats2[2] = {9.5f, 9.5f};
    // Replacing the f32 array after the integer one checks the other direction: only the f32 value
    // changes, from 2.5 to 9.5.
    velmor_jit_register_global_f32_array(kBase + 6, 0, floats2, 2);
    EXPECT_EQ(velmor_jit_global_f64_array_load(kBase + 6, 0, 1), 4.5);
    EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 6, 0, 1), 2);
    EXPECT_EQ(velmor_jit_global_f32_array_load(kBase + 6, 0, 1), 9.5f);
}

TEST(Provisioning, MigratesFallbackElementsAsTheStorageGrows) {
    const int32_t id = kBase + 7;
    // The key has no storage yet, so these stores land in the fallback table, one entry per index.
    velmor_jit_global_f32_array_store(id, 0, 2, 1.5f);
    velmor_jit_global_f32_array_store(id, 0, 7, 4.0f);
    velmor_jit_global_f32_array_store(id + 1, 0, 3, 8.0f);  // another key

    // Length 5 covers indexes 0 to 4. The element at 2 moves into the new storage and leaves the
    // fallback table, while the one at 7 has to wait there.
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::f32, id, 0, 5).ok);
    auto b = binding<float>(id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->count, 5u);
    EXPECT_EQ(std::vector<float>(b->data, b->data + 5), (std::vector<float>{0, 0, 1.5f, 0, 0}));
    EXPECT_FALSE(has_fallback<float>(id, 0, 2));
    EXPECT_TRUE(has_fallback<float>(id, 0, 7));
    // Once storage is bound, an index beyond it reads as zero, even though 4.0 is still held in
    // the fallback table for index 7.
    EXPECT_EQ(velmor_jit_global_f32_array_load(id, 0, 7), 0.0f);  // past the storage

    // Written straight into the storage, this value reaches the larger array only if growth
    // carries over the old contents. The result after growing to 10 therefore joins two sources:
    // the old five elements and the fallback element at 7.
    b->data[0] = -1.0f;
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::f32, id, 0, 10).ok);
    // Growth may have moved the elements, so the earlier snapshot can no longer be used.
    b = binding<float>(id);
    ASSERT_EQ(b->count, 10u);
    EXPECT_EQ(std::vector<float>(b->data, b->data + 10), (std::vector<float>{-1.0f, 0, 1.5f, 0, 0, 0, 0, 4.0f, 0, 0}));
    EXPECT_FALSE(has_fallback<float>(id, 0, 7));
    EXPECT_TRUE(has_fallback<float>(id + 1, 0, 3));

    // Asking for less changes nothing.
    float* before = b->data;
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::f32, id, 0, 3).ok);
    EXPECT_EQ(binding<float>(id)->data, before);
    EXPECT_EQ(binding<float>(id)->count, 10u);
}

TEST(Provisioning, MigratesI32AndF64FallbackElements) {
    velmor_jit_global_i32_array_store(kBase + 9, 4, 1, -6);
    // Two fallback elements meet storage of length 2, yet only index 1 fits. Migration has to
    // compare indexes with the length, not the number of entries.
    velmor_jit_global_i32_array_store(kBase + 9, 4, 5, 50);  // as many elements as storage
    // The same id and field are used for i32 and f64 at once, so each type must migrate its own
    // elements only.
    velmor_jit_global_f64_array_store(kBase + 9, 4, 0, 2.25);
    int32_t* ip = velmor_jit_global_i32_array_ptr(kBase + 9, 4, 2);
    double* dp = velmor_jit_global_f64_array_ptr(kBase + 9, 4, 1);
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(ip[0], 0);
    EXPECT_EQ(ip[1], -6);
    EXPECT_EQ(dp[0], 2.25);
    EXPECT_FALSE(has_fallback<int32_t>(kBase + 9, 4, 1));
    EXPECT_TRUE(has_fallback<int32_t>(kBase + 9, 4, 5));
}

TEST(Provisioning, HostOwnedStorageNeverGrows) {
    static float host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t id = kBase + 10;
    velmor_jit_register_global_f32_array(id, 0, host, 8);
    // Any length up to the host's 8 is met by the memory already bound, and the pointer call then
    // returns that same memory. Length 9 would need a reallocation of memory the library does not
    // own.
    for (uint64_t len : {1u, 8u}) EXPECT_TRUE(vd::provision_array_storage(vd::ElementType::f32, id, 0, len).ok);
    EXPECT_EQ(velmor_jit_global_f32_array_ptr(id, 0, 8), host);
    vd::ProvisionResult r = vd::provision_array_storage(vd::ElementType::f32, id, 0, 9);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, "cannot grow host-owned collection storage from 8 to 9");
    // The pointer function reports the same refusal as null, and the binding must come through
    // both attempts unchanged.
    EXPECT_EQ(velmor_jit_global_f32_array_ptr(id, 0, 9), nullptr);
    EXPECT_EQ(binding<float>(id)->data, host);
    EXPECT_EQ(binding<float>(id)->count, 8u);
    EXPECT_FALSE(has_owned<float>(id));
}

TEST(Provisioning, U8RequestReplacesAHostI32Binding) {
    // Another integer type's host memory is evicted, not refused as too short.
    static int32_t words[2] = {1, 2};
    velmor_jit_register_global_i32_array(kBase + 11, 0, words, 2);
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, kBase + 11, 0, 4).ok);
    EXPECT_FALSE(binding<int32_t>(kBase + 11));
    EXPECT_EQ(binding<uint8_t>(kBase + 11)->count, 4u);
    // The i32 load now goes through the new u8 storage, which starts at zero. The host's words are
    // neither read nor written.
    EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 11, 0, 0), 0);
    EXPECT_EQ(words[0], 1);
}

TEST(Provisioning, U8StorageLeavesI32FallbackElementsBehind) {
    const int32_t id = kBase + 13;
    velmor_jit_global_i32_array_store(id, 0, 1, 77);
    ASSERT_TRUE(vd::provision_array_storage(vd::ElementType::u8, id, 0, 65536).ok);
    EXPECT_EQ(binding<uint8_t>(id)->count, 65536u);
    // The u8 binding answers the load with 0, so the 77 stored earlier is hidden. It is not
    // converted either: migration takes elements of the storage's own type, and the i32 entry
    // stays in its table.
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 1), 0);
    EXPECT_TRUE(has_fallback<int32_t>(id, 0, 1));
}

TEST(Provisioning, HostU8BindingGivesWayToZeroedI32Storage) {
    static uint8_t bytes[4] = {9, 9, 9, 9};
    velmor_jit_register_global_u8_array(kBase + 14, 0, bytes, 4);
    int32_t* p = velmor_jit_global_i32_array_ptr(kBase + 14, 0, 3);
    ASSERT_NE(p, nullptr);
    // The nines must not be carried over from the evicted u8 array, and the host's bytes stay as
    // they were.
    EXPECT_EQ(std::vector<int32_t>(p, p + 3), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_FALSE(binding<uint8_t>(kBase + 14));
    EXPECT_EQ(bytes[0], 9);
}

TEST(Guard, OpenWindowRefusesRebindingAndSlotsFollowTheirKey) {
    const int32_t id = kBase + 20;
    vd::DirectStorageSlot f32_slot{nullptr, 0}, i32_slot{nullptr, 0};
    vd::register_direct_storage_slot({vd::ElementType::f32, id, 0}, &f32_slot);
    // A slot belongs to one exact combination of type, id and field. This one has field 3, so the
    // i32 registration on field 0 below must leave it null.
    vd::register_direct_storage_slot({vd::ElementType::i32, id, 3}, &i32_slot);

    static float host[4] = {};
    velmor_jit_register_global_f32_array(id, 0, host, 4);
    EXPECT_EQ(f32_slot.data, host);
    EXPECT_EQ(f32_slot.count, 4u);
    static int32_t words[2] = {};
    velmor_jit_register_global_i32_array(id, 0, words, 2);  // other kind and field
    EXPECT_EQ(i32_slot.data, nullptr);

    // Provisioning publishes the new pointer and count to the matching slot, as a host
    // registration does.
    int32_t* p = velmor_jit_global_i32_array_ptr(id, 3, 6);
    EXPECT_EQ(i32_slot.data, p);
    EXPECT_EQ(i32_slot.count, 6u);

    vd::enter_guest_window();
    static float other[4] = {};
    // This call returns nothing, so its refusal shows only in the binding still pointing at host.
    velmor_jit_register_global_f32_array(id, 0, other, 4);
    EXPECT_EQ(binding<float>(id)->data, host);
    vd::ProvisionResult r = vd::provision_array_storage(vd::ElementType::i32, id, 3, 12);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, "storage rebinding is only allowed between guest execution windows");
    EXPECT_EQ(binding<int32_t>(id, 3)->count, 6u);
    // Without a slot, provisioning does not consult the guard.
    EXPECT_TRUE(vd::provision_array_storage(vd::ElementType::f64, id, 0, 2).ok);
    // The window state is global and would stay open for later tests. Only EXPECT is used in this
    // test because a failing ASSERT would return before this call.
    vd::leave_guest_window();
}

TEST(Guard, RequiredLengthIsCheckedBeforeAnything) {
    const int32_t id = kBase + 21;
    // The minimum is set for the u16 key alone, which is why the u8 array of 2 elements below is
    // accepted.
    vd::set_required_array_length({vd::ElementType::u16, id, 0}, 4);
    static uint8_t bytes[2] = {1, 2};
    velmor_jit_register_global_u8_array(id, 0, bytes, 2);
    static uint16_t halves[4] = {};
    // With 3 elements against a minimum of 4 the call is refused, and this has to happen before
    // eviction, or the u8 binding would be lost for nothing. Exactly 4 is accepted and then evicts
    // it.
    velmor_jit_register_global_u16_array(id, 0, halves, 3);
    EXPECT_FALSE(binding<uint16_t>(id));
    EXPECT_TRUE(binding<uint8_t>(id));  // no eviction either
    velmor_jit_register_global_u16_array(id, 0, halves, 4);
    EXPECT_TRUE(binding<uint16_t>(id));
    EXPECT_FALSE(binding<uint8_t>(id));
}

}  // namespace
