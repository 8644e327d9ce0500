// Decoding an Ogg Vorbis file through velmor_audio_load_music (file read,
// checks, decode to interleaved floats, registration and release) against
// vorbisfile used directly on the same file into the same layout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vorbis/vorbisfile.h>

#include "ogg_fixture.h"
#include "ratios.h"
#include "velmor_graphics.h"

namespace {

constexpr int kRate = 44100, kChannels = 2;
// 44100 * 20 = 882000 frames, where a frame holds one sample per channel. Both benchmarks report
// this number as items, so their costs are per frame.
constexpr size_t kFrames = size_t(kRate) * 20;

// 20 seconds of two tones under a little noise, written once per run.
const std::string& ogg_path() {
    static const std::string path = [] {
        std::vector<float> s = rt::tone(kRate, kChannels, kFrames);
        // A fixed seed makes the noise, and so the input to the encoder, the same in every run.
        uint32_t x = 12345;
        for (float& v : s) {
            x = x * 1664525u + 1013904223u;
            // The shift keeps 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to
            // but not including 1, so the noise lies between -0.05 and 0.05.
            v += ((float)(x >> 8) / 16777216.0f - 0.5f) * 0.1f;
        }
        std::string p = (std::filesystem::temp_directory_path() / "velmor_audio_decode_bench.ogg").string();
        std::string bytes = rt::ogg_file(kRate, kChannels, s);
        std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        std::atexit([] { std::remove(ogg_path().c_str()); });
        return p;
    }();
    return path;
}

void BM_LoadMusicOgg(benchmark::State& state) {
    const std::string& path = ogg_path();
    for (auto _ : state) {
        int32_t music = velmor_audio_load_music(path.c_str());
        if (!music) {
            state.SkipWithError("velmor_audio_load_music failed");
            return;
        }
        // Part of the timed work, and it keeps decoded tracks from piling up across iterations.
        velmor_audio_release(music);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kFrames);
}

void BM_VorbisfileDirect(benchmark::State& state) {
    const std::string& path = ogg_path();
    for (auto _ : state) {
        OggVorbis_File vf;
        if (ov_fopen(path.c_str(), &vf) != 0) {
            state.SkipWithError("ov_fopen failed");
            return;
        }
        const int channels = ov_info(&vf, -1)->channels;
        std::vector<float> out;
        for (;;) {
            // Points at the decoder's own buffers, one per channel, which are valid only until the
            // next read, so the samples are copied out in each round.
            float** pcm;
            int link;
            long n = ov_read_float(&vf, &pcm, 4096, &link);
            // Zero is the end of the stream and a negative value an error; either ends the loop.
            if (n <= 0) break;
            size_t at = out.size();
            // Grows by n frames, then interleaves: with 2 channels, sample 3 of channel 1 goes to
            // at + 3 * 2 + 1 = at + 7.
            out.resize(at + (size_t)n * channels);
            for (long i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c) out[at + i * channels + c] = pcm[c][i];
        }
        benchmark::DoNotOptimize(out.data());
        // Also closes the file that ov_fopen opened.
        ov_clear(&vf);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kFrames);
}

BENCHMARK(BM_LoadMusicOgg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VorbisfileDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

VB_RATIO("BM_LoadMusicOgg/real_time", "BM_VorbisfileDirect/real_time", 1.1);

}  // namespace
