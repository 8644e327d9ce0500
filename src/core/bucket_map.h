// The read map of core/read_map.h for int32 keys, with every key in reach of
// the inline lookup: a key sits in its home bucket (four slots on a cache
// line, the keys beside the entry pointers), and an insert that finds its
// home bucket full grows the array instead of probing on. So a lookup
// compares its key against the bucket's four at once and never looks at an
// entry it does not return, whatever the names and the order of first use.
//
// A key's home bucket is picked by bits 32 and up of its hash (a constant
// shift and a mask, so that neither calling convention has to free a
// register for a shift count). The inline lookup reads the array and the
// mask as two words (buckets, offsets), the mask published after the array:
// a reader may pair a newer array with an older mask, which only sends it to
// a bucket of the new array's first part, where it finds its key or nothing
// (and then looks again out of line), never out of bounds. An empty map is a static empty
// array, so the inline lookup has no case of its own for it. The full
// lookup and the writers read the pair as one word (table).
//
// The promises are read_map.h's: lookups take no lock, write nothing and
// never wait; entries never move or die; a slot is filled once, its entry
// pointer (release) before its key (release), so a reader that sees the key
// and then the pointer (acquire) sees a filled entry; writers hold the
// owning table's lock; old arrays stay readable and are never freed.
//
// Growth for a full bucket stops at a sparse cap (kMinLoad): ids chosen to
// collide in the top bits of their hash would otherwise grow the array
// without end. Past the cap an insert takes the next bucket with room, and
// the full lookup (bucket_map_find) walks on from a full bucket, so such keys
// are still found, only out of line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/read_map.h"

#if !defined(__SANITIZE_THREAD__)
#include <emmintrin.h>
#endif

namespace vd {

struct alignas(64) MapBucket {
    static constexpr size_t kSlots = 4;
    std::atomic<int32_t> keys[kSlots];  // 0 and a null entry: free
    std::atomic<void*> entries[kSlots];
    MapBucket* older = nullptr;  // in bucket 0: the array this one replaced
};
static_assert(sizeof(MapBucket) == 64);

// The array of an empty map: two buckets.
inline constinit MapBucket g_no_buckets[2];

template <class Entry>
struct BucketMap {
    static constexpr uintptr_t kShiftBits = 63;  // bucket arrays are 64-byte aligned
    // Growth for a full bucket only while the slots are at most this many
    // times the keys.
    static constexpr size_t kMinLoad = 64;

    // Alone on their line: what the inline lookup reads.
    alignas(64) std::atomic<const MapBucket*> buckets{g_no_buckets};
    std::atomic<uint64_t> offsets{sizeof(MapBucket)};  // (bucket count - 1) * sizeof(MapBucket)

    // Address of the bucket array | (64 - log2 of its bucket count); 0 while
    // empty.
    alignas(64) std::atomic<uintptr_t> table{0};
    size_t size = 0;  // writers only, from here on
    Entry* chunk = nullptr;
    size_t chunk_used = ReadMap<Entry>::kChunk;
};

namespace bucket_map_detail {

// The home bucket of a hash: its bits from 32 up, as many as the array's
// size needs (shift is 64 - log2 of the bucket count), and the same as a
// byte offset for the inline lookup.
inline constexpr unsigned kOffsetShift = 32 - 6;
static_assert(sizeof(MapBucket) == size_t{1} << (32 - kOffsetShift));

constexpr size_t home_index(uint64_t hash, unsigned shift) {
    return static_cast<size_t>((hash >> 32) & (~uint64_t{0} >> shift));
}

// A mask of key's slots in b, one bit per slot (0 when absent). The keys'
// loads are plain in the shipped form (one 16-byte compare; a slot's key is
// written whole, and a key not yet written reads as the 0 of a free slot),
// atomic where the race checker looks. Any bucket with four keys on 16
// aligned bytes (core/cell_map.h has the other).
template <class Bucket>
[[gnu::always_inline]] inline uint32_t slots_of(const Bucket* b, int32_t key) {
    static_assert(Bucket::kSlots == 4 && offsetof(Bucket, keys) % 16 == 0 && alignof(Bucket) >= 16);
#if defined(__SANITIZE_THREAD__)
    uint32_t mask = 0;
    for (size_t i = 0; i < Bucket::kSlots; ++i) {
        if (b->keys[i].load(std::memory_order_acquire) == key) mask |= uint32_t{1} << i;
    }
    return mask;
#else
    const __m128i keys = _mm_load_si128(reinterpret_cast<const __m128i*>(&b->keys[0]));
    const __m128i same = _mm_cmpeq_epi32(keys, _mm_set1_epi32(key));
    const auto mask = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(same)));
    std::atomic_signal_fence(std::memory_order_acquire);  // the entry's load stays after the keys'
    return mask;
#endif
}

