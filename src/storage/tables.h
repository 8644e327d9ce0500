// Identity types shared by every storage table, and the rebinding guard with
// its two auxiliary tables (direct storage slots and required array lengths).
// The table records themselves are in core/table.h.
//
// Lock order, never reversed:
//   jit dispatch lock > required-length table > owned tables >
//   registered tables > their key locks > fallback tables >
//   direct storage slot table,
// where the u8 and u16 registered tables and their key locks come before
// the i32 registered table (a new u8 or u16 entry is linked from the i32 one).
// The reclamation lock (core/reclaim.h) is a leaf below all of them. The
// registered tables are read without their locks (ReadTable); a key lock
// stands for its table's lock where only one key's elements are written.
// Separately, the string literal table may be held while the console lock is
// taken.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>

#include "core/table.h"
#include "storage/array_marks.h"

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
    // The two members as one word, in memory order (one load, one compare).
    constexpr uint64_t word() const { return std::bit_cast<uint64_t>(*this); }
    friend constexpr bool operator==(ArrayKey a, ArrayKey b) { return a.word() == b.word(); }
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

// The word times the golden ratio: its top bits, which the tables use, mix
// every bit of id and field, and element hot paths spend two instructions.
constexpr uint64_t read_hash(ArrayKey key) { return key.word() * 0x9E3779B97F4A7C15ULL; }

// ---- Rebinding guard ---------------------------------------------------

inline constexpr std::string_view kRebindingRefused =
    "storage rebinding is only allowed between guest execution windows";

// The guard's state, and whether the two switched-off tables ever received
// an entry: until they have, their operations answer without taking the
// tables' locks (the answer a lookup in an empty table gives; an entry made
// while such an operation runs counts as made after it). Inline and
// constant-initialised: every registration passes here.
namespace guard_detail {
inline constinit std::atomic<uint64_t> g_window_count{0};
inline constinit std::atomic<platform::TableLock*> g_jit_dispatch_lock{nullptr};
inline constinit std::atomic<bool> g_direct_slots_exist{false};
inline constinit std::atomic<bool> g_required_lengths_exist{false};
inline constinit std::atomic<uint32_t> g_guard_waiters{0};

// Holding it is the permission to rebind storage: acquire_rebinding_guard()
// takes it.
inline platform::TableLock& jit_dispatch_lock() {
    platform::TableLock* l = g_jit_dispatch_lock.load(std::memory_order_acquire);
    return l != nullptr ? *l : make_table_lock(g_jit_dispatch_lock);
}

enum class SlotLookup { absent, present };
SlotLookup find_direct_slot(const StorageSlotKey& key);
void write_direct_slot(const StorageSlotKey& key, void* data, uint64_t count);
bool required_length_in_table(const StorageSlotKey& key, uint64_t count);
}  // namespace guard_detail

// True: the jit dispatch lock is now held and the caller must
// release_rebinding_guard(). False: refused (a guest window is open).
inline bool acquire_rebinding_guard() {
    using namespace guard_detail;
    if (g_window_count.load(std::memory_order_acquire) != 0) return false;
    platform::TableLock& l = jit_dispatch_lock();
    if (!platform::lock_try_acquire(l)) {
        g_guard_waiters.fetch_add(1, std::memory_order_relaxed);
        platform::lock_acquire(l);
        g_guard_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    if (g_window_count.load(std::memory_order_acquire) != 0) {
        platform::lock_release(l);
        return false;
    }
    return true;
}

inline void release_rebinding_guard() { platform::lock_release(guard_detail::jit_dispatch_lock()); }

// Threads blocked in acquire_rebinding_guard() now: lets a test see that a
// registration waits for the guard instead of guessing from a sleep.
inline uint32_t rebinding_guard_waiters() {
    return guard_detail::g_guard_waiters.load(std::memory_order_relaxed);
}

// Whether any direct storage slot was ever registered: until then, slot
// updates are no-ops and writers may skip work that exists only for them.
inline bool direct_slots_exist() { return guard_detail::g_direct_slots_exist.load(std::memory_order_acquire); }

enum class SlotGuard { proceed, proceed_guarded, refused };

// Consults the guard only when a direct storage slot exists for the key.
// proceed_guarded: the jit dispatch lock is held.
inline SlotGuard guard_if_direct_slot(const StorageSlotKey& key) {
    if (!direct_slots_exist() || guard_detail::find_direct_slot(key) == guard_detail::SlotLookup::absent) {
        return SlotGuard::proceed;
    }
    return acquire_rebinding_guard() ? SlotGuard::proceed_guarded : SlotGuard::refused;
}

// Rewrites the caller-owned slot of `key`, if one is registered.
inline void update_direct_storage_slot(const StorageSlotKey& key, void* data, uint64_t count) {
    if (direct_slots_exist()) guard_detail::write_direct_slot(key, data, count);
}

inline bool required_length_satisfied(const StorageSlotKey& key, uint64_t count) {
    if (!guard_detail::g_required_lengths_exist.load(std::memory_order_acquire)) return true;
    return guard_detail::required_length_in_table(key, count);
}

// Facilities that no export switches on: guest execution windows, direct
// storage slots and required lengths. Reachable from tests only.
void enter_guest_window();
void leave_guest_window();
void register_direct_storage_slot(const StorageSlotKey& key, DirectStorageSlot* slot);
void set_required_array_length(const StorageSlotKey& key, uint64_t count);

}  // namespace vd
