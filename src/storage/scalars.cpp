#include "storage/scalars.h"

#include <atomic>

#include "core/fatal.h"
#include "core/reclaim.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// One table per scalar type, holding both of the design's tables for it: an
// id's entry carries its registered host cell (the registered T ptr table)
// and its held value (the T jit global table), so a load looks the id up
// once. The owned scalar tables of the design are omitted: nothing creates an
// owned cell, so registration has nothing to remove and never copies a held
// value into the host cell.
//
// An entry exists once the id has been registered or stored, and never goes
// away; a registered cell is never unbound, only replaced. Loads take no lock
// and write nothing: the cell is swapped atomically by a registration and the
// held value is one atomic word. Stores of ids that exist take no lock
// either; a store through the host cell runs inside a read section
// (core/reclaim.h), and a re-registration waits for those sections, so that
// once it returns the old cell is never written again. Only a registration or
// the first store of an id takes the table's lock.
template <class T>
struct alignas(64) ScalarEntry {  // a line each: stores to different ids share none
    int32_t key;
    // The host cell; `value` itself while unbound, so that a load is the same
    // two loads either way. Set before the entry is published.
    std::atomic<T*> cell{nullptr};
    alignas(std::atomic_ref<T>::required_alignment) T value{};  // the held value, accessed atomically

    bool holds(const T* c) const { return c == &value; }
};

template <class T>
constinit ReadTable<ScalarEntry<T>> g_scalar_table;

template <class T>
void register_scalar(GlobalId id, T* cell) {
    if (cell == nullptr) return;  // not an unregistration
    ReadTable<ScalarEntry<T>>& t = g_scalar_table<T>;
    if (!direct_slots_exist()) {
        // Bound to this very cell already: nothing to change, no need of the
        // guard (this counts as coming before a registration holding it).
        const ScalarEntry<T>* e = read_find(t, id);
        if (e != nullptr && e->cell.load(std::memory_order_acquire) == cell) return;
    }
    if (!acquire_rebinding_guard()) return;
    bool rebound = false;
    // The cell of a published entry is written only here, under the guard:
    // the table's lock is needed only to insert.
    if (ScalarEntry<T>* e = read_find(t, id)) {
        const T* old = e->cell.load(std::memory_order_relaxed);
        e->cell.store(cell, std::memory_order_release);
        rebound = !e->holds(old) && old != cell;
    } else {
        Hold h(t.lock());
        if (ScalarEntry<T>* again = read_find(t, id)) {
            again->cell.store(cell, std::memory_order_release);  // inserted by a first store meanwhile
        } else {
            read_insert(t, id, [cell](ScalarEntry<T>& fresh) { fresh.cell.store(cell, std::memory_order_relaxed); });
        }
    }
    update_direct_storage_slot(StorageSlotKey{element_type_of<T>(), id, 0}, cell, 1);
    if (rebound) wait_for_readers();  // stores through the old host cell have ended
    release_rebinding_guard();
}

// The host cell is the host's memory: read and written as one atomic access,
// since a load and a store of the same global may run at once.
template <class T>
T load_cell(const ScalarEntry<T>* e) {
    return std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).load(std::memory_order_relaxed);
}

template <class T>
[[gnu::noinline]] T load_scalar_on(GlobalId id) noexcept {
    const ScalarEntry<T>* e = read_find(g_scalar_table<T>, id);
    return e != nullptr ? load_cell(e) : T{};
}

// The id's first probes inline; anything else is a tail call.
template <class T>
T load_scalar(GlobalId id) noexcept {
    const ScalarEntry<T>* e = read_find_near(g_scalar_table<T>, id);
    if (__builtin_expect(e == nullptr, 0)) return load_scalar_on<T>(id);
    return load_cell(e);
}

// Every case: a record to claim, an entry off its home slot, a first store.
template <class T>
void store_scalar_anyhow(GlobalId id, T value) {
    ReadTable<ScalarEntry<T>>& t = g_scalar_table<T>;
    if (ScalarEntry<T>* e = read_find(t, id)) {
        ReadSection section;
        std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
        return;
    }
    Hold h(t.lock());
    if (ScalarEntry<T>* e = read_find(t, id)) {
        std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
        return;
    }
    read_insert(t, id, [value](ScalarEntry<T>& e) {
        e.value = value;
        e.cell.store(&e.value, std::memory_order_relaxed);
    });
}

template <class T>
[[gnu::noinline]] void store_scalar_slow(GlobalId id, T value) noexcept {
    guarded([&] { store_scalar_anyhow(id, value); });
}

// A held value is written in place; a store through the host cell reads the
// cell inside a read section (see above).
template <class T>
void store_scalar(GlobalId id, T value) noexcept {
    if (ScalarEntry<T>* e = read_find_near(g_scalar_table<T>, id)) {
        if (e->holds(e->cell.load(std::memory_order_acquire))) {
            std::atomic_ref<T>(e->value).store(value, std::memory_order_relaxed);  // a racing registration wins either way
            return;
        }
        if (ReaderRecord* r = idle_reader()) {
            open_section(r);
            std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
            close_section(r);
            return;
        }
    }
    store_scalar_slow(id, value);
}

}  // namespace

bool i32_global_exists(GlobalId id) { return read_find(g_scalar_table<int32_t>, id) != nullptr; }

FoundI32 find_global_i32(GlobalId id) noexcept {
    const ScalarEntry<int32_t>* e = read_find_near(g_scalar_table<int32_t>, id);
    if (__builtin_expect(e == nullptr, 0)) {
        e = read_find(g_scalar_table<int32_t>, id);
        if (e == nullptr) return {false, 0};
    }
    return {true, load_cell(e)};
}

int32_t global_i32_load(GlobalId id) { return load_scalar<int32_t>(id); }
void global_i32_store(GlobalId id, int32_t value) { store_scalar(id, value); }
void global_f32_store(GlobalId id, float value) { store_scalar(id, value); }

}  // namespace vd

using namespace vd;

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
int32_t velmor_jit_global_i32_load(int32_t id) noexcept {
    return load_scalar<int32_t>(id);  // reads only: nothing to guard
}
float velmor_jit_global_f32_load(int32_t id) noexcept {
    return load_scalar<float>(id);  // reads only: nothing to guard
}
double velmor_jit_global_f64_load(int32_t id) noexcept {
    return load_scalar<double>(id);  // reads only: nothing to guard
}
void velmor_jit_global_i32_store(int32_t id, int32_t value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
void velmor_jit_global_f32_store(int32_t id, float value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
void velmor_jit_global_f64_store(int32_t id, double value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}

}  // extern "C"
