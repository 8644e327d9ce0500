// The four shorter graphics names, reached from a file of their own: their
// declarations cannot meet the runtime's header in one translation unit.
#pragma once

#include <cstdint>

namespace vt {

struct AliasPair {
    const char* alias;
    const char* target;
    const void* alias_address;
    const void* target_address;
};
inline constexpr int kAliasCount = 4;
extern const AliasPair kAliases[kAliasCount];

int32_t alias_cache_text(int32_t font, int32_t text);
float alias_measure_text_cached(int32_t handle);
float alias_measure_text_cached_height(int32_t handle);
int32_t alias_poll_reload(int32_t sprite);

}  // namespace vt
