// Array globals: the registered, owned and fallback array tables, and the
// host's registration of its own memory.
//
// Invariants: an owned vector of a key always has a binding to its storage in
// the registered table of the same type; among u8, u16 and i32 a key lives in
// at most one type's tables. Element access reads only the registered and
// fallback tables. A binding is replaced before the storage it named is freed,
// both under the registered table's lock, so element access never sees freed
// memory.
#pragma once

#include <cstdint>
#include <vector>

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

template <class E>
struct ArrayTables {
    Table<ArrayKey, OwnedArray<E>, ArrayKeyHash> owned;         // owned E array table
    Table<ArrayKey, ArrayBinding<E>, ArrayKeyHash> registered;  // registered E array table
};

template <class E>
ArrayTables<E>& array_tables() {
    return process_wide<ArrayTables<E>>();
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

// Calls f(const ArrayBinding<E>* binding) under the registered E array
// table's lock; binding is null when the key has none. The elements may be
// read or written through it until f returns.
template <class E, class F>
decltype(auto) with_array_binding(ArrayKey key, F&& f) {
    auto& t = array_tables<E>().registered;
    Hold h(t.lock);
    auto it = t.map.find(key);
    return f(it != t.map.end() ? &it->second : static_cast<const ArrayBinding<E>*>(nullptr));
}

// For each integer type other than `keep` (u8, u16 or i32), in the order
// i32, u8, u16: drop the key's binding, then free its owned vector.
void evict_conflicting_int_arrays(GlobalId id, int32_t field, ElementType keep);

}  // namespace vd
