/*
 * Keeps two locked maps, caller-owned slots to rewrite on rebinding and minimum array lengths,
 * plus the count of open guest windows. Each map's first insert raises a flag that sends the
 * inline checks in the header here instead of answering without a lock.
 */
#include "storage/tables.h"

#include <atomic>

namespace vd {

namespace {

using SlotTable = Table<StorageSlotKey, DirectStorageSlot*, StorageSlotKeyHash>;
using RequiredLengthTable = Table<StorageSlotKey, uint64_t, StorageSlotKeyHash>;

SlotTable& direct_storage_slot_table() { return process_wide<SlotTable>(); }
RequiredLengthTable& direct_array_required_length_table() { return process_wide<RequiredLengthTable>(); }

}  // namespace

namespace guard_detail {

// The table's lock is dropped on return, so guard_if_direct_slot() can then take the jit dispatch
// lock, which precedes it in the lock order.
SlotLookup find_direct_slot(const StorageSlotKey& key) {
    SlotTable& t = direct_storage_slot_table();
    Hold h(t.lock);
    return t.map.find(key) != t.map.end() ? SlotLookup::present : SlotLookup::absent;
}

void write_direct_slot(const StorageSlotKey& key, void* data, uint64_t count) {
    SlotTable& t = direct_storage_slot_table();
    Hold h(t.lock);
    auto it = t.map.find(key);
    if (it == t.map.end()) return;
    it->second->data = data;
    it->second->count = count;
}

bool required_length_in_table(const StorageSlotKey& key, uint64_t count) {
    RequiredLengthTable& t = direct_array_required_length_table();
    Hold h(t.lock);
    auto it = t.map.find(key);
    // No entry means no minimum; with 8 required, 8 passes and 7 fails.
    return it == t.map.end() || count >= it->second;
}

}  // namespace guard_detail

// Windows are counted: after two enters and one leave, rebinding is still refused.
void enter_guest_window() { guard_detail::g_window_count.fetch_add(1, std::memory_order_acq_rel); }
void leave_guest_window() { guard_detail::g_window_count.fetch_sub(1, std::memory_order_acq_rel); }

// The slot is not filled here, only by later updates, and must outlive its entry.
void register_direct_storage_slot(const StorageSlotKey& key, DirectStorageSlot* slot) {
    SlotTable& t = direct_storage_slot_table();
    Hold h(t.lock);
    t.map.insert_or_assign(key, slot);
    guard_detail::g_direct_slots_exist.store(true, std::memory_order_release);
}

void set_required_array_length(const StorageSlotKey& key, uint64_t count) {
    RequiredLengthTable& t = direct_array_required_length_table();
    Hold h(t.lock);
    t.map.insert_or_assign(key, count);
    guard_detail::g_required_lengths_exist.store(true, std::memory_order_release);
}

}  // namespace vd
