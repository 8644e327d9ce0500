// The read sections and safe reclamation of the storage core (core/reclaim.h)
// and what the storage tables build on them: retired memory is freed only
// once no open section can reach it and stays bounded; registrations that
// unbind host memory return only when no load reads it any more; records of
// ended threads are reused. Run natively, under Wine and under both
// sanitizers (AddressSanitizer turns any late read of freed host memory into
// a failure).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/reclaim.h"
#include "storage/arrays.h"
#include "support/wait.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3D000000;

std::atomic<int> g_freed{0};

struct Tracked {
    int value = 7;
};

Tracked* retire_tracked(size_t bytes, Tracked* t = new Tracked) {
    vd::retire(t, [](void* p) {
        static_cast<Tracked*>(p)->value = -1;
        delete static_cast<Tracked*>(p);
        g_freed.fetch_add(1);
    }, bytes);
    return t;
}

// A thread that holds a read section open until told to close it.
class SectionHolder {
public:
    SectionHolder() : thread_([this] {
        {
            vd::ReadSection section;
            open_.store(true);
            while (!close_.load()) std::this_thread::yield();
        }
        closed_.store(true);
        while (!quit_.load()) std::this_thread::yield();  // keeps its record in use
    }) {
        while (!open_.load()) std::this_thread::yield();
    }
    void close() {
        close_.store(true);
        while (!closed_.load()) std::this_thread::yield();
    }
    ~SectionHolder() {
        close();
        quit_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> open_{false}, close_{false}, closed_{false}, quit_{false};
    std::thread thread_;
};

void drain() {
    for (int i = 0; i < 1000 && !vd::reclaim_retired(); ++i) std::this_thread::yield();
}

TEST(Reclaim, RetiredObjectsWaitForOpenSections) {
    drain();
    const int before = g_freed.load();
    {
        SectionHolder holder;
        for (int i = 0; i < 10; ++i) retire_tracked(sizeof(Tracked));
        EXPECT_FALSE(vd::reclaim_retired());  // the holder's section may reach them
        EXPECT_EQ(g_freed.load(), before);
        EXPECT_EQ(vd::retired_counts().objects, 10u);
        holder.close();
        EXPECT_TRUE(vd::reclaim_retired());
        EXPECT_EQ(g_freed.load(), before + 10);
    }
    EXPECT_EQ(vd::retired_counts().objects, 0u);
}

TEST(Reclaim, SectionsOpenedAfterTheRetirementDoNotHoldIt) {
    drain();
    const int before = g_freed.load();
    retire_tracked(sizeof(Tracked));  // no other thread reads: freed at once or soon
    {
        SectionHolder holder;  // opens its section after the retirement
        EXPECT_TRUE(vd::reclaim_retired());
    }
    EXPECT_EQ(g_freed.load(), before + 1);
}

TEST(Reclaim, RetiringInsideOwnSectionWaitsForItsEnd) {
    // The retiring thread may still hold what it retires: inside its own
    // section nothing is freed until that section ends, whether or not
    // another thread holds a record (alone, retire() would otherwise free
    // at once).
    for (const bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "another thread holds an idle record" : "no other reader");
        drain();
        ASSERT_EQ(vd::retired_counts().objects, 0u);
        std::unique_ptr<SectionHolder> idle;
        if (other_thread) {
            idle = std::make_unique<SectionHolder>();
            idle->close();  // keeps its record, no section open
        }
        const int before = g_freed.load();
        {
            vd::ReadSection outer;
            auto* reached = new Tracked;  // as if reached through a table
            {
                vd::ReadSection inner;  // nested: still the outer section
                retire_tracked(sizeof(Tracked), reached);
            }
            EXPECT_EQ(g_freed.load(), before);
            EXPECT_EQ(reached->value, 7);  // a use after free under AddressSanitizer
            EXPECT_FALSE(vd::reclaim_retired());
            EXPECT_EQ(g_freed.load(), before);
            vd::wait_for_readers();  // waits for others only, never for itself
        }
        EXPECT_TRUE(vd::reclaim_retired());
        EXPECT_EQ(g_freed.load(), before + 1);
    }
}

TEST(Reclaim, RetiredMemoryStaysBoundedWhileASectionStaysOpen) {
    drain();
    SectionHolder holder;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Far more than the bound: retire() must wait for the holder.
        for (int i = 0; i < 40; ++i) retire_tracked(vd::kRetiredLimitBytes / 8);
        done.store(true);
    });
    ASSERT_TRUE(vt::wait_until([&] { return done.load() || vd::reader_waiters() > 0; }));
    EXPECT_FALSE(done.load());
    EXPECT_LE(vd::retired_counts().bytes, vd::kRetiredLimitBytes + vd::kRetiredLimitBytes / 8);
    holder.close();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_LE(vd::retired_counts().bytes, vd::kRetiredLimitBytes + vd::kRetiredLimitBytes / 8);
}

TEST(Reclaim, WaitForReadersWaitsForSectionsOpenAtTheCall) {
    auto holder = std::make_unique<SectionHolder>();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        vd::wait_for_readers();
        waited.store(true);
    });
    ASSERT_TRUE(vt::wait_until([&] { return waited.load() || vd::reader_waiters() > 0; }));
    EXPECT_FALSE(waited.load());
    holder->close();
    waiter.join();
    EXPECT_TRUE(waited.load());
}

