// A hash map whose lookups take no lock and write nothing shared, for tables
// read on every guest access. Writers (inserting; entries are never removed)
// hold the owning table's lock.
//
// Entries live apart from the slot array and never move or die, so a reader
// may keep the entry it found; what changes afterwards is only the entry's
// own atomic fields. A slot goes from null to an entry once (release; readers
// acquire), after the entry is filled in. Growth builds a larger slot array
// and publishes it; the old arrays are kept, since readers may still be
// probing them, and a doubling table's old arrays together are smaller than
// its current one.
//
// Entry is a plain record with a `key` member, default constructible.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vd {

// Index hash: the top bits of a multiplicative hash (Fibonacci hashing);
// ids are already FNV hashes, fields and small indices are not.
constexpr uint64_t read_map_hash(uint64_t x) { return (x ^ (x >> 32)) * 0x9E3779B97F4A7C15ULL; }

template <class Entry>
struct ReadMap {
    struct Slots {
        unsigned shift;  // index = hash >> shift
        size_t mask;     // capacity - 1
        std::atomic<Entry*>* slot;
        Slots* older;    // kept for readers still probing it
    };
    static constexpr size_t kChunk = 64;

    inline static std::atomic<Entry*> empty_slots[2]{};
    inline static Slots empty{63, 1, empty_slots, nullptr};

    std::atomic<Slots*> slots{&empty};
    size_t size = 0;            // writers only
    Entry* chunk = nullptr;     // entries are allocated kChunk at a time
    size_t chunk_used = kChunk;
};

// Lock-free lookup; null when absent.
template <class Entry, class K>
inline Entry* read_map_find(const ReadMap<Entry>& m, const K& key, uint64_t hash) {
    const typename ReadMap<Entry>::Slots* s = m.slots.load(std::memory_order_acquire);
    size_t i = static_cast<size_t>(hash >> s->shift);
    for (;;) {
        Entry* e = s->slot[i].load(std::memory_order_acquire);
        if (e == nullptr || e->key == key) return e;
        i = (i + 1) & s->mask;
    }
}

namespace read_map_detail {

template <class Entry, class HashFn>
void grow(ReadMap<Entry>& m, HashFn hash_of) {
    using Slots = typename ReadMap<Entry>::Slots;
    Slots* old = m.slots.load(std::memory_order_relaxed);
    const size_t capacity = old->mask + 1 < 8 ? 16 : (old->mask + 1) * 2;
    unsigned bits = 0;
    while ((size_t{1} << bits) < capacity) ++bits;
    auto* s = new Slots{64u - bits, capacity - 1, new std::atomic<Entry*>[capacity](), old == &ReadMap<Entry>::empty ? nullptr : old};
    for (size_t j = 0; j <= old->mask; ++j) {
        Entry* e = old->slot[j].load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        size_t i = static_cast<size_t>(hash_of(e->key) >> s->shift);
        while (s->slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & s->mask;
        s->slot[i].store(e, std::memory_order_relaxed);
    }
    m.slots.store(s, std::memory_order_release);
}

}  // namespace read_map_detail

// Inserts an entry for a key that is absent (the caller looked under the
// lock); init fills it in before any reader can see it. hash_of(key) must be
// the hash the lookups use.
template <class Entry, class K, class HashFn, class Init>
Entry* read_map_insert(ReadMap<Entry>& m, const K& key, HashFn hash_of, Init&& init) {
    using Slots = typename ReadMap<Entry>::Slots;
    Slots* s = m.slots.load(std::memory_order_relaxed);
    if ((m.size + 1) * 2 > s->mask + 1) {  // load factor at most 1/2: probes stay short
        read_map_detail::grow(m, hash_of);
        s = m.slots.load(std::memory_order_relaxed);
    }
    if (m.chunk_used == ReadMap<Entry>::kChunk) {
        m.chunk = new Entry[ReadMap<Entry>::kChunk];
        m.chunk_used = 0;
    }
    Entry* e = &m.chunk[m.chunk_used++];
    e->key = key;
    init(*e);
    size_t i = static_cast<size_t>(hash_of(key) >> s->shift);
    while (s->slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & s->mask;
    s->slot[i].store(e, std::memory_order_release);
    ++m.size;
    return e;
}

}  // namespace vd
