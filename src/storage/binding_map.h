// The map of the registered array tables, read on every element load and
// store: a lookup takes no lock, writes nothing, never waits, and looks at
// no more than kProbe slots, all of them inline, so every key costs what the
// first costs, however many keys came before it and in what order.
//
// A slot holds the key's word beside the entry, so a probe compares without
// reading the entry, and kProbe slots rarely span two lines. A key lives in
// one of the kProbe slots from its home (the top bits of its hash): there is
// no wrap-around, the array has kProbe - 1 slots past its capacity instead.
// An insert that finds those slots full, or would fill more than half the
// capacity, builds a larger array (doubled until every key fits) and
// publishes it; growth is the only move, so the bound holds for every key.
//
// The probe compares keys only. An empty slot holds a word whose home lies
// kProbe slots past it (empty_word), so no lookup that reaches the slot can
// match it; a slot goes from that word to a key once and keeps it, so a key
// that matches is the slot's for good, even before its entry is published.
// What a reader then uses of the slot has publications of its own: the fast
// copy's count (release, after its data; 0 until the key's first binding)
// and the entry (release, acquired by whoever reads it). The key is an
// atomic word, read relaxed.
//
// Entries live apart from the slots, in chunks, and never move or die, so a
// reader may keep the entry it found. Old arrays stay readable for readers
// still probing them and are never freed: each is at most half the size of
// the next, so together they are smaller than the current one.
//
// Writers (inserting; entries are never removed) hold the map's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/read_map.h"
#include "core/table.h"
#include "platform/platform.h"

namespace vd {

template <class Entry>
struct BindingMap {
    // key: the empty word of its place (new_slots), then the key's word,
    // written once before the entry. fast is the entry's copy for the hot
    // paths (Entry::Fast), moved by growth with fast_move (found by
    // argument-dependent lookup).
    struct Slot {
        std::atomic<uint64_t> key{0};
        std::atomic<Entry*> entry{nullptr};
        typename Entry::Fast fast{};
    };
    static constexpr size_t kProbe = 4;
    static constexpr size_t kChunk = 64;
    static constexpr uintptr_t kShiftBits = 63;  // slot arrays are 64-byte aligned

    // Address of the slot array | (64 - log2 of its capacity); 0 while empty.
    alignas(64) std::atomic<uintptr_t> table{0};

    alignas(64) size_t size = 0;  // writers only, from here on
    Entry* chunk = nullptr;
    size_t chunk_used = kChunk;
    Slot* old_arrays = nullptr;  // earlier arrays, chained through their last slot's entry
    std::atomic<platform::TableLock*> made{nullptr};

