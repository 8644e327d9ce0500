// The graphics and text exports and their four shorter names.
#include "bridge/graphics.h"
#include "core/fatal.h"
#include "velmor_dynload.h"

extern "C" {

// Text arguments cross here as int32_t handles; the body behind the call resolves them to a C
// string. The function is noexcept, so an exception that got past vd::guarded would end the
// process through std::terminate.
int32_t velmor_jit_gfx_load_sprite(int32_t path, int32_t width, int32_t height) noexcept {
    return vd::guarded([&] { return vd::gfx_load_sprite(path, width, height); });
}
void velmor_jit_gfx_release_sprite(int32_t sprite) noexcept {
    vd::guarded([&] { vd::gfx_release_sprite(sprite); });
}
int32_t velmor_jit_gfx_dump_bmp(int32_t path) noexcept {
    return vd::guarded([&] { return vd::gfx_dump_bmp(path); });
}
int32_t velmor_jit_gfx_dump_png(int32_t path) noexcept {
    return vd::guarded([&] { return vd::gfx_dump_png(path); });
}
// In evidence mode sprite 101 answers 1 and sprite 7 answers 0; 101 also answers 0 when its record
// was not fully written.
int32_t velmor_jit_gfx_poll_reload(int32_t sprite) noexcept {
    return vd::guarded([&] { return vd::gfx_poll_reload(sprite); });
}
int32_t velmor_jit_load_font(int32_t path, int32_t param) noexcept {
    return vd::guarded([&] { return vd::load_font(path, param); });
}
// The font comes first and the text handle second, the reverse of load_font's handle-first order.
// Both are int32_t, so swapped arguments compile without a warning.
float velmor_jit_measure_text(int32_t font, int32_t text) noexcept {
    return vd::guarded([&] { return vd::measure_text(font, text); });
}
int32_t velmor_jit_gfx_cache_text(int32_t font, int32_t text) noexcept {
    return vd::guarded([&] { return vd::gfx_cache_text(font, text); });
}
float velmor_jit_gfx_measure_text_cached(int32_t handle) noexcept {
    return vd::guarded([&] { return vd::gfx_measure_text_cached(handle); });
}
float velmor_jit_gfx_measure_text_cached_height(int32_t handle) noexcept {
    return vd::guarded([&] { return vd::gfx_measure_text_cached_height(handle); });
}

// The shorter names are the same functions, not wrappers: one address each.
int32_t velmor_gfx_cache_text(int32_t, int32_t) noexcept __attribute__((alias("velmor_jit_gfx_cache_text")));
// The alias attribute names its target by symbol string and needs it defined in this translation
// unit. Renaming or moving the function above breaks this line; extern "C" keeps the symbol equal
// to the plain name.
float velmor_gfx_measure_text_cached(int32_t) noexcept __attribute__((alias("velmor_jit_gfx_measure_text_cached")));
float velmor_gfx_measure_text_cached_height(int32_t) noexcept
    __attribute__((alias("velmor_jit_gfx_measure_text_cached_height")));
int32_t velmor_gfx_poll_reload(int32_t) noexcept __attribute__((alias("velmor_jit_gfx_poll_reload")));

}  // extern "C"
