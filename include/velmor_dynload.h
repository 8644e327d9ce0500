/*
 * velmor_dynload: run-time support library of JIT-compiled Velmor programs.
 *
 * Guest code keeps no global state of its own; it calls these plain C
 * functions for its globals, arrays, string literals, console output, clock
 * and everything it asks of the graphics runtime. Every function may be called
 * from any thread at any time and never fails loudly: bad ids, indices and
 * handles give default results (0, 0.0, a null pointer, -1 or the caller's
 * fallback, as documented per function).
 */
#ifndef VELMOR_DYNLOAD_H
#define VELMOR_DYNLOAD_H

#include <stdint.h>

/* Version of this library; the SONAME on Linux carries the major number. */
#define VELMOR_DYNLOAD_VERSION_MAJOR 0
/* These macros are fixed when the host is compiled, whereas velmor_dynload_version answers for the
   library loaded at run time. Minor and patch must stay within 0 to 255, because the packed form
   gives each eight bits: 0.1.0 packs as 0 << 16 | 1 << 8 | 0 = 256, and a patch of 256 would read
   as one minor step more. */
#define VELMOR_DYNLOAD_VERSION_MINOR 1
#define VELMOR_DYNLOAD_VERSION_PATCH 0
/* Written out by hand rather than built from the three numbers, so a version change has to touch
   this line as well. */
#define VELMOR_DYNLOAD_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#  if defined(VELMOR_DYNLOAD_BUILDING)
/* Taken when the library itself is compiled as a DLL. The export puts each name in the DLL's
   export table, where GetProcAddress can find it. */
#    define VELMOR_DYNLOAD_API __declspec(dllexport)
#  elif defined(VELMOR_DYNLOAD_STATIC)
#    define VELMOR_DYNLOAD_API
#  else
/* The default for a Windows client. Code that links the library statically must define
   VELMOR_DYNLOAD_STATIC first, or its calls go through import pointers that only a DLL's import
   library supplies. */
#    define VELMOR_DYNLOAD_API __declspec(dllimport)
#  endif
#else
/* Keeps the functions in the dynamic symbol table even when the library is built with
   -fvisibility=hidden; without it, dlsym could not find them in such a build. */
#  define VELMOR_DYNLOAD_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
/* Generated callers need not be ready for C++ exceptions: one that tries to leave a noexcept
   function ends the process through std::terminate. Since C++17 noexcept is part of the function
   type, so a definition has to repeat it. In C the macro is empty. */
