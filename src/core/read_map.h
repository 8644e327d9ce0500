// A hash map for the tables read on every guest access: a lookup takes no
// lock, writes nothing and never waits. Writers (inserting; entries are never
// removed) hold the owning table's lock.
//
// Entries live apart from the slot array, in chunks, and never move or die,
// so a reader may keep the entry it found; afterwards only the entry's own
// atomic fields change. A slot goes from null to an entry once (release;
// readers acquire), after the entry is filled in. The slot array and its size
// are one word, so a lookup starts with a single load. Growth builds a
// larger array (open addressing, linear probing, load factor at most 1/2)
// and publishes it; the old arrays stay readable for readers still probing
// them and are never freed: each is at most half the size of the next, so
// together they are smaller than the current one.
//
// Entry is a default-constructible record with a `key` member.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace vd {

// Memory on a line of its own that is never given back (slot arrays,
// entries, reader records), from the plain operator new, so that exhausted
// memory is the usual std::bad_alloc and every allocation of the library
// goes the same way.
inline void* allocate_kept_line_aligned(size_t bytes) {
    const auto raw = reinterpret_cast<uintptr_t>(::operator new(bytes + 63));
    return reinterpret_cast<void*>((raw + 63) & ~uintptr_t{63});
}

// The next entry of a map's kept entries, which are made `chunk_size` at a
// time and never move or die; writers only.
template <class Entry, size_t chunk_size>
Entry* next_kept_entry(Entry*& chunk, size_t& used) {
    static_assert(alignof(Entry) <= 64, "entries are line-aligned at most");
    if (used == chunk_size) {
        chunk = static_cast<Entry*>(allocate_kept_line_aligned(sizeof(Entry) * chunk_size));
        for (size_t i = 0; i < chunk_size; ++i) new (&chunk[i]) Entry();
        used = 0;
    }
    return &chunk[used++];
}

// Index hash: the top bits of a multiplicative hash (Fibonacci hashing);
// ids are already FNV hashes, fields and small indices are not.
constexpr uint64_t read_map_hash(uint64_t x) { return (x ^ (x >> 32)) * 0x9E3779B97F4A7C15ULL; }

template <class Entry>
struct ReadMap {
    using Slot = std::atomic<Entry*>;
    static constexpr size_t kChunk = 64;
    static constexpr uintptr_t kShiftBits = 63;  // slot arrays are 64-byte aligned

    // Address of the slot array | (64 - log2 of its capacity); 0 while empty.
    // Alone on its line: writers' bookkeeping below changes on inserts.
    alignas(64) std::atomic<uintptr_t> table{0};

    alignas(64) size_t size = 0;  // writers only, from here on
    Entry* chunk = nullptr;       // entries are allocated kChunk at a time
    size_t chunk_used = kChunk;
    Slot* old_arrays = nullptr;   // earlier arrays, chained through their last slot
};

// The first two probes only: the entry when it sits in its home slot or the
// next, else null (absent, or further along the probe sequence). Hot paths
// try this inline, with no call to make, and leave the rest to
// read_map_find out of line. At a load factor of at most 1/2 few entries sit
// further along.
template <class Entry, class K>
[[gnu::always_inline]] inline Entry* read_map_find_near(const ReadMap<Entry>& m, K key, uint64_t hash) {
    const uintptr_t word = m.table.load(std::memory_order_acquire);
    if (__builtin_expect(word == 0, 0)) return nullptr;
    const unsigned shift = static_cast<unsigned>(word & ReadMap<Entry>::kShiftBits);
    const auto* slot = reinterpret_cast<const typename ReadMap<Entry>::Slot*>(word & ~ReadMap<Entry>::kShiftBits);
    const size_t i = static_cast<size_t>(hash >> shift);
    Entry* e = slot[i].load(std::memory_order_acquire);
    if (__builtin_expect(e != nullptr && e->key == key, 1)) return e;
    if (e == nullptr) return nullptr;
    e = slot[i + 1].load(std::memory_order_acquire);  // slot[capacity] mirrors slot[0]
    return e != nullptr && e->key == key ? e : nullptr;
}

