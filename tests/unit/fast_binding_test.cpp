// The element fast paths read a binding's data and count from the key's slot
// without a sequence word: a reader must never pair one binding's count with
// another's data, however the key is rebound meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3E700000;

TEST(FastBinding, LoadsNeverPairAnOldCountWithNewData) {
    constexpr int kRounds = 20000;
    constexpr int32_t kLong = 64;
    const int32_t id = kBase + 1;
    // long: 64 elements of 7; short: one element of 5, then memory the
    // binding does not offer, which only a long count with short data reads.
    static int32_t long_storage[kLong];
    static int32_t short_storage[kLong];
    for (int32_t i = 0; i < kLong; ++i) {
        long_storage[i] = 7;
        short_storage[i] = i == 0 ? 5 : 99;
    }
    velmor_jit_register_global_i32_array(id, 0, long_storage, kLong);
    std::atomic<bool> done{false};
    std::atomic<int64_t> bad{0};
    auto reader = [&](int salt) {
        int64_t reads = 0;
        while (!done.load(std::memory_order_acquire) || reads < 1000) {
            const int32_t index = static_cast<int32_t>(kLong - 1 - (reads + salt) % 4);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            if (v != 7 && v != 0) bad.fetch_add(1, std::memory_order_relaxed);
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) readers.emplace_back(reader, r);
    for (int round = 0; round < kRounds; ++round) {
        velmor_jit_register_global_i32_array(id, 0, short_storage, 1);
        velmor_jit_register_global_i32_array(id, 0, long_storage, kLong);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
