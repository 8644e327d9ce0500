// The fallback element tables: elements of arrays without a binding, kept
// per array, read without a lock.
//
// Each array that ever held a fallback element has an entry (in a ReadMap,
// so it never moves or dies) that points at its cells: an open-addressing
// table of (index, value) pairs, linear probing. The writers of one array's
// cells hold that array's key lock of the table's own type (key_lock<V>,
// storage/arrays.h), the lock that provisioning holds while it migrates, so
// stores to different arrays run side by side; the table's lock only orders
// the insertion of new entries. A cell's index goes from empty to an index
// once (after its value is written, release), and from that index to a
// tombstone when the element leaves (migration); a value changes in place.
// Growth builds a new cells table, publishes it and retires the old one
// (core/reclaim.h), so a reader inside a read section never sees freed
// memory. Tombstones are dropped when the cells are rebuilt.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/reclaim.h"
#include "core/table.h"
#include "storage/tables.h"

namespace vd {

inline constexpr uint32_t kEmptyCell = 0xFFFFFFFFu;  // indices are non-negative
inline constexpr uint32_t kDeadCell = 0xFFFFFFFEu;

template <class V>
struct FallbackCell {
    std::atomic<uint32_t> index;
    std::atomic<V> value;
};

template <class V>
struct FallbackCells {
    uint32_t shift;     // 32 - log2 of the capacity
    uint32_t capacity;
    FallbackCell<V> cells[1];  // capacity of them
};

template <class V>
struct FallbackEntry {
    ArrayKey key{};
    std::atomic<FallbackCells<V>*> cells{nullptr};
    std::atomic<uint32_t> live{0};  // elements held; 0: the array has none
    uint32_t used = 0;              // live and dead cells, the key's writers only
};

// Every array's entry (inserted under the table's lock), and how many
// arrays hold elements (changed by the writers of those arrays, under
// their key locks).
template <class V>
struct FallbackArrays {
    ReadMap<FallbackEntry<V>> map;
    std::atomic<size_t> with_elements{0};
    size_t size() const { return with_elements.load(std::memory_order_relaxed); }
};

template <class V>
struct FallbackTable {
    platform::TableLock lock;
    FallbackArrays<V> arrays;
};

// The table once made, for readers: they need no first-use check, and
// before it is made no array holds an element.
template <class V>
inline constinit std::atomic<const FallbackTable<V>*> g_fallback_made{nullptr};

// The i32 table also holds the elements of unbound u8 and u16 arrays.
template <class V>
[[gnu::noinline]] FallbackTable<V>& make_fallback_table() {
    static FallbackTable<V>* const t = [] {
        auto* made = new FallbackTable<V>();
        g_fallback_made<V>.store(made, std::memory_order_release);
        return made;
    }();
    return *t;
}

template <class V>
inline FallbackTable<V>& fallback_table() {
    const FallbackTable<V>* f = g_fallback_made<V>.load(std::memory_order_acquire);
    return f != nullptr ? const_cast<FallbackTable<V>&>(*f) : make_fallback_table<V>();
}

inline uint32_t fallback_home(uint32_t index, uint32_t shift) { return (index * 0x9E3779B1u) >> shift; }

// The key's entry; null when it never held an element. Lock-free: entries
// never move or die.
template <class V>
inline FallbackEntry<V>* find_fallback_entry(const FallbackTable<V>& f, ArrayKey key) {
    return read_map_find(f.arrays.map, key, read_hash(key));
}

// The cell of element `index`, or null. Under the key's lock or inside a
// read section (which keeps `c` readable).
template <class V>
inline FallbackCell<V>* find_fallback_cell(FallbackCells<V>* c, int32_t index) {
    if (c == nullptr) return nullptr;
    const uint32_t want = static_cast<uint32_t>(index);
    const uint32_t mask = c->capacity - 1;
    for (uint32_t i = fallback_home(want, c->shift);; i = (i + 1) & mask) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_acquire);
        if (at == want) return &c->cells[i];
        if (at == kEmptyCell) return nullptr;
    }
}

