/*
 * Checks the clock conversions, the live clock readings, the small math, sleep and hook entry
 * points, and the per-thread reason kept for a rejected code swap. Clock values are int32 counts
 * that wrap modulo 2^32, so the tests compare them by unsigned subtraction and not by order. The
 * code swap tests count live reasons before starting threads and again after joining them, since a
 * reason is expected to go away with its thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "diag/clock.h"
#include "diag/code_swap.h"
#include "velmor_dynload.h"

namespace {

// Ticks are 100 ns long: 10000 make a millisecond and 10 make a microsecond.
constexpr uint64_t kTicksPerMs = 10000;

// Conversions round down, give 0 for times before the epoch, and wrap modulo 2^32 for times too
// large for an int32.
TEST(Clock, EpochArithmetic) {
    using vd::kUnixEpochTicks;
    EXPECT_EQ(vd::time_ms_from_ticks(kUnixEpochTicks), 0);
    EXPECT_EQ(vd::time_us_from_ticks(kUnixEpochTicks + 10), 1);
    // The extra 9999 ticks are one short of a millisecond and must not round the result up to
    // 12346.
    EXPECT_EQ(vd::time_ms_from_ticks(kUnixEpochTicks + 12345 * kTicksPerMs + 9999), 12345);
    EXPECT_EQ(vd::time_ms_from_ticks(kUnixEpochTicks - 1), 0);  // before 1970
    EXPECT_EQ(vd::time_us_from_ticks(0), 0);
    // 2^31 ms after the epoch wraps to INT32_MIN.
    EXPECT_EQ(vd::time_ms_from_ticks(kUnixEpochTicks + (1ULL << 31) * kTicksPerMs), INT32_MIN);
    // 2026-01-01T00:00:00Z = 1767225600 s: ms = 1767225600000 mod 2^32.
    uint64_t t = kUnixEpochTicks + 1767225600ULL * 10000000ULL;
    // Casting to uint32_t first takes the value modulo 2^32; the second cast reads the same bits
    // as signed, which is the form the conversion returns.
    EXPECT_EQ(vd::time_ms_from_ticks(t), static_cast<int32_t>(static_cast<uint32_t>(1767225600000ULL)));
    EXPECT_EQ(vd::time_us_from_ticks(t), static_cast<int32_t>(static_cast<uint32_t>(1767225600000000ULL)));
}

TEST(Clock, WrapSafeDifference) {
    // A second reading 1.5 s later that has wrapped past INT32_MAX.
    uint64_t first = vd::kUnixEpochTicks + (uint64_t{INT32_MAX} - 500) * kTicksPerMs;
    // The first reading is INT32_MAX - 500 ms, so this one is INT32_MAX + 1000, which wraps to
    // INT32_MIN + 999.
    uint64_t second = first + 1500 * kTicksPerMs;
    int32_t a = vd::time_ms_from_ticks(first), b = vd::time_ms_from_ticks(second);
    EXPECT_LT(b, 0);
    // Subtracting as unsigned is defined on wrap and gives the true distance as long as it fits an
    // int32. Signed b - a would overflow here.
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a)), 1500);
}

TEST(Clock, LiveReadingsAdvance) {
    int32_t a = velmor_get_time_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int32_t b = velmor_get_time_ms();
    int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
    // Less than the 30 ms slept, to leave room for coarse clock steps; the upper bound is wide
    // because a loaded machine may wake the thread late.
    EXPECT_GE(diff, 20);
    EXPECT_LT(diff, 5000);
    int32_t ua = velmor_get_time_us();
    int32_t ub = velmor_get_time_us();
    // The microsecond count wraps about every 72 minutes, so even two readings in a row need the
    // wrapping difference.
    EXPECT_GE(static_cast<int32_t>(static_cast<uint32_t>(ub) - static_cast<uint32_t>(ua)), 0);
}

// Absolute readings, not only differences: each export's count since 1970,
// modulo 2^32, lies between two readings of the standard clock taken around
// it (with slack for a coarser standard clock).
TEST(Clock, ReadingsMatchTheSystemClock) {
    using std::chrono::duration_cast;
    using std::chrono::system_clock;
    // Pairs an export with a standard clock reading in the same unit. The slack is in that unit
    // too, so 50 and 50000 are the same length of time.
    struct Case {
        const char* name;
        int32_t (*read)();
        int64_t (*now)();
        int64_t slack;  // 50 ms
    } cases[] = {
        {"ms", velmor_get_time_ms,
         [] {
             return static_cast<int64_t>(
                 duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count());
         },
         50},
        {"us", velmor_get_time_us,
         [] {
             return static_cast<int64_t>(
                 duration_cast<std::chrono::microseconds>(system_clock::now().time_since_epoch()).count());
         },
         50000},
    };
    for (const Case& c : cases) {
        const int64_t before = c.now();
        const int32_t reading = c.read();
        const int64_t after = c.now();
        // The 64-bit reading is cut to 32 bits to match the export, and the signed result is how
        // far the export lies after it, or before it if negative. Widening to int64_t then lets it
        // be compared with the uncut after - before.
        const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(reading) - static_cast<uint32_t>(before));
        EXPECT_GE(offset, -c.slack) << c.name;
        EXPECT_LE(offset, after - before + c.slack) << c.name;
    }
}

TEST(SmallEntryPoints, MathAndSleep) {
    EXPECT_EQ(velmor_jit_cos_fast(0.0f), 1.0f);
    EXPECT_EQ(velmor_jit_sin_fast(0.0f), 0.0f);
    EXPECT_TRUE(std::isnan(velmor_jit_sin_fast(NAN)));
    EXPECT_EQ(velmor_jit_cos_fast(1.0f), ::cosf(1.0f));
    auto t0 = std::chrono::steady_clock::now();
    // Asked for a full second, the call must still come back in under half of one.
    velmor_jit_sleep_ms(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// The hooks are called without matching partners and with odd values: a leave before an enter,
// negative numbers, NaN. The global stored first shows whether they disturbed other state.
TEST(Hooks, UnbalancedCallsChangeNothing) {
    velmor_jit_global_i32_store(0x52000001, 3);
    velmor_jit_debug_frame_leave(1);
    velmor_jit_debug_value_i64(1, 2, INT64_MIN);
    velmor_jit_debug_value_f64(1, 2, NAN);
    velmor_jit_debug_statement(-1, -1);
    velmor_jit_debug_values_begin();
    velmor_jit_debug_frame_enter(7);
    velmor_jit_profile_frame_leave(9);
    velmor_jit_profile_frame_enter(9, 1);
    EXPECT_EQ(velmor_jit_global_i32_load(0x52000001), 3);
}

TEST(CodeSwap, OneReasonPerThreadReleasedAtThreadExit) {
    const int64_t before = vd::code_swap_reasons_alive();
    std::thread t([&] {
        // A new thread starts without a reason; asking for it must not create one.
        EXPECT_EQ(vd::code_swap_reason_of_this_thread(), nullptr);
        velmor_jit_reject_code_swap();
        // The second rejection must not add a second live reason, as the count of before + 1
        // checks.
        velmor_jit_reject_code_swap();
        ASSERT_NE(vd::code_swap_reason_of_this_thread(), nullptr);
        EXPECT_EQ(*vd::code_swap_reason_of_this_thread(), "hook requested rejection");
        EXPECT_EQ(vd::code_swap_reasons_alive(), before + 1);
        // Started while the outer thread holds its reason, so a shared variable would show up here
        // as non-null.
        std::thread other([] { EXPECT_EQ(vd::code_swap_reason_of_this_thread(), nullptr); });
        other.join();
    });
    // The count is read only after the join, because the reason is released as the thread ends.
    t.join();
    EXPECT_EQ(vd::code_swap_reasons_alive(), before);
    EXPECT_EQ(vd::code_swap_reason_of_this_thread(), nullptr);
}

// Many short-lived threads storing and dropping their reasons: under MinGW a
// thread_local destructor could run after the thread's TLS block was freed.
TEST(CodeSwap, ShortLivedThreadsReleaseTheirReasons) {
    const int64_t before = vd::code_swap_reasons_alive();
    // 2100 threads in batches of 7, so several exit close together in each round and releases can
    // overlap.
    for (int round = 0; round < 300; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 7; ++i) threads.emplace_back([] { velmor_jit_reject_code_swap(); });
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(vd::code_swap_reasons_alive(), before);
}

}  // namespace