// The index of mask's lowest set bit (mask is not 0). By hand where it can
// be: the builtin's int result costs a sign extension on the hot path.
[[gnu::always_inline]] inline size_t first_bit(uint32_t mask) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    uint64_t bit;
    __asm__("bsf %1, %0" : "=r"(bit) : "r"(uint64_t{mask}) : "cc");
    return bit;
#else
    return static_cast<size_t>(__builtin_ctz(mask));
#endif
}

}  // namespace bucket_map_detail

// The home bucket only: the entry, else null (absent, racing its insert or
// a growth, a key 0 meeting a free slot, or a key placed past the sparse
// cap).
template <class Entry>
[[gnu::always_inline]] inline Entry* bucket_map_find_near(const BucketMap<Entry>& m, int32_t key, uint64_t hash) {
    const uint64_t offsets = m.offsets.load(std::memory_order_acquire);
    const auto* base = reinterpret_cast<const char*>(m.buckets.load(std::memory_order_acquire));
    const auto* b = reinterpret_cast<const MapBucket*>(base + ((hash >> bucket_map_detail::kOffsetShift) & offsets));
    const uint32_t mask = bucket_map_detail::slots_of(b, key);
    if (__builtin_expect(mask == 0, 0)) return nullptr;
    const auto* entry = reinterpret_cast<const std::atomic<void*>*>(reinterpret_cast<const char*>(b->entries) +
                                                                    bucket_map_detail::first_bit(mask) * sizeof(void*));
    return static_cast<Entry*>(entry->load(std::memory_order_acquire));
}

// Lock-free lookup; null when absent.
template <class Entry>
inline Entry* bucket_map_find(const BucketMap<Entry>& m, int32_t key, uint64_t hash) {
    const uintptr_t word = m.table.load(std::memory_order_acquire);
    if (word == 0) return nullptr;
    const unsigned shift = static_cast<unsigned>(word & BucketMap<Entry>::kShiftBits);
    const auto* buckets = reinterpret_cast<const MapBucket*>(word & ~BucketMap<Entry>::kShiftBits);
    const size_t mask = ~uint64_t{0} >> shift;
    for (size_t i = bucket_map_detail::home_index(hash, shift);; i = (i + 1) & mask) {
        for (const auto& slot : buckets[i].entries) {
            auto* e = static_cast<Entry*>(slot.load(std::memory_order_acquire));
            if (e == nullptr) return nullptr;  // no key went past a bucket with room
            if (e->key == key) return e;
        }
    }
}

namespace bucket_map_detail {

// From the plain operator new, like every allocation of the library
// (read_map.h); raw is what to give back.
inline void* allocate_aligned(size_t bytes, size_t align, void*& raw) {
    raw = ::operator new(bytes + align - 1);
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + align - 1) & ~(uintptr_t{align} - 1));
}

inline MapBucket* new_buckets(size_t count, void*& raw) {
    auto* b = static_cast<MapBucket*>(allocate_aligned(count * sizeof(MapBucket), alignof(MapBucket), raw));
    for (size_t i = 0; i < count; ++i) new (&b[i]) MapBucket();
    return b;
}

