// Sound file decoding: RIFF WAVE (8/16/24/32-bit PCM, 32-bit float) and Ogg
// Vorbis, into interleaved float samples.
#include <cstdlib>
#include <cstring>

#define STB_VORBIS_HEADER_ONLY
#define STB_VORBIS_NO_STDIO
#include <stb/stb_vorbis.h>

#include "internal.h"

namespace vg {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint32_t u32le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t u16le(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

float sample_at(const uint8_t* p, uint16_t format, int bits) {
    if (format == kFormatFloat) {
        float f;
        uint32_t u = u32le(p);
        std::memcpy(&f, &u, 4);
        return f == f ? (f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f) : 0.0f;
    }
    switch (bits) {
        case 8: return (float)((int)p[0] - 128) / 128.0f;
        case 16: return (float)(int16_t)u16le(p) / 32768.0f;
        case 24: {
            int32_t v = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
            return (float)v / 8388608.0f;
        }
        default: return (float)((double)(int32_t)u32le(p) / 2147483648.0);
    }
}

}  // namespace

std::optional<SoundData> decode_wav(const std::vector<uint8_t>& bytes) {
    const uint8_t* d = bytes.data();
    size_t n = bytes.size();
    if (n < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) return std::nullopt;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_fmt = false;
    for (size_t pos = 12; pos + 8 <= n;) {
        uint32_t size = u32le(d + pos + 4);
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
            if (!have_fmt || channels < 1 || channels > 2 || rate < 1000 || rate > 384000) return std::nullopt;
            bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            bool flt = format == kFormatFloat && bits == 32;
            if (!pcm && !flt) return std::nullopt;
            size_t step = bits / 8, frames = avail / (step * channels);  // a cut-off tail is dropped
            SoundData s;
            s.sample_rate = (int)rate;
            s.channels = channels;
            s.samples.resize(frames * channels);
            for (size_t i = 0; i < s.samples.size(); ++i) s.samples[i] = sample_at(d + body + i * step, format, bits);
            return s;
        }
        pos = body + size + (size & 1);
        if (pos < body) break;  // overflow of a hostile size
    }
    return std::nullopt;
}

std::optional<SoundData> decode_ogg(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4 || bytes.size() > (size_t)INT32_MAX || std::memcmp(bytes.data(), "OggS", 4) != 0)
        return std::nullopt;
    int channels = 0, rate = 0;
    short* pcm = nullptr;
    int frames = stb_vorbis_decode_memory(bytes.data(), (int)bytes.size(), &channels, &rate, &pcm);
    if (frames < 0 || !pcm) return std::nullopt;
    std::optional<SoundData> out;
    if ((channels == 1 || channels == 2) && rate >= 1000 && rate <= 384000) {
        SoundData s;
        s.sample_rate = rate;
        s.channels = channels;
        s.samples.resize((size_t)frames * channels);
        for (size_t i = 0; i < s.samples.size(); ++i) s.samples[i] = (float)pcm[i] / 32768.0f;
        out = std::move(s);
    }
    std::free(pcm);
    return out;
}

std::optional<SoundData> load_sound_file(const char* path, bool allow_ogg) {
    if (!path || !*path) return std::nullopt;
    auto bytes = os::read_file(path, kMaxAssetFileBytes);
    if (!bytes) return std::nullopt;
    if (auto wav = decode_wav(*bytes)) return wav;
    return allow_ogg ? decode_ogg(*bytes) : std::nullopt;
}

}  // namespace vg
