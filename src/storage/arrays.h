// Array globals: the registered, owned and fallback array tables, and the
// host's registration of its own memory.
//
// Invariants: an owned vector of a key always has a binding to its storage in
// the registered table of the same type; among u8, u16 and i32 a key lives in
// at most one type's tables. Element access reads only the registered and
// fallback tables.
//
// Element loads read the registered tables without their locks, inside a
// read section (core/reclaim.h). Each key's binding is kept twice: in its
// entry (BindingEntry, under a sequence count, read whole by slow paths and
// writers) and inline in the key's slot of the map (FastBinding: data and
// count, no sequence), which the fast paths of loads and stores read after
// one bounded lookup (binding_map.h). A writer zeroes the slot's count,
// waits for the open sections if the storage changes (or is about to be
// copied), rewrites the entry, then publishes the slot's data and count
// (release): a fast reader sees a count with the data that came with it, or
// 0 and takes the entry's way. Owned storage that a rebinding, eviction or
// growth lets go is retired, never freed at once, so a load that found it
// reads intact memory until its section ends. Host memory cannot be
// retired: a registration or eviction that unbinds it waits for the open
// sections before it returns, so that no load reads it afterwards, as under
// the lock. Whoever changes a binding holds the registered table's lock and
// the key's lock (KeyLocks), and has no section open.
//
// Element stores into bound storage take no lock either: a store runs in a
// read section and writes atomically, so the waits and retirements above
// cover its write as they cover a load's read. A writer that copies
// elements into new storage (growth) closes the slot first and waits
// (begin_copy): each store under way has ended, and its write is visible to
// the copy; stores that find the slot closed take the key's lock, which the
// copier holds until the new binding is published. Runs of stores, and
// stores the fast path leaves, take the key's lock too.
//
// A key without a binding of its type may have a fallback block
// (fallback.h): its slot then offers the block (data, size) as it would a
// binding, so fallback loads and in-range stores take the same fast paths,
// while the entry's data stays null (the key is not bound: every question
// about bindings answers as without the block). The slot offers a block only
// while the key has no binding (an i32 key none of u8 or u16 either: a
// narrow binding takes the i32 slot over, closing it and waiting as any
// binding change does); it is offered and withdrawn by the
// same steps as a binding, under the same locks: a binding made for the key
// closes the slot and waits for the sections before the block's elements
// are migrated (provisioning) or left hidden (registration), and a block's
// growth closes it and waits before copying, as begin_copy does.
//
// The i32 entry of a key that was ever bound as u8 or u16 leads to that
// type's entry (narrow), so the i32 element operations, which serve all
// three, find any of the key's integer bindings with one lookup. The key's
// i32 slot offers a u8 or u16 binding to the i32 fast paths too (a narrow
// word beside the i32 count, read only once the count turns a load away),
// while the key has no i32 binding: every writer of the key's i32, u8 and
// u16 bindings changes that slot under the i32 table's lock, with the same
// close / wait / publish steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/reclaim.h"
#include "storage/binding_map.h"
#include "storage/fallback.h"
#include "storage/tables.h"

