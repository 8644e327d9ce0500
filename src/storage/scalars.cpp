#include "storage/scalars.h"

#include <atomic>

#include "core/fatal.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// One set of tables per scalar type. The owned scalar tables of the design
// are omitted: nothing creates an owned cell, so registration has nothing to
// remove and never copies a held value into the host cell.
//
// Loads and stores of ids that exist take no lock: entries never go away, the
// host cell is swapped atomically by a re-registration, and a held value is
// one atomic word. Only a registration or a first store of an id takes a lock.
template <class T>
struct RegisteredCell {
    int32_t key;
    std::atomic<T*> cell{nullptr};  // never null once published
};

// A line each: threads storing to different globals do not share one.
template <class T>
struct alignas(64) HeldValue {
    int32_t key;
    std::atomic<T> value{};
};

template <class T>
struct ScalarTables {
    ReadTable<RegisteredCell<T>> registered;  // registered T ptr table
    ReadTable<HeldValue<T>> held;             // T jit global table
};

template <class T>
constinit Immortal<ScalarTables<T>> g_scalar_tables;

template <class T>
ScalarTables<T>& scalar_tables() {
    return g_scalar_tables<T>.value;
}

template <class T>
void register_scalar(GlobalId id, T* cell) {
    if (cell == nullptr) return;  // not an unregistration
    if (!acquire_rebinding_guard()) return;
    ScalarTables<T>& t = scalar_tables<T>();
    {
        Hold h(t.registered.lock);
        if (RegisteredCell<T>* r = read_find(t.registered, id)) {
            r->cell.store(cell, std::memory_order_release);
        } else {
            read_insert(t.registered, id, [cell](RegisteredCell<T>& e) { e.cell.store(cell, std::memory_order_relaxed); });
        }
        update_direct_storage_slot(StorageSlotKey{element_type_of<T>(), id, 0}, cell, 1);
    }
    release_rebinding_guard();
}

// The host cell is the host's memory: read and written as one atomic access,
// since a load and a store of the same global may run at once.
template <class T>
T load_scalar(GlobalId id) {
    ScalarTables<T>& t = scalar_tables<T>();
    if (const RegisteredCell<T>* r = read_find(t.registered, id)) {
        return std::atomic_ref<T>(*r->cell.load(std::memory_order_acquire)).load(std::memory_order_relaxed);
    }
    const HeldValue<T>* v = read_find(t.held, id);
    return v != nullptr ? v->value.load(std::memory_order_relaxed) : T{};
}

template <class T>
void store_scalar(GlobalId id, T value) {
    ScalarTables<T>& t = scalar_tables<T>();
    if (const RegisteredCell<T>* r = read_find(t.registered, id)) {
        std::atomic_ref<T>(*r->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
        return;
    }
    if (HeldValue<T>* v = read_find(t.held, id)) {
        v->value.store(value, std::memory_order_relaxed);
        return;
    }
    Hold h(t.held.lock);
    if (HeldValue<T>* v = read_find(t.held, id)) {
        v->value.store(value, std::memory_order_relaxed);
    } else {
        read_insert(t.held, id, [value](HeldValue<T>& e) { e.value.store(value, std::memory_order_relaxed); });
    }
}

}  // namespace

bool i32_global_exists(GlobalId id) {
    ScalarTables<int32_t>& t = scalar_tables<int32_t>();
    return read_find(t.registered, id) != nullptr || read_find(t.held, id) != nullptr;
}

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
    return guarded([&] { return load_scalar<int32_t>(id); });
}
float velmor_jit_global_f32_load(int32_t id) noexcept {
    return guarded([&] { return load_scalar<float>(id); });
}
double velmor_jit_global_f64_load(int32_t id) noexcept {
    return guarded([&] { return load_scalar<double>(id); });
}
void velmor_jit_global_i32_store(int32_t id, int32_t value) noexcept {
    guarded([&] { store_scalar(id, value); });
}
void velmor_jit_global_f32_store(int32_t id, float value) noexcept {
    guarded([&] { store_scalar(id, value); });
}
void velmor_jit_global_f64_store(int32_t id, double value) noexcept {
    guarded([&] { store_scalar(id, value); });
}

}  // extern "C"
