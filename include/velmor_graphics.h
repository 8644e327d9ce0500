/*
 * The graphics runtime (velmor_graphics.dll, libvelmor_graphics.so on Linux)
 * as velmor_dynload calls it: the ABI version function and the 44 entry
 * points, in the order in which the library resolves them.
 *
 * Nine entry points are required (marked REQUIRED); a runtime that lacks one
 * of them is rejected. The others are optional: when absent, the exports that
 * use them answer their default results. Every const char* argument is a
 * NUL-terminated string owned by the caller for the duration of the call, and
 * the runtime keeps nothing it is passed.
 */
#ifndef VELMOR_GRAPHICS_H
#define VELMOR_GRAPHICS_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(VELMOR_GRAPHICS_BUILDING)
#    define VELMOR_GRAPHICS_API __declspec(dllexport)
#  else
#    define VELMOR_GRAPHICS_API
#  endif
#else
#  define VELMOR_GRAPHICS_API __attribute__((visibility("default")))
#endif

#define VELMOR_GRAPHICS_RUNTIME_ABI_VERSION 3

#if defined(__cplusplus)
extern "C" {
#endif

/* Must return VELMOR_GRAPHICS_RUNTIME_ABI_VERSION. */
VELMOR_GRAPHICS_API int32_t velmor_graphics_runtime_abi_version(void);

/*  1 */ VELMOR_GRAPHICS_API int32_t velmor_gfx_load_sprite(const char* path, int32_t width, int32_t height); /* REQUIRED */
/*  2 */ VELMOR_GRAPHICS_API int32_t velmor_asset_request_sprite(const char* path, int32_t first, int32_t second);
/*  3 */ VELMOR_GRAPHICS_API int32_t velmor_asset_request_audio(const char* path);
/*  4 */ VELMOR_GRAPHICS_API int32_t velmor_asset_task_poll(int32_t task);
/*  5 */ VELMOR_GRAPHICS_API int32_t velmor_asset_task_take_handle(int32_t task);
/*  6 */ VELMOR_GRAPHICS_API void velmor_asset_task_cancel(int32_t task);
/*  7 */ VELMOR_GRAPHICS_API void velmor_gfx_release_sprite(int32_t sprite); /* REQUIRED */
/*  8 */ VELMOR_GRAPHICS_API int32_t velmor_gfx_dump_bmp(const char* path); /* REQUIRED */
/*  9 */ VELMOR_GRAPHICS_API int32_t velmor_gfx_dump_png(const char* path);
/* 10: looked up but never called by velmor_dynload; the signature is the
 * reference runtime's (schedule a canvas dump to path). */
/* 10 */ VELMOR_GRAPHICS_API int32_t velmor_host_schedule_screenshot(const char* path);
/* 11 */ VELMOR_GRAPHICS_API int32_t velmor_gfx_poll_reload(int32_t sprite); /* REQUIRED */
/* 12 */ VELMOR_GRAPHICS_API int32_t velmor_load_font(const char* path, int32_t param); /* REQUIRED */
/* 13 */ VELMOR_GRAPHICS_API float velmor_measure_text(int32_t font, const char* text); /* REQUIRED */
/* 14 */ VELMOR_GRAPHICS_API int32_t velmor_gfx_cache_text(int32_t font, const char* text); /* REQUIRED */
/* 15 */ VELMOR_GRAPHICS_API float velmor_gfx_measure_text_cached(int32_t handle); /* REQUIRED */
/* 16 */ VELMOR_GRAPHICS_API float velmor_gfx_measure_text_cached_height(int32_t handle); /* REQUIRED */
/* 17 */ VELMOR_GRAPHICS_API uint32_t velmor_clipboard_load_ascii(uint8_t* buffer, int32_t capacity);
/* 18 */ VELMOR_GRAPHICS_API int32_t velmor_clipboard_save_ascii(const uint8_t* bytes, int32_t len);
/* 19 */ VELMOR_GRAPHICS_API int32_t velmor_audio_init(int32_t first, int32_t second, int32_t third);
/* 20 */ VELMOR_GRAPHICS_API void velmor_audio_shutdown(void);
/* 21 */ VELMOR_GRAPHICS_API int32_t velmor_audio_is_available(void);
/* 22 */ VELMOR_GRAPHICS_API int32_t velmor_audio_get_sample_rate(void);
/* 23 */ VELMOR_GRAPHICS_API int32_t velmor_audio_get_channels(void);
/* 24 */ VELMOR_GRAPHICS_API int32_t velmor_audio_get_queued_frames(void);
/* 25 */ VELMOR_GRAPHICS_API int32_t velmor_audio_get_underruns(void);
/* 26 */ VELMOR_GRAPHICS_API int32_t velmor_audio_push_f32_interleaved(const float* samples, int32_t frames);
/* 27 */ VELMOR_GRAPHICS_API int32_t velmor_audio_load_wav(const char* path);
/* 28 */ VELMOR_GRAPHICS_API void velmor_audio_release(int32_t handle);
/* 29 */ VELMOR_GRAPHICS_API int32_t velmor_audio_play(int32_t handle, int32_t i, float x, float y);
/* 30 */ VELMOR_GRAPHICS_API void velmor_audio_stop(int32_t handle);
/* 31 */ VELMOR_GRAPHICS_API int32_t velmor_audio_voice_is_playing(int32_t voice);
/* 32 */ VELMOR_GRAPHICS_API void velmor_audio_voice_set_paused(int32_t voice, int32_t paused);
/* 33 */ VELMOR_GRAPHICS_API void velmor_audio_voice_set_volume_pan(int32_t voice, float volume, float pan);
/* 34 */ VELMOR_GRAPHICS_API int32_t velmor_audio_load_music(const char* path);
/* 35 */ VELMOR_GRAPHICS_API int32_t velmor_audio_load_effect(const char* path);
/* 36 */ VELMOR_GRAPHICS_API int32_t velmor_audio_play_music(int32_t music, int32_t i, float x);
/* 37 */ VELMOR_GRAPHICS_API void velmor_audio_stop_music(int32_t music);
/* 38 */ VELMOR_GRAPHICS_API void velmor_audio_pause_music(int32_t music, int32_t flag);
/* 39 */ VELMOR_GRAPHICS_API void velmor_audio_set_music_volume(int32_t music, float volume);
/* 40 */ VELMOR_GRAPHICS_API int32_t velmor_audio_play_effect(int32_t effect, float x);
/* 41 */ VELMOR_GRAPHICS_API uint32_t velmor_storage_load_ascii(const char* name_a, const char* name_b, uint8_t* buffer, int32_t capacity);
/* 42 */ VELMOR_GRAPHICS_API int32_t velmor_storage_load_i32(const char* name_a, const char* name_b, int32_t fallback);
/* 43 */ VELMOR_GRAPHICS_API int32_t velmor_storage_save_ascii(const char* name_a, const char* name_b, const uint8_t* bytes, int32_t len);
/* 44 */ VELMOR_GRAPHICS_API int32_t velmor_storage_save_i32(const char* name_a, const char* name_b, int32_t value);

#if defined(__cplusplus)
}
#endif

#endif /* VELMOR_GRAPHICS_H */