// Element `index` of key into out, if held. Under the key's lock or inside
// a read section.
template <class V>
inline bool find_fallback(const FallbackTable<V>& f, ArrayKey key, int32_t index, V& out) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    if (e == nullptr) return false;
    const FallbackCell<V>* cell = find_fallback_cell(e->cells.load(std::memory_order_acquire), index);
    if (cell == nullptr) return false;
    out = cell->value.load(std::memory_order_relaxed);
    return true;
}

// Lock-free, inside a read section; cannot throw.
template <class V>
inline bool read_fallback(ArrayKey key, int32_t index, V& out) {
    const FallbackTable<V>* f = g_fallback_made<V>.load(std::memory_order_acquire);
    return f != nullptr && find_fallback(*f, key, index, out);
}

// Whether the key's array holds elements; lock-free.
template <class V>
inline bool has_fallback_elements(ArrayKey key) {
    const FallbackTable<V>* f = g_fallback_made<V>.load(std::memory_order_acquire);
    if (f == nullptr) return false;
    const FallbackEntry<V>* e = find_fallback_entry(*f, key);
    return e != nullptr && e->live.load(std::memory_order_acquire) != 0;
}

namespace fallback_detail {

template <class V>
FallbackCells<V>* new_cells(uint32_t capacity) {
    const size_t bytes = sizeof(FallbackCells<V>) + (capacity - 1) * sizeof(FallbackCell<V>);
    auto* c = static_cast<FallbackCells<V>*>(::operator new(bytes));
    c->capacity = capacity;
    c->shift = 32 - static_cast<uint32_t>(__builtin_ctz(capacity));
    for (uint32_t i = 0; i < capacity; ++i) {
        new (&c->cells[i].index) std::atomic<uint32_t>(kEmptyCell);
        new (&c->cells[i].value) std::atomic<V>(V{});
    }
    return c;
}

template <class V>
size_t cells_bytes(const FallbackCells<V>* c) {
    return sizeof(FallbackCells<V>) + (c->capacity - 1) * sizeof(FallbackCell<V>);
}

template <class V>
void retire_cells(FallbackCells<V>* c) {
    if (c != nullptr) retire(c, [](void* p) { ::operator delete(p); }, cells_bytes(c));
}

// Writers only: puts (index, value) in a cell not yet published.
template <class V>
void place(FallbackCells<V>* c, uint32_t index, V value, std::memory_order order) {
    const uint32_t mask = c->capacity - 1;
    uint32_t i = fallback_home(index, c->shift);
    while (c->cells[i].index.load(std::memory_order_relaxed) != kEmptyCell) i = (i + 1) & mask;
    c->cells[i].value.store(value, std::memory_order_relaxed);
    c->cells[i].index.store(index, order);
}

// Under the key's lock: rebuilt without dead cells, with room for one more element at a load of
// at most 1/2, published, and the old cells retired.
template <class V>
FallbackCells<V>* rebuild(FallbackEntry<V>& e, FallbackCells<V>* old) {
    const uint32_t live = e.live.load(std::memory_order_relaxed);
    uint32_t capacity = 16;
    while ((static_cast<uint64_t>(live) + 1) * 2 > capacity) capacity *= 2;
    FallbackCells<V>* c = new_cells<V>(capacity);
    if (old != nullptr) {
        for (uint32_t i = 0; i < old->capacity; ++i) {
            const uint32_t at = old->cells[i].index.load(std::memory_order_relaxed);
            if (at < kDeadCell) place(c, at, old->cells[i].value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
    e.used = live;
    e.cells.store(c, std::memory_order_release);
    retire_cells(old);
    return c;
}

}  // namespace fallback_detail

// The key's entry, made if absent: the table's lock is taken only to
// insert one (in the lock order, inside the key's lock).
template <class V>
[[gnu::noinline]] FallbackEntry<V>& insert_fallback_entry(FallbackTable<V>& f, ArrayKey key) {
    Hold h(f.lock);
    if (FallbackEntry<V>* e = find_fallback_entry(f, key)) return *e;
    return *read_map_insert(f.arrays.map, key, [](ArrayKey k) { return read_hash(k); }, [](FallbackEntry<V>&) {});
}

template <class V>
inline FallbackEntry<V>& fallback_entry(FallbackTable<V>& f, ArrayKey key) {
    if (FallbackEntry<V>* e = find_fallback_entry(f, key)) return *e;
    return insert_fallback_entry(f, key);
}

// Under the key's lock: adds element `index`, which the entry's array does
// not hold.
template <class V>
[[gnu::noinline]] void add_fallback(FallbackArrays<V>& arrays, FallbackEntry<V>& e, int32_t index, V value) {
    FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed);
    // Grows at a load of 3/4, dead cells included: a probe always ends.
    if (c == nullptr || (static_cast<uint64_t>(e.used) + 1) * 4 > static_cast<uint64_t>(c->capacity) * 3) {
        c = fallback_detail::rebuild(e, c);
    }
    fallback_detail::place(c, static_cast<uint32_t>(index), value, std::memory_order_release);
    ++e.used;
    if (e.live.fetch_add(1, std::memory_order_release) == 0) arrays.with_elements.fetch_add(1, std::memory_order_relaxed);
}

// Under the key's lock: stores element `index` (non-negative) of the
// entry's array; an element held already changes in place.
template <class V>
inline void put_fallback(FallbackArrays<V>& arrays, FallbackEntry<V>& e, int32_t index, V value) {
    if (FallbackCell<V>* cell = find_fallback_cell(e.cells.load(std::memory_order_relaxed), index)) {
        cell->value.store(value, std::memory_order_relaxed);
        return;
    }
    add_fallback(arrays, e, index, value);
}

// Under the key's lock: calls copy(index, value) for each element of key
// below `below`, and keeps them. Migration copies first and removes the
// elements once the binding that holds the copies is published, so that a
// load finds each element in one place or the other.
template <class V, class Copy>
void copy_fallback_below(const FallbackTable<V>& f, ArrayKey key, uint64_t below, Copy&& copy) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    const FallbackCells<V>* c = e != nullptr ? e->cells.load(std::memory_order_relaxed) : nullptr;
    if (c == nullptr) return;
    for (uint32_t i = 0; i < c->capacity; ++i) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
        if (at < kDeadCell && at < below) copy(static_cast<int32_t>(at), c->cells[i].value.load(std::memory_order_relaxed));
    }
}

