#include "storage/provision.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "storage/arrays.h"

namespace vd {

namespace {

std::string host_growth_text(uint64_t current, uint64_t requested) {
    return "cannot grow host-owned collection storage from " + std::to_string(current) + " to " +
           std::to_string(requested);
}

// Moves the key's fallback elements with indices below the vector's length
// into it. Called under the owned and registered table locks, before the
// storage is bound when it is new (readers see all of it or none); written
// atomically in case it is bound already.
template <class E>
void migrate_fallback(ArrayKey key, OwnedArray<E>& v) {
    FallbackTable<E>& f = fallback_table<E>();
    Hold h(f.lock);
    auto it = f.arrays.find(key);
    if (it == f.arrays.end()) return;
    FallbackElements<E>& elements = it.value();
    const uint64_t len = v.size();
    if (elements.size() < len) {
        // Fewer elements than storage: walk the elements, not the indices.
        std::vector<int32_t> moved;
        for (const auto& [index, value] : elements) {
            if (static_cast<uint64_t>(index) < len) {
                write_element(v.data(), static_cast<uint64_t>(index), value);
                moved.push_back(index);
            }
        }
        for (int32_t index : moved) elements.erase(index);
    } else {
        const uint64_t end = std::min<uint64_t>(len, uint64_t{INT32_MAX} + 1);
        for (uint64_t i = 0; i < end; ++i) {
            auto e = elements.find(static_cast<int32_t>(i));
            if (e == elements.end()) continue;
            write_element(v.data(), i, e->second);
            elements.erase(e);
        }
    }
    if (elements.empty()) f.arrays.erase(it);
}

template <class E>
ProvisionResult provision(GlobalId id, int32_t field, uint64_t len) {
    constexpr ElementType type = element_type_of<E>();
    const StorageSlotKey slot{type, id, field};
    const SlotGuard guard = guard_if_direct_slot(slot);
    if (guard == SlotGuard::refused) return {false, std::string(kRebindingRefused)};
    struct GuardRelease {
        bool held;
        ~GuardRelease() {
            if (held) release_rebinding_guard();
        }
    } guard_release{guard == SlotGuard::proceed_guarded};

    if constexpr (type == ElementType::i32 || type == ElementType::u8) {
        evict_conflicting_int_arrays(id, field, type);
    }
    if (len > OwnedArray<E>().max_size()) fatal_error("array storage request exceeds the address space");

    const ArrayKey key{id, field};
    ArrayTables<E>& t = array_tables<E>();
    Hold owned(t.owned.lock);
    Hold registered(registered_arrays<E>().lock);
    const ArrayBinding<E>* b = find_binding<E>(key);
    auto v = t.owned.map.find(key);
    const bool host_owned = b != nullptr && (v == t.owned.map.end() || b->data != v->second.data());
    if (host_owned) {
        if (b->count < len) return {false, host_growth_text(b->count, len)};
        update_direct_storage_slot(slot, b->data, b->count);
        return {};
    }
    // New or longer storage is filled (old elements, zeros, migrated
    // elements) before it is bound; the storage it replaces is retired.
    OwnedArray<E> replaced;
    if (v == t.owned.map.end()) {
        OwnedArray<E> created(static_cast<size_t>(len));
        if constexpr (type != ElementType::u8) migrate_fallback<E>(key, created);
        v = t.owned.map.emplace(key, std::move(created)).first;
    } else if (v->second.size() < len) {
        OwnedArray<E> grown(static_cast<size_t>(len));  // new elements are zero
        std::copy(v->second.begin(), v->second.end(), grown.begin());
        if constexpr (type != ElementType::u8) migrate_fallback<E>(key, grown);
        replaced.swap(v.value());
        v.value().swap(grown);
    } else {
        if constexpr (type != ElementType::u8) migrate_fallback<E>(key, v.value());
    }
    OwnedArray<E>& storage = v.value();
    set_binding<E>(key, storage.data(), storage.size());
    retire_storage(std::move(replaced));
    update_direct_storage_slot(slot, storage.data(), storage.size());
    return {};
}

}  // namespace

ProvisionResult provision_array_storage(ElementType type, GlobalId id, int32_t field, uint64_t len) {
    switch (type) {
        case ElementType::u8: return provision<uint8_t>(id, field, len);
        case ElementType::i32: return provision<int32_t>(id, field, len);
        case ElementType::f32: return provision<float>(id, field, len);
        case ElementType::f64: return provision<double>(id, field, len);
        case ElementType::u16: break;
    }
    fatal_error("provision_array_storage: u16 arrays have no library-owned storage");
}

}  // namespace vd
