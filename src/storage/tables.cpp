#include "storage/tables.h"

#include <atomic>

namespace vd {

namespace {

struct GuardState {
    std::atomic<uint64_t> window_count{0};
    platform::TableLock dispatch_lock;
};

using SlotTable = Table<StorageSlotKey, DirectStorageSlot*, StorageSlotKeyHash>;
using RequiredLengthTable = Table<StorageSlotKey, uint64_t, StorageSlotKeyHash>;

GuardState& guard_state() { return process_wide<GuardState>(); }
SlotTable& direct_storage_slot_table() { return process_wide<SlotTable>(); }
RequiredLengthTable& direct_array_required_length_table() { return process_wide<RequiredLengthTable>(); }

}  // namespace

bool acquire_rebinding_guard() {
    GuardState& g = guard_state();
    if (g.window_count.load(std::memory_order_acquire) != 0) return false;
    platform::lock_acquire(g.dispatch_lock);
    if (g.window_count.load(std::memory_order_acquire) != 0) {
        platform::lock_release(g.dispatch_lock);
        return false;
    }
    return true;
}

void release_rebinding_guard() { platform::lock_release(guard_state().dispatch_lock); }

SlotGuard guard_if_direct_slot(const StorageSlotKey& key) {
    bool present;
    {
        SlotTable& t = direct_storage_slot_table();
        Hold h(t.lock);
        present = t.map.find(key) != t.map.end();
    }
    if (!present) return SlotGuard::proceed;
    return acquire_rebinding_guard() ? SlotGuard::proceed_guarded : SlotGuard::refused;
}

void update_direct_storage_slot(const StorageSlotKey& key, void* data, uint64_t count) {
    SlotTable& t = direct_storage_slot_table();
    Hold h(t.lock);
    auto it = t.map.find(key);
    if (it == t.map.end()) return;
    it->second->data = data;
    it->second->count = count;
}

bool required_length_satisfied(const StorageSlotKey& key, uint64_t count) {
    RequiredLengthTable& t = direct_array_required_length_table();
    Hold h(t.lock);
    auto it = t.map.find(key);
    return it == t.map.end() || count >= it->second;
}

void enter_guest_window() { guard_state().window_count.fetch_add(1, std::memory_order_acq_rel); }
void leave_guest_window() { guard_state().window_count.fetch_sub(1, std::memory_order_acq_rel); }

void register_direct_storage_slot(const StorageSlotKey& key, DirectStorageSlot* slot) {
    SlotTable& t = direct_storage_slot_table();
    Hold h(t.lock);
    t.map.insert_or_assign(key, slot);
}

void set_required_array_length(const StorageSlotKey& key, uint64_t count) {
    RequiredLengthTable& t = direct_array_required_length_table();
    Hold h(t.lock);
    t.map.insert_or_assign(key, count);
}

}  // namespace vd