TEST(Reclaim, ManyShortLivedThreadsReuseTheirRecords) {
    // Every thread claims a record on its first load or store through a
    // host cell and gives it back when it ends (once crashed under MinGW,
    // whose thread_local destructors may run after its TLS block is freed).
    static int32_t array[16];
    static int32_t cells[8];
    velmor_jit_register_global_i32_array(kBase + 1, 0, array, 16);
    for (int t = 0; t < 8; ++t) velmor_jit_register_global_i32_ptr(kBase + 10 + t, &cells[t]);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t, round] {
                velmor_jit_global_i32_store(kBase + 10 + t, round);
                EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 1, 0, t), 0);
            });
        }
        for (std::thread& th : threads) th.join();
    }
    for (int t = 0; t < 8; ++t) EXPECT_EQ(cells[t], 299);
}

// ---- What the storage tables build on it ---------------------------------

TEST(Reclaim, NoLoadReadsHostMemoryOnceItsRebindingReturned) {
    // Readers load while the host rebinds the array to fresh memory and
    // frees the old memory as soon as the registration returns (the host
    // may). A late read is a use after free under AddressSanitizer, and
    // reads the poison below elsewhere.
    const int32_t id = kBase + 100;
    constexpr int32_t kLen = 64;
    constexpr int32_t kPoison = -12345;
    auto current = std::make_unique<int32_t[]>(kLen);
    for (int32_t i = 0; i < kLen; ++i) current[i] = 5;
    velmor_jit_register_global_i32_array(id, 0, current.get(), kLen);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bad{0};
    std::atomic<int32_t> first_bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            int64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const int32_t v = velmor_jit_global_i32_array_load(id, 0, static_cast<int32_t>((n++ * 7 + r) % kLen));
                if (v != 5 && bad.fetch_add(1) == 0) first_bad.store(v);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        auto fresh = std::make_unique<int32_t[]>(kLen);
        for (int32_t i = 0; i < kLen; ++i) fresh[i] = 5;
        velmor_jit_register_global_i32_array(id, 0, fresh.get(), kLen);
        for (int32_t i = 0; i < kLen; ++i) current[i] = kPoison;
        current = std::move(fresh);  // frees the old memory
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << "the first read " << first_bad.load() << " (poison " << kPoison << ")";
}

TEST(Reclaim, NoStoreWritesAnOldHostCellOnceItsRebindingReturned) {
    const int32_t id = kBase + 200;
    static int32_t cells[2001];
    velmor_jit_register_global_i32_ptr(id, &cells[0]);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            int32_t v = 1;
            while (!stop.load(std::memory_order_relaxed)) velmor_jit_global_i32_store(id, v++ + w);
        });
    }
    std::vector<int32_t> seen(2001);
    for (int round = 1; round <= 2000; ++round) {
        velmor_jit_register_global_i32_ptr(id, &cells[round]);
        seen[round - 1] = std::atomic_ref<int32_t>(cells[round - 1]).load();  // final from here on
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    for (std::thread& t : writers) t.join();
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(std::atomic_ref<int32_t>(cells[i]).load(), seen[i]) << "cell " << i;
}

TEST(Reclaim, StoresAndCopiesRaceGrowthAndRebinding) {
    // Element stores and block copies (which hold the key locks of both
    // arrays) beside provisioning that grows both arrays and registrations
    // that rebind them: every element ever offered is 0 or 7, and no access
    // touches freed storage (the sanitizers' part).
    const int32_t a = kBase + 500, b = kBase + 501;
    constexpr int kRounds = 300;
    std::vector<std::vector<int32_t>> host(2 * kRounds, std::vector<int32_t>(96, 7));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            int64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const int32_t i = static_cast<int32_t>((n * 13 + w) % 96);
                velmor_jit_global_i32_array_store((n & 1) ? a : b, 0, i, 7);
                if (n % 8 == 0) velmor_jit_sys_memcpy_i32((n & 2) ? a : b, 3, (n & 2) ? b : a, 0, 40);
                const int32_t v = velmor_jit_global_i32_array_load((n & 1) ? b : a, 0, i);
                if (v != 0 && v != 7) bad.fetch_add(1);
                ++n;
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int32_t len = 8; len <= 96; len += 44) {
            velmor_jit_global_i32_array_ptr(a, 0, len + round % 5);
            velmor_jit_global_i32_array_ptr(b, 0, len + round % 3);
        }
        velmor_jit_register_global_i32_array(a, 0, host[2 * round].data(), 96);
        velmor_jit_register_global_i32_array(b, 0, host[2 * round + 1].data(), 96);
        velmor_jit_register_global_u8_array(a, 0, reinterpret_cast<uint8_t*>(host[2 * round].data()), 1);  // evicts a
    }
    stop.store(true);
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Reclaim, GrowthWithinCapacityKeepsThePointer) {
    // std::vector's growth, as before: 10 elements, then 12 (moves, with
    // room for 20), then 15 in place.
    const int32_t id = kBase + 300;
    int32_t* a = velmor_jit_global_i32_array_ptr(id, 0, 10);
    ASSERT_NE(a, nullptr);
    int32_t* b = velmor_jit_global_i32_array_ptr(id, 0, 12);
    ASSERT_NE(b, nullptr);
    b[11] = 42;
    int32_t* c = velmor_jit_global_i32_array_ptr(id, 0, 15);
    EXPECT_EQ(c, b);
    EXPECT_EQ(c[11], 42);
    EXPECT_EQ(c[14], 0);
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 11), 42);
}

TEST(Reclaim, UnchangedRegistrationStillRewritesADirectSlot) {
    const int32_t id = kBase + 400;
    static float data[4];
    velmor_jit_register_global_f32_array(id, 0, data, 4);
    vd::DirectStorageSlot slot{nullptr, 99};
    vd::register_direct_storage_slot(vd::StorageSlotKey{vd::ElementType::f32, id, 0}, &slot);
    velmor_jit_register_global_f32_array(id, 0, data, 4);  // same memory, same count
    EXPECT_EQ(slot.data, static_cast<void*>(data));
    EXPECT_EQ(slot.count, 4u);
}

}  // namespace
