// 32-bit FNV-1a, the hash the guest compiler names globals with. The library
// only ever continues it from a known state (companion ids, member ids) and
// uses it for the render trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vd {

inline constexpr uint32_t kFnvOffsetBasis = 2166136261u;
inline constexpr uint32_t kFnvPrime = 16777619u;

constexpr uint32_t fnv1a_continue(uint32_t state, std::string_view bytes) {
    for (char c : bytes) {
        state = (state ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
    return state;
}

// The id of the global named by `id`'s name followed by `suffix`.
constexpr int32_t companion_id(int32_t id, std::string_view suffix) {
    return static_cast<int32_t>(fnv1a_continue(static_cast<uint32_t>(id), suffix));
}

constexpr int32_t fnv1a_id(std::string_view name) {
    return static_cast<int32_t>(fnv1a_continue(kFnvOffsetBasis, name));
}

}  // namespace vd
