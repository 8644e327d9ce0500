// Array globals: the registered, owned and fallback array tables, and the
// host's registration of its own memory.
//
// Invariants: an owned vector of a key always has a binding to its storage in
// the registered table of the same type; among u8, u16 and i32 a key lives in
// at most one type's tables. Element access reads only the registered and
// fallback tables.
//
// Element loads read the registered tables without their locks, inside a
// ReadSection (core/reclaim.h). A binding is an immutable record that a
// rebinding replaces; the old record, and owned storage that a rebinding,
// eviction or growth lets go, are retired, never freed at once, so a reader
// that found them keeps intact memory until its section ends. Writers of
// bindings and of elements still hold the registered table's lock; elements
// of bound storage are written with atomic stores, since loads run beside
// them.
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
};

// Library-owned storage; its size is the element count the binding offers.
template <class E>
using OwnedArray = std::vector<E>;

// A key that was once bound keeps its entry; binding is null while unbound.
template <class E>
struct BindingEntry {
    ArrayKey key;
    std::atomic<const ArrayBinding<E>*> binding{nullptr};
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
inline constinit Immortal<ReadTable<BindingEntry<E>>> g_registered_arrays;

template <class E>
inline ReadTable<BindingEntry<E>>& registered_arrays() {
    return g_registered_arrays<E>.value;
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

// Calls f(const ArrayBinding<E>* binding) under the registered E array
// table's lock; binding is null when the key has none. The elements may be
// read or written through it until f returns (writes as atomic stores:
// write_element).
template <class E, class F>
decltype(auto) with_array_binding(ArrayKey key, F&& f) {
    auto& t = registered_arrays<E>();
    Hold h(t.lock);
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

// Under the registered E array table's lock: binds key to (data, count),
// retiring the record it replaces. Rebinding to the same storage keeps the
// record.
template <class E>
void set_binding(ArrayKey key, E* data, uint64_t count) {
    ReadTable<BindingEntry<E>>& t = registered_arrays<E>();
    BindingEntry<E>* e = read_find(t, key);
    if (e == nullptr) e = read_insert(t, key, [](BindingEntry<E>&) {});
    const ArrayBinding<E>* old = e->binding.load(std::memory_order_relaxed);
    if (old != nullptr && old->data == data && old->count == count) return;
    e->binding.store(new ArrayBinding<E>{data, count}, std::memory_order_release);
    if (old != nullptr) retire_object(const_cast<ArrayBinding<E>*>(old));
}

// Under the registered E array table's lock: unbinds key.
template <class E>
void clear_binding(ArrayKey key) {
    BindingEntry<E>* e = read_find(registered_arrays<E>(), key);
    if (e == nullptr) return;
    const ArrayBinding<E>* old = e->binding.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr) retire_object(const_cast<ArrayBinding<E>*>(old));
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
// i32, u8, u16: drop the key's binding, then free its owned vector.
void evict_conflicting_int_arrays(GlobalId id, int32_t field, ElementType keep);

}  // namespace vd
