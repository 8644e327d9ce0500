// Readers of one array while another thread grows and rebinds it. Run under
// ThreadSanitizer and AddressSanitizer: a reader must never touch storage
// that growth or a registration has freed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3E000000;
constexpr int32_t kValue = 7;  // every element the writer ever offers is 0 or 7

TEST(Concurrency, ReadersSeeIntactStorageWhileItGrowsAndRebinds) {
    const int32_t id = kBase + 1;
    constexpr int kRounds = 2000;
    std::vector<std::vector<int32_t>> host(kRounds);
    std::vector<std::vector<uint8_t>> host_bytes(kRounds);
    std::atomic<bool> done{false};
    std::atomic<long> bad{0};

    auto reader = [&](int salt) {
        long reads = 0;
        while (!done.load(std::memory_order_acquire) || reads < 1000) {
            const int32_t index = static_cast<int32_t>((reads * 31 + salt) % 300);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            if (v != 0 && v != kValue) bad.fetch_add(1);
            velmor_jit_global_i32_array_store(id, 0, index, kValue);
            ++reads;
        }
    };

    velmor_jit_global_i32_array_store(id, 0, 0, kValue);  // exists from the start
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) readers.emplace_back(reader, r);

    for (int round = 0; round < kRounds; ++round) {
        // Library-owned storage that grows step by step (moving each time)...
        for (int32_t len = 1; len <= 256; len *= 4) {
            int32_t* p = velmor_jit_global_i32_array_ptr(id, 0, len + round);
            if (p == nullptr) bad.fetch_add(1);
        }
        // ...then host memory of another integer type, then of i32 itself.
        host_bytes[round].assign(64, kValue);
        velmor_jit_register_global_u8_array(id, 0, host_bytes[round].data(), 64);
        host[round].assign(128, kValue);
        velmor_jit_register_global_i32_array(id, 0, host[round].data(), 128);
        // The next round's pointer request evicts it again by a u8 step.
        velmor_jit_register_global_u8_array(id, 0, host_bytes[round].data(), 64);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Fallback loads while the fallback cells grow (and the old ones are
// retired), provisioning migrates them into owned storage (and frees them
// once empty), and a u8 registration evicts that storage. An element
// only ever holds 0 or its own index + 1.
TEST(Concurrency, FallbackLoadsSeeIntactCellsWhileTheyGrowAndMigrate) {
    constexpr int kRounds = 300;
    constexpr int32_t kSpan = 700;
    std::atomic<int32_t> current{kBase + 100};
    std::atomic<bool> done{false};
    std::atomic<long> bad{0};
    std::atomic<long> seen{0};
    std::vector<uint8_t> bytes(8, 0);

    auto reader = [&](int salt) {
        long reads = 0;
        while (!done.load(std::memory_order_acquire) || reads < 1000) {
            const int32_t id = current.load(std::memory_order_acquire);
            const int32_t index = static_cast<int32_t>((reads * 37 + salt) % kSpan);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            const double d = velmor_jit_global_f64_array_load(id, 0, index);
            if (v != 0 && v != index + 1) bad.fetch_add(1);
            if (d != 0 && d != index + 0.5) bad.fetch_add(1);
            if (v != 0) seen.fetch_add(1, std::memory_order_relaxed);
            if (salt == 0 && reads % 8 == 0) velmor_jit_global_f64_array_store(id, 0, index, index + 0.5);
            ++reads;
        }
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) readers.emplace_back(reader, r);
    for (int round = 0; round < kRounds; ++round) {
        const int32_t id = kBase + 100 + round;
        current.store(id, std::memory_order_release);
        for (int32_t i = 0; i < kSpan; ++i) velmor_jit_global_i32_array_store(id, 0, i, i + 1);
        // Part, then all, of the elements move into owned storage.
        if (velmor_jit_global_i32_array_ptr(id, 0, kSpan / 3) == nullptr) bad.fetch_add(1);
        if (velmor_jit_global_f64_array_ptr(id, 0, 1 + round % kSpan) == nullptr) bad.fetch_add(1);
        if (velmor_jit_global_i32_array_ptr(id, 0, kSpan) == nullptr) bad.fetch_add(1);
        // The owned storage evicted (and retired) under the readers.
        velmor_jit_register_global_u8_array(id, 0, bytes.data(), 8);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
