#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "storage/scalars.h"
#include "storage/tables.h"
#include "support/wait.h"
#include "velmor_dynload.h"

namespace {

// Every test uses its own ids: the tables live for the whole process.
constexpr int32_t kBase = 0x51000000;

TEST(Scalars, UnseenIdsLoadZero) {
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 1), 0);
    EXPECT_EQ(velmor_jit_global_f32_load(kBase + 1), 0.0f);
    EXPECT_EQ(velmor_jit_global_f64_load(kBase + 1), 0.0);
    EXPECT_FALSE(vd::i32_global_exists(kBase + 1));
}

TEST(Scalars, StoreCreatesLibraryHeldValue) {
    velmor_jit_global_i32_store(kBase + 2, 5);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 2), 5);
    EXPECT_TRUE(vd::i32_global_exists(kBase + 2));
    velmor_jit_global_i32_store(kBase + 2, -7);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 2), -7);
}

TEST(Scalars, RegistrationBindsWithoutCopyingTheHeldValue) {
    velmor_jit_global_i32_store(kBase + 3, 5);
    static int32_t cell = 9;
    velmor_jit_register_global_i32_ptr(kBase + 3, &cell);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 3), 9);
    EXPECT_EQ(cell, 9);
    velmor_jit_global_i32_store(kBase + 3, 11);
    EXPECT_EQ(cell, 11);
}

TEST(Scalars, RebindingUsesTheNewCellAndNullKeepsTheOld) {
    static double a = 1.5, b = 2.5;
    velmor_jit_register_global_f64_ptr(kBase + 4, &a);
    velmor_jit_register_global_f64_ptr(kBase + 4, &b);
    velmor_jit_global_f64_store(kBase + 4, 8.25);
    EXPECT_EQ(b, 8.25);
    EXPECT_EQ(a, 1.5);
    velmor_jit_register_global_f64_ptr(kBase + 4, nullptr);
    EXPECT_EQ(velmor_jit_global_f64_load(kBase + 4), 8.25);
}

TEST(Scalars, TypesAreIndependentUnderOneId) {
    velmor_jit_global_i32_store(kBase + 5, 42);
    velmor_jit_global_f64_store(kBase + 5, -3.0);
    velmor_jit_global_f32_store(kBase + 5, 0.25f);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 5), 42);
    EXPECT_EQ(velmor_jit_global_f64_load(kBase + 5), -3.0);
    EXPECT_EQ(velmor_jit_global_f32_load(kBase + 5), 0.25f);
}

TEST(Scalars, F32BitPatternsPassUnchanged) {
    // A signalling-NaN payload would be quieted by a trip through double.
    const uint32_t patterns[] = {0x7f800001u, 0x80000000u, 0x00000001u, 0x7fbfffffu};
    static float cell = 0.0f;
    velmor_jit_register_global_f32_ptr(kBase + 7, &cell);
    for (uint32_t bits : patterns) {
        float v;
        std::memcpy(&v, &bits, 4);
        velmor_jit_global_f32_store(kBase + 6, v);
        float back = velmor_jit_global_f32_load(kBase + 6);
        uint32_t got;
        std::memcpy(&got, &back, 4);
        EXPECT_EQ(got, bits);
        velmor_jit_global_f32_store(kBase + 7, v);
        std::memcpy(&got, &cell, 4);
        EXPECT_EQ(got, bits);
    }
}

TEST(Scalars, ExtremeValuesRoundTrip) {
    const int32_t values[] = {INT32_MIN, INT32_MAX, 0, -1};
    for (int32_t v : values) {
        velmor_jit_global_i32_store(kBase + 8, v);
        EXPECT_EQ(velmor_jit_global_i32_load(kBase + 8), v);
    }
}

TEST(Scalars, ConcurrentLoadsSeeOldOrNewBindingDuringRebinding) {
    static int32_t cells[2] = {111, 222};
    const int32_t id = kBase + 9;
    velmor_jit_register_global_i32_ptr(id, &cells[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int32_t v = velmor_jit_global_i32_load(id);
            if (v != 111 && v != 222) bad++;
        }
    });
    for (int i = 0; i < 20000; ++i) velmor_jit_register_global_i32_ptr(id, &cells[i & 1]);
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- Rebinding guard and the switched-off facilities --------------------

TEST(RebindingGuard, SecondRegistrationWaitsForTheFirst) {
    ASSERT_TRUE(vd::acquire_rebinding_guard());
    static int32_t cell = 77;
    std::atomic<bool> done{false};
    std::thread other([&] {
        velmor_jit_register_global_i32_ptr(kBase + 20, &cell);
        done = true;
    });
    // Until the other thread either finishes (the guard let it through) or
    // blocks on the guard.
    ASSERT_TRUE(vt::wait_until([&] { return done.load() || vd::rebinding_guard_waiters() > 0; }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 20), 0);
    vd::release_rebinding_guard();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 20), 77);
}

TEST(RebindingGuard, OpenWindowRefusesRegistrationSilently) {
    static int32_t cell = 5;
    vd::enter_guest_window();
    EXPECT_FALSE(vd::acquire_rebinding_guard());
    velmor_jit_register_global_i32_ptr(kBase + 21, &cell);
    vd::leave_guest_window();
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 21), 0);
    velmor_jit_register_global_i32_ptr(kBase + 21, &cell);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 21), 5);
}

TEST(RebindingGuard, DirectSlotWrittenOnlyForTheExactKey) {
    vd::DirectStorageSlot f32_slot{nullptr, 0}, i32_slot{nullptr, 0};
    vd::register_direct_storage_slot({vd::ElementType::f32, kBase + 22, 0}, &f32_slot);
    vd::register_direct_storage_slot({vd::ElementType::i32, kBase + 22, 0}, &i32_slot);
    static int32_t cell = 1;
    velmor_jit_register_global_i32_ptr(kBase + 22, &cell);
    EXPECT_EQ(i32_slot.data, &cell);
    EXPECT_EQ(i32_slot.count, 1u);
    EXPECT_EQ(f32_slot.data, nullptr);
    EXPECT_EQ(vd::guard_if_direct_slot({vd::ElementType::u8, kBase + 22, 0}), vd::SlotGuard::proceed);
    EXPECT_EQ(vd::guard_if_direct_slot({vd::ElementType::i32, kBase + 22, 0}), vd::SlotGuard::proceed_guarded);
    vd::release_rebinding_guard();
    vd::enter_guest_window();
    EXPECT_EQ(vd::guard_if_direct_slot({vd::ElementType::i32, kBase + 22, 0}), vd::SlotGuard::refused);
    vd::leave_guest_window();
}

TEST(RebindingGuard, RequiredLengthComparesUnsigned) {
    vd::StorageSlotKey key{vd::ElementType::i32, kBase + 23, 4};
    EXPECT_TRUE(vd::required_length_satisfied(key, 0));
    vd::set_required_array_length(key, 8);
    EXPECT_TRUE(vd::required_length_satisfied(key, 8));
    EXPECT_FALSE(vd::required_length_satisfied(key, 7));
    EXPECT_TRUE(vd::required_length_satisfied(key, UINT64_MAX));
}

}  // namespace
