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

}  // namespace
