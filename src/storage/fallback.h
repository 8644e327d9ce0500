// The fallback element tables: elements of arrays without a binding of
// their type, kept per array, read without a lock.
//
// Each array that ever held a fallback element has an entry (in a ReadMap,
// so it never moves or dies) with two parts:
//  - a block: library-owned, zero-filled storage of the array's first
//    `size` elements (a power of two, at least kMinBlock), where an element
//    never stored reads 0. The registered table offers it in the key's slot
//    while the key has no binding (arrays.h), so loads and in-range stores
//    take the bound fast path: stores into it are lock-free atomic writes in
//    a read section, as into bound storage. A block is not a binding: the
//    key's registered entry keeps data null.
//  - cells: an open-addressing table of (index, value) pairs, linear
//    probing, for indices at or past the block's size (sparse use).
// A store past the block grows it (to a power of two that holds the index,
// block_growth) while the grown block has at most kFreeBlock elements or at
// least a quarter of it would be held, else puts the element in a cell:
// dense arrays cost 4 to 16 bytes an element (i32), sparse ones a cell each.
//
// The writers of one array's elements (every store that is not a fast one,
// growth, migration) hold that array's key lock of the table's own type
// (key_lock<V>, storage/arrays.h), so stores to different arrays run side by
// side; the table's lock only orders the insertion of new entries. Growing
// the block also holds the registered table's lock, which writes the slot:
// the slot is closed and the sections waited for (begin_copy's step), so
// every fast store under way has landed; then the old block and the cells
// below the new size are copied, the new block published (entry, then slot)
// and only then the copied cells removed, so that a reader finds each
// element in the old place or the new: one that misses a cell looks at the
// block again. A cell's index goes from empty to an index once (after its
// value is written, release), and from that index to a tombstone when the
// element leaves (growth, migration); a value changes in place. Replaced
// blocks and cells are retired (core/reclaim.h), so a reader inside a read
// section never sees freed memory. Tombstones are dropped when the cells are
// rebuilt.
//
// Which elements a block holds: those stored with any bit set (an element
// stored as 0 is one never stored). Migration, which
// zeroes what it took, drops a block left without any.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

inline constexpr uint32_t kMinBlock = 64;
inline constexpr uint32_t kFreeBlock = 64;       // grown up to this size whatever is held
inline constexpr uint32_t kMaxBlock = 1u << 30;  // slot counts hold 31 bits

// The elements follow the header; the slot offers elements() and size.
template <class V>
struct alignas(16) FallbackBlock {
    uint32_t size;
    V* elements() { return reinterpret_cast<V*>(this + 1); }
    const V* elements() const { return reinterpret_cast<const V*>(this + 1); }
};

