/*
 * Pairs each short graphics export with its velmor_jit_ counterpart by name and address, and
 * forwards calls through the short names for callers that include only aliases.h.
 */
#include "aliases.h"

#include "velmor_dynload.h"

namespace vt {

// Rows follow AliasPair's field order. Keep kAliasCount equal to the row count: a missing row
// would be filled with null pointers, an extra one would not compile.
const AliasPair kAliases[kAliasCount] = {
    {"velmor_gfx_cache_text", "velmor_jit_gfx_cache_text", reinterpret_cast<const void*>(&velmor_gfx_cache_text),
     reinterpret_cast<const void*>(&velmor_jit_gfx_cache_text)},
    {"velmor_gfx_measure_text_cached", "velmor_jit_gfx_measure_text_cached",
     reinterpret_cast<const void*>(&velmor_gfx_measure_text_cached),
     reinterpret_cast<const void*>(&velmor_jit_gfx_measure_text_cached)},
    {"velmor_gfx_measure_text_cached_height", "velmor_jit_gfx_measure_text_cached_height",
     reinterpret_cast<const void*>(&velmor_gfx_measure_text_cached_height),
     reinterpret_cast<const void*>(&velmor_jit_gfx_measure_text_cached_height)},
    {"velmor_gfx_poll_reload", "velmor_jit_gfx_poll_reload", reinterpret_cast<const void*>(&velmor_gfx_poll_reload),
     reinterpret_cast<const void*>(&velmor_jit_gfx_poll_reload)},
};

int32_t alias_cache_text(int32_t font, int32_t text) { return velmor_gfx_cache_text(font, text); }
float alias_measure_text_cached(int32_t handle) { return velmor_gfx_measure_text_cached(handle); }
float alias_measure_text_cached_height(int32_t handle) { return velmor_gfx_measure_text_cached_height(handle); }
// In evidence mode, passing 101 answers 1 and records poll_reload, without starting the runtime
// search.
int32_t alias_poll_reload(int32_t sprite) { return velmor_gfx_poll_reload(sprite); }

}  // namespace vt
