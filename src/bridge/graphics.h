// The bodies of the graphics and text exports. They live apart from the
// exports because four export names are also runtime entry point names
// with other parameter types: the runtime's header and the library's
// header cannot meet in one file.
#pragma once

#include <cstdint>

namespace vd {

int32_t gfx_load_sprite(int32_t path, int32_t width, int32_t height);
void gfx_release_sprite(int32_t sprite);
int32_t gfx_dump_bmp(int32_t path);
int32_t gfx_dump_png(int32_t path);
int32_t gfx_poll_reload(int32_t sprite);
int32_t load_font(int32_t path, int32_t param);
float measure_text(int32_t font, int32_t text);
int32_t gfx_cache_text(int32_t font, int32_t text);
float gfx_measure_text_cached(int32_t handle);
float gfx_measure_text_cached_height(int32_t handle);

}  // namespace vd
