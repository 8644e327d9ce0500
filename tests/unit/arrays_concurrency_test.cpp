// Readers of one array while another thread grows and rebinds it. Run under
// ThreadSanitizer and AddressSanitizer: a reader must never touch storage
// that growth or a registration has freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "storage/arrays.h"
#include "storage/elements.h"
#include "stress/growth_race.h"
#include "support/test_support.h"
#include "support/wait.h"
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
    std::atomic<int64_t> bad{0};

    auto reader = [&](int salt) {
        int64_t reads = 0;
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
    std::atomic<int64_t> bad{0};
    std::atomic<int64_t> seen{0};
    // Rounds whose elements are all stored, and the newest of them that a
    // reader has loaded from: each round waits for one such load before it
    // migrates, so the readers are known to have run while the cells held
    // the elements (on a busy machine they may otherwise start late).
    std::atomic<int> stored_rounds{0}, read_rounds{0};
    std::vector<uint8_t> bytes(8, 0);

    auto reader = [&](int salt) {
        int64_t reads = 0;
        while (!done.load(std::memory_order_acquire) || reads < 1000) {
            const int stored = stored_rounds.load(std::memory_order_acquire);
            const int32_t id = current.load(std::memory_order_acquire);
            const int32_t index = static_cast<int32_t>((reads * 37 + salt) % kSpan);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            const double d = velmor_jit_global_f64_array_load(id, 0, index);
            if (v != 0 && v != index + 1) bad.fetch_add(1);
            if (d != 0 && d != index + 0.5) bad.fetch_add(1);
            if (v != 0) seen.fetch_add(1, std::memory_order_relaxed);
            if (salt == 0 && reads % 8 == 0) velmor_jit_global_f64_array_store(id, 0, index, index + 0.5);
            if (stored > read_rounds.load(std::memory_order_relaxed)) read_rounds.store(stored, std::memory_order_release);
            ++reads;
        }
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) readers.emplace_back(reader, r);
    for (int round = 0; round < kRounds; ++round) {
        const int32_t id = kBase + 100 + round;
        current.store(id, std::memory_order_release);
        for (int32_t i = 0; i < kSpan; ++i) velmor_jit_global_i32_array_store(id, 0, i, i + 1);
        stored_rounds.store(round + 1, std::memory_order_release);
        ASSERT_TRUE(vt::wait_until([&] { return read_rounds.load(std::memory_order_acquire) > round; }));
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
    EXPECT_GE(seen.load(), kRounds);  // a load of every round found its element
}

// Loads racing the migration of their array into provisioned storage: every
// element was stored before the readers look, so each load answers it,
// from the fallback table before the migration or from the storage after
// it, never 0 in between. Every round waits for a read on each side of
// its migration, so the readers are known to have run in it.
TEST(Concurrency, LoadsRacingMigrationNeverReadAnElementAsMissing) {
    constexpr int kRounds = 400;
    constexpr int32_t kSpan = 64;
    std::atomic<int32_t> current{0};
    std::atomic<bool> done{false};
    std::atomic<int64_t> missing{0};
    std::atomic<int64_t> reads_done{0};  // whole reads, of all readers

    auto reader = [&](int salt) {
        int64_t reads = 0;
        while (!done.load(std::memory_order_acquire)) {
            const int32_t id = current.load(std::memory_order_acquire);
            if (id == 0) continue;
            const int32_t index = static_cast<int32_t>((reads * 7 + salt) % kSpan);
            if (velmor_jit_global_i32_array_load(id, 0, index) != index + 1) missing.fetch_add(1);
            if (velmor_jit_global_f32_array_load(id, 0, index) != static_cast<float>(index) + 0.5f) missing.fetch_add(1);
            if (reads % 16 == 0) {  // and as runs
                int32_t run[kSpan];
                float frun[kSpan];
                vd::load_i32_run({id, 0}, 0, kSpan, run);
                vd::load_f32_run({id, 0}, 0, kSpan, frun);
                for (int32_t i = 0; i < kSpan; ++i) {
                    if (run[i] != i + 1 || frun[i] != static_cast<float>(i) + 0.5f) missing.fetch_add(1);
                }
            }
            ++reads;
            reads_done.fetch_add(1, std::memory_order_release);
        }
    };
    constexpr int kReaders = 3;
    // Returns once some reader has made a whole read that began after the
    // call: each reader may be inside one read begun before it, so the
    // (kReaders + 1)-th read to end began after.
    auto await_fresh_read = [&] {
        const int64_t from = reads_done.load(std::memory_order_acquire);
        return vt::wait_until([&] { return reads_done.load(std::memory_order_acquire) > from + kReaders; });
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, r);
    for (int round = 0; round < kRounds; ++round) {
        const int32_t id = kBase + 30000 + round;
        for (int32_t i = 0; i < kSpan; ++i) {
            velmor_jit_global_i32_array_store(id, 0, i, i + 1);
            velmor_jit_global_f32_array_store(id, 0, i, static_cast<float>(i) + 0.5f);
        }
        current.store(id, std::memory_order_release);
        // Reads of this array from the fallback table, then the migration
        // under whatever reads follow.
        if (!await_fresh_read()) {
            ADD_FAILURE() << "round " << round << ": no reader read before the migration";
            break;
        }
        // All of the elements move into owned storage (a shorter storage
        // would hide the elements past its end until it grows).
        ASSERT_NE(velmor_jit_global_i32_array_ptr(id, 0, kSpan), nullptr);
        ASSERT_NE(velmor_jit_global_f32_array_ptr(id, 0, kSpan), nullptr);
        if (!await_fresh_read()) {
            ADD_FAILURE() << "round " << round << ": no reader read after the migration";
            break;
        }
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(missing.load(), 0) << "of " << reads_done.load() << " reads";
}

// Stores that race the provisioning of their own array: each writer keeps
// storing fresh values to its own index while another thread provisions the
// array, and once the provisioning is over the last value must read back,
// whether it went to the fallback table before the migration or to the
// storage after it, for single stores and for runs (an f32 copy out of
// the writer's own unbound array). A store that saw no binding and then
// landed in the fallback table behind the migration would be lost.
TEST(Concurrency, FallbackStoresRacingMigrationAreNeverLost) {
    constexpr int kRounds = 1500;
    constexpr int kWriters = 3;
    std::atomic<int32_t> current{0};
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::atomic<int64_t> lost{0};

    auto check = [&](int32_t id, int t, int32_t last) {
        if (velmor_jit_global_i32_array_load(id, 0, t) != last) lost.fetch_add(1);
        if (velmor_jit_global_f64_array_load(id, 0, t) != last) lost.fetch_add(1);
        if (velmor_jit_global_f32_array_load(id, 0, t) != static_cast<float>(last)) lost.fetch_add(1);
    };
    auto writer = [&](int t) {
        const int32_t source = kBase + 1900 + t;  // never bound
        int32_t v = 0;
        int32_t seen = 0;
        for (;;) {
            const bool over = done.load(std::memory_order_acquire);
            const int32_t id = current.load(std::memory_order_acquire);
            if (id != seen) {
                // The array before was provisioned before `current` moved on.
                if (seen != 0) check(seen, t, v);
                seen = id;
                ready.fetch_add(1);
            }
            if (over) break;
            ++v;
            velmor_jit_global_i32_array_store(id, 0, t, v);
            velmor_jit_global_f64_array_store(id, 0, t, v);
            velmor_jit_global_f32_array_store(source, 0, 0, static_cast<float>(v));
            velmor_jit_sys_memcpy_f32(id, t, source, 0, 1);
        }
    };

    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) writers.emplace_back(writer, t);
    for (int round = 0; round < kRounds; ++round) {
        const int32_t id = kBase + 2000 + round;
        ready.store(0);
        current.store(id, std::memory_order_release);
        while (ready.load() < kWriters) std::this_thread::yield();  // every writer is storing to id
        velmor_jit_global_i32_array_ptr(id, 0, 16);
        velmor_jit_global_f64_array_ptr(id, 0, 16);
        velmor_jit_global_f32_array_ptr(id, 0, 16);
    }
    ready.store(0);
    current.store(kBase + 2000 + kRounds, std::memory_order_release);  // the last round checked too
    while (ready.load() < kWriters) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(lost.load(), 0);
}

// Threads that each fill arrays of their own, growing their cells over and
// over, while readers look at the others' arrays: every element reads back,
// a reader sees an element or 0, and the count of arrays holding elements
// counts each array once.
TEST(Concurrency, FallbackCellsGrowWhileOtherArraysAreStored) {
    constexpr int kThreads = 4;
    constexpr int kArrays = 40;   // per thread
    constexpr int32_t kSpan = 300;
    std::atomic<int64_t> bad{0};
    std::atomic<bool> done{false};
    const size_t arrays_before = [] {
        auto& f = vd::fallback_table<int32_t>();
        return f.arrays.size();
    }();
    auto id_of = [](int t, int a) { return kBase + 10000 + t * kArrays + a; };

    auto writer = [&](int t) {
        for (int a = 0; a < kArrays; ++a) {
            const int32_t id = id_of(t, a);
            for (int32_t i = 0; i < kSpan; ++i) velmor_jit_global_i32_array_store(id, 0, i * 7, i + 1);
            for (int32_t i = 0; i < kSpan; ++i) {
                if (velmor_jit_global_i32_array_load(id, 0, i * 7) != i + 1) bad.fetch_add(1);
            }
            if (!vd::is_array_global(id)) bad.fetch_add(1);
        }
    };
    auto reader = [&](int salt) {
        int64_t n = 0;
        while (!done.load(std::memory_order_acquire)) {
            const int t = static_cast<int>(n % kThreads), a = static_cast<int>((n / kThreads + salt) % kArrays);
            const int32_t i = static_cast<int32_t>((n * 13 + salt) % kSpan);
            const int32_t v = velmor_jit_global_i32_array_load(id_of(t, a), 0, i * 7);
            if (v != 0 && v != i + 1) bad.fetch_add(1);
            ++n;
        }
    };

    std::vector<std::thread> readers, writers;
    for (int r = 0; r < 2; ++r) readers.emplace_back(reader, r);
    for (int t = 0; t < kThreads; ++t) writers.emplace_back(writer, t);
    for (std::thread& t : writers) t.join();
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(vd::fallback_table<int32_t>().arrays.size() - arrays_before, size_t{kThreads} * kArrays);
}

// Stores racing growth copies (stress/growth_race.h): a short run here, a
// long one in tests/stress.
TEST(Concurrency, StoresRacingGrowthAreNeverLost) {
    const vt::GrowthRace r = vt::race_stores_against_growth(kBase + 0x100000, 50, 4000, std::chrono::seconds(1));
    EXPECT_EQ(r.lost, 0) << "in " << r.rounds << " rounds";
    EXPECT_GT(r.stores, 0);
}

// The same race against the growth of fallback blocks, which the storers
// write without a lock as they write bound storage.
TEST(Concurrency, StoresRacingBlockGrowthAreNeverLost) {
    const vt::GrowthRace r = vt::race_stores_against_block_growth(kBase + 0x200000, 50, 4000, std::chrono::seconds(1));
    EXPECT_EQ(r.lost, 0) << "in " << r.rounds << " rounds";
    EXPECT_GT(r.stores, 0);
}

// Loads of elements that a block's growth moves out of cells into the new
// block: the writer fills an array in order past a block that holds almost
// nothing, so its elements gather in cells until a quarter of the next
// block would be held, and each growth moves some thirty of them. A reader
// that found the old block and then the moved cell's tombstone must look
// again, never answer 0.
TEST(Concurrency, LoadsOfCellsMovedIntoAGrownBlockNeverReadZero) {
    std::atomic<int32_t> current{0};
    std::atomic<int32_t> stored_to{0};  // elements [64, stored_to) of current are stored
    std::atomic<bool> done{false};
    std::atomic<int64_t> zero{0};
    std::atomic<int64_t> reads{0};
    auto reader = [&](int salt) {
        uint32_t x = 12345u + static_cast<uint32_t>(salt);
        while (!done.load(std::memory_order_acquire)) {
            const int32_t id = current.load(std::memory_order_acquire);
            const int32_t to = stored_to.load(std::memory_order_acquire);
            if (id == 0 || to <= 64) continue;
            x = x * 1664525u + 1013904223u;
            const int32_t index = 64 + static_cast<int32_t>(x % static_cast<uint32_t>(to - 64));
            if (id == current.load(std::memory_order_acquire) && velmor_jit_global_i32_array_load(id, 0, index) != index + 1) {
                zero.fetch_add(1);
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) readers.emplace_back(reader, r);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int round = 0;
    for (; round < 40 || (std::chrono::steady_clock::now() < end && round < 1000); ++round) {
        const int32_t id = kBase + 0x300000 + round;
        stored_to.store(0, std::memory_order_release);
        current.store(id, std::memory_order_release);
        velmor_jit_global_i32_array_store(id, 0, 0, 1);
        for (int32_t i = 64; i < 1100; ++i) {
            velmor_jit_global_i32_array_store(id, 0, i, i + 1);
            stored_to.store(i + 1, std::memory_order_release);
        }
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(zero.load(), 0) << "of " << reads.load() << " reads in " << round << " rounds";
    EXPECT_GT(reads.load(), 0);
}

// Host memory that a registration replaced is never written once the
// registration has returned: stores that found it are inside read sections,
// which the registration waits for. Every store writes a new value, so a
// late one changes the snapshot taken right after the registration.
TEST(Concurrency, StoresNeverWriteReplacedHostMemoryAfterTheRegistrationReturns) {
    constexpr int kRounds = 200;  // a registration often waits for a preempted store
    constexpr int32_t kLen = 8;
    const int32_t id = kBase + 40000;
    std::vector<int32_t*> host(kRounds);
    std::vector<std::vector<int32_t>> snapshot(kRounds);
    for (int32_t*& h : host) h = vt::guarded_array<int32_t>(kLen);
    std::atomic<bool> done{false};

    auto storer = [&](int t) {
        int32_t v = t << 24;
        while (!done.load(std::memory_order_acquire)) {
            velmor_jit_global_i32_array_store(id, 0, (v + t) % kLen, ++v);
        }
    };

    velmor_jit_register_global_i32_array(id, 0, host[0], kLen);
    // More threads than processors, so that some are preempted between
    // finding the binding and writing, which is where a late write starts.
    const int storers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency() + 8));
    std::vector<std::thread> threads;
    for (int t = 0; t < storers; ++t) threads.emplace_back(storer, t);
    for (int round = 1; round < kRounds; ++round) {
        velmor_jit_register_global_i32_array(id, 0, host[round], kLen);
        snapshot[round - 1].assign(host[round - 1], host[round - 1] + kLen);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    long changed = 0;
    for (int round = 0; round + 1 < kRounds; ++round) {
        if (!std::equal(snapshot[round].begin(), snapshot[round].end(), host[round])) ++changed;
    }
    EXPECT_EQ(changed, 0);
}

// Loads through the i32 export of a key that moves between u8, u16 and i32
// host memory (each registration evicts the others): every answer is an
// element of one of them, at its own width, or 0 past its end or between
// bindings; never a read past an end (guarded memory faults) or at the
// wrong width (0x0808 from u8 memory read as u16, say).
TEST(Concurrency, NarrowLoadsSeeOneWholeBindingWhileTheKeyChangesType) {
    constexpr int kRounds = 3000;
    const int32_t id = kBase + 50000;
    uint8_t* bytes = vt::guarded_array<uint8_t>(5);
    uint16_t* halves = vt::guarded_array<uint16_t>(9);
    int32_t* words = vt::guarded_array<int32_t>(13);
    std::fill(bytes, bytes + 5, uint8_t{8});
    std::fill(halves, halves + 9, uint16_t{300});
    std::fill(words, words + 13, 70000);
    std::atomic<bool> done{false};
    std::atomic<int64_t> bad{0};
    std::atomic<int64_t> narrow{0};

    auto reader = [&](int salt) {
        int64_t reads = 0;
        while (!done.load(std::memory_order_acquire) || reads < 1000) {
            const int32_t index = static_cast<int32_t>((reads * 7 + salt) % 16);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            const bool ok = v == 0 || (v == 8 && index < 5) || (v == 300 && index < 9) || (v == 70000 && index < 13);
            if (!ok) bad.fetch_add(1);
            if (v == 8 || v == 300) narrow.fetch_add(1, std::memory_order_relaxed);
            ++reads;
        }
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) readers.emplace_back(reader, r);
    for (int round = 0; round < kRounds; ++round) {
        velmor_jit_register_global_u8_array(id, 0, bytes, 5);
        velmor_jit_register_global_u16_array(id, 0, halves, 9);
        velmor_jit_register_global_i32_array(id, 0, words, 13);
    }
    velmor_jit_register_global_u8_array(id, 0, bytes, 5);  // the readers' last reads see u8 at least
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(narrow.load(), 0);
}

// Loads through the i32 export of a u8 key rebound round after round to
// new host memory (each filled with its round's number, 16 and 3 elements
// by turns, guarded: a read past an end faults): a load that starts after a
// registration returned reads that round's memory or a later one, never
// the storage it replaced, and never 0 within every round's length.
TEST(Concurrency, NarrowLoadsNeverReadStorageAReturnedRegistrationReplaced) {
    constexpr int kRounds = 250;  // the numbers fit a byte
    const int32_t id = kBase + 60000;
    auto length = [](int round) { return round % 2 == 0 ? 16 : 3; };
    std::vector<uint8_t*> memory(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        memory[round] = vt::guarded_array<uint8_t>(static_cast<size_t>(length(round)));
        std::fill_n(memory[round], length(round), static_cast<uint8_t>(round + 1));
    }
    std::atomic<int32_t> returned{0};  // the number of the last round whose registration returned
    std::atomic<bool> done{false};
    std::atomic<int64_t> stale{0}, reads{0};
    auto reader = [&](int salt) {
        for (int64_t n = salt; !done.load(std::memory_order_acquire); ++n) {
            const int32_t index = static_cast<int32_t>(n % 16);
            const int32_t least = returned.load(std::memory_order_acquire);
            const int32_t v = velmor_jit_global_i32_array_load(id, 0, index);
            if (v == 0 ? index < 3 : v < least) stale.fetch_add(1, std::memory_order_relaxed);  // 0: past a short round's end
            if (reads.fetch_add(1, std::memory_order_relaxed) % 32 == 0) std::this_thread::yield();  // the registrar gets a turn on one processor too
        }
    };
    velmor_jit_register_global_u8_array(id, 0, memory[0], length(0));
    returned.store(1, std::memory_order_release);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) readers.emplace_back(reader, r);
    for (int round = 1; round < kRounds; ++round) {
        velmor_jit_register_global_u8_array(id, 0, memory[round], length(round));
        returned.store(round + 1, std::memory_order_release);
        // Loads find this round's binding, however busy the machine.
        const int64_t at = reads.load(std::memory_order_relaxed);
        while (reads.load(std::memory_order_relaxed) < at + 32) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(stale.load(), 0);
}

// Host memory that an eviction let go (another integer type bound to the
// key, by registration or by a pointer request) is never written once the
// eviction has returned, though stores through the i32 export, which serves
// all three integer types, race it: the host writes a guard into the old
// memory right after the eviction, and a late store would overwrite it.
template <class E>
long late_stores_into_evicted(int32_t id, void (*evict)(int32_t id)) {
    constexpr int kRounds = 150;
    constexpr int32_t kLen = 8;
    constexpr E kGuard = static_cast<E>(-1);  // no store writes it, at any width
    std::atomic<bool> done{false};
    auto storer = [&](int t) {
        int32_t v = t;
        while (!done.load(std::memory_order_acquire)) {
            v = (v + 1) & 0x7F;
            velmor_jit_global_i32_array_store(id, 0, (v + t) % kLen, v);
        }
    };
    // More threads than processors, so that some are preempted between
    // finding the binding and writing, which is where a late write starts.
    const int storers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency() + 8));
    std::vector<std::thread> threads;
    for (int t = 0; t < storers; ++t) threads.emplace_back(storer, t);
    std::vector<std::unique_ptr<E[]>> released;
    for (int round = 0; round < kRounds; ++round) {
        auto host = std::make_unique<E[]>(kLen);
        std::fill_n(host.get(), kLen, E{1});
        if constexpr (std::is_same_v<E, int32_t>) velmor_jit_register_global_i32_array(id, 0, host.get(), kLen);
        if constexpr (std::is_same_v<E, uint8_t>) velmor_jit_register_global_u8_array(id, 0, host.get(), kLen);
        if constexpr (std::is_same_v<E, uint16_t>) velmor_jit_register_global_u16_array(id, 0, host.get(), kLen);
        std::this_thread::yield();  // stores find the binding
        evict(id);
        std::fill_n(host.get(), kLen, kGuard);
        released.push_back(std::move(host));
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    long overwritten = 0;
    for (const auto& host : released) overwritten += std::count_if(host.get(), host.get() + kLen, [](E v) { return v != kGuard; });
    return overwritten;
}

TEST(Concurrency, StoresNeverWriteEvictedHostMemoryAfterTheEvictionReturns) {
    static uint8_t bytes[8];
    static uint16_t halves[8];
    EXPECT_EQ(late_stores_into_evicted<int32_t>(kBase + 41001, [](int32_t id) {
                  velmor_jit_register_global_u8_array(id, 0, bytes, 8);
              }), 0) << "i32 evicted by u8";
    EXPECT_EQ(late_stores_into_evicted<uint8_t>(kBase + 41002, [](int32_t id) {
                  velmor_jit_register_global_u16_array(id, 0, halves, 8);
              }), 0) << "u8 evicted by u16";
    EXPECT_EQ(late_stores_into_evicted<uint16_t>(kBase + 41003, [](int32_t id) {
                  velmor_jit_global_i32_array_ptr(id, 0, 8);
              }), 0) << "u16 evicted by an i32 pointer";
}

// Loads while keys are rebound to other host memory of their own type and
// owned storage grows: a load sees the old binding or the new, and every
// element of either is 5 or 6 (growth keys: index + 1), so a 0 is a load
// that saw neither. Long-lived readers take the inline paths; a thread's
// first load and the narrow types take the others. Readers look mostly at
// the key being rebound, so that they meet its change.
TEST(Concurrency, LoadsDuringRebindingSeeTheOldOrTheNewBindingNeverZero) {
    constexpr int kRounds = 200;
    constexpr int kKeys = 16;  // of each kind
    constexpr int32_t kLen = 16;
    const int32_t first = kBase + 42000;
    auto key = [&](int kind, int k) { return first + kind * kKeys + k; };  // kinds: i32 f32 f64 u8 u16
    std::vector<int32_t> words[2];
    std::vector<float> floats[2];
    std::vector<double> doubles[2];
    std::vector<uint8_t> bytes[2];
    std::vector<uint16_t> halves[2];
    for (int b = 0; b < 2; ++b) {
        words[b].assign(kKeys * kLen, 5 + b);
        floats[b].assign(kKeys * kLen, 5.0f + b);
        doubles[b].assign(kKeys * kLen, 5.0 + b);
        bytes[b].assign(kKeys * kLen, uint8_t(5 + b));
        halves[b].assign(kKeys * kLen, uint16_t(5 + b));
    }
    std::atomic<int> hot{0};  // the key being rebound, which the readers look at most
    auto bind_all = [&](int b) {
        for (int k = 0; k < kKeys; ++k) {
            hot.store(k, std::memory_order_relaxed);
            velmor_jit_register_global_i32_array(key(0, k), 0, &words[b][k * kLen], kLen);
            velmor_jit_register_global_f32_array(key(1, k), 0, &floats[b][k * kLen], kLen);
            velmor_jit_register_global_f64_array(key(2, k), 0, &doubles[b][k * kLen], kLen);
            velmor_jit_register_global_u8_array(key(3, k), 0, &bytes[b][k * kLen], kLen);
            velmor_jit_register_global_u16_array(key(4, k), 0, &halves[b][k * kLen], kLen);
        }
    };
    const int32_t growing_first = first + 5 * kKeys;
    auto fill_growing = [&](int32_t id) {
        velmor_jit_global_i32_array_ptr(id, 0, kLen);
        for (int32_t i = 0; i < kLen; ++i) velmor_jit_global_i32_array_store(id, 0, i, i + 1);
    };
    bind_all(0);
    fill_growing(growing_first);
    std::atomic<int32_t> growing{growing_first};
    std::atomic<bool> done{false};
    std::atomic<int64_t> wrong{0}, loads{0};

    auto load_some = [&](int64_t n) {
        const int k = n % 4 != 0 ? hot.load(std::memory_order_relaxed) : static_cast<int>(n / 4 % kKeys);
        const int32_t i = static_cast<int32_t>(n / 3 % kLen);
        const int32_t g = growing.load(std::memory_order_acquire);
        auto old_or_new = [](double v) { return v == 5 || v == 6; };
        const bool ok = old_or_new(velmor_jit_global_i32_array_load(key(0, k), 0, i)) &&
                        old_or_new(velmor_jit_global_f32_array_load(key(1, k), 0, i)) &&
                        old_or_new(velmor_jit_global_f64_array_load(key(2, k), 0, i)) &&
                        old_or_new(velmor_jit_global_i32_array_load(key(3, k), 0, i)) &&
                        old_or_new(velmor_jit_global_i32_array_load(key(4, k), 0, i)) &&
                        velmor_jit_global_i32_array_load(g, 0, i) == i + 1;
        if (!ok) wrong.fetch_add(1);
    };
    auto reader = [&](int salt) {
        int64_t n = salt;
        while (!done.load(std::memory_order_acquire)) load_some(n++);
        loads.fetch_add(n - salt);
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) threads.emplace_back(reader, r * 7);
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&, s] {  // threads whose first loads race the rebinding
            for (int64_t n = s; !done.load(std::memory_order_acquire); ++n) std::thread([&, n] { load_some(n); }).join();
        });
    }
    for (int round = 1; round <= kRounds; ++round) {
        bind_all(round & 1);
        const int32_t id = growing_first + round;
        fill_growing(id);
        growing.store(id, std::memory_order_release);
        for (int32_t len = 2 * kLen; len <= 1024; len *= 2) velmor_jit_global_i32_array_ptr(id, 0, len);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << loads.load() << " rounds of loads";
}

}  // namespace

