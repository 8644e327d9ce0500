// Identity types shared by every storage table, the table record itself, and
// the rebinding guard with its two auxiliary tables (direct storage slots and
// required array lengths).
//
// Lock order, never reversed:
//   jit dispatch lock > required-length table > owned tables >
//   registered tables > fallback tables > direct storage slot table.
// Separately, the string literal table may be held while the console lock is
// taken.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/hash_map.h"
#include "core/lazy.h"
#include "core/read_map.h"
#include "platform/platform.h"

namespace vd {

using GlobalId = int32_t;

enum class ElementType : uint8_t { i32 = 0, f32 = 1, f64 = 2, u8 = 3, u16 = 4 };

// The ElementType of a C element type.
template <class E>
constexpr ElementType element_type_of();
template <> constexpr ElementType element_type_of<int32_t>() { return ElementType::i32; }
template <> constexpr ElementType element_type_of<float>() { return ElementType::f32; }
template <> constexpr ElementType element_type_of<double>() { return ElementType::f64; }
template <> constexpr ElementType element_type_of<uint8_t>() { return ElementType::u8; }
template <> constexpr ElementType element_type_of<uint16_t>() { return ElementType::u16; }

// (id, field key) packed into one word; field key 0 is the plain array.
struct ArrayKey {
    int32_t id;
    int32_t field;
    constexpr uint64_t packed() const {
        return (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 32) | static_cast<uint32_t>(field);
    }
    friend constexpr bool operator==(ArrayKey a, ArrayKey b) { return a.id == b.id && a.field == b.field; }
};

struct ElementKey {
    int32_t id;
    int32_t field;
    int32_t index;
    friend constexpr bool operator==(const ElementKey& a, const ElementKey& b) {
        return a.id == b.id && a.field == b.field && a.index == b.index;
    }
};

struct StorageSlotKey {
    ElementType kind;
    int32_t id;
    int32_t field;
    friend constexpr bool operator==(const StorageSlotKey& a, const StorageSlotKey& b) {
        return a.kind == b.kind && a.id == b.id && a.field == b.field;
    }
};

// Caller-owned record that the library keeps pointing at a storage.
struct DirectStorageSlot {
    void* data;
    uint64_t count;
};

struct ArrayKeyHash {
    size_t operator()(ArrayKey k) const noexcept { return static_cast<size_t>(mix64(k.packed())); }
};
struct ElementKeyHash {
    size_t operator()(const ElementKey& k) const noexcept {
        return static_cast<size_t>(mix64(ArrayKey{k.id, k.field}.packed() ^ mix64(static_cast<uint32_t>(k.index))));
    }
};
struct StorageSlotKeyHash {
    size_t operator()(const StorageSlotKey& k) const noexcept {
        return static_cast<size_t>(mix64(ArrayKey{k.id, k.field}.packed() + static_cast<uint64_t>(k.kind)));
    }
};
struct IdHash {
    size_t operator()(int32_t id) const noexcept { return static_cast<size_t>(mix64(static_cast<uint32_t>(id))); }
};

// One process-wide table: a map and the lock that guards it.
template <class K, class V, class Hash>
struct Table {
    platform::TableLock lock;
    HashMap<K, V, Hash> map;
};

template <class V>
using IdTable = Table<int32_t, V, IdHash>;

// A table read without its lock (core/read_map.h); the lock orders writers.
template <class Entry>
struct ReadTable {
    platform::TableLock lock;
    ReadMap<Entry> map;
};

constexpr uint64_t read_hash(int32_t id) { return read_map_hash(static_cast<uint32_t>(id)); }
constexpr uint64_t read_hash(ArrayKey key) { return read_map_hash(key.packed()); }

template <class Entry, class K>
inline Entry* read_find(const ReadTable<Entry>& t, const K& key) {
    return read_map_find(t.map, key, read_hash(key));
}

// Under t's lock, for an absent key.
template <class Entry, class K, class Init>
Entry* read_insert(ReadTable<Entry>& t, const K& key, Init&& init) {
    return read_map_insert(t.map, key, [](const K& k) { return read_hash(k); }, init);
}

// Scoped hold of one table lock.
struct Hold {
    platform::TableLock& lock;
    explicit Hold(platform::TableLock& l) : lock(l) { platform::lock_acquire(lock); }
    ~Hold() { platform::lock_release(lock); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// ---- Rebinding guard ---------------------------------------------------

inline constexpr std::string_view kRebindingRefused =
    "storage rebinding is only allowed between guest execution windows";

// True: the jit dispatch lock is now held and the caller must
// release_rebinding_guard(). False: refused (a guest window is open).
bool acquire_rebinding_guard();
void release_rebinding_guard();

enum class SlotGuard { proceed, proceed_guarded, refused };

// Consults the guard only when a direct storage slot exists for the key.
// proceed_guarded: the jit dispatch lock is held.
SlotGuard guard_if_direct_slot(const StorageSlotKey& key);

// Rewrites the caller-owned slot of `key`, if one is registered.
void update_direct_storage_slot(const StorageSlotKey& key, void* data, uint64_t count);

bool required_length_satisfied(const StorageSlotKey& key, uint64_t count);

// Facilities that no export switches on: guest execution windows, direct
// storage slots and required lengths. Reachable from tests only.
void enter_guest_window();
void leave_guest_window();
void register_direct_storage_slot(const StorageSlotKey& key, DirectStorageSlot* slot);
void set_required_array_length(const StorageSlotKey& key, uint64_t count);

}  // namespace vd
