#include "storage/scalars.h"

#include "storage/scalar_table.h"

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "core/fatal.h"
#include "core/reclaim.h"
#include "storage/collection.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// The race checker takes no order from the registration's fence; what the
// fence orders is the host's own later writes against a load's check, which
// the checker does not judge (the tests do). GCC warns that it ignores it.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

template <class T>
void register_scalar(GlobalId id, T* cell) {
    if (cell == nullptr) return;  // not an unregistration
    ScalarTable<T>& t = g_scalar_table<T>;
    if (!direct_slots_exist()) {
        // Bound to this very cell already: nothing to change, no need of the
        // guard (this counts as coming before a registration holding it).
        CellSlot s;
        if (cell_find(t.map, id, s) && s.cell().load(std::memory_order_acquire) == cell) return;
    }
    if (!acquire_rebinding_guard()) return;
    bool rebound = false;
    {
        // The lock keeps growth from copying a slot while it changes.
        Hold h(t.map.lock());
        CellSlot s;
        if (cell_find(t.map, id, s)) {
            const void* old = s.cell().load(std::memory_order_relaxed);
            rebound = s.is_host() && old != cell;
            cell_rebind(t.map, id, cell);
            if constexpr (std::is_same_v<T, int32_t>) rebind_length_cells(id, cell);
            // Before the host's own later writes to the old cell: a load that
            // reads one of them sees the new cell when it checks the slot.
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            mark_scalar_global<T>(id);  // before the slot is published (array_marks.h)
            cell_insert(t.map, id, cell, true);
        }
    }
    update_direct_storage_slot(StorageSlotKey{element_type_of<T>(), id, 0}, cell, 1);
    if (rebound) wait_for_readers();  // stores through the old host cell have ended
    release_rebinding_guard();
}

template <class T>
[[gnu::noinline]] T load_scalar_on(GlobalId id) noexcept {
    for (;;) {
        CellSlot s;
        T v;
        if (!cell_find(g_scalar_table<T>.map, id, s)) return T{};
        if (load_slot(s, v)) return v;
    }
}

// The home bucket inline; anything else is a tail call. Inlined into each
// export, so that the export is the function the guest calls and not a jump
// to a shared copy.
template <class T>
[[gnu::always_inline]] inline T load_scalar(GlobalId id) noexcept {
    CellSlot s;
    T v;
    if (__builtin_expect(cell_find_near(g_scalar_table<T>.map, id, s) && load_slot(s, v), 1)) return v;
    return load_scalar_on<T>(id);
}

template <class T>
void store_through(const CellSlot& s, T value) {
    std::atomic_ref<T>(*static_cast<T*>(s.cell().load(std::memory_order_acquire))).store(value, std::memory_order_relaxed);
}

// Every case: a record to claim, a slot off its home bucket, a first store.
template <class T>
void store_scalar_anyhow(GlobalId id, T value) {
    ScalarTable<T>& t = g_scalar_table<T>;
    CellSlot s;
    if (cell_find(t.map, id, s)) {
        ReadSection section;
        store_through(s, value);
        return;
    }
    mark_scalar_global<T>(id);  // before the slot is published (array_marks.h)
    Hold h(t.map.lock());
    if (cell_find(t.map, id, s)) {
        store_through(s, value);  // the cell cannot change while the lock is held
        return;
    }
    HeldCell<T>* const before = t.chunk;
    HeldCell<T>* held = next_kept_entry<HeldCell<T>, ScalarTable<T>::kChunk>(t.chunk, t.chunk_used);
    if (t.chunk != before) t.chunk[0].older_chunk = before;
    held->value = value;
    cell_insert(t.map, id, &held->value, false);
}

template <class T>
[[gnu::noinline]] void store_scalar_slow(GlobalId id, T value) noexcept {
    guarded([&] { store_scalar_anyhow(id, value); });
}

// This thread's record when it has one and no section is open, as
// idle_reader, with the record's word compared in place.
[[gnu::always_inline]] inline ReaderRecord* idle_record() noexcept {
    auto* r = static_cast<ReaderRecord*>(platform::thread_word_fast());
    return r != nullptr && load_after(r->epoch) == 0 ? r : nullptr;
}

// A held value is written in place; a store through a host cell reads the
// cell again inside a read section (see above). The cell is read before the
// flag, which a registration sets before the cell: a host cell is never
// taken for a held value. Inlined like the load.
template <class T>
[[gnu::always_inline]] inline void store_scalar(GlobalId id, T value) noexcept {
    CellSlot s;
    if (cell_find_near(g_scalar_table<T>.map, id, s)) {
        T* const c = static_cast<T*>(load_after(s.cell()));
        if (load_after(s.bucket->host[s.index]) == 0) {
            std::atomic_ref<T>(*c).store(value, std::memory_order_relaxed);  // a racing registration wins either way
            return;
        }
        if (ReaderRecord* r = idle_record()) {
            open_section(r);
            store_through(s, value);
            close_section(r);
            return;
        }
    }
    store_scalar_slow(id, value);
}

}  // namespace

bool i32_global_exists(GlobalId id) {
    CellSlot s;
    return cell_find(g_scalar_table<int32_t>.map, id, s);
}

int32_t load_global_i32_on(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a, int32_t b) noexcept {
    for (;;) {
        CellSlot s;
        int32_t v;
        if (!cell_find(g_scalar_table<int32_t>.map, id, s)) return absent(a, b);
        if (load_slot(s, v)) return v;
    }
}

int32_t global_i32_load(GlobalId id) { return load_scalar<int32_t>(id); }
void global_i32_store(GlobalId id, int32_t value) { store_scalar(id, value); }
void global_f32_store(GlobalId id, float value) { store_scalar(id, value); }

}  // namespace vd

using namespace vd;

// Where the load and store exports begin on their 64-byte line (see
// VD_ENTRY_AT): loads 1.25 times the floor at byte 0 and 1.00 at 16, 32 and
// 48; a held store 1.25 at 0 and 1.03 elsewhere, a registered store 1.39 at
// 16 and 1.28 at 32 and 48.

extern "C" {

void velmor_jit_register_global_i32_ptr(int32_t id, int32_t* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
void velmor_jit_register_global_f32_ptr(int32_t id, float* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
void velmor_jit_register_global_f64_ptr(int32_t id, double* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
VD_ENTRY_AT(16) int32_t velmor_jit_global_i32_load(int32_t id) noexcept {
    return load_scalar<int32_t>(id);  // reads only: nothing to guard
}
VD_ENTRY_AT(16) float velmor_jit_global_f32_load(int32_t id) noexcept {
    return load_scalar<float>(id);  // reads only: nothing to guard
}
VD_ENTRY_AT(16) double velmor_jit_global_f64_load(int32_t id) noexcept {
    return load_scalar<double>(id);  // reads only: nothing to guard
}
VD_ENTRY_AT(48) void velmor_jit_global_i32_store(int32_t id, int32_t value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
VD_ENTRY_AT(48) void velmor_jit_global_f32_store(int32_t id, float value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
VD_ENTRY_AT(48) void velmor_jit_global_f64_store(int32_t id, double value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}

}  // extern "C"