// Places e in the first free slot from its home bucket on (the caller has
// made sure there is one); false when that is past the home bucket.
inline bool place(MapBucket* buckets, size_t count, unsigned shift, int32_t key, void* e, std::memory_order order) {
    const size_t home = home_index(read_map_hash(static_cast<uint32_t>(key)), shift);
    for (size_t i = home;; i = (i + 1) & (count - 1)) {
        for (size_t j = 0; j < MapBucket::kSlots; ++j) {
            if (buckets[i].entries[j].load(std::memory_order_relaxed) != nullptr) continue;
            buckets[i].entries[j].store(e, order);
            buckets[i].keys[j].store(key, order);
            return i == home;
        }
    }
}

inline bool home_has_room(const MapBucket* buckets, unsigned shift, int32_t key) {
    const MapBucket& b = buckets[home_index(read_map_hash(static_cast<uint32_t>(key)), shift)];
    return b.entries[MapBucket::kSlots - 1].load(std::memory_order_relaxed) == nullptr;
}

// A new array with room for keys (the current ones and extra), each in its
// home bucket unless that would pass the sparse cap; published (release) and
// the old one chained to it.
template <class Entry>
void grow(BucketMap<Entry>& m, size_t min_count, int32_t extra) {
    const uintptr_t word = m.table.load(std::memory_order_relaxed);
    auto* old = reinterpret_cast<MapBucket*>(word & ~BucketMap<Entry>::kShiftBits);
    const size_t old_count = old == nullptr ? 0 : size_t{1} << (64 - (word & BucketMap<Entry>::kShiftBits));
    const size_t keys = m.size + 1;
    const size_t most = (keys * BucketMap<Entry>::kMinLoad + MapBucket::kSlots - 1) / MapBucket::kSlots;
    for (size_t count = min_count;; count *= 2) {
        const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(count));
        void* raw = nullptr;
        MapBucket* b = new_buckets(count, raw);
        bool all_home = true;
        for (size_t i = 0; i < old_count; ++i) {
            for (const auto& slot : old[i].entries) {
                auto* e = static_cast<Entry*>(slot.load(std::memory_order_relaxed));
                if (e != nullptr && !place(b, count, shift, e->key, e, std::memory_order_relaxed)) all_home = false;
            }
        }
        if (!(all_home && home_has_room(b, shift, extra)) && count < most) {
            ::operator delete(raw);  // never published
            continue;
        }
        b[0].older = old;
        m.buckets.store(b, std::memory_order_release);  // then the mask: see the top
        m.offsets.store((count - 1) * sizeof(MapBucket), std::memory_order_release);
        m.table.store(reinterpret_cast<uintptr_t>(b) | shift, std::memory_order_release);
        return;
    }
}

}  // namespace bucket_map_detail

// Inserts an entry for a key that is absent (the caller looked under the
// lock); init fills it in before any reader can see it.
template <class Entry, class Init>
Entry* bucket_map_insert(BucketMap<Entry>& m, int32_t key, Init&& init) {
    using namespace bucket_map_detail;
    uintptr_t word = m.table.load(std::memory_order_relaxed);
    size_t count = word == 0 ? 0 : size_t{1} << (64 - (word & BucketMap<Entry>::kShiftBits));
    const auto fits = [&] {
        return (m.size + 1) * 2 <= count * MapBucket::kSlots &&
               (home_has_room(reinterpret_cast<MapBucket*>(word & ~BucketMap<Entry>::kShiftBits),
                              static_cast<unsigned>(word & BucketMap<Entry>::kShiftBits), key) ||
                count * MapBucket::kSlots >= (m.size + 1) * BucketMap<Entry>::kMinLoad);
    };
    if (count == 0 || !fits()) {
        grow(m, count == 0 ? 4 : count * 2, key);
        word = m.table.load(std::memory_order_relaxed);
        count = size_t{1} << (64 - (word & BucketMap<Entry>::kShiftBits));
    }
    Entry* e = next_kept_entry<Entry, ReadMap<Entry>::kChunk>(m.chunk, m.chunk_used);
    e->key = key;
    init(*e);
    place(reinterpret_cast<MapBucket*>(word & ~BucketMap<Entry>::kShiftBits), count,
          static_cast<unsigned>(word & BucketMap<Entry>::kShiftBits), key, e, std::memory_order_release);
    ++m.size;
    return e;
}

}  // namespace vd
