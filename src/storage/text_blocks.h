// A text buffer's i32 storage read in place, for text marshalling.
#pragma once

#include "core/reclaim.h"
#include "storage/arrays.h"

namespace vd {

// Calls f(const int32_t* data, uint64_t count) inside one read section with
// the key's i32 binding, or else the fallback block its slot offers (data
// null: neither). f may read data[0, count) without a lock, as loads do,
// until it returns; it must take no lock.
template <class F>
[[gnu::always_inline]] inline decltype(auto) with_bound_i32_storage(ArrayKey key, F&& f) {
    ReadSection section;
    ArrayBinding<int32_t> b = find_binding<int32_t>(key);
    if (b.data == nullptr) {
        if (const BindingSlot<int32_t>* s = find_slot<int32_t>(key.id, key.field)) {
            const uint32_t n = s->fast.count.load(std::memory_order_acquire);
            if (n != 0) b = {static_cast<int32_t*>(s->fast.data.load(std::memory_order_relaxed)), n};
        }
    }
    return f(static_cast<const int32_t*>(b.data), b.count);
}

}  // namespace vd