// Loads and stores of keys while new keys enter the map (and it grows): a
// probe may meet a key before its entry and binding are published, and
// keys past their home; it must use only its own key's binding, and once
// the registration has returned, that one. Each key's memory holds its own
// value, so a load answers 0 (not registered yet) or that value, and a
// store lands only in its own key's memory.
TEST(Concurrency, LoadsRacingInsertsUseOnlyTheirOwnKeysPublishedBinding) {
    constexpr int kKeys = 20000;
    constexpr int32_t kLen = 4;
    const int32_t first = kBase + 0x10000;
    auto value_of = [](int k) { return k * 2 + 1; };
    std::vector<int32_t> memory(static_cast<size_t>(kKeys) * kLen);
    for (int k = 0; k < kKeys; ++k) std::fill_n(&memory[static_cast<size_t>(k) * kLen], kLen, value_of(k));
    std::atomic<int> registered{0};  // keys [0, registered) have returned
    std::atomic<bool> done{false};
    std::atomic<int64_t> wrong{0}, late{0};
    std::atomic<int> started{0};
    auto reader = [&](int salt) {
        started.fetch_add(1);
        for (int64_t n = salt; !done.load(std::memory_order_acquire); ++n) {
            const int before = registered.load(std::memory_order_acquire);
            // Mostly the key being registered, else any key so far or to come.
            const int k = n % 3 != 0 ? std::min(before, kKeys - 1) : static_cast<int>(n / 3 % kKeys);
            const int32_t i = static_cast<int32_t>(n % kLen);
            const int32_t v = velmor_jit_global_i32_array_load(first + k, 0, i);
            if (v != 0 && v != value_of(k)) wrong.fetch_add(1);
            if (k < before && v != value_of(k)) late.fetch_add(1);
            if (k < before) velmor_jit_global_i32_array_store(first + k, 0, i, value_of(k));
        }
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) threads.emplace_back(reader, r);
    while (started.load() < 3) std::this_thread::yield();
    for (int k = 0; k < kKeys; ++k) {
        velmor_jit_register_global_i32_array(first + k, 0, &memory[static_cast<size_t>(k) * kLen], kLen);
        registered.store(k + 1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "loads that used another key's binding";
    EXPECT_EQ(late.load(), 0) << "loads after the registration returned that missed it";
    for (int k = 0; k < kKeys; ++k) {
        for (int32_t i = 0; i < kLen; ++i) ASSERT_EQ(memory[static_cast<size_t>(k) * kLen + i], value_of(k)) << "key " << k;
    }
}