// Lock-free lookup; null when absent.
template <class Entry, class K>
inline Entry* read_map_find(const ReadMap<Entry>& m, K key, uint64_t hash) {
    const uintptr_t word = m.table.load(std::memory_order_acquire);
    if (word == 0) return nullptr;
    const unsigned shift = static_cast<unsigned>(word & ReadMap<Entry>::kShiftBits);
    const auto* slot = reinterpret_cast<const typename ReadMap<Entry>::Slot*>(word & ~ReadMap<Entry>::kShiftBits);
    size_t i = static_cast<size_t>(hash >> shift);
    for (;;) {
        Entry* e = slot[i].load(std::memory_order_acquire);
        if (e == nullptr || e->key == key) return e;
        i = (i + 1) & (~uint64_t{0} >> shift);
    }
}

namespace read_map_detail {

// A slot array has two slots more than its capacity: a copy of slot 0, so
// that the second probe needs no wrap-around, and the link to the array
// before it, so that the kept arrays need no bookkeeping of their own.
template <class Entry>
typename ReadMap<Entry>::Slot* new_slots(size_t capacity) {
    using Slot = typename ReadMap<Entry>::Slot;
    void* raw = allocate_kept_line_aligned((capacity + 2) * sizeof(Slot));
    auto* s = static_cast<Slot*>(raw);
    for (size_t i = 0; i < capacity + 2; ++i) new (&s[i]) Slot(nullptr);
    return s;
}

// Publishes e in slot i (and in the copy of slot 0).
template <class Entry>
void fill_slot(typename ReadMap<Entry>::Slot* s, size_t capacity, size_t i, Entry* e, std::memory_order order) {
    if (i == 0) s[capacity].store(e, order);
    s[i].store(e, order);
}

template <class Entry, class HashFn>
void grow(ReadMap<Entry>& m, HashFn hash_of) {
    using Slot = typename ReadMap<Entry>::Slot;
    const uintptr_t word = m.table.load(std::memory_order_relaxed);
    const unsigned old_shift = static_cast<unsigned>(word & ReadMap<Entry>::kShiftBits);
    Slot* old = reinterpret_cast<Slot*>(word & ~ReadMap<Entry>::kShiftBits);
    const size_t old_capacity = old == nullptr ? 0 : size_t{1} << (64 - old_shift);
    const size_t capacity = old_capacity == 0 ? 16 : old_capacity * 2;
    const unsigned shift = old_capacity == 0 ? 60 : old_shift - 1;
    Slot* s = new_slots<Entry>(capacity);
    for (size_t j = 0; j < old_capacity; ++j) {
        Entry* e = old[j].load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        size_t i = static_cast<size_t>(hash_of(e->key) >> shift);
        while (s[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & (capacity - 1);
        fill_slot(s, capacity, i, e, std::memory_order_relaxed);
    }
    if (old != nullptr) {
        old[old_capacity + 1].store(reinterpret_cast<Entry*>(m.old_arrays), std::memory_order_relaxed);
        m.old_arrays = old;
    }
    m.table.store(reinterpret_cast<uintptr_t>(s) | shift, std::memory_order_release);
}

}  // namespace read_map_detail

// Inserts an entry for a key that is absent (the caller looked under the
// lock); init fills it in before any reader can see it. hash_of(key) must be
// the hash the lookups use.
template <class Entry, class K, class HashFn, class Init>
Entry* read_map_insert(ReadMap<Entry>& m, const K& key, HashFn hash_of, Init&& init) {
    using Slot = typename ReadMap<Entry>::Slot;
    uintptr_t word = m.table.load(std::memory_order_relaxed);
    size_t capacity = word == 0 ? 0 : size_t{1} << (64 - (word & ReadMap<Entry>::kShiftBits));
    if ((m.size + 1) * 2 > capacity) {
        read_map_detail::grow(m, hash_of);
        word = m.table.load(std::memory_order_relaxed);
        capacity = size_t{1} << (64 - (word & ReadMap<Entry>::kShiftBits));
    }
    Entry* e = next_kept_entry<Entry, ReadMap<Entry>::kChunk>(m.chunk, m.chunk_used);
    e->key = key;
    init(*e);
    Slot* s = reinterpret_cast<Slot*>(word & ~ReadMap<Entry>::kShiftBits);
    size_t i = static_cast<size_t>(hash_of(key) >> (word & ReadMap<Entry>::kShiftBits));
    while (s[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & (capacity - 1);
    read_map_detail::fill_slot(s, capacity, i, e, std::memory_order_release);
    ++m.size;
    return e;
}

}  // namespace vd
