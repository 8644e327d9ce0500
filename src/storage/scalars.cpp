#include "storage/scalars.h"

#include "core/fatal.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// One set of tables per scalar type. The owned scalar tables of the design
// are omitted: nothing creates an owned cell, so registration has nothing to
// remove and never copies a held value into the host cell.
template <class T>
struct ScalarTables {
    IdTable<T*> registered;  // registered T ptr table
    IdTable<T> held;         // T jit global table
};

template <class T>
ScalarTables<T>& scalar_tables() {
    return process_wide<ScalarTables<T>>();
}

template <class T>
void register_scalar(GlobalId id, T* cell) {
    if (cell == nullptr) return;  // not an unregistration
    if (!acquire_rebinding_guard()) return;
    ScalarTables<T>& t = scalar_tables<T>();
    {
        Hold h(t.registered.lock);
        t.registered.map.insert_or_assign(id, cell);
        update_direct_storage_slot(StorageSlotKey{element_type_of<T>(), id, 0}, cell, 1);
    }
    release_rebinding_guard();
}

template <class T>
T load_scalar(GlobalId id) {
    ScalarTables<T>& t = scalar_tables<T>();
    {
        Hold h(t.registered.lock);
        auto it = t.registered.map.find(id);
        if (it != t.registered.map.end()) return *it->second;
    }
    Hold h(t.held.lock);
    auto it = t.held.map.find(id);
    return it != t.held.map.end() ? it->second : T{};
}

template <class T>
void store_scalar(GlobalId id, T value) {
    ScalarTables<T>& t = scalar_tables<T>();
    {
        Hold h(t.registered.lock);
        auto it = t.registered.map.find(id);
        if (it != t.registered.map.end()) {
            *it->second = value;
            return;
        }
    }
    Hold h(t.held.lock);
    t.held.map.insert_or_assign(id, value);
}

}  // namespace

bool i32_global_exists(GlobalId id) {
    ScalarTables<int32_t>& t = scalar_tables<int32_t>();
    {
        Hold h(t.registered.lock);
        if (t.registered.map.find(id) != t.registered.map.end()) return true;
    }
    Hold h(t.held.lock);
    return t.held.map.find(id) != t.held.map.end();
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
