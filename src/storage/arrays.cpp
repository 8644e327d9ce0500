#include "storage/arrays.h"

#include "core/fatal.h"
#include "core/reclaim.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// True when the key's binding named host memory, which the caller must then
// wait for readers of (lets_go_of_host_memory).
template <class E>
bool evict_bound(ArrayKey key) {
    ArrayTables<E>& t = array_tables<E>();
    // The owned table's lock is held across both removals: otherwise a
    // provisioning in between binds the owned vector again, and that
    // binding outlives the storage retired here.
    Hold h(t.owned.lock);
    ArrayBinding<E> was;
    {
        Hold registered(registered_arrays<E>().lock());
        HoldKey k(key_lock<E>(key));
        was = clear_binding<E>(key);
    }
    auto it = t.owned.map.find(key);
    if (it == t.owned.map.end()) return lets_go_of_host_memory<E>(was, nullptr, 0, nullptr);
    const bool host = lets_go_of_host_memory<E>(was, nullptr, 0, &it->second);
    OwnedArray<E> freed;
    freed.swap(it.value());
    t.owned.map.erase(it);
    retire_storage(std::move(freed));
    return host;
}

template <class E>
bool evict(ArrayKey key) {
    return is_bound<E>(key) && evict_bound<E>(key);
}

}  // namespace

void evict_bound_int_arrays(ArrayKey key, ElementType keep) {
    bool host = false;
    if (keep != ElementType::i32) host |= evict<int32_t>(key);
    if (keep != ElementType::u8) host |= evict<uint8_t>(key);
    if (keep != ElementType::u16) host |= evict<uint16_t>(key);
    if (host) wait_for_readers();
}

namespace {

// Whether registering (data, count) for key would change nothing: the key is
// bound to exactly that already (an owned vector of the key is then this
// very storage), no other integer type has a binding to evict, and there is
// no direct slot to rewrite. Such a registration has no table change to make
// and so no need of the guard; it counts as coming before any registration
// that holds the guard meanwhile.
template <class E>
bool registration_changes_nothing(ArrayKey key, const E* data, uint64_t count) {
    if (direct_slots_exist()) return false;
    constexpr ElementType type = element_type_of<E>();
    if constexpr (type == ElementType::i32 || type == ElementType::u8 || type == ElementType::u16) {
        if ((type != ElementType::i32 && is_bound<int32_t>(key)) || (type != ElementType::u8 && is_bound<uint8_t>(key)) ||
            (type != ElementType::u16 && is_bound<uint16_t>(key))) {
            return false;
        }
    }
    return bound_exactly<E>(key, data, count);
}

template <class E>
void register_array(GlobalId id, int32_t field, E* data, int32_t count) {
    if (count <= 0 || data == nullptr) return;
    mark_array_id(id);  // before the binding is published (array_marks.h)
    if (registration_changes_nothing<E>(ArrayKey{id, field}, data, static_cast<uint64_t>(count))) return;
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
    bool host = false;
    {
        Hold owned(t.owned.lock);
        Hold registered(registered_arrays<E>().lock());
        HoldKey keyed(key_lock<E>(key));
        const ArrayBinding<E> was = set_binding<E>(key, data, n);
        auto it = t.owned.map.find(key);
        host = lets_go_of_host_memory<E>(was, data, n, it != t.owned.map.end() ? &it->second : nullptr);
        if (it != t.owned.map.end() && it->second.data() != data) {
            OwnedArray<E> freed;
            freed.swap(it.value());
            t.owned.map.erase(it);
            retire_storage(std::move(freed));  // after the binding moved on
        }
        update_direct_storage_slot(slot, data, n);
    }
    if (host) wait_for_readers();  // no element load reads the old host memory any more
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