#  define VELMOR_NOEXCEPT noexcept
extern "C" {
#else
#  define VELMOR_NOEXCEPT
#endif

/* ---- Scalar globals ---------------------------------------------------- */
VELMOR_DYNLOAD_API void velmor_jit_register_global_i32_ptr(int32_t id, int32_t* cell) VELMOR_NOEXCEPT;
/* Registration returns nothing, so the caller gets no sign of whether the id was accepted. */
VELMOR_DYNLOAD_API void velmor_jit_register_global_f32_ptr(int32_t id, float* cell) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_register_global_f64_ptr(int32_t id, double* cell) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_global_i32_load(int32_t id) VELMOR_NOEXCEPT;
/* The float comes back in xmm0 on x86-64, whereas the i32 form answers in eax. A bad id also gives
   0.0, which cannot be told from a cell that holds zero. */
VELMOR_DYNLOAD_API float velmor_jit_global_f32_load(int32_t id) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API double velmor_jit_global_f64_load(int32_t id) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_global_i32_store(int32_t id, int32_t value) VELMOR_NOEXCEPT;
/* Integer and float arguments mix here, and the two x86-64 conventions place them differently.
   System V counts each kind separately, giving edi and xmm0; Windows counts by position, giving
   ecx and xmm1. Generated code must choose by platform for every signature of this kind. */
VELMOR_DYNLOAD_API void velmor_jit_global_f32_store(int32_t id, float value) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_global_f64_store(int32_t id, double value) VELMOR_NOEXCEPT;

/* ---- Array registration ------------------------------------------------ */
VELMOR_DYNLOAD_API void velmor_jit_register_global_u8_array(int32_t id, int32_t field, uint8_t* data, int32_t count) VELMOR_NOEXCEPT;
/* An array is named by id and field together. Registration covers five element types, while the
   load, store and pointer functions below exist for f32, f64 and i32. */
VELMOR_DYNLOAD_API void velmor_jit_register_global_u16_array(int32_t id, int32_t field, uint16_t* data, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_register_global_i32_array(int32_t id, int32_t field, int32_t* data, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_register_global_f32_array(int32_t id, int32_t field, float* data, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_register_global_f64_array(int32_t id, int32_t field, double* data, int32_t count) VELMOR_NOEXCEPT;

/* ---- Array elements and pointers --------------------------------------- */
VELMOR_DYNLOAD_API float velmor_jit_global_f32_array_load(int32_t id, int32_t field, int32_t index) VELMOR_NOEXCEPT;
/* As the fourth argument, the value travels in xmm3 on Windows x64 but in xmm0 under System V,
   where the three integers before it do not use up float registers. */
VELMOR_DYNLOAD_API void velmor_jit_global_f32_array_store(int32_t id, int32_t field, int32_t index, float value) VELMOR_NOEXCEPT;
/* A bad id or field can give a null pointer, so generated code has to test the result before it
   reads or writes through it. */
VELMOR_DYNLOAD_API float* velmor_jit_global_f32_array_ptr(int32_t id, int32_t field, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API double velmor_jit_global_f64_array_load(int32_t id, int32_t field, int32_t index) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_global_f64_array_store(int32_t id, int32_t field, int32_t index, double value) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API double* velmor_jit_global_f64_array_ptr(int32_t id, int32_t field, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_global_i32_array_load(int32_t id, int32_t field, int32_t index) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_global_i32_array_store(int32_t id, int32_t field, int32_t index, int32_t value) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t* velmor_jit_global_i32_array_ptr(int32_t id, int32_t field, int32_t count) VELMOR_NOEXCEPT;

/* ---- Bulk copies (destination first; counts in elements) --------------- */
VELMOR_DYNLOAD_API void velmor_jit_sys_memcpy_f32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;
/* With (7, 0, 9, 4, 16) the source is elements 4 to 19 of array 9 and the destination elements 0
   to 15 of array 7. That is 64 bytes here, but 16 bytes in the u8 form. No field can be given,
   unlike in the element functions. The fifth argument goes on the stack on Windows x64 and in r8d
   under System V. */
VELMOR_DYNLOAD_API void velmor_jit_sys_memcpy_i32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_sys_memcpy_u8(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_sys_memmove_f32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_sys_memmove_i32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_sys_memmove_u8(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) VELMOR_NOEXCEPT;

/* ---- Collection length fields (1 .length, 2 .max_length, 3 .char_length) */
VELMOR_DYNLOAD_API int32_t velmor_jit_collection_i32_load(int32_t id, int32_t field) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_collection_i32_store(int32_t id, int32_t field, int32_t value) VELMOR_NOEXCEPT;

/* ---- Render trace ------------------------------------------------------ */
VELMOR_DYNLOAD_API int32_t velmor_jit_render_v2_trace(int32_t header_id, int32_t header_len, int32_t values_id, int32_t values_len, int32_t bytes_id, int32_t bytes_len) VELMOR_NOEXCEPT;

/* ---- String literals --------------------------------------------------- */
VELMOR_DYNLOAD_API void velmor_jit_upsert_string_literal(int32_t id, const char* text) VELMOR_NOEXCEPT;
/* The void matters in C: before C23, empty parentheses would declare a function with unchecked
   arguments. */
VELMOR_DYNLOAD_API void velmor_jit_clear_string_literal_table(void) VELMOR_NOEXCEPT;

/* ---- Console ----------------------------------------------------------- */
VELMOR_DYNLOAD_API void velmor_jit_print_i32(int32_t value) VELMOR_NOEXCEPT;
/* Takes an int32_t handle, not a char pointer. The path_text and name parameters further down are
   integers too, so the compiler cannot notice an array id passed where a text is meant. */
VELMOR_DYNLOAD_API void velmor_jit_print_string(int32_t handle) VELMOR_NOEXCEPT;

/* ---- Audio (forwarded to the graphics runtime) ------------------------- */
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_init(int32_t first, int32_t second, int32_t third) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_shutdown(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_is_available(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_get_sample_rate(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_get_channels(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_get_queued_frames(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_get_underruns(void) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_push_f32_interleaved(int32_t array_id, int32_t frames) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_load_wav(int32_t path_text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_release(int32_t handle) VELMOR_NOEXCEPT;
/* Under System V the arguments sit in edi, esi, xmm0 and xmm1; on Windows x64 they sit in ecx,
   edx, xmm2 and xmm3. */
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_play(int32_t handle, int32_t i, float x, float y) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_stop(int32_t handle) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_voice_is_playing(int32_t voice) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_voice_set_paused(int32_t voice, int32_t paused) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_voice_set_volume_pan(int32_t voice, float volume, float pan) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_load_music(int32_t path_text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_load_effect(int32_t path_text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_play_music(int32_t music, int32_t i, float x) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_stop_music(int32_t music) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_pause_music(int32_t music, int32_t flag) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_audio_set_music_volume(int32_t music, float volume) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_audio_play_effect(int32_t effect, float x) VELMOR_NOEXCEPT;

/* ---- Asset tasks (forwarded) ------------------------------------------- */
VELMOR_DYNLOAD_API int32_t velmor_jit_asset_request_sprite(int32_t path_text, int32_t first, int32_t second) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_asset_request_audio(int32_t path_text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_asset_task_poll(int32_t task) VELMOR_NOEXCEPT;
/* Tasks and handles are both plain int32_t, so nothing in the types stops a task number from being
   passed where a handle belongs. */
VELMOR_DYNLOAD_API int32_t velmor_jit_asset_task_take_handle(int32_t task) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_asset_task_cancel(int32_t task) VELMOR_NOEXCEPT;

/* ---- Persistent storage and clipboard (forwarded, printable ASCII only) - */
VELMOR_DYNLOAD_API int32_t velmor_jit_clipboard_load_ascii(int32_t array_id, int32_t max_len) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_clipboard_save_ascii(int32_t text, int32_t len) VELMOR_NOEXCEPT;
/* The fallback is also the answer on failure, so a stored value equal to it looks the same as
   none. Choose a fallback that is never saved if the difference matters. */
VELMOR_DYNLOAD_API int32_t velmor_jit_storage_load_i32(int32_t name_a_text, int32_t name_b_text, int32_t fallback) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_storage_save_i32(int32_t name_a_text, int32_t name_b_text, int32_t value) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_storage_load_ascii(int32_t name_a_text, int32_t name_b_text, int32_t array_id, int32_t max_len) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_storage_save_ascii(int32_t name_a_text, int32_t name_b_text, int32_t text, int32_t len) VELMOR_NOEXCEPT;

/* ---- Graphics and text (forwarded, or recorded in evidence mode) ------- */
VELMOR_DYNLOAD_API int32_t velmor_jit_gfx_load_sprite(int32_t path, int32_t width, int32_t height) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_gfx_release_sprite(int32_t sprite) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_gfx_dump_bmp(int32_t path) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_gfx_dump_png(int32_t path) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_gfx_poll_reload(int32_t sprite) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_load_font(int32_t path, int32_t param) VELMOR_NOEXCEPT;
/* Text widths come back as float in xmm0, unlike the integer results of the neighbouring
   functions, so the call site must read the right register. */
VELMOR_DYNLOAD_API float velmor_jit_measure_text(int32_t font, int32_t text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_gfx_cache_text(int32_t font, int32_t text) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API float velmor_jit_gfx_measure_text_cached(int32_t handle) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API float velmor_jit_gfx_measure_text_cached_height(int32_t handle) VELMOR_NOEXCEPT;
/* Six integers fill the System V argument registers exactly. On Windows x64 only four fit, so
   width and height go to [rsp+32] and [rsp+40] at the call, above the 32 bytes of shadow space. */
VELMOR_DYNLOAD_API int32_t velmor_jit_sprite_load_from(int32_t base, int32_t index, int32_t count, int32_t path, int32_t width, int32_t height) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_jit_text_run_load_from(int32_t base, int32_t index, int32_t count, int32_t font, int32_t text) VELMOR_NOEXCEPT;
/* Aliases: the very same functions as their velmor_jit_gfx_ targets. */
VELMOR_DYNLOAD_API int32_t velmor_gfx_cache_text(int32_t font, int32_t text) VELMOR_NOEXCEPT;
/* The signature has to change together with that of its target, since callers may use either name. */
VELMOR_DYNLOAD_API float velmor_gfx_measure_text_cached(int32_t handle) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API float velmor_gfx_measure_text_cached_height(int32_t handle) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API int32_t velmor_gfx_poll_reload(int32_t sprite) VELMOR_NOEXCEPT;

/* ---- Clock and small entry points -------------------------------------- */
VELMOR_DYNLOAD_API int32_t velmor_get_time_ms(void) VELMOR_NOEXCEPT;
/* An int32_t reaches 2147483647, about 35.8 minutes when counted in microseconds against about
   24.8 days in milliseconds. Longer spans cannot be read from this result alone. */
VELMOR_DYNLOAD_API int32_t velmor_get_time_us(void) VELMOR_NOEXCEPT;
/* Takes a single-precision value. A double must be converted first, not just left in xmm0: the low
   32 bits of the double 1.0 are zero, so the function would read 0.0. */
VELMOR_DYNLOAD_API float velmor_jit_cos_fast(float x) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API float velmor_jit_sin_fast(float x) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_sleep_ms(int32_t milliseconds) VELMOR_NOEXCEPT;

/* ---- Debug and profiling hooks (no effect) ----------------------------- */
VELMOR_DYNLOAD_API void velmor_jit_debug_frame_enter(int32_t frame) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_debug_frame_leave(int32_t frame) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_debug_statement(int32_t frame, int32_t statement) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_debug_values_begin(void) VELMOR_NOEXCEPT;
/* The value fills a whole 64-bit register, whereas frame and slot use only the low 32 bits of
   theirs. */
VELMOR_DYNLOAD_API void velmor_jit_debug_value_i64(int32_t frame, int32_t slot, int64_t value) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_debug_value_f64(int32_t frame, int32_t slot, double value) VELMOR_NOEXCEPT;
/* Though the hook has no effect, it is still a real call: generated code must align the stack and
   treat the caller-saved registers as lost. */
VELMOR_DYNLOAD_API void velmor_jit_profile_frame_enter(int32_t frame, int32_t site) VELMOR_NOEXCEPT;
VELMOR_DYNLOAD_API void velmor_jit_profile_frame_leave(int32_t frame) VELMOR_NOEXCEPT;

/* ---- Code swap --------------------------------------------------------- */
VELMOR_DYNLOAD_API void velmor_jit_reject_code_swap(void) VELMOR_NOEXCEPT;

/* ---- Version of the loaded library ------------------------------------- */
/* major << 16 | minor << 8 | patch (0.1.0 answers 0x000100); when text is not
 * null, *text receives "MAJOR.MINOR.PATCH", the library's own static string. */
VELMOR_DYNLOAD_API int32_t velmor_dynload_version(const char** text) VELMOR_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* VELMOR_DYNLOAD_H */