    platform::TableLock& lock() {
        platform::TableLock* l = made.load(std::memory_order_acquire);
        return l != nullptr ? *l : make_table_lock(made);
    }
};

// The hash of a key's word: its top bits pick the home slot.
inline constexpr uint64_t kBindingHashFactor = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t binding_hash(uint64_t word) { return word * kBindingHashFactor; }

// The word whose hash is h (the factor is odd, so the hash is one to one).
constexpr uint64_t binding_unhash(uint64_t h) {
    uint64_t inverse = kBindingHashFactor;  // right in 3 bits; each step doubles them
    for (int i = 0; i < 5; ++i) inverse *= 2 - kBindingHashFactor * inverse;
    return h * inverse;
}

// What slot `place` of an array with `shift` holds while empty: a word whose
// home is kProbe slots further on (or as far from the start, for the slots
// past the capacity), so its probe never reaches the slot. Capacities are at
// least 2 * kProbe.
template <size_t kProbe>
constexpr uint64_t empty_word(size_t place, unsigned shift) {
    const size_t capacity = size_t{1} << (64 - shift);
    return binding_unhash(static_cast<uint64_t>((place + kProbe) & (capacity - 1)) << shift);
}

// The one lookup of the map, loads and stores alike: the key's slot in the
// current array, null when absent.
template <class Entry>
[[gnu::always_inline]] inline typename BindingMap<Entry>::Slot* binding_find_slot(const BindingMap<Entry>& m, uint64_t word) {
    using Map = BindingMap<Entry>;
    const uintptr_t t = m.table.load(std::memory_order_acquire);
    if (__builtin_expect(t == 0, 0)) return nullptr;
    auto* s = reinterpret_cast<typename Map::Slot*>(t & ~Map::kShiftBits) + (binding_hash(word) >> (t & Map::kShiftBits));
#pragma GCC unroll 4
    for (size_t k = 0; k < Map::kProbe; ++k) {
        if (__builtin_expect(s[k].key.load(std::memory_order_relaxed) == word, 1)) {
            if (&s[k] == nullptr) __builtin_unreachable();  // callers test for null: no test here
            return &s[k];
        }
    }
    return nullptr;
}

// As binding_find_slot, for the hot paths: hit(slot) for the key's slot,
// else miss(). The home slot and the next have a copy of hit each, so that a
// key one slot along costs a compare and one jump more, not a jump back; the
// next is laid out straight after its compare (under Wine a key there then
// loads as fast as one at home).
template <class Entry, class Hit, class Miss>
[[gnu::always_inline]] inline decltype(auto) binding_visit(const BindingMap<Entry>& m, uint64_t word, Hit&& hit, Miss&& miss) {
    using Map = BindingMap<Entry>;
    const uintptr_t t = m.table.load(std::memory_order_acquire);
    if (__builtin_expect(t == 0, 0)) return miss();
    const auto* s = reinterpret_cast<const typename Map::Slot*>(t & ~Map::kShiftBits) + (binding_hash(word) >> (t & Map::kShiftBits));
    if (__builtin_expect(s[0].key.load(std::memory_order_relaxed) == word, 1)) return hit(s[0]);
    if (__builtin_expect(s[1].key.load(std::memory_order_relaxed) == word, 1)) return hit(s[1]);
    static_assert(Map::kProbe == 4);
    if (s[2].key.load(std::memory_order_relaxed) == word) return hit(s[2]);
    if (s[3].key.load(std::memory_order_relaxed) == word) return hit(s[3]);
    return miss();
}

// The key's entry, null when absent (or not yet published).
template <class Entry>
[[gnu::always_inline]] inline Entry* binding_find(const BindingMap<Entry>& m, uint64_t word) {
    const auto* s = binding_find_slot(m, word);
    return s != nullptr ? s->entry.load(std::memory_order_acquire) : nullptr;
}

namespace binding_map_detail {

template <class Entry>
typename BindingMap<Entry>::Slot* new_slots(size_t capacity) {
    using Map = BindingMap<Entry>;
    using Slot = typename Map::Slot;
    static_assert(16 >= 2 * Map::kProbe, "the smallest array");
    const size_t n = capacity + Map::kProbe;  // the overhang, and one slot for the chain link
    const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(capacity));
    auto* s = static_cast<Slot*>(allocate_kept_line_aligned(n * sizeof(Slot)));
    for (size_t i = 0; i < n; ++i) {
        new (&s[i]) Slot();
        s[i].key.store(empty_word<Map::kProbe>(i, shift), std::memory_order_relaxed);  // published with the array
    }
    return s;
}

// Puts e in a free slot of its probe range (with the fast copy of `from`,
// if any), or answers false.
template <class Entry>
bool place(typename BindingMap<Entry>::Slot* s, unsigned shift, Entry* e, uint64_t word, typename BindingMap<Entry>::Slot* from,
           std::memory_order order) {
    auto* home = s + (binding_hash(word) >> shift);
    for (size_t k = 0; k < BindingMap<Entry>::kProbe; ++k) {
        if (home[k].entry.load(std::memory_order_relaxed) != nullptr) continue;
        home[k].key.store(word, std::memory_order_relaxed);  // count 0 and entry null until published
        if (from != nullptr) fast_move(home[k].fast, from->fast);
        home[k].entry.store(e, order);
        return true;
    }
    return false;
}

// Whether every entry of the array of `old_slots` slots fits an array of
// `capacity` slots (dry run: an array that would not do is never made).
template <class Entry>
bool all_fit(const typename BindingMap<Entry>::Slot* old, size_t old_slots, size_t capacity) {
    const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(capacity));
    std::vector<uint8_t> used(capacity + BindingMap<Entry>::kProbe, 0);
    for (size_t j = 0; j < old_slots; ++j) {
        if (old[j].entry.load(std::memory_order_relaxed) == nullptr) continue;
        const size_t home = static_cast<size_t>(binding_hash(old[j].key.load(std::memory_order_relaxed)) >> shift);
        size_t k = 0;
        while (k < BindingMap<Entry>::kProbe && used[home + k] != 0) ++k;
        if (k == BindingMap<Entry>::kProbe) return false;
        used[home + k] = 1;
    }
    return true;
}