namespace vd {

// Where an array's elements are: host memory or an owned vector's storage.
// data is null for "no binding" wherever a binding is answered by value.
template <class E>
struct ArrayBinding {
    E* data;
    uint64_t count;
    bool provisioned = false;  // made by provisioning: exactly an owned vector's storage and length
};

// Library-owned storage; its size is the element count the binding offers.
template <class E>
using OwnedArray = std::vector<E>;

// The registered E array table's entry of a key that was once bound (or
// provisioned); it never goes away, and data is null while unbound. The
// binding is written in place under a sequence count (odd while a writer,
// who holds the table's lock and the key's, changes it), so that readers
// other than the fast paths take a consistent copy without a lock and a
// rebinding allocates nothing. The count shares one word with the sequence
// (counts come from 32-bit lengths, so they fit in 31 bits), so a copy is
// three loads. The count reads 0 while unbound and while a writer is at
// work.
template <class E>
struct BindingEntry;

// The binding as the element fast paths read it, beside the key in the map's
// slot (binding_map.h): no entry to reach and no sequence to check. count
// is the element count (of the binding, or of the fallback block offered
// while there is none), 0 while neither is offered, while a writer changes the binding
// and while it copies the elements (loads and stores alike then take the
// entry's way, stores under the key's lock): a writer zeroes it, waits for the open
// sections (wait_for_readers) if the storage changes, writes the new data,
// then publishes the count (release). So a reader that saw a count sees the
// data that came with it: one that read the count before the zero is waited
// for before the data changes. Written under the table's lock and the key's.
template <class E>
struct FastBinding {
    std::atomic<E*> data{nullptr};
    std::atomic<uint32_t> count{0};
};

// The i32 slot also offers the key's u8 or u16 binding while it has no i32
// one: then count is 0, data is the narrow storage and narrow its word
// (narrow_word); at most one of count and narrow is non-zero. Both are
// zeroed before data changes and published after it, as count alone is.
template <>
struct FastBinding<int32_t> {
    std::atomic<void*> data{nullptr};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> narrow{0};  // in the slot's padding: the slot stays 32 bytes
};

// A u8 or u16 binding's count, with the top bit set for u16: a u8 word is
// compared with the index as it is, the sign tells the widths apart; 0
// offers nothing.
inline constexpr uint32_t kNarrowU16 = uint32_t{1} << 31;
inline constexpr uint32_t narrow_word(uint64_t count, bool u16) { return static_cast<uint32_t>(count) | (u16 ? kNarrowU16 : 0u); }
[[gnu::always_inline]] inline bool narrow_is_u16(uint32_t word) { return static_cast<int32_t>(word) < 0; }
[[gnu::always_inline]] inline bool narrow_offers(uint32_t word, uint32_t i) { return i < (word & ~kNarrowU16); }

// Growth of the map (under the table's lock): the copy in the new array,
// then the old one closed, so that readers still there go the slow way.
template <class E>
void fast_move(FastBinding<E>& to, const FastBinding<E>& from) {
    to.data.store(from.data.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.count.store(from.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
template <class E>
void fast_close(FastBinding<E>& f) {
    f.count.store(0, std::memory_order_relaxed);
}
inline void fast_move(FastBinding<int32_t>& to, const FastBinding<int32_t>& from) {
    to.data.store(from.data.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.count.store(from.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.narrow.store(from.narrow.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
inline void fast_close(FastBinding<int32_t>& f) {
    f.count.store(0, std::memory_order_relaxed);
    f.narrow.store(0, std::memory_order_relaxed);
}

template <class E>
struct alignas(64) BindingEntry {  // a line each: rebinding one key disturbs no reader of another
    using Fast = FastBinding<E>;
    ArrayKey key;
    std::atomic<uint64_t> seq_count{0};  // sequence << 32 | element count
    std::atomic<E*> data{nullptr};
    // In the i32 entry only: the key's u8 and u16 entries, once made; set
    // once, before their first binding.
    std::atomic<BindingEntry<uint8_t>*> narrow_u8{nullptr};
    std::atomic<BindingEntry<uint16_t>*> narrow_u16{nullptr};
    std::atomic<bool> provisioned{false};
    // Whether the E fallback table may hold elements of this key (i32, f32,
    // f64): written under the key's lock, by stores that put elements there
    // and by provisioning's migration, so that provisioning that would
    // change nothing can tell without a lock.
    std::atomic<bool> fallback{false};
};

inline constexpr uint64_t kWriterAtWork = uint64_t{1} << 32;  // the sequence is odd
inline constexpr uint64_t kCountMask = (uint64_t{1} << 31) - 1;

// A consistent copy of the entry's binding (data null: none), or false when a
// writer was at work. The writer's release stores order its odd sequence
// before the new fields, so a copy that saw any new field sees the sequence
// changed.
template <class E>
inline bool try_read_binding(const BindingEntry<E>& e, ArrayBinding<E>& out) {
    const uint64_t w = e.seq_count.load(std::memory_order_acquire);
    out.data = e.data.load(std::memory_order_acquire);
    out.provisioned = e.provisioned.load(std::memory_order_acquire);
    out.count = w & kCountMask;
    return (w & kWriterAtWork) == 0 && e.seq_count.load(std::memory_order_relaxed) == w;
}

template <class E>
inline ArrayBinding<E> read_binding(const BindingEntry<E>& e) {
    ArrayBinding<E> b;
    while (!try_read_binding(e, b)) {
    }
    return b;
}

// The key's fast binding (FastBinding) in the registered E table's current
// array; under the table's lock, for a key that has an entry.
template <class E>
FastBinding<E>& fast_binding(ArrayKey key);

// Under the table's lock and the key's: closes the fast binding, and
// answers whether the sections that may still use what it offered must be
// waited for (wait_for_readers, which fences before it looks): when its
// storage is about to change (or, with `copy`, be copied: the stores they
// made are then visible to the copy, and new stores take the key's lock,
// which the writer holds). The caller's thread has no section open.
// (These steps take an access policy, so that the model test runs them:
// core/shared_access.h.)
template <class E, class A = SharedAccess>
bool close_fast_binding(FastBinding<E>& f, const void* next_data, bool copy) {
    if (A::load(f.count, std::memory_order_relaxed) == 0) return false;
    A::store(f.count, uint32_t{0}, std::memory_order_relaxed, Step::close_zero);
    return copy || A::load(f.data, std::memory_order_relaxed) != next_data;
}

// The wait of a change, when a close answered that it is needed.
template <class A = SharedAccess>
inline void wait_if(bool needed) {
    if (needed && A::kept(Step::close_wait)) A::wait_for_readers();
}

// The last step of a change: the data, then the count (release).
template <class E, class A = SharedAccess>
inline void publish_fast_binding(FastBinding<E>& f, E* data, uint32_t count) {
    A::store(f.data, data, std::memory_order_relaxed);
    A::store(f.count, count, std::memory_order_release, Step::publish_count);
}

// What a writer has the key's i32 slot offer: an i32 binding (count), a
// narrow one (narrow), or nothing (both 0).
struct SlotOffer {
    void* data = nullptr;
    uint32_t count = 0;
    uint32_t narrow = 0;
};

// Under the i32 table's lock: closes the key's i32 slot unless it offers
// `next` already, and answers whether the sections that may still use what
// it offered must be waited for: other storage, the same at another width,
// or a copy about to be made.
template <class A = SharedAccess>
inline bool close_i32_slot(FastBinding<int32_t>& f, const SlotOffer& next, bool copy) {
    const uint32_t count = A::load(f.count, std::memory_order_relaxed);
    const uint32_t narrow = A::load(f.narrow, std::memory_order_relaxed);
    if (count == 0 && narrow == 0) return false;
    const void* data = A::load(f.data, std::memory_order_relaxed);
    if (!copy && data == next.data && count == next.count && narrow == next.narrow) return false;
    A::store(f.count, uint32_t{0}, std::memory_order_relaxed, Step::close_zero);
    A::store(f.narrow, uint32_t{0}, std::memory_order_relaxed, Step::close_zero);
    const auto width = [](uint32_t c, uint32_t n) { return c != 0 ? 4u : n == 0 ? 0u : narrow_is_u16(n) ? 2u : 1u; };
    return copy || data != next.data || width(count, narrow) != width(next.count, next.narrow);
}

// After close_i32_slot (and its wait) and the entry's change: data first,
// then the word that offers it (release).
template <class A = SharedAccess>
inline void publish_i32_slot(FastBinding<int32_t>& f, const SlotOffer& next) {
    if (next.count == 0 && next.narrow == 0) return;
    if (A::load(f.count, std::memory_order_relaxed) == next.count && A::load(f.narrow, std::memory_order_relaxed) == next.narrow) {
        return;  // left open
    }
    A::store(f.data, next.data, std::memory_order_relaxed);
    if (next.count != 0) {
        A::store(f.count, next.count, std::memory_order_release, Step::publish_count);
    } else {
        A::store(f.narrow, next.narrow, std::memory_order_release, Step::publish_count);
    }
}

template <class E>
inline constexpr bool kNarrow = std::is_same_v<E, uint8_t> || std::is_same_v<E, uint16_t>;

template <class E>
inline BindingMap<BindingEntry<E>>& registered_arrays();

// Under the i32 table's lock, for a u8 or u16 key (whose i32 entry exists):
// whether the key's binding of type E is the one its i32 slot offers, the
// first among i32, u8, u16 as the slow paths choose.
template <class E>
bool narrow_decides(ArrayKey key);

// The entry's fields, under the sequence count.
template <class E>
void write_entry(BindingEntry<E>& e, E* data, uint64_t count, bool provisioned) {
    const uint64_t seq = e.seq_count.load(std::memory_order_relaxed) >> 32;
    e.seq_count.store((seq + 1) << 32, std::memory_order_relaxed);  // count 0: hot paths step aside
    e.data.store(data, std::memory_order_release);
    e.provisioned.store(provisioned, std::memory_order_release);
    e.seq_count.store(((seq + 2) << 32) | count, std::memory_order_release);
}

// Under the table's lock and the key's: the one writer of the entry, and of
// its fast binding (closed first, published last). A u8 or u16 writer also
// takes the i32 table's lock (after its own locks, as binding_entry does)
// and changes the key's i32 slot when its type decides there: so every
// change of a narrow entry and of what the i32 slot offers is made under
// that lock.
template <class E>
void write_binding(BindingEntry<E>& e, E* data, uint64_t count, bool provisioned) {
    if (count > kCountMask) fatal_error("array binding count exceeds 31 bits");
    const bool offers = data != nullptr && count != 0;
    if constexpr (std::is_same_v<E, int32_t>) {
        FastBinding<int32_t>& f = fast_binding<int32_t>(e.key);
        const SlotOffer next = offers ? SlotOffer{data, static_cast<uint32_t>(count), 0} : SlotOffer{};
        wait_if(close_i32_slot(f, next, false));
        write_entry(e, data, count, provisioned);
        publish_i32_slot(f, next);
    } else {
        std::optional<Hold> wide_lock;
        FastBinding<int32_t>* wide = nullptr;
        SlotOffer next;
        if constexpr (kNarrow<E>) {
            wide_lock.emplace(registered_arrays<int32_t>().lock());
            if (narrow_decides<E>(e.key)) wide = &fast_binding<int32_t>(e.key);
            if (offers) next = {data, 0, narrow_word(count, std::is_same_v<E, uint16_t>)};
        }
        FastBinding<E>& f = fast_binding<E>(e.key);
        bool wait = close_fast_binding(f, data, false);
        if (wide != nullptr) wait |= close_i32_slot(*wide, next, false);
        wait_if(wait);
        write_entry(e, data, count, provisioned);
        if (offers) publish_fast_binding(f, data, static_cast<uint32_t>(count));
        if (wide != nullptr) publish_i32_slot(*wide, next);
    }
}

// Under the table's lock and the key's, before a writer reads the elements
// of the bound storage to copy them into new storage, which write_binding
// then binds. Closing the fast binding (and a narrow one's offer in the i32
// slot) sends new stores to the key's lock, and the wait settles the stores
// already under way: each one wrote inside its section, which has ended, so
// the copy sees its write. Loads go on reading the old storage through the
// entry meanwhile.
template <class E>
void begin_copy(BindingEntry<E>& e) {
    if constexpr (std::is_same_v<E, int32_t>) {
        wait_if(close_i32_slot(fast_binding<int32_t>(e.key), SlotOffer{}, true));
    } else {
        std::optional<Hold> wide_lock;
        bool wait = false;
        if constexpr (kNarrow<E>) {
            wide_lock.emplace(registered_arrays<int32_t>().lock());
            if (narrow_decides<E>(e.key)) wait = close_i32_slot(fast_binding<int32_t>(e.key), SlotOffer{}, true);
        }
        wait |= close_fast_binding(fast_binding<E>(e.key), nullptr, true);
        wait_if(wait);
    }
}

template <class E>
struct ArrayTables {
    Table<ArrayKey, OwnedArray<E>, ArrayKeyHash> owned;  // owned E array table
};

template <class E>
ArrayTables<E>& array_tables() {
    return process_wide<ArrayTables<E>>();
}

// The registered E array table, read on every element load and store.
template <class E>
inline constinit BindingMap<BindingEntry<E>> g_registered_arrays;

template <class E>
inline BindingMap<BindingEntry<E>>& registered_arrays() {
    return g_registered_arrays<E>;
}

// The key's entry in the registered E table, null when it has none: the one
// lookup of every path, fast or slow (binding_map.h).
template <class E>
[[gnu::always_inline]] inline BindingEntry<E>* find_entry(ArrayKey key) {
    return binding_find(g_registered_arrays<E>, key.word());
}

// The key's slot, whose fast binding the element fast paths read.
template <class E>
using BindingSlot = typename BindingMap<BindingEntry<E>>::Slot;
template <class E>
[[gnu::always_inline]] inline const BindingSlot<E>* find_slot(int32_t id, int32_t field) {
    return binding_find_slot(g_registered_arrays<E>, ArrayKey{id, field}.word());
}

template <class E, class Hit, class Miss>
[[gnu::always_inline]] inline decltype(auto) visit_slot(int32_t id, int32_t field, Hit&& hit, Miss&& miss) {
    return binding_visit(g_registered_arrays<E>, ArrayKey{id, field}.word(), hit, miss);
}

template <class E>
FastBinding<E>& fast_binding(ArrayKey key) {
    return binding_find_slot(g_registered_arrays<E>, key.word())->fast;
}

template <class E>
bool narrow_decides(ArrayKey key) {
    const BindingEntry<int32_t>* wide = find_entry<int32_t>(key);
    if (read_binding(*wide).data != nullptr) return false;
    if constexpr (std::is_same_v<E, uint16_t>) {
        const BindingEntry<uint8_t>* n8 = wide->narrow_u8.load(std::memory_order_acquire);
        if (n8 != nullptr && read_binding(*n8).data != nullptr) return false;
    }
    return true;
}

// The key locks of the registered E array table (KeyLocks, tables.h): an
// element store into bound storage holds its key's lock, and so does every
// change of a binding, inside the table's lock.
template <class E>
inline constinit KeyLocks g_array_key_locks;

template <class E>
inline KeyLock& key_lock(ArrayKey key) {
    return g_array_key_locks<E>.at(KeyLocks::index_of(binding_hash(key.word())));
}

// Under the registered E array table's lock: the key's entry, made if absent.
// A new u8 or u16 entry is linked from the key's i32 entry (made if absent,
// under the i32 table's lock, which comes after the u8 and u16 tables' locks
// and key locks) before it can hold a binding.
template <class E>
BindingEntry<E>& binding_entry(ArrayKey key) {
    if (BindingEntry<E>* e = find_entry<E>(key)) return *e;
    BindingEntry<E>* e = binding_insert(registered_arrays<E>(), key, [](BindingEntry<E>&) {});
    if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, uint16_t>) {
        Hold h(registered_arrays<int32_t>().lock());
        BindingEntry<int32_t>& wide = binding_entry<int32_t>(key);
        if constexpr (std::is_same_v<E, uint8_t>) {
            wide.narrow_u8.store(e, std::memory_order_release);
        } else {
            wide.narrow_u16.store(e, std::memory_order_release);
        }
    }
    return *e;
}

// Under the table's lock and the key's, for a key without a binding: closes
// the slot if it offers the key's fallback block, and waits for the sections
// that may still use it, so that the block's elements are settled (to be
// copied, migrated or hidden). The caller has no section open. A narrow
// binding the i32 slot offers stays.
template <class E>
void withdraw_block(BindingEntry<E>& e) {
    if (e.data.load(std::memory_order_relaxed) != nullptr) return;
    FastBinding<E>& f = fast_binding<E>(e.key);
    if (f.count.load(std::memory_order_relaxed) == 0) return;
    bool wait;
    if constexpr (std::is_same_v<E, int32_t>) {
        wait = close_i32_slot(f, SlotOffer{}, true);
    } else {
        wait = close_fast_binding(f, nullptr, true);
    }
    if (wait) wait_for_readers();
}

// Under the table's lock and the key's: offers the key's fallback block of
// `size` elements at data in its slot, unless the key has a binding (for
// i32: a u8 or u16 one too, whose writers change the i32 slot under the i32
// table's lock, held here).
template <class E>
void offer_block(BindingEntry<E>& e, E* data, uint32_t size) {
    if (e.data.load(std::memory_order_acquire) != nullptr) return;
    if constexpr (std::is_same_v<E, int32_t>) {
        const BindingEntry<uint8_t>* n8 = e.narrow_u8.load(std::memory_order_acquire);
        const BindingEntry<uint16_t>* n16 = e.narrow_u16.load(std::memory_order_acquire);
        if ((n8 != nullptr && n8->data.load(std::memory_order_acquire) != nullptr) ||
            (n16 != nullptr && n16->data.load(std::memory_order_acquire) != nullptr)) {
            return;
        }
    }
    FastBinding<E>& f = fast_binding<E>(e.key);
    f.data.store(data, std::memory_order_relaxed);
    f.count.store(size, std::memory_order_release);
}

// Under the key's lock of type V, after putting an element of the key in
// the V fallback table: e is the key's entry in the registered V table,
// null when it has none (no entry is made while that lock is held).
template <class V>
void note_fallback_element(BindingEntry<V>* e) {
    if (e != nullptr && !e->fallback.load(std::memory_order_relaxed)) e->fallback.store(true, std::memory_order_release);
}

// The key's current binding (data null: none). Its elements may be read
// without the key's lock only inside a read section.
template <class E>
inline ArrayBinding<E> find_binding(ArrayKey key) {
    const BindingEntry<E>* e = find_entry<E>(key);
    return e != nullptr ? read_binding(*e) : ArrayBinding<E>{nullptr, 0};
}

// Whether the key has a binding.
template <class E>
inline bool is_bound(ArrayKey key) {
    const BindingEntry<E>* e = find_entry<E>(key);
    return e != nullptr && read_binding(*e).data != nullptr;
}

// Whether the key's binding is (data, count), read without the lock.
template <class E>
bool bound_exactly(ArrayKey key, const E* data, uint64_t count) {
    const ArrayBinding<E> b = find_binding<E>(key);
    return b.data == data && b.count == count && data != nullptr;
}

// The key's storage when it is bound with at least `at_least` elements, else
// null; read without the lock.
template <class E>
E* bound_storage(ArrayKey key, uint64_t at_least) {
    const ArrayBinding<E> b = find_binding<E>(key);
    return b.data != nullptr && b.count >= at_least ? b.data : nullptr;
}

// Calls f(const ArrayBinding<E>* binding) under the key's lock; binding is
// null when the key has none. The elements may be read or written through it
// until f returns (writes as atomic stores: write_element).
template <class E, class F>
decltype(auto) with_array_binding(ArrayKey key, F&& f) {
    HoldKey h(key_lock<E>(key));
    const ArrayBinding<E> b = find_binding<E>(key);
    return f(b.data != nullptr ? &b : static_cast<const ArrayBinding<E>*>(nullptr));
}

// An element of bound storage, read or written as one atomic access.
template <class E>
inline E read_element(const E* data, uint64_t index) {
    return std::atomic_ref<E>(const_cast<E&>(data[index])).load(std::memory_order_relaxed);
}
template <class E>
inline void write_element(E* data, uint64_t index, E value) {
    std::atomic_ref<E>(data[index]).store(value, std::memory_order_relaxed);
}

// Under the registered E array table's lock and the key's: binds key to
// (data, count) and answers the binding it replaced (data null when there
// was none).
template <class E>
ArrayBinding<E> set_binding(ArrayKey key, E* data, uint64_t count, bool provisioned = false) {
    BindingEntry<E>& e = binding_entry<E>(key);
    const ArrayBinding<E> was = read_binding(e);
    if (was.data != data || was.count != count || was.provisioned != provisioned) write_binding(e, data, count, provisioned);
    return was;
}

// Under the registered E array table's lock and the key's: unbinds key and
// answers the binding it removed (data null when there was none).
template <class E>
ArrayBinding<E> clear_binding(ArrayKey key) {
    BindingEntry<E>* e = find_entry<E>(key);
    if (e == nullptr) return {nullptr, 0};
    const ArrayBinding<E> was = read_binding(*e);
    if (was.data != nullptr) write_binding<E>(*e, nullptr, 0, false);
    return was;
}

// Whether replacing binding `was` by (data, count) lets go of host memory
// (not the storage of `owned`, which is retired instead): then the caller
// waits for the element loads that may still read it (wait_for_readers)
// before it returns, so that the host may reuse the memory at once, as
// registration allows.
template <class E>
bool lets_go_of_host_memory(const ArrayBinding<E>& was, const E* data, uint64_t count, const OwnedArray<E>* owned) {
    if (was.data == nullptr || (owned != nullptr && was.data == owned->data())) return false;
    return was.data != data || was.count > count;
}

// Owned storage that no binding names any more: freed once no reader can
// still be reading it.
template <class E>
void retire_storage(OwnedArray<E>&& storage) {
    if (storage.capacity() == 0) return;
    const size_t bytes = storage.capacity() * sizeof(E);
    retire_object(new OwnedArray<E>(std::move(storage)), bytes);
}

// For each integer type other than `keep` (u8, u16 or i32), in the order
// i32, u8, u16: drop the key's binding, then free its owned vector. Returns
// once no element load reads host memory that it unbound.
void evict_bound_int_arrays(ArrayKey key, ElementType keep);

// The common case inline: without a binding there is nothing to evict, since
// an owned vector always has one (but while an eviction or a provisioning is
// under way, which counts as after this one).
inline void evict_conflicting_int_arrays(GlobalId id, int32_t field, ElementType keep) {
    const ArrayKey key{id, field};
    if ((keep != ElementType::i32 && is_bound<int32_t>(key)) || (keep != ElementType::u8 && is_bound<uint8_t>(key)) ||
        (keep != ElementType::u16 && is_bound<uint16_t>(key))) {
        evict_bound_int_arrays(key, keep);
    }
}

}  // namespace vd
