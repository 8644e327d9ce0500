// The graphics runtime's entry points as one immutable record, and the
// once-per-process accessor through which every forwarding export reaches
// them (forward.h). After the first call, graphics_runtime() is one acquire
// load and a branch: no lock, no allocation.
#pragma once

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "velmor_graphics.h"

namespace vd {

// The runtime is C: nothing unwinds out of it. Saying so lets a forwarding
// export hand over to the entry point as a plain jump.
template <class Fn>
struct NothrowEntry;
template <class R, class... A>
struct NothrowEntry<R (*)(A...)> {
    using type = R (*)(A...) noexcept;
};
template <class Fn>
using EntryFn = typename NothrowEntry<Fn>::type;

// An entry point the runtime may omit: null when absent.
template <class Fn>
struct Optional {
    Fn fn = nullptr;
};

// The 44 entry points in the order they are resolved. REQUIRED ones make a
// runtime unusable when missing; OPTIONAL ones are recorded as absent.
#define VD_GRAPHICS_ENTRY_POINTS(REQUIRED, OPTIONAL) \
    REQUIRED(velmor_gfx_load_sprite)                 \
    OPTIONAL(velmor_asset_request_sprite)            \
    OPTIONAL(velmor_asset_request_audio)             \
    OPTIONAL(velmor_asset_task_poll)                 \
    OPTIONAL(velmor_asset_task_take_handle)          \
    OPTIONAL(velmor_asset_task_cancel)               \
    REQUIRED(velmor_gfx_release_sprite)              \
    REQUIRED(velmor_gfx_dump_bmp)                    \
    OPTIONAL(velmor_gfx_dump_png)                    \
    OPTIONAL(velmor_host_schedule_screenshot)        \
    REQUIRED(velmor_gfx_poll_reload)                 \
    REQUIRED(velmor_load_font)                       \
    REQUIRED(velmor_measure_text)                    \
    REQUIRED(velmor_gfx_cache_text)                  \
    REQUIRED(velmor_gfx_measure_text_cached)         \
    REQUIRED(velmor_gfx_measure_text_cached_height)  \
    OPTIONAL(velmor_clipboard_load_ascii)            \
    OPTIONAL(velmor_clipboard_save_ascii)            \
    OPTIONAL(velmor_audio_init)                      \
    OPTIONAL(velmor_audio_shutdown)                  \
    OPTIONAL(velmor_audio_is_available)              \
    OPTIONAL(velmor_audio_get_sample_rate)           \
    OPTIONAL(velmor_audio_get_channels)              \
    OPTIONAL(velmor_audio_get_queued_frames)         \
    OPTIONAL(velmor_audio_get_underruns)             \
    OPTIONAL(velmor_audio_push_f32_interleaved)      \
    OPTIONAL(velmor_audio_load_wav)                  \
    OPTIONAL(velmor_audio_release)                   \
    OPTIONAL(velmor_audio_play)                      \
    OPTIONAL(velmor_audio_stop)                      \
    OPTIONAL(velmor_audio_voice_is_playing)          \
    OPTIONAL(velmor_audio_voice_set_paused)          \
    OPTIONAL(velmor_audio_voice_set_volume_pan)      \
    OPTIONAL(velmor_audio_load_music)                \
    OPTIONAL(velmor_audio_load_effect)               \
    OPTIONAL(velmor_audio_play_music)                \
    OPTIONAL(velmor_audio_stop_music)                \
    OPTIONAL(velmor_audio_pause_music)               \
    OPTIONAL(velmor_audio_set_music_volume)          \
    OPTIONAL(velmor_audio_play_effect)               \
    OPTIONAL(velmor_storage_load_ascii)              \
    OPTIONAL(velmor_storage_load_i32)                \
    OPTIONAL(velmor_storage_save_ascii)              \
    OPTIONAL(velmor_storage_save_i32)

// Field types follow the declarations in velmor_graphics.h.
struct GraphicsRuntime {
    void* library = nullptr;  // never released once loaded
#define VD_REQUIRED_FIELD(name) EntryFn<decltype(&::name)> name = nullptr;
#define VD_OPTIONAL_FIELD(name) Optional<EntryFn<decltype(&::name)>> name;
    VD_GRAPHICS_ENTRY_POINTS(VD_REQUIRED_FIELD, VD_OPTIONAL_FIELD)
#undef VD_REQUIRED_FIELD
#undef VD_OPTIONAL_FIELD
};

struct EntryPointName {
    const char* name;
    bool required;
};

inline constexpr int kEntryPointCount = 44;
extern const EntryPointName kEntryPoints[kEntryPointCount];

// Resolves every name in table order into `out`. The first missing required
// name ends it with that name's resolver text; later names are not looked up.
std::optional<std::string> resolve_entry_points(void* library, GraphicsRuntime& out);

// Exactly one of: a loaded runtime, or the search's failure text.
struct RuntimeLoadResult {
    bool loaded = false;
    GraphicsRuntime runtime;  // when loaded
    std::string failure;      // when not
};

// The failure text a forwarding export sees when it is called on the thread
// that is running the search, from inside that search (the runtime's
// load-time code or its ABI function calling back): it answers its default
// instead of waiting for itself. Other threads still wait.
inline constexpr std::string_view kSearchInProgress =
    "velmor_graphics runtime is still being loaded (called from inside its own search)";

enum class RuntimeInitState : int { not_started = 0, running = 1, complete = 2 };

namespace detail {

// Static storage, built once and never destroyed: the fast path reads it at
// a fixed address instead of through a pointer.
struct alignas(RuntimeLoadResult) RuntimeResultStorage {
    unsigned char bytes[sizeof(RuntimeLoadResult)];
};
extern std::atomic<int> g_runtime_state;
extern RuntimeResultStorage g_runtime_storage;
const RuntimeLoadResult& graphics_runtime_first_use() noexcept;

inline const RuntimeLoadResult& stored_runtime_result() noexcept {
    return *std::launder(reinterpret_cast<const RuntimeLoadResult*>(g_runtime_storage.bytes));
}

}  // namespace detail

// The process's one RuntimeLoadResult. The first call runs the search;
// callers arriving meanwhile wait for it, except the searching thread
// itself (kSearchInProgress); the outcome never changes.
inline const RuntimeLoadResult& graphics_runtime() noexcept {
    if (detail::g_runtime_state.load(std::memory_order_acquire) ==
        static_cast<int>(RuntimeInitState::complete)) [[likely]] {
        return detail::stored_runtime_result();
    }
    return detail::graphics_runtime_first_use();
}

// Where the one-time initialisation stands (tests and diagnostics).
RuntimeInitState runtime_init_state() noexcept;

}  // namespace vd
