#include "storage/provision.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/reclaim.h"
#include "storage/arrays.h"

namespace vd {

namespace {

std::string host_growth_text(uint64_t current, uint64_t requested) {
    return "cannot grow host-owned collection storage from " + std::to_string(current) + " to " +
           std::to_string(requested);
}

// Copies the key's fallback elements with indices below the vector's
// length into it. Called under the owned and registered table locks and the
// key's lock, which keeps the key's fallback stores out until the binding is
// published (they then find it and write through it); before the storage
// is bound when it is new (readers see all of it or none); written
// atomically in case it is bound already. The elements stay in the fallback
// table until drop_migrated_fallback, after the binding is published: a load
// that saw no binding still finds them there, and one that finds them gone
// finds the binding on its second look (elements.cpp).
template <class E>
void copy_fallback_into(ArrayKey key, OwnedArray<E>& v) {
    FallbackTable<E>& f = fallback_table<E>();
    Hold h(f.lock);
    E* data = v.data();
    copy_fallback_below(f, key, v.size(), [&](int32_t index, E value) {
        write_element(data, static_cast<uint64_t>(index), value);
    });
}

// After the binding of v is published: removes the copied elements and notes
// in the key's entry whether elements remain.
template <class E>
void drop_migrated_fallback(ArrayKey key, const OwnedArray<E>& v, BindingEntry<E>& entry) {
    FallbackTable<E>& f = fallback_table<E>();
    Hold h(f.lock);
    const bool left = take_fallback_below(f, key, v.size(), [](int32_t, E) {});
    entry.fallback.store(left, std::memory_order_release);
}

// Whether provisioning would change nothing: the key's storage is an owned
// vector of at least len elements bound as it is, and the fallback table
// holds none of the key's elements to migrate (while the key is bound no
// store puts any there: a fallback store looks at the binding again under
// the key's lock).
template <class E>
bool already_provisioned(ArrayKey key, uint64_t len) {
    const BindingEntry<E>* e = find_entry<E>(key);
    if (e == nullptr || e->fallback.load(std::memory_order_acquire)) return false;
    const ArrayBinding<E> b = read_binding(*e);
    return b.data != nullptr && b.provisioned && b.count >= len;
}

template <class E>
ProvisionResult provision(GlobalId id, int32_t field, uint64_t len) {
    constexpr ElementType type = element_type_of<E>();
    mark_array_id(id);  // before the binding is published (array_marks.h)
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
    if (!direct_slots_exist() && already_provisioned<E>(key, len)) return {};
    ArrayTables<E>& t = array_tables<E>();
    Hold owned(t.owned.lock);
    Hold registered(registered_arrays<E>().lock());
    HoldKey keyed(key_lock<E>(key));  // runs and redone element stores wait while storage is copied and migrated
    BindingEntry<E>& entry = binding_entry<E>(key);  // before migrating: stores note elements in it
    const ArrayBinding<E> b = read_binding(entry);
    auto v = t.owned.map.find(key);
    const bool host_owned = b.data != nullptr && (v == t.owned.map.end() || b.data != v->second.data());
    if (host_owned) {
        if (b.count < len) return {false, host_growth_text(b.count, len)};
        update_direct_storage_slot(slot, b.data, b.count);
        return {};
    }
    // New or longer storage is filled (old elements, zeros, migrated
    // elements) before the binding that offers them is published.
    OwnedArray<E> replaced;
    if (v == t.owned.map.end()) {
        OwnedArray<E> created(static_cast<size_t>(len));
        // Unbound: the fast stores into the key's fallback block end before its elements are copied.
        withdraw_block(entry);
        if constexpr (type != ElementType::u8) copy_fallback_into<E>(key, created);
        v = t.owned.map.emplace(key, std::move(created)).first;
    } else if (v->second.size() < len) {
        OwnedArray<E>& current = v.value();
        if (current.capacity() < len) {
            // Moves, with std::vector's growth (as resize would): the old
            // storage is retired once the new binding is published.
            OwnedArray<E> grown;
            grown.reserve(std::min<uint64_t>(std::max<uint64_t>(len, 2 * current.size()), current.max_size()));
            grown.resize(current.size());
            // Element stores take no lock: begin_copy closes the fast
            // binding and waits for the stores under way, so the copy sees
            // each of them; later ones take the key's lock, held here.
            begin_copy(entry);
            for (size_t i = 0; i < current.size(); ++i) grown[i] = read_element(current.data(), i);
            replaced.swap(current);
            current.swap(grown);
            current.resize(static_cast<size_t>(len));  // within the capacity: cannot throw
            write_binding<E>(entry, current.data(), current.size(), true);  // ends the copy
        }
        // In place when the capacity allows, as before: pointers handed out
        // stay valid. The new elements are zero and past the count that the
        // published binding offers, so no reader sees them being written.
        current.resize(static_cast<size_t>(len));
        if constexpr (type != ElementType::u8) copy_fallback_into<E>(key, current);
    } else {
        if constexpr (type != ElementType::u8) copy_fallback_into<E>(key, v.value());
    }
    OwnedArray<E>& storage = v.value();
    set_binding<E>(key, storage.data(), storage.size(), true);
    if constexpr (type != ElementType::u8) drop_migrated_fallback<E>(key, storage, entry);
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
