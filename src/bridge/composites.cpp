// Composite loaders: load a sprite or cache a text as the graphics exports
// do (evidence mode included) and write the handle and size into the guest's
// record globals, a scalar record (index < 0) or element `index` of an
// array of records.
#include <cstdint>

#include "bridge/graphics.h"
#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/elements.h"
#include "storage/scalars.h"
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
        int32_t sprite = vd::gfx_load_sprite(path, width, height);
        if (sprite == 0) return 0;
        int32_t old;
        if (index >= 0) {
            old = vd::global_i32_array_load({base, kHandleKey}, index);
            vd::global_i32_array_store({base, kHandleKey}, index, sprite);
            vd::global_i32_array_store({base, kWidthKey}, index, width);
            vd::global_i32_array_store({base, kHeightKey}, index, height);
        } else {
            const int32_t handle_id = vd::companion_id(base, ".handle");
            old = vd::global_i32_load(handle_id);
            vd::global_i32_store(handle_id, sprite);
            vd::global_i32_store(vd::companion_id(base, ".width"), width);
            vd::global_i32_store(vd::companion_id(base, ".height"), height);
        }
        // Even when the runtime answered the same handle: each load holds a
        // reference of its own.
        if (old != 0) vd::gfx_release_sprite(old);
        return 1;
    });
}

int32_t velmor_jit_text_run_load_from(int32_t base, int32_t index, int32_t count, int32_t font,
                                      int32_t text) noexcept {
    return vd::guarded([&]() -> int32_t {
        if (font <= 0) return 0;
        if (index >= 0 && index >= count) return 0;
        int32_t handle = vd::gfx_cache_text(font, text);
        if (handle <= 0) return 0;
        // Each measurement right before its store; earlier runs stay cached.
        if (index >= 0) {
            vd::global_i32_array_store({base, kFontKey}, index, font);
            vd::global_i32_array_store({base, kHandleKey}, index, handle);
            vd::global_f32_array_store({base, kWidthKey}, index, vd::gfx_measure_text_cached(handle));
            vd::global_f32_array_store({base, kHeightKey}, index, vd::gfx_measure_text_cached_height(handle));
        } else {
            vd::global_i32_store(vd::companion_id(base, ".font"), font);
            vd::global_i32_store(vd::companion_id(base, ".handle"), handle);
            vd::global_f32_store(vd::companion_id(base, ".width"), vd::gfx_measure_text_cached(handle));
            vd::global_f32_store(vd::companion_id(base, ".height"), vd::gfx_measure_text_cached_height(handle));
        }
        return 1;
    });
}

}  // extern "C"
