// velmor_dynload.h for a file that also reaches the runtime (forward.h);
// include it in place of the header itself.
// Four of the header's aliases share their names, not their signatures,
// with runtime entry points; a file that defines neither alias sets those
// four declarations aside so both headers fit in one translation unit, and
// its own exports keep the header's export attribute.
#pragma once

#define velmor_gfx_cache_text velmor_dynload_alias_gfx_cache_text
#define velmor_gfx_measure_text_cached velmor_dynload_alias_gfx_measure_text_cached
#define velmor_gfx_measure_text_cached_height velmor_dynload_alias_gfx_measure_text_cached_height
#define velmor_gfx_poll_reload velmor_dynload_alias_gfx_poll_reload
#include "velmor_dynload.h"
#undef velmor_gfx_cache_text
#undef velmor_gfx_measure_text_cached
#undef velmor_gfx_measure_text_cached_height
#undef velmor_gfx_poll_reload
