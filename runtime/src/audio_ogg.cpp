// Ogg Vorbis through vorbisfile, read from the file's bytes in memory and
// decoded block by block against the sample cap.
#include <algorithm>
#include <cstring>

#include <vorbis/vorbisfile.h>

#include "audio_decode.h"
#include "internal.h"
#include "ogg_check.h"

namespace vg {

namespace {

struct MemoryFile {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

size_t mem_read(void* dst, size_t size, size_t count, void* source) {
    auto* f = static_cast<MemoryFile*>(source);
    if (size == 0) return 0;
    size_t n = std::min(count, (f->size - f->pos) / size);
    std::memcpy(dst, f->data + f->pos, n * size);
    f->pos += n * size;
    return n;
}

int mem_seek(void* source, ogg_int64_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(source);
    size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : SIZE_MAX;
    if (base == SIZE_MAX || offset < -(ogg_int64_t)base || offset > (ogg_int64_t)(f->size - base)) return -1;
    f->pos = (size_t)((ogg_int64_t)base + offset);
    return 0;
}

long mem_tell(void* source) { return (long)static_cast<MemoryFile*>(source)->pos; }

// ov_clear on every way out, failed opens included (it accepts a cleared file).
struct VorbisFile {
    OggVorbis_File vf;
    VorbisFile() { std::memset(&vf, 0, sizeof vf); }
    ~VorbisFile() { ov_clear(&vf); }
    VorbisFile(const VorbisFile&) = delete;
    VorbisFile& operator=(const VorbisFile&) = delete;
};

// -1..1 and NaN as 0, written to compile without branches.
float clamp_sample(float v) {
    float c = v > 1.0f ? 1.0f : v;
    c = c < -1.0f ? -1.0f : c;
    return c == c ? c : 0.0f;
}

}  // namespace

std::optional<SoundData> decode_ogg(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < kMinOggBytes || bytes.size() > (size_t)INT32_MAX || std::memcmp(bytes.data(), "OggS", 4) != 0)
        return std::nullopt;
    // vorbisfile recurses once per link and libvorbis allocates what the
    // codebooks declare: both are bounded here first.
    if (!ogg_headers_acceptable(bytes.data(), bytes.size())) return std::nullopt;
    MemoryFile mem{bytes.data(), bytes.size(), 0};
    VorbisFile file;
    OggVorbis_File* vf = &file.vf;
    if (ov_open_callbacks(&mem, vf, nullptr, 0, ov_callbacks{mem_read, mem_seek, nullptr, mem_tell}) != 0)
        return std::nullopt;
    const vorbis_info* first = ov_info(vf, 0);
    if (!first || (first->channels != 1 && first->channels != 2) || first->rate < kMinSoundRate ||
        first->rate > kMaxSoundRate)
        return std::nullopt;
    const int channels = first->channels;
    const int64_t max_frames = (int64_t)(kMaxSoundSamples / (size_t)channels);

    // Chained links play on while they keep the first link's format; the
    // declared length (from the granule positions) is refused over the cap
    // before anything is decoded.
    int links = 0;
    int64_t declared = 0;
    for (int i = 0, n = (int)ov_streams(vf); i < n; ++i) {
        const vorbis_info* vi = ov_info(vf, i);
        ogg_int64_t length = ov_pcm_total(vf, i);
        if (!vi || vi->channels != channels || vi->rate != first->rate || length < 0) break;
        declared += length;
        if (declared > max_frames) return std::nullopt;
        links = i + 1;
    }
    if (links == 0) return std::nullopt;
    // After scanning a chained file, vorbisfile can be left past a short first
    // link; decoding starts from the first byte.
    if (ov_streams(vf) > 1 && ov_raw_seek(vf, 0) != 0) return std::nullopt;
    // Granule positions that understate the length do not lift the cap.
    const int64_t limit = std::min(max_frames, declared + kOggLengthSlack);

    SoundData s;
    s.sample_rate = (int)first->rate;
    s.channels = channels;
    // Room for the declared length at once (under the cap; pages are only
    // touched as samples arrive), so the samples are never copied to grow.
    s.samples.reserve((size_t)declared * channels);
    int64_t frames = 0;
    for (;;) {
        float** pcm = nullptr;
        int link = -1;
        long n = ov_read_float(vf, &pcm, 4096, &link);
        if (n == 0) break;
        if (n == OV_HOLE) continue;  // a gap in the pages; vorbisfile has resynchronised
        if (n < 0) return std::nullopt;
        if (link < 0 || link >= links) break;
        if (frames + n > limit) return std::nullopt;
        size_t at = (size_t)frames * channels, need = at + (size_t)n * channels;
        if (need > s.samples.capacity()) s.samples.reserve((size_t)limit * channels);  // within the slack
        s.samples.resize(need);
        float* out = s.samples.data() + at;
        if (channels == 1) {
            for (long i = 0; i < n; ++i) out[i] = clamp_sample(pcm[0][i]);
        } else {
            for (long i = 0; i < n; ++i) {
                out[2 * i] = clamp_sample(pcm[0][i]);
                out[2 * i + 1] = clamp_sample(pcm[1][i]);
            }
        }
        frames += n;
    }
    if (frames < declared / 2) s.samples.shrink_to_fit();  // a stream cut short keeps no idle room
    return s;
}

}  // namespace vg