template <class V>
struct FallbackEntry {
    ArrayKey key{};
    std::atomic<FallbackBlock<V>*> block{nullptr};
    std::atomic<FallbackCells<V>*> cells{nullptr};
    std::atomic<uint32_t> live{0};  // elements held in cells
    uint32_t used = 0;              // live and dead cells; the key's writers only, from here on
    uint32_t held = 0;              // elements the block was known to hold when it grew
    uint32_t scan_wait = 0;         // stores past the block before the next count of it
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

// Block elements are read and written as single atomic accesses: fast
// stores write them beside the readers.
template <class V>
inline V block_read(const FallbackBlock<V>* b, uint32_t i) {
    return std::atomic_ref<V>(const_cast<V&>(b->elements()[i])).load(std::memory_order_relaxed);
}
template <class V>
inline void block_write(FallbackBlock<V>* b, uint32_t i, V value) {
    std::atomic_ref<V>(b->elements()[i]).store(value, std::memory_order_relaxed);
}

// Whether a block element holds a value: any bits set (-0.0 included), so
// that what migration copies is exactly what was stored.
template <class V>
inline bool is_held(V v) {
    if constexpr (sizeof(V) == 8) {
        return std::bit_cast<uint64_t>(v) != 0;
    } else if constexpr (sizeof(V) == 4) {
        return std::bit_cast<uint32_t>(v) != 0;
    } else {
        return v != V{};
    }
}

template <class V>
inline bool holds_elements(const FallbackEntry<V>& e) {
    return e.block.load(std::memory_order_acquire) != nullptr || e.live.load(std::memory_order_acquire) != 0;
}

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

// Element `index` (non-negative) of the entry's array into out; false when
// it is not held (out is then 0). Under the key's lock or inside a read
// section. A cell missed while a growth moved it into a new block is found
// there on a second look.
template <class V>
inline bool find_in_entry(const FallbackEntry<V>& e, int32_t index, V& out) {
    const auto i = static_cast<uint32_t>(index);
    for (;;) {
        const FallbackBlock<V>* b = e.block.load(std::memory_order_acquire);
        if (b != nullptr && i < b->size) {
            out = block_read(b, i);
            return is_held(out);
        }
        if (const FallbackCell<V>* cell = find_fallback_cell(e.cells.load(std::memory_order_acquire), index)) {
            out = cell->value.load(std::memory_order_relaxed);
            return true;
        }
        if (e.block.load(std::memory_order_acquire) == b) return false;
    }
}

// Element `index` of key into out, if held. Under the key's lock or inside
// a read section.
template <class V>
inline bool find_fallback(const FallbackTable<V>& f, ArrayKey key, int32_t index, V& out) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    return e != nullptr && find_in_entry(*e, index, out);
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
    return e != nullptr && holds_elements(*e);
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

template <class V>
size_t block_bytes(uint32_t size) {
    return sizeof(FallbackBlock<V>) + size_t{size} * sizeof(V);
}

template <class V>
FallbackBlock<V>* new_block(uint32_t size) {
    auto* b = static_cast<FallbackBlock<V>*>(::operator new(block_bytes<V>(size)));
    b->size = size;
    std::memset(static_cast<void*>(b->elements()), 0, size_t{size} * sizeof(V));
    return b;
}

template <class V>
void retire_block(FallbackBlock<V>* b) {
    if (b != nullptr) retire(b, [](void* p) { ::operator delete(p); }, block_bytes<V>(b->size));
}

// Elements of the block held, below `below`; under the key's lock (fast
// stores may add more meanwhile).
template <class V>
uint32_t block_held(const FallbackBlock<V>* b, uint64_t below = UINT64_MAX) {
    if (b == nullptr) return 0;
    uint32_t n = 0;
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(b->size, below));
    for (uint32_t i = 0; i < end; ++i) n += is_held(block_read(b, i)) ? 1 : 0;
    return n;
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

// Under the key's lock: tombstones the cells below `below`, calling
// take(index, value) for each; answers how many are left.
template <class V, class Take>
uint32_t take_cells_below(FallbackEntry<V>& e, uint64_t below, Take&& take) {
    FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed);
    uint32_t live = e.live.load(std::memory_order_relaxed);
    if (c == nullptr) return live;
    for (uint32_t i = 0; i < c->capacity && live != 0; ++i) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
        if (at >= kDeadCell || at >= below) continue;
        take(at, c->cells[i].value.load(std::memory_order_relaxed));
        c->cells[i].index.store(kDeadCell, std::memory_order_release);
        --live;
    }
    e.live.store(live, std::memory_order_release);
    if (live == 0) {
        e.used = 0;
        e.cells.store(nullptr, std::memory_order_release);
        retire_cells(c);
    }
    return live;
}

// Cells below `below`; under the key's lock.
template <class V>
uint32_t cells_below(const FallbackEntry<V>& e, uint64_t below) {
    const FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed);
    if (c == nullptr) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < c->capacity; ++i) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
        n += at < kDeadCell && at < below ? 1 : 0;
    }
    return n;
}

}  // namespace fallback_detail

// The size of the block that would hold element `index`; 0 past kMaxBlock.
inline uint32_t block_size_for(uint32_t index) {
    if (index >= kMaxBlock) return 0;
    return std::max(kMinBlock, std::bit_ceil(index + 1));
}

