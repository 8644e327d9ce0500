// The scalar globals' map: the bucket map of core/bucket_map.h (four keys on
// a 64-byte line, one SSE2 compare, every key in its home bucket up to the
// sparse cap), with the slot holding what a load or store uses instead of a
// pointer to an entry: the cell (the host's, or the library's held value)
// and whether the cell is the host's. So a load or a store is one probe and
// one access, with nothing in between to check.
//
// A free slot holds its bucket's filler key, a key that the inline lookup
// never looks for in that bucket (one whose home differs from the bucket in
// its lowest bit, at every array size), and a null cell: the inline lookup
// trusts a matching key without looking at the cell. The full lookup walks on
// past full buckets; a key whose home bucket was full (past the cap) is
// never placed in a bucket whose filler it is, so there too a key that
// matches is the slot's own.
//
// A slot is filled once: cell and host flag first, then the key (release),
// so a reader that sees the key sees the cell. Its cell is written again
// only by a registration (cell_rebind), in every array the key is in, since
// readers may still probe an older one; the host flag is set before the
// cell and never cleared. Writers hold the map's lock; arrays are never
// freed; the inline lookup reads the array and the mask as two words, as in
// bucket_map.h (a reader pairing a newer array with an older mask lands in
// a bucket of the first part, where the lowest bit of the index still
// agrees with the key's home).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/bucket_map.h"
#include "core/table.h"
#include "platform/platform.h"

namespace vd {

// The fast paths read bytes 8 to 64 of a bucket's line and nothing at 0 to
// 8 (the older array's word): a store that misses the line but matches its
// low 12 address bits makes the processor hold back a later load there (4K
// aliasing), and the stores of a loop of stores land at 0 to 8 of their
// lines, the read section's word (core/reclaim.h) and the held value
// (storage/scalar_table.h).
struct alignas(64) CellBucket {
    static constexpr size_t kSlots = 4;
    uintptr_t older = 0;                 // in bucket 0: the table word of the array this one replaced
    std::atomic<uint8_t> host[kSlots];   // the cell is the host's (set before the cell, never cleared)
    alignas(16) std::atomic<int32_t> keys[kSlots];
    std::atomic<void*> cells[kSlots];    // null: free

    constexpr explicit CellBucket(int32_t filler) : host{}, keys{filler, filler, filler, filler}, cells{} {}
};
static_assert(sizeof(CellBucket) == 64 && offsetof(CellBucket, host) == 8 && offsetof(CellBucket, keys) == 16 &&
              offsetof(CellBucket, cells) == 32);

namespace cell_map_detail {

// A multiplier that fits an instruction's 32-bit immediate: the hash costs
// one multiply, and its bits from 32 up mix every bit of the id.
inline constexpr uint64_t kMultiplier = 0x5851F42D;
inline constexpr unsigned kOffsetShift = 32 - 6;  // home bucket as a byte offset
static_assert(sizeof(CellBucket) == size_t{1} << (32 - kOffsetShift));

constexpr uint64_t hash(int32_t key) { return uint64_t{static_cast<uint32_t>(key)} * kMultiplier; }
constexpr unsigned home_parity(int32_t key) { return static_cast<unsigned>(hash(key) >> 32) & 1u; }

constexpr int32_t first_with_parity(unsigned parity) {
    int32_t k = 0;
    while (home_parity(k) != parity) ++k;
    return k;
}
// The filler of bucket i: a key whose home is never i.
constexpr int32_t filler(size_t i) { return first_with_parity(static_cast<unsigned>(i & 1) ^ 1u); }
static_assert(home_parity(filler(0)) == 1 && home_parity(filler(1)) == 0);

constexpr size_t home_index(int32_t key, unsigned shift) {
    return static_cast<size_t>((hash(key) >> 32) & (~uint64_t{0} >> shift));
}

}  // namespace cell_map_detail

// The array of an empty map: two buckets.
inline constinit CellBucket g_no_cells[2] = {CellBucket(cell_map_detail::filler(0)),
                                             CellBucket(cell_map_detail::filler(1))};

struct CellMap {
    static constexpr uintptr_t kShiftBits = 63;  // bucket arrays are 64-byte aligned
    static constexpr size_t kMinLoad = 64;       // as BucketMap's sparse cap

    // Alone on their line, clear of its first 8 bytes (see CellBucket): what
    // the inline lookup reads.
    alignas(64) uintptr_t unused = 0;
    std::atomic<const CellBucket*> buckets{g_no_cells};
    std::atomic<uint64_t> offsets{sizeof(CellBucket)};  // (bucket count - 1) * sizeof(CellBucket)

