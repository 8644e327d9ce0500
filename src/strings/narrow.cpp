/*
 * Narrows i32 text elements to bytes, choosing AVX2 or the inline form on each call.
 */
#include "strings/narrow.h"

#include <atomic>
#include <cstring>

namespace vd {

Narrowed narrow_to_bytes_scalar(const int32_t* values, size_t count, char* out) {
    uint32_t bits = 0;
    bool zero = false;
    for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(std::atomic_ref<int32_t>(const_cast<int32_t&>(values[i])).load(std::memory_order_relaxed));
        // The OR passes 255 exactly when some value does: 65 | 256 is 321, and a negative value
        // sets the top bit.
        bits |= v;
        zero = zero || v == 0;
        out[i] = static_cast<char>(v);
    }
    return {bits <= 255, zero};
}

Narrowed narrow_to_bytes(const int32_t* values, size_t count, char* out) {
    return has_avx2() ? narrow_to_bytes_avx2(values, count, out) : narrow_to_bytes_inline(values, count, out);
}

}  // namespace vd