// Under the key's lock, for element `index` past the entry's block: the size
// the block should grow to so as to hold it, 0 for a cell instead. At least
// four times the old size when a quarter of that would be held (each growth
// waits for the readers: dense arrays grow a few times only), else just
// large enough when a quarter of that would be held or it has at most
// kFreeBlock elements. Counting what the block holds reads all of it, so
// after a count that said no, the next (block size + cells) / 32 stores past
// the block go uncounted.
template <class V>
uint32_t block_growth(FallbackEntry<V>& e, uint32_t index) {
    const uint32_t fit = block_size_for(index);
    if (fit == 0) return 0;
    const FallbackBlock<V>* b = e.block.load(std::memory_order_relaxed);
    const uint64_t have = b != nullptr ? b->size : 0;
    const auto wide = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(fit, have * 4), kMaxBlock));
    const uint32_t small = fit <= kFreeBlock ? fit : 0;
    const uint64_t cells = e.live.load(std::memory_order_relaxed);
    const uint64_t most = have + cells + 1;  // held, the new element included, at most
    if ((uint64_t{e.held} + 1) * 4 >= wide) return wide;
    if (most * 4 < fit) return small;
    if (most * 4 < wide && small != 0) return small;
    if (e.scan_wait > 0) {
        --e.scan_wait;
        return small;
    }
    const uint64_t in_block = std::max<uint64_t>(e.held, fallback_detail::block_held(b));
    if ((in_block + fallback_detail::cells_below(e, wide) + 1) * 4 >= wide) return wide;
    if (small != 0 || (in_block + fallback_detail::cells_below(e, fit) + 1) * 4 >= fit) return fit;
    const FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed);
    e.scan_wait = static_cast<uint32_t>((have + (c != nullptr ? c->capacity : 0)) / 32);
    return 0;
}

// Under the key's lock, with the fast stores into the old block settled
// (the slot closed and the sections waited for): a block of `size` holding
// the old block's elements, the cells below size and (index, value);
// published in the entry, then the moved cells removed and the old block
// retired. The caller offers it in the slot.
template <class V>
FallbackBlock<V>* grow_block(FallbackArrays<V>& arrays, FallbackEntry<V>& e, uint32_t size, uint32_t index, V value) {
    FallbackBlock<V>* old = e.block.load(std::memory_order_relaxed);
    const bool had = holds_elements(e);
    FallbackBlock<V>* b = fallback_detail::new_block<V>(size);
    uint32_t held = 0;
    if (old != nullptr) {
        for (uint32_t i = 0; i < old->size; ++i) {
            const V v = block_read(old, i);
            b->elements()[i] = v;
            held += is_held(v) ? 1 : 0;
        }
    }
    if (FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed)) {
        for (uint32_t i = 0; i < c->capacity; ++i) {
            const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
            if (at < kDeadCell && at < size) {
                b->elements()[at] = c->cells[i].value.load(std::memory_order_relaxed);
                ++held;
            }
        }
    }
    b->elements()[index] = value;
    e.held = std::max(held + 1, e.held);
    e.scan_wait = 0;
    e.block.store(b, std::memory_order_release);
    fallback_detail::take_cells_below(e, size, [](uint32_t, V) {});
    fallback_detail::retire_block(old);
    if (!had) arrays.with_elements.fetch_add(1, std::memory_order_relaxed);
    return b;
}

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

// Under the key's lock: adds element `index` (past the block) as a cell,
// which the entry's array does not hold.
template <class V>
[[gnu::noinline]] void add_fallback(FallbackArrays<V>& arrays, FallbackEntry<V>& e, int32_t index, V value) {
    FallbackCells<V>* c = e.cells.load(std::memory_order_relaxed);
    // Grows at a load of 3/4, dead cells included: a probe always ends.
    if (c == nullptr || (static_cast<uint64_t>(e.used) + 1) * 4 > static_cast<uint64_t>(c->capacity) * 3) {
        c = fallback_detail::rebuild(e, c);
    }
    const bool had = holds_elements(e);
    fallback_detail::place(c, static_cast<uint32_t>(index), value, std::memory_order_release);
    ++e.used;
    e.live.fetch_add(1, std::memory_order_release);
    if (!had) arrays.with_elements.fetch_add(1, std::memory_order_relaxed);
}

