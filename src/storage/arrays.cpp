#include "storage/arrays.h"

#include "core/fatal.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

template <class E>
void evict(ArrayKey key) {
    ArrayTables<E>& t = array_tables<E>();
    OwnedArray<E> freed;  // released after both locks
    // The owned table's lock is held across both removals: otherwise a
    // provisioning in between binds the owned vector again, and that
    // binding outlives the storage freed here.
    Hold h(t.owned.lock);
    {
        Hold registered(t.registered.lock);
        t.registered.map.erase(key);
    }
    auto it = t.owned.map.find(key);
    if (it == t.owned.map.end()) return;
    freed.swap(it.value());
    t.owned.map.erase(it);
}

}  // namespace

void evict_conflicting_int_arrays(GlobalId id, int32_t field, ElementType keep) {
    const ArrayKey key{id, field};
    if (keep != ElementType::i32) evict<int32_t>(key);
    if (keep != ElementType::u8) evict<uint8_t>(key);
    if (keep != ElementType::u16) evict<uint16_t>(key);
}

namespace {

template <class E>
void register_array(GlobalId id, int32_t field, E* data, int32_t count) {
    if (count <= 0 || data == nullptr) return;
    if (!acquire_rebinding_guard()) return;
    constexpr ElementType type = element_type_of<E>();
    const StorageSlotKey slot{type, id, field};
    const uint64_t n = static_cast<uint64_t>(count);
    if (!required_length_satisfied(slot, n)) {
        release_rebinding_guard();
        return;
    }
    if constexpr (type == ElementType::i32 || type == ElementType::u8 || type == ElementType::u16) {
        evict_conflicting_int_arrays(id, field, type);
    }
    const ArrayKey key{id, field};
    ArrayTables<E>& t = array_tables<E>();
    OwnedArray<E> freed;  // outlives both locks; freed after the binding moved on
    {
        Hold owned(t.owned.lock);
        Hold registered(t.registered.lock);
        t.registered.map.insert_or_assign(key, ArrayBinding<E>{data, n});
        auto it = t.owned.map.find(key);
        if (it != t.owned.map.end() && it->second.data() != data) {
            freed.swap(it.value());
            t.owned.map.erase(it);
        }
        update_direct_storage_slot(slot, data, n);
    }
    release_rebinding_guard();
}

}  // namespace

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_register_global_u8_array(int32_t id, int32_t field, uint8_t* data, int32_t count) noexcept {
    guarded([&] { register_array(id, field, data, count); });
}
void velmor_jit_register_global_u16_array(int32_t id, int32_t field, uint16_t* data, int32_t count) noexcept {
    guarded([&] { register_array(id, field, data, count); });
}
void velmor_jit_register_global_i32_array(int32_t id, int32_t field, int32_t* data, int32_t count) noexcept {
    guarded([&] { register_array(id, field, data, count); });
}
void velmor_jit_register_global_f32_array(int32_t id, int32_t field, float* data, int32_t count) noexcept {
    guarded([&] { register_array(id, field, data, count); });
}
void velmor_jit_register_global_f64_array(int32_t id, int32_t field, double* data, int32_t count) noexcept {
    guarded([&] { register_array(id, field, data, count); });
}

}  // extern "C"
