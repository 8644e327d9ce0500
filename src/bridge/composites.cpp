// Composite loaders: load a sprite or cache a text through the exports
// (evidence mode included) and write the handle and size into the guest's
// record globals, a scalar record (index < 0) or element `index` of an
// array of records.
#include <cstdint>

#include "core/fatal.h"
#include "core/fnv.h"
#include "velmor_dynload.h"

namespace {

// Field keys: the FNV-1a hash of the bare member name.
constexpr int32_t kHandleKey = vd::fnv1a_id("handle");
constexpr int32_t kWidthKey = vd::fnv1a_id("width");
constexpr int32_t kHeightKey = vd::fnv1a_id("height");
constexpr int32_t kFontKey = vd::fnv1a_id("font");
static_assert(kHandleKey == 0x2E7FCBD3 && kWidthKey == static_cast<int32_t>(0x95876E1Fu) &&
              kHeightKey == static_cast<int32_t>(0xD5BDBB42u) && kFontKey == 0x274E1290);

}  // namespace

extern "C" {

int32_t velmor_jit_sprite_load_from(int32_t base, int32_t index, int32_t count, int32_t path, int32_t width,
                                    int32_t height) noexcept {
    return vd::guarded([&]() -> int32_t {
        if (width <= 0 || height <= 0) return 0;
        if (index >= 0 && index >= count) return 0;
        int32_t sprite = velmor_jit_gfx_load_sprite(path, width, height);
        if (sprite == 0) return 0;
        int32_t old;
        if (index >= 0) {
            old = velmor_jit_global_i32_array_load(base, kHandleKey, index);
            velmor_jit_global_i32_array_store(base, kHandleKey, index, sprite);
            velmor_jit_global_i32_array_store(base, kWidthKey, index, width);
            velmor_jit_global_i32_array_store(base, kHeightKey, index, height);
        } else {
            const int32_t handle_id = vd::companion_id(base, ".handle");
            old = velmor_jit_global_i32_load(handle_id);
            velmor_jit_global_i32_store(handle_id, sprite);
            velmor_jit_global_i32_store(vd::companion_id(base, ".width"), width);
            velmor_jit_global_i32_store(vd::companion_id(base, ".height"), height);
        }
        // Even when the runtime answered the same handle: each load holds a
        // reference of its own.
        if (old != 0) velmor_jit_gfx_release_sprite(old);
        return 1;
    });
}

int32_t velmor_jit_text_run_load_from(int32_t base, int32_t index, int32_t count, int32_t font,
                                      int32_t text) noexcept {
    return vd::guarded([&]() -> int32_t {
        if (font <= 0) return 0;
        if (index >= 0 && index >= count) return 0;
        int32_t handle = velmor_jit_gfx_cache_text(font, text);
        if (handle <= 0) return 0;
        // Each measurement right before its store; earlier runs stay cached.
        if (index >= 0) {
            velmor_jit_global_i32_array_store(base, kFontKey, index, font);
            velmor_jit_global_i32_array_store(base, kHandleKey, index, handle);
            velmor_jit_global_f32_array_store(base, kWidthKey, index, velmor_jit_gfx_measure_text_cached(handle));
            velmor_jit_global_f32_array_store(base, kHeightKey, index,
                                              velmor_jit_gfx_measure_text_cached_height(handle));
        } else {
            velmor_jit_global_i32_store(vd::companion_id(base, ".font"), font);
            velmor_jit_global_i32_store(vd::companion_id(base, ".handle"), handle);
            velmor_jit_global_f32_store(vd::companion_id(base, ".width"), velmor_jit_gfx_measure_text_cached(handle));
            velmor_jit_global_f32_store(vd::companion_id(base, ".height"),
                                        velmor_jit_gfx_measure_text_cached_height(handle));
        }
        return 1;
    });
}

}  // extern "C"
