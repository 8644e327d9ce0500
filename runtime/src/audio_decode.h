// Limits of the sound decoders, shared by the WAV and Ogg Vorbis paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vg {

// Decoded sounds stay in memory as floats: at most 10 minutes of 48 kHz
// stereo (230 MB), whatever the rate and channels, so a small file cannot
// expand into gigabytes.
constexpr size_t kMaxSoundSamples = size_t(600) * 48000 * 2;
constexpr int kMinSoundRate = 1000, kMaxSoundRate = 384000;

// Smallest files that can hold a sound: a RIFF header with fmt and data
// chunk headers, or the first Ogg page with its identification header.
constexpr size_t kMinWavBytes = 44;
constexpr size_t kMinOggBytes = 58;

// A Vorbis stream may decode this far past the length its last granule
// position declares (one longest block) before it is refused.
constexpr int64_t kOggLengthSlack = 8192;

}  // namespace vg