    // Address of the bucket array | (64 - log2 of its bucket count); 0 while
    // empty.
    alignas(64) std::atomic<uintptr_t> table{0};
    size_t size = 0;  // writers only
    std::atomic<platform::TableLock*> made{nullptr};

    platform::TableLock& lock() {
        platform::TableLock* l = made.load(std::memory_order_acquire);
        return l != nullptr ? *l : make_table_lock(made);
    }
};

// A key's slot: bucket and index (bucket null: absent).
//
// The fast paths read the cell and the flag with load_after: a plain load
// in the shipped form, which the compiler folds into compares and
// addressing (a std::atomic load it keeps apart), after a compiler fence
// that keeps it behind the loads before it, which is all the processor needs
// (x86-64 keeps loads in order); an acquire load where the race checker
// looks. A load that depends on the word's value needs no fence to follow.
struct CellSlot {
    const CellBucket* bucket;
    size_t index;

    std::atomic<void*>& cell() const { return const_cast<CellBucket*>(bucket)->cells[index]; }
    bool is_host() const { return bucket->host[index].load(std::memory_order_acquire) != 0; }
};

template <class W>
[[gnu::always_inline]] inline W load_after(const std::atomic<W>& a) {
#if defined(__SANITIZE_THREAD__) || !defined(__x86_64__)
    return a.load(std::memory_order_acquire);
#else
    static_assert(sizeof(std::atomic<W>) == sizeof(W) && std::atomic<W>::is_always_lock_free);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return *reinterpret_cast<const W*>(&a);
#endif
}

// The home bucket only: false when absent there (absent, racing its insert
// or a growth, or placed past the sparse cap).
[[gnu::always_inline]] inline bool cell_find_near(const CellMap& m, int32_t key, CellSlot& out) {
    const uint64_t offsets = m.offsets.load(std::memory_order_acquire);
    const auto* base = reinterpret_cast<const char*>(m.buckets.load(std::memory_order_acquire));
    const auto* b = reinterpret_cast<const CellBucket*>(base + ((cell_map_detail::hash(key) >> cell_map_detail::kOffsetShift) & offsets));
    const uint32_t mask = bucket_map_detail::slots_of(b, key);
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    // The bit scan's zero flag is the test for absent.
    uint64_t bit;
    bool none;
    __asm__("bsf %2, %0" : "=r"(bit), "=@ccz"(none) : "r"(uint64_t{mask}));
    if (__builtin_expect(none, 0)) return false;
#else
    if (mask == 0) return false;
    const auto bit = static_cast<size_t>(__builtin_ctz(mask));
#endif
    out = {b, static_cast<size_t>(bit)};
    return true;
}

// Lock-free lookup in the array of a table word, every bucket from the
// key's home on.
inline bool cell_find_in(uintptr_t word, int32_t key, CellSlot& out) {
    if (word == 0) return false;
    const unsigned shift = static_cast<unsigned>(word & CellMap::kShiftBits);
    const auto* buckets = reinterpret_cast<const CellBucket*>(word & ~CellMap::kShiftBits);
    const size_t mask = ~uint64_t{0} >> shift;
    for (size_t i = cell_map_detail::home_index(key, shift);; i = (i + 1) & mask) {
        if (cell_map_detail::filler(i) == key) continue;  // never placed here, nor stopped by its room
        for (size_t j = 0; j < CellBucket::kSlots; ++j) {
            if (buckets[i].keys[j].load(std::memory_order_acquire) == key) {
                out = {&buckets[i], j};
                return true;
            }
            if (buckets[i].cells[j].load(std::memory_order_acquire) == nullptr) return false;  // no key went past room
        }
    }
}

inline bool cell_find(const CellMap& m, int32_t key, CellSlot& out) {
    return cell_find_in(m.table.load(std::memory_order_acquire), key, out);
}

namespace cell_map_detail {

inline CellBucket* new_buckets(size_t count, void*& raw) {
    auto* b = static_cast<CellBucket*>(bucket_map_detail::allocate_aligned(count * sizeof(CellBucket), alignof(CellBucket), raw));
    for (size_t i = 0; i < count; ++i) new (&b[i]) CellBucket(filler(i));
    return b;
}

// Fills the first free slot from the key's home on that the key may take
// (the caller has made sure there is one); false when that is past the home.
inline bool place(CellBucket* buckets, size_t count, unsigned shift, int32_t key, void* cell, bool host, std::memory_order order) {
    const size_t home = home_index(key, shift);
    for (size_t i = home;; i = (i + 1) & (count - 1)) {
        if (filler(i) == key) continue;
        for (size_t j = 0; j < CellBucket::kSlots; ++j) {
            if (buckets[i].cells[j].load(std::memory_order_relaxed) != nullptr) continue;
            buckets[i].host[j].store(host ? 1 : 0, std::memory_order_relaxed);
            buckets[i].cells[j].store(cell, order);
            buckets[i].keys[j].store(key, order);
            return i == home;
        }
    }
}

inline bool home_has_room(const CellBucket* buckets, unsigned shift, int32_t key) {
    return buckets[home_index(key, shift)].cells[CellBucket::kSlots - 1].load(std::memory_order_relaxed) == nullptr;
}

inline size_t count_of(uintptr_t word) { return word == 0 ? 0 : size_t{1} << (64 - (word & CellMap::kShiftBits)); }

// A new array with room for the keys and `extra`, each in its home bucket
// unless that would pass the sparse cap; published (release) and the old
// one chained to it. Under the lock, so no cell changes meanwhile.
inline void grow(CellMap& m, size_t min_count, int32_t extra) {
    const uintptr_t word = m.table.load(std::memory_order_relaxed);
    const auto* old = reinterpret_cast<const CellBucket*>(word & ~CellMap::kShiftBits);
    const size_t old_count = count_of(word);
    const size_t most = ((m.size + 1) * CellMap::kMinLoad + CellBucket::kSlots - 1) / CellBucket::kSlots;
    for (size_t count = min_count;; count *= 2) {
        const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(count));
        void* raw = nullptr;
        CellBucket* b = new_buckets(count, raw);
        bool all_home = true;
        for (size_t i = 0; i < old_count; ++i) {
            for (size_t j = 0; j < CellBucket::kSlots; ++j) {
                void* cell = old[i].cells[j].load(std::memory_order_relaxed);
                if (cell == nullptr) continue;
                const bool host = old[i].host[j].load(std::memory_order_relaxed) != 0;
                if (!place(b, count, shift, old[i].keys[j].load(std::memory_order_relaxed), cell, host,
                           std::memory_order_relaxed)) {
                    all_home = false;
                }
            }
        }
        if (!(all_home && home_has_room(b, shift, extra)) && count < most) {
            ::operator delete(raw);  // never published
            continue;
        }
        b[0].older = word;
        m.buckets.store(b, std::memory_order_release);  // then the mask: see the top
        m.offsets.store((count - 1) * sizeof(CellBucket), std::memory_order_release);
        m.table.store(reinterpret_cast<uintptr_t>(b) | shift, std::memory_order_release);
        return;
    }
}

}  // namespace cell_map_detail

