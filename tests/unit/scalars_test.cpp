#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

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
    // Asked after the loads, so it also shows that loading an unseen id does not create an entry.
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
    // Static because the binding outlives the test, and the table would otherwise keep the address
    // of a dead stack variable.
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
    // A null pointer leaves the binding to b in place, so the load below still finds 8.25.
    velmor_jit_register_global_f64_ptr(kBase + 4, nullptr);
    EXPECT_EQ(velmor_jit_global_f64_load(kBase + 4), 8.25);
}

// All three stores come before the first load, so types sharing one slot would overwrite each
// other and show here.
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
        // Bits are compared because NaN never equals itself and -0.0 equals 0.0, so a float
        // comparison would mislead.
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

// Loads and stores of ids whose host cell is replaced over and over: a load
// answers the old cell or the new one (never 0: no cell ever holds it), and
// once a registration has returned no store writes the cell it replaced,
// nor does a load read it: the host then overwrites that cell with a guard,
// which must survive and which no load may answer. More racers than
// processors, so that some are preempted between finding the cell and
// using it, where a late access starts.
struct RebindingRace {
    int64_t wrong_loads = 0;  // neither a cell's value nor the guard
    int64_t late_loads = 0;   // the guard, written once the cell was replaced
    int64_t late_stores = 0;  // replaced cells whose guard was overwritten
};

template <class T>
RebindingRace race_loads_and_stores_against_rebinding(int32_t id) {
    constexpr int kRounds = 100;  // a registration often waits for a preempted store
    const T kGuard = T(-1);
    std::vector<T> cells(kRounds + 1, T(3));
    auto reg = [&](T* c) {
        if constexpr (std::is_same_v<T, int32_t>) velmor_jit_register_global_i32_ptr(id, c);
        if constexpr (std::is_same_v<T, float>) velmor_jit_register_global_f32_ptr(id, c);
        if constexpr (std::is_same_v<T, double>) velmor_jit_register_global_f64_ptr(id, c);
    };
    auto load = [&] {
        if constexpr (std::is_same_v<T, int32_t>) return velmor_jit_global_i32_load(id);
        if constexpr (std::is_same_v<T, float>) return velmor_jit_global_f32_load(id);
        if constexpr (std::is_same_v<T, double>) return velmor_jit_global_f64_load(id);
    };
    auto store = [&](T v) {
        if constexpr (std::is_same_v<T, int32_t>) velmor_jit_global_i32_store(id, v);
        if constexpr (std::is_same_v<T, float>) velmor_jit_global_f32_store(id, v);
        if constexpr (std::is_same_v<T, double>) velmor_jit_global_f64_store(id, v);
    };
    reg(&cells[0]);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> wrong{0}, late{0};
    const int threads = static_cast<int>(std::max(8u, std::thread::hardware_concurrency() + 8));
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t) {
        racers.emplace_back([&, t] {
            for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                if (t % 2 == 0) {
                    store(T(3 + (n & 3)));  // 3..6
                } else if (const T v = load(); v == kGuard) {
                    late.fetch_add(1);
                } else if (!(v >= T(3) && v <= T(6))) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (int round = 1; round <= kRounds; ++round) {
        reg(&cells[round]);
        std::atomic_ref<T>(cells[round - 1]).store(kGuard);  // the host reuses the old cell
    }
    stop.store(true);
    for (std::thread& t : racers) t.join();
    RebindingRace r{wrong.load(), late.load(), 0};
    for (int round = 0; round < kRounds; ++round) r.late_stores += cells[round] != kGuard;
    return r;
}

TEST(Scalars, RebindingRacesLoadsAndStoresOfEachType) {
    const RebindingRace i32 = race_loads_and_stores_against_rebinding<int32_t>(kBase + 9);
    const RebindingRace f32 = race_loads_and_stores_against_rebinding<float>(kBase + 10);
    const RebindingRace f64 = race_loads_and_stores_against_rebinding<double>(kBase + 11);
    EXPECT_EQ(i32.wrong_loads + i32.late_stores, 0) << i32.wrong_loads << " wrong loads, " << i32.late_stores << " late stores";
    EXPECT_EQ(f32.wrong_loads + f32.late_stores, 0) << f32.wrong_loads << " wrong loads, " << f32.late_stores << " late stores";
    EXPECT_EQ(f64.wrong_loads + f64.late_stores, 0) << f64.wrong_loads << " wrong loads, " << f64.late_stores << " late stores";
}

// A load that found the cell before a registration replaced it must not read
// it after the registration returned: the host may reuse the cell at once.
// A load checks the cell it read is still the bound one (without it, seen
// in 2 of 33 runs natively, and under Wine and TSan).
TEST(Scalars, NoLoadReadsAReplacedCellOnceTheRegistrationReturned) {
    EXPECT_EQ(race_loads_and_stores_against_rebinding<int32_t>(kBase + 12).late_loads, 0);
    EXPECT_EQ(race_loads_and_stores_against_rebinding<float>(kBase + 13).late_loads, 0);
    EXPECT_EQ(race_loads_and_stores_against_rebinding<double>(kBase + 14).late_loads, 0);
}

// Registrations that turn held values into host cells while first stores
// of other ids grow the table: the grown table must carry each new cell, or
// loads read the held value from then on. Each id is registered once, and
// the registrations are spread over the growing (a few microseconds apart),
// so that some land during a growth's copy.
TEST(Scalars, RegistrationsRacingGrowthAreNeverLost) {
    constexpr int32_t kIds = 20000, kFreshIds = 200000;
    constexpr int32_t kFirst = kBase + 0x1000, kFresh = kBase + 0x100000;
    static int32_t cells[kIds];
    for (int32_t i = 0; i < kIds; ++i) {
        velmor_jit_global_i32_store(kFirst + i, -1);
        cells[i] = i;
    }
    std::atomic<bool> go{false};
    std::thread grower([&] {
        while (!go.load()) std::this_thread::yield();
        for (int32_t n = 0; n < kFreshIds; ++n) velmor_jit_global_i32_store(kFresh + n, n);
    });
    go.store(true);
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kIds; ++i) {
        while (std::chrono::steady_clock::now() < start + std::chrono::microseconds(2 * i)) {
        }
        velmor_jit_register_global_i32_ptr(kFirst + i, &cells[i]);
    }
    grower.join();
    int64_t lost = 0;
    for (int32_t i = 0; i < kIds; ++i) lost += velmor_jit_global_i32_load(kFirst + i) != i;
    EXPECT_EQ(lost, 0) << "of " << kIds << " registrations";
    for (int32_t n = 0; n < kFreshIds; n += 997) EXPECT_EQ(velmor_jit_global_i32_load(kFresh + n), n);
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
    // The refused registration was dropped, not queued: closing the window does not apply it, and
    // the caller has to register again.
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
    // The proceed_guarded answer left the guard held by this thread; the plain proceed for the u8
    // key, which has no slot, took none.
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
    // As a signed number this length would be -1 and fall below 8; compared unsigned, it is the
    // largest possible.
    EXPECT_TRUE(vd::required_length_satisfied(key, UINT64_MAX));
}

}  // namespace
