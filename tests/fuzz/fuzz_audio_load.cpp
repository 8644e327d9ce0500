// Sound decoding through the runtime's entry points: the input is a sound
// file, loaded as a sound, an effect and music, then released, so memory stays
// flat across inputs.
//
// Sounds and effects read WAV only and music reads WAV or Ogg Vorbis, so a
// file that loads as a sound loads as the other two.
#include "fuzz/fuzz_asset_file.h"
#include "velmor_graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vf::AssetFile file("sound", data, size);
    int32_t sound = velmor_audio_load_wav(file.path());
    int32_t effect = velmor_audio_load_effect(file.path());
    int32_t music = velmor_audio_load_music(file.path());
    vf::check((sound != 0) == (effect != 0), "a file loads as a sound but not as an effect, or the reverse");
    vf::check(sound == 0 || music != 0, "a file loads as a sound but not as music");
    velmor_audio_release(sound);
    velmor_audio_release(effect);
    velmor_audio_release(music);
    return 0;
}
