#include "storage/array_marks.h"

#include <string_view>

#include "core/fnv.h"
#include "storage/collection.h"

namespace vd {

namespace {

// The FNV prime's inverse modulo 2^32 (Newton's iteration doubles the bits
// that are right each step).
constexpr uint32_t inverse_of(uint32_t odd) {
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}
constexpr uint32_t kFnvPrimeInverse = inverse_of(kFnvPrime);
static_assert(kFnvPrime * kFnvPrimeInverse == 1);

// The state that fnv1a_continue takes to `state` over `bytes`: each step is
// a bijection, undone last byte first.
constexpr uint32_t fnv1a_undo(uint32_t state, std::string_view bytes) {
    for (size_t i = bytes.size(); i-- > 0;) state = (state * kFnvPrimeInverse) ^ static_cast<unsigned char>(bytes[i]);
    return state;
}
static_assert(fnv1a_undo(fnv1a_continue(0x12345678u, kMaxLengthSuffix), kMaxLengthSuffix) == 0x12345678u);

}  // namespace

void mark_max_length_owner(int32_t scalar_id) {
    mark_array_id(static_cast<int32_t>(fnv1a_undo(static_cast<uint32_t>(scalar_id), kMaxLengthSuffix)));
}

}  // namespace vd