// Under the key's lock (and the table's, as provisioning takes them): calls
// take(index, value) for each element of key below `below` and removes it.
// Returns whether elements remain.
template <class V, class Take>
bool take_fallback_below(FallbackTable<V>& f, ArrayKey key, uint64_t below, Take&& take) {
    FallbackEntry<V>* e = find_fallback_entry(f, key);
    if (e == nullptr) return false;
    FallbackCells<V>* c = e->cells.load(std::memory_order_relaxed);
    if (c == nullptr) return false;
    uint32_t live = e->live.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < c->capacity && live != 0; ++i) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
        if (at >= kDeadCell || at >= below) continue;
        take(static_cast<int32_t>(at), c->cells[i].value.load(std::memory_order_relaxed));
        c->cells[i].index.store(kDeadCell, std::memory_order_release);
        --live;
    }
    e->live.store(live, std::memory_order_release);
    if (live == 0) {
        f.arrays.with_elements.fetch_sub(1, std::memory_order_relaxed);
        e->used = 0;
        e->cells.store(nullptr, std::memory_order_release);
        fallback_detail::retire_cells(c);
    }
    return live != 0;
}

// Under the key's lock: how many elements the key's array holds.
template <class V>
size_t fallback_size(const FallbackTable<V>& f, ArrayKey key) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    return e == nullptr ? 0 : e->live.load(std::memory_order_relaxed);
}

}  // namespace vd