// Under the key's lock: stores element `index` (non-negative) of the
// entry's array into its block or a cell it has; false when it has
// neither, and the element is then the caller's to add.
template <class V>
inline bool put_held(FallbackEntry<V>& e, int32_t index, V value) {
    const auto i = static_cast<uint32_t>(index);
    if (FallbackBlock<V>* b = e.block.load(std::memory_order_relaxed); b != nullptr && i < b->size) {
        block_write(b, i, value);
        return true;
    }
    if (FallbackCell<V>* cell = find_fallback_cell(e.cells.load(std::memory_order_relaxed), index)) {
        cell->value.store(value, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// Under the key's lock: calls copy(index, value) for each element of key
// below `below`, and keeps them. Migration copies first and removes the
// elements once the binding that holds the copies is published, so that a
// load finds each element in one place or the other. The block's fast
// stores must be settled first (its slot closed and waited for).
template <class V, class Copy>
void copy_fallback_below(const FallbackTable<V>& f, ArrayKey key, uint64_t below, Copy&& copy) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    if (e == nullptr) return;
    if (const FallbackBlock<V>* b = e->block.load(std::memory_order_relaxed)) {
        const auto end = static_cast<uint32_t>(std::min<uint64_t>(b->size, below));
        for (uint32_t i = 0; i < end; ++i) {
            if (const V v = block_read(b, i); is_held(v)) copy(static_cast<int32_t>(i), v);
        }
    }
    const FallbackCells<V>* c = e->cells.load(std::memory_order_relaxed);
    if (c == nullptr) return;
    for (uint32_t i = 0; i < c->capacity; ++i) {
        const uint32_t at = c->cells[i].index.load(std::memory_order_relaxed);
        if (at < kDeadCell && at < below) copy(static_cast<int32_t>(at), c->cells[i].value.load(std::memory_order_relaxed));
    }
}

// Under the key's lock (and the table's, as provisioning takes them), with
// the key bound and its slot offering the binding: calls take(index, value)
// for each element of key below `below` and removes it (block elements are
// zeroed; a block left without elements is dropped). Returns whether
// elements remain.
template <class V, class Take>
bool take_fallback_below(FallbackTable<V>& f, ArrayKey key, uint64_t below, Take&& take) {
    FallbackEntry<V>* e = find_fallback_entry(f, key);
    if (e == nullptr || !holds_elements(*e)) return false;
    if (FallbackBlock<V>* b = e->block.load(std::memory_order_relaxed)) {
        const auto end = static_cast<uint32_t>(std::min<uint64_t>(b->size, below));
        for (uint32_t i = 0; i < end; ++i) {
            if (const V v = block_read(b, i); is_held(v)) {
                take(static_cast<int32_t>(i), v);
                block_write(b, i, V{});
            }
        }
        e->held = 0;
        if (fallback_detail::block_held(b) == 0) {
            e->block.store(nullptr, std::memory_order_release);
            fallback_detail::retire_block(b);
        }
    }
    fallback_detail::take_cells_below(*e, below, [&](uint32_t index, V v) { take(static_cast<int32_t>(index), v); });
    const bool left = holds_elements(*e);
    if (!left) f.arrays.with_elements.fetch_sub(1, std::memory_order_relaxed);
    return left;
}

// Under the key's lock: how many elements the key's array holds.
template <class V>
size_t fallback_size(const FallbackTable<V>& f, ArrayKey key) {
    const FallbackEntry<V>* e = find_fallback_entry(f, key);
    if (e == nullptr) return 0;
    return fallback_detail::block_held(e->block.load(std::memory_order_relaxed)) + e->live.load(std::memory_order_relaxed);
}

}  // namespace vd