// Inserts a key that is absent (the caller looked under the lock).
inline void cell_insert(CellMap& m, int32_t key, void* cell, bool host) {
    using namespace cell_map_detail;
    uintptr_t word = m.table.load(std::memory_order_relaxed);
    size_t count = count_of(word);
    const auto fits = [&] {
        const auto* b = reinterpret_cast<const CellBucket*>(word & ~CellMap::kShiftBits);
        return (m.size + 1) * 2 <= count * CellBucket::kSlots &&
               (home_has_room(b, static_cast<unsigned>(word & CellMap::kShiftBits), key) ||
                count * CellBucket::kSlots >= (m.size + 1) * CellMap::kMinLoad);
    };
    if (count == 0 || !fits()) {
        grow(m, count == 0 ? 4 : count * 2, key);
        word = m.table.load(std::memory_order_relaxed);
        count = count_of(word);
    }
    place(reinterpret_cast<CellBucket*>(word & ~CellMap::kShiftBits), count, static_cast<unsigned>(word & CellMap::kShiftBits),
          key, cell, host, std::memory_order_release);
    ++m.size;
}

// Points a present key's slots at a host cell, in the current array and
// every older one that holds the key, under the lock. The flag goes first,
// so a reader that sees the new cell sees it is the host's.
inline void cell_rebind(CellMap& m, int32_t key, void* cell) {
    for (uintptr_t word = m.table.load(std::memory_order_relaxed); word != 0;
         word = reinterpret_cast<const CellBucket*>(word & ~CellMap::kShiftBits)[0].older) {
        CellSlot s;
        if (!cell_find_in(word, key, s)) continue;  // inserted after this array was replaced
        const_cast<CellBucket*>(s.bucket)->host[s.index].store(1, std::memory_order_relaxed);
        s.cell().store(cell, std::memory_order_release);
    }
}

}  // namespace vd
