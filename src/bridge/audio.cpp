// Audio exports: plain forwards to the runtime's optional audio entry points,
// path loaders, and the push of interleaved samples straight out of a guest
// f32 array. The library keeps no audio state; handles are the runtime's.
#include <cstdint>
#include <optional>

#include "bridge/forward.h"
#include "bridge/guest_exports.h"
#include "bridge/path_forward.h"
#include "core/fatal.h"
#include "storage/elements.h"

using vd::forward;
using vd::guarded;
using G = vd::GraphicsRuntime;

extern "C" {

// The three values are handed on by position and are not checked here.
int32_t velmor_jit_audio_init(int32_t first, int32_t second, int32_t third) noexcept {
    return guarded([&] { return forward<&G::velmor_audio_init>(first, second, third); });
}

void velmor_jit_audio_shutdown(void) noexcept {
    guarded([] { forward<&G::velmor_audio_shutdown>(); });
}

int32_t velmor_jit_audio_is_available(void) noexcept {
    return guarded([] { return forward<&G::velmor_audio_is_available>(); });
}

int32_t velmor_jit_audio_get_sample_rate(void) noexcept {
    return guarded([] { return forward<&G::velmor_audio_get_sample_rate>(); });
}

int32_t velmor_jit_audio_get_channels(void) noexcept {
    return guarded([] { return forward<&G::velmor_audio_get_channels>(); });
}

// Counted in frames, the unit that push takes too; with 2 channels one frame is 2 floats.
int32_t velmor_jit_audio_get_queued_frames(void) noexcept {
    return guarded([] { return forward<&G::velmor_audio_get_queued_frames>(); });
}

int32_t velmor_jit_audio_get_underruns(void) noexcept {
    return guarded([] { return forward<&G::velmor_audio_get_underruns>(); });
}

// The runtime reads channels x frames floats from element 0 of the array's
// own storage: nothing is copied, and no lock is held while it reads.
int32_t velmor_jit_audio_push_f32_interleaved(int32_t array_id, int32_t frames) noexcept {
    // Each early exit answers 0, the same value for a missing entry point, a bad count or an
    // unusable array.
    return guarded([&]() -> int32_t {
        // Tested before anything else, so a runtime without the push entry point is not asked for
        // its channels.
        const vd::RuntimeCall<&G::velmor_audio_push_f32_interleaved> push{};
        if (!push.present()) return 0;
        // Asked before frames is looked at: the runtime sees the query even
        // for an empty push.
        const std::optional<int32_t> channels = vd::RuntimeCall<&G::velmor_audio_get_channels>{}.try_call();
        // No value means the query could not be made, which is different from a runtime that
        // reports 0 channels; that case is caught on the next line.
        if (!channels) return 0;
        if (frames <= 0 || *channels <= 0) return 0;
        // Widened before multiplying, as the product can exceed int32_t: 2 channels x 1073741824
        // frames is 2147483648, one more than INT32_MAX, and is refused below. An ordinary push of
        // 512 stereo frames needs 1024 floats.
        const int64_t count = int64_t{*channels} * frames;
        if (count > INT32_MAX) return 0;
        // The request names the full float count, not the frame count, because the runtime will
        // read that many from the returned pointer.
        const float* samples = vd::global_f32_array_ptr({array_id, 0}, static_cast<int32_t>(count));
        if (samples == nullptr) return 0;
        // Passes frames, not count: the runtime applies the channel factor itself.
        return push(samples, frames);
    });
}

// path_text is an integer rather than a C string, so the path loaders go through forward_with_path
// instead of forward.
int32_t velmor_jit_audio_load_wav(int32_t path_text) noexcept {
    return guarded([&] { return vd::forward_with_path<&G::velmor_audio_load_wav>(path_text); });
}

void velmor_jit_audio_release(int32_t handle) noexcept {
    guarded([&] { forward<&G::velmor_audio_release>(handle); });
}

// x and y are both floats, so swapping them would compile without complaint; keep the order of the
// runtime's entry point.
int32_t velmor_jit_audio_play(int32_t handle, int32_t i, float x, float y) noexcept {
    return guarded([&] { return forward<&G::velmor_audio_play>(handle, i, x, y); });
}

void velmor_jit_audio_stop(int32_t handle) noexcept {
    guarded([&] { forward<&G::velmor_audio_stop>(handle); });
}

// The voice calls take a voice, while stop and release take a handle. Both are plain int32_t, so
// the compiler does not catch a mix-up.
int32_t velmor_jit_audio_voice_is_playing(int32_t voice) noexcept {
    return guarded([&] { return forward<&G::velmor_audio_voice_is_playing>(voice); });
}

// The flag is forwarded as given, without reducing it to 0 or 1.
void velmor_jit_audio_voice_set_paused(int32_t voice, int32_t paused) noexcept {
    guarded([&] { forward<&G::velmor_audio_voice_set_paused>(voice, paused); });
}

// Neither value is clamped here; any limits are up to the runtime.
void velmor_jit_audio_voice_set_volume_pan(int32_t voice, float volume, float pan) noexcept {
    guarded([&] { forward<&G::velmor_audio_voice_set_volume_pan>(voice, volume, pan); });
}

int32_t velmor_jit_audio_load_music(int32_t path_text) noexcept {
    return guarded([&] { return vd::forward_with_path<&G::velmor_audio_load_music>(path_text); });
}

int32_t velmor_jit_audio_load_effect(int32_t path_text) noexcept {
    return guarded([&] { return vd::forward_with_path<&G::velmor_audio_load_effect>(path_text); });
}

// Music has its own play, stop, pause and volume entry points, so a music value belongs in these
// and not in the handle calls above.
int32_t velmor_jit_audio_play_music(int32_t music, int32_t i, float x) noexcept {
    return guarded([&] { return forward<&G::velmor_audio_play_music>(music, i, x); });
}

void velmor_jit_audio_stop_music(int32_t music) noexcept {
    guarded([&] { forward<&G::velmor_audio_stop_music>(music); });
}

void velmor_jit_audio_pause_music(int32_t music, int32_t flag) noexcept {
    guarded([&] { forward<&G::velmor_audio_pause_music>(music, flag); });
}

void velmor_jit_audio_set_music_volume(int32_t music, float volume) noexcept {
    guarded([&] { forward<&G::velmor_audio_set_music_volume>(music, volume); });
}

// Unlike velmor_jit_audio_play, this takes a single float and no integer option.
int32_t velmor_jit_audio_play_effect(int32_t effect, float x) noexcept {
    return guarded([&] { return forward<&G::velmor_audio_play_effect>(effect, x); });
}

}  // extern "C"
