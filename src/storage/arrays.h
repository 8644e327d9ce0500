// Array globals: the registered, owned and fallback array tables, and the
// host's registration of its own memory.
//
// Invariants: an owned vector of a key always has a binding to its storage in
// the registered table of the same type; among u8, u16 and i32 a key lives in
// at most one type's tables. Element access reads only the registered and
// fallback tables.
//
// Element loads read the registered tables without their locks, inside a
// read section (core/reclaim.h). A binding is written in place under a
// sequence count (BindingEntry), so a load copies it whole or tries again.
// Owned storage that a rebinding, eviction or growth lets go is retired,
// never freed at once, so a load that found it reads intact memory until its
// section ends. Host memory cannot be retired: a registration or eviction
// that unbinds it waits for the open sections before it returns, so that no
// load reads it afterwards, as under the lock. Whoever changes a binding
// holds the registered table's lock and the key's lock (KeyLocks).
//
// Element stores into bound storage take no lock either: a store runs in a
// read section, so the waits and retirements above cover its write as they
// cover a load's read, and it writes atomically. What a section cannot cover
// is a writer that copies elements into new storage (growth): a store that
// lands in the old storage after the copy read that element would be lost.
// So a copying writer announces itself (begin_copy: kStoresFree cleared,
// then a process-wide barrier) before it reads, and a store reads the
// binding's word again after its write; if it changed and the key's storage
// is now a provisioned copy, the store is done again there under the key's
// lock (store_again_after_copy in elements.cpp). The barrier plays the part
// of the store-load fence that the store itself then does without. Runs of
// stores, and stores the fast path leaves, still take the key's lock.
//
// The i32 entry of a key that was ever bound as u8 or u16 leads to that
// type's entry (narrow), so the i32 element operations, which serve all
// three, find any of the key's integer bindings with one lookup.
#pragma once

#include <atomic>
#include <cstdint>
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
// who holds the table's lock and the key's, changes it), so that readers take
// a consistent copy without a lock and a rebinding allocates nothing. The
// count shares one word with the sequence (counts come from 32-bit lengths,
// so they fit in 31 bits), so a copy is three loads. The count reads 0 while
// unbound and while a writer is at work, so that hot paths test one thing:
// index < count. Bit 31 of the word (kStoresFree) is set while element
// stores may go without the key's lock, and clear from begin_copy on.
template <class E>
struct BindingEntry;

template <class E>
struct alignas(64) BindingEntry {  // a line each: rebinding one key disturbs no reader of another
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
inline constexpr uint64_t kStoresFree = uint64_t{1} << 31;
inline constexpr uint64_t kCountMask = kStoresFree - 1;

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

// Under the table's lock and the key's: the one writer of the entry.
template <class E>
void write_binding(BindingEntry<E>& e, E* data, uint64_t count, bool provisioned) {
    if (count > kCountMask) fatal_error("array binding count exceeds 31 bits");
    const uint64_t seq = e.seq_count.load(std::memory_order_relaxed) >> 32;
    e.seq_count.store((seq + 1) << 32, std::memory_order_relaxed);  // count 0: hot paths step aside
    e.data.store(data, std::memory_order_release);
    e.provisioned.store(provisioned, std::memory_order_release);
    e.seq_count.store(((seq + 2) << 32) | kStoresFree | count, std::memory_order_release);
}

// Under the table's lock and the key's, before a writer reads the elements
// of the bound storage to copy them into new storage, which write_binding
// then binds. Clearing kStoresFree sends new stores to the key's lock, and
// the barrier settles the stores already under way: each one's write is
// visible to the copy that follows, or else its second read of the word,
// which comes after its write, sees the flag clear, and it is done again
// under the lock. Loads go on reading the old storage meanwhile.
template <class E>
void begin_copy(BindingEntry<E>& e) {
    const uint64_t w = e.seq_count.load(std::memory_order_relaxed);
    e.seq_count.store(w & ~kStoresFree, std::memory_order_seq_cst);
    platform::process_wide_barrier();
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
