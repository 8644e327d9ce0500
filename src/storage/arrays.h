// Array globals: the registered, owned and fallback array tables, and the
// host's registration of its own memory.
//
// Invariants: an owned vector of a key always has a binding to its storage in
// the registered table of the same type; among u8, u16 and i32 a key lives in
// at most one type's tables. Element access reads only the registered and
// fallback tables.
//
// Element loads read the registered tables without their locks, inside a
// read section (core/reclaim.h). A binding is an immutable record that a
// rebinding replaces; the old record, and owned storage that a rebinding,
// eviction or growth lets go, are retired, never freed at once, so a reader
// that found them keeps intact memory until its section ends. Host memory
// cannot be retired: a registration or eviction that unbinds it waits for the
// open sections before it returns, so that no load reads it afterwards, as
// under the lock. Writers of bindings and of elements still hold the
// registered table's lock; elements of bound storage are written with atomic
// stores, since loads run beside them. Element stores take only their key's
// lock (KeyLocks), which every change of that key's binding also holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/reclaim.h"
#include "storage/tables.h"

namespace vd {

// Where an array's elements are: host memory or an owned vector's storage.
template <class E>
struct ArrayBinding {
    E* data;
    uint64_t count;
    bool provisioned = false;  // made by provisioning: exactly an owned vector's storage and length
};

// Library-owned storage; its size is the element count the binding offers.
template <class E>
using OwnedArray = std::vector<E>;

// A key that was once bound (or provisioned) keeps its entry; binding is
// null while unbound.
template <class E>
struct BindingEntry {
    ArrayKey key;
    std::atomic<const ArrayBinding<E>*> binding{nullptr};
    // Whether the E fallback table may hold elements of this key (i32, f32,
    // f64): written under that table's lock, by stores that put elements
    // there and by provisioning's migration, so that provisioning that would
    // change nothing can tell without that lock.
    std::atomic<bool> fallback{false};
};

template <class E>
struct ArrayTables {
    Table<ArrayKey, OwnedArray<E>, ArrayKeyHash> owned;  // owned E array table
};

template <class E>
ArrayTables<E>& array_tables() {
    return process_wide<ArrayTables<E>>();
}

// The registered E array table, read on every element load.
template <class E>
inline constinit ReadTable<BindingEntry<E>> g_registered_arrays;

template <class E>
inline ReadTable<BindingEntry<E>>& registered_arrays() {
    return g_registered_arrays<E>;
}

// The key locks of the registered E array table (KeyLocks, tables.h): an
// element store into bound storage holds its key's lock, and so does every
// change of a binding, inside the table's lock.
template <class E>
inline constinit KeyLocks g_array_key_locks;

template <class E>
inline KeyLock& key_lock(ArrayKey key) {
    return g_array_key_locks<E>.at(KeyLocks::index_of(read_hash(key)));
}

// Under the registered E array table's lock: the key's entry, made if absent.
template <class E>
BindingEntry<E>& binding_entry(ArrayKey key) {
    ReadTable<BindingEntry<E>>& t = registered_arrays<E>();
    if (BindingEntry<E>* e = read_find(t, key)) return *e;
    return *read_insert(t, key, [](BindingEntry<E>&) {});
}

// Under the V fallback table's lock, after putting an element of key there.
template <class V>
void note_fallback_element(ArrayKey key) {
    if (BindingEntry<V>* e = read_find(registered_arrays<V>(), key)) e->fallback.store(true, std::memory_order_release);
}

// Fallback elements of arrays without a binding, grouped per array: one map
// of index -> value per ArrayKey. Values are held inline, and the number of
// an array's elements is its inner map's size. Inner maps are never empty.
template <class V>
using FallbackElements = HashMap<int32_t, V, IdHash>;

template <class V>
struct FallbackTable {
    platform::TableLock lock;
    HashMap<ArrayKey, FallbackElements<V>, ArrayKeyHash> arrays;
};

// The i32 table also holds the elements of unbound u8 and u16 arrays.
template <class V>
FallbackTable<V>& fallback_table() {
    return process_wide<FallbackTable<V>>();
}

// The key's current binding, or null. Without the table's lock the record
// may be dereferenced only inside a ReadSection.
template <class E>
inline const ArrayBinding<E>* find_binding(ArrayKey key) {
    const BindingEntry<E>* e = read_find(registered_arrays<E>(), key);
    return e != nullptr ? e->binding.load(std::memory_order_acquire) : nullptr;
}

// The same from the first probes only: null may also mean "look on".
template <class E>
[[gnu::always_inline]] inline const ArrayBinding<E>* find_binding_near(ArrayKey key) {
    const BindingEntry<E>* e = read_find_near(registered_arrays<E>(), key);
    return e != nullptr ? e->binding.load(std::memory_order_acquire) : nullptr;
}

// Whether the key's binding is (data, count), read without the lock.
template <class E>
bool bound_exactly(ArrayKey key, const E* data, uint64_t count) {
    ReadSection section;
    const ArrayBinding<E>* b = find_binding<E>(key);
    return b != nullptr && b->data == data && b->count == count;
}

// The key's storage when it is bound with at least `at_least` elements, else
// null; read without the lock.
template <class E>
E* bound_storage(ArrayKey key, uint64_t at_least) {
    ReadSection section;
    const ArrayBinding<E>* b = find_binding<E>(key);
    return b != nullptr && b->count >= at_least ? b->data : nullptr;
}

// Calls f(const ArrayBinding<E>* binding) under the key's lock; binding is
// null when the key has none. The elements may be read or written through it
// until f returns (writes as atomic stores: write_element).
template <class E, class F>
decltype(auto) with_array_binding(ArrayKey key, F&& f) {
    HoldKey h(key_lock<E>(key));
    return f(find_binding<E>(key));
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

// Under the registered E array table's lock and the key's: binds key to (data, count),
// retiring the record it replaces, and answers the binding it replaced
// (data null when there was none). Rebinding to the same storage and count
// keeps the record.
template <class E>
ArrayBinding<E> set_binding(ArrayKey key, E* data, uint64_t count, bool provisioned = false) {
    BindingEntry<E>* e = &binding_entry<E>(key);
    const ArrayBinding<E>* old = e->binding.load(std::memory_order_relaxed);
    if (old == nullptr) {
        e->binding.store(new ArrayBinding<E>{data, count, provisioned}, std::memory_order_release);
        return {nullptr, 0};
    }
    const ArrayBinding<E> was = *old;
    if (was.data == data && was.count == count && was.provisioned == provisioned) return was;
    e->binding.store(new ArrayBinding<E>{data, count, provisioned}, std::memory_order_release);
    retire_object(const_cast<ArrayBinding<E>*>(old));
    return was;
}

// Under the registered E array table's lock and the key's: unbinds key and answers the
// binding it removed (data null when there was none).
template <class E>
ArrayBinding<E> clear_binding(ArrayKey key) {
    BindingEntry<E>* e = read_find(registered_arrays<E>(), key);
    if (e == nullptr) return {nullptr, 0};
    const ArrayBinding<E>* old = e->binding.exchange(nullptr, std::memory_order_acq_rel);
    if (old == nullptr) return {nullptr, 0};
    const ArrayBinding<E> was = *old;
    retire_object(const_cast<ArrayBinding<E>*>(old));
    return was;
}

// Whether replacing binding `was` by (data, count) lets go of host memory
// (not the storage of `owned`, which is retired instead): then the caller
// waits for the element loads that may still read it (wait_for_readers)
// before it returns, so that the host may reuse the memory at once, as
// Part 1.3 allows.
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
    if ((keep != ElementType::i32 && find_binding<int32_t>(key) != nullptr) ||
        (keep != ElementType::u8 && find_binding<uint8_t>(key) != nullptr) ||
        (keep != ElementType::u16 && find_binding<uint16_t>(key) != nullptr)) {
        evict_bound_int_arrays(key, keep);
    }
}

}  // namespace vd
