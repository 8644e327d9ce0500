// Sound files into interleaved float samples: the RIFF WAVE parser
// (8/16/24/32-bit PCM, 32-bit float) and the choice of decoder by magic.
#include <cstring>

#include "audio_decode.h"
#include "internal.h"

namespace vg {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// The top byte is widened to unsigned first, because shifting a value of 128 or more left by 24
// would overflow an int.
uint32_t u32le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t u16le(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Scales one little-endian sample to the range -1 to 1. decode_wav has already limited format and
// bits to the combinations handled here.
float sample_at(const uint8_t* p, uint16_t format, int bits) {
    if (format == kFormatFloat) {
        float f;
        uint32_t u = u32le(p);
        std::memcpy(&f, &u, 4);
        return f == f ? (f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f) : 0.0f;
    }
    switch (bits) {
        // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255
        // gives about 0.992.
        case 8: return (float)((int)p[0] - 128) / 128.0f;
        case 16: return (float)(int16_t)u16le(p) / 32768.0f;
        case 24: {
            // The three bytes go into the top of the word, and the shift back down extends the
            // sign: 0x800000 becomes -8388608, which scales to -1.
            int32_t v = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
            return (float)v / 8388608.0f;
        }
        default: return (float)((double)(int32_t)u32le(p) / 2147483648.0);
    }
}

}  // namespace

// Walks the chunks after the 12-byte RIFF header, skipping unknown ones, and returns at the first
// data chunk. The format chunk must come before it.
std::optional<SoundData> decode_wav(const std::vector<uint8_t>& bytes) {
    const uint8_t* d = bytes.data();
    size_t n = bytes.size();
    if (n < kMinWavBytes || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) return std::nullopt;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_fmt = false;
    for (size_t pos = 12; pos + 8 <= n;) {
        uint32_t size = u32le(d + pos + 4);
        // A chunk that claims more bytes than remain is cut to what the file holds.
        size_t body = pos + 8, avail = std::min<size_t>(size, n - body);
        if (std::memcmp(d + pos, "fmt ", 4) == 0) {
            if (avail < 16) return std::nullopt;
            format = u16le(d + body);
            channels = u16le(d + body + 2);
            rate = u32le(d + body + 4);
            bits = u16le(d + body + 14);
            if (format == kFormatExtensible) {
                if (avail < 26) return std::nullopt;
                format = u16le(d + body + 24);  // first two bytes of the sub-format GUID
            }
            have_fmt = true;
        } else if (std::memcmp(d + pos, "data", 4) == 0) {
            if (!have_fmt || channels < 1 || channels > 2 || rate < kMinSoundRate || rate > kMaxSoundRate)
                return std::nullopt;
            bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            bool flt = format == kFormatFloat && bits == 32;
            if (!pcm && !flt) return std::nullopt;
            // Only whole frames count: 10 bytes of 16-bit stereo make 2 frames and leave 2 bytes
            // over.
            size_t step = bits / 8, frames = avail / (step * channels);  // a cut-off tail is dropped
            // Dividing the limit, instead of multiplying frames, keeps the comparison free of
            // overflow.
            if (frames > kMaxSoundSamples / channels) return std::nullopt;
            SoundData s;
            s.sample_rate = (int)rate;
            s.channels = channels;
            s.samples.resize(frames * channels);
            for (size_t i = 0; i < s.samples.size(); ++i) s.samples[i] = sample_at(d + body + i * step, format, bits);
            return s;
        }
        // RIFF chunks are padded to an even length, so a body of 5 bytes advances by 6.
        pos = body + size + (size & 1);
        if (pos < body) break;  // overflow of a hostile size
    }
    return std::nullopt;
}

namespace {

bool is_wav(const std::vector<uint8_t>& b) {
    return b.size() >= kMinWavBytes && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

bool is_ogg(const std::vector<uint8_t>& b) { return b.size() >= kMinOggBytes && std::memcmp(b.data(), "OggS", 4) == 0; }

}  // namespace

// Picks the decoder by the file's first bytes, not its name. Ogg is accepted only when the caller
// allows it, which load_clip does for music alone. Every failure gives an empty result.
std::optional<SoundData> load_sound_file(const char* path, bool allow_ogg) {
    if (!path || !*path) return std::nullopt;
    try {
        // The size is known before a byte is read; read_file holds to it too.
        os::FileStamp st = os::stat_file(path);
        // The minimum is compared as signed first, so a negative size is turned away before the
        // cast to unsigned.
        if (!st.exists || st.size < (int64_t)kMinWavBytes || (uint64_t)st.size > kMaxAssetFileBytes) return std::nullopt;
        auto bytes = os::read_file(path, kMaxAssetFileBytes);
        if (!bytes) return std::nullopt;
        if (is_wav(*bytes)) return decode_wav(*bytes);
        if (allow_ogg && is_ogg(*bytes)) return decode_ogg(*bytes);
        return std::nullopt;
    } catch (...) {  // allocation failure: no exception leaves the runtime
        return std::nullopt;
    }
}

}  // namespace vg