// A new array of at least `capacity` slots holding every entry of the
// current one, doubled until each fits; published.
template <class Entry>
void grow(BindingMap<Entry>& m, size_t capacity) {
    using Map = BindingMap<Entry>;
    using Slot = typename Map::Slot;
    const uintptr_t word = m.table.load(std::memory_order_relaxed);
    Slot* old = reinterpret_cast<Slot*>(word & ~Map::kShiftBits);
    const size_t old_slots = old == nullptr ? 0 : (size_t{1} << (64 - (word & Map::kShiftBits))) + Map::kProbe - 1;
    while (!all_fit<Entry>(old, old_slots, capacity)) capacity *= 2;
    const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(capacity));
    Slot* s = new_slots<Entry>(capacity);
    for (size_t j = 0; j < old_slots; ++j) {
        Entry* e = old[j].entry.load(std::memory_order_relaxed);
        if (e != nullptr) place(s, shift, e, old[j].key.load(std::memory_order_relaxed), &old[j], std::memory_order_relaxed);
    }
    if (old != nullptr) {
        old[old_slots].entry.store(reinterpret_cast<Entry*>(m.old_arrays), std::memory_order_relaxed);
        m.old_arrays = old;
    }
    m.table.store(reinterpret_cast<uintptr_t>(s) | shift, std::memory_order_release);
    // Readers still in the old array find its fast copies closed (fast_close)
    // and go the slow way, so that a writer keeps one copy per key current.
    for (size_t j = 0; j < old_slots; ++j) fast_close(old[j].fast);
}

}  // namespace binding_map_detail

// Under the map's lock, for an absent key: its new entry, which init fills
// in before any reader can see it.
template <class Entry, class K, class Init>
Entry* binding_insert(BindingMap<Entry>& m, const K& key, Init&& init) {
    using Map = BindingMap<Entry>;
    uintptr_t t = m.table.load(std::memory_order_relaxed);
    size_t capacity = t == 0 ? 0 : size_t{1} << (64 - (t & Map::kShiftBits));
    if ((m.size + 1) * 2 > capacity) binding_map_detail::grow(m, capacity == 0 ? 16 : capacity * 2);
    Entry* e = next_kept_entry<Entry, Map::kChunk>(m.chunk, m.chunk_used);
    e->key = key;
    init(*e);
    for (;;) {
        t = m.table.load(std::memory_order_relaxed);
        auto* s = reinterpret_cast<typename Map::Slot*>(t & ~Map::kShiftBits);
        if (binding_map_detail::place(s, static_cast<unsigned>(t & Map::kShiftBits), e, key.word(), static_cast<typename Map::Slot*>(nullptr),
                                      std::memory_order_release)) break;
        binding_map_detail::grow(m, (size_t{1} << (64 - (t & Map::kShiftBits))) * 2);
    }
    ++m.size;
    return e;
}

}  // namespace vd
