// Ogg Vorbis music: what the mixer plays is vorbisfile's own decode, exactly
// as long as the granule positions say, and hostile streams are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorbis/vorbisfile.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "ogg_fixture.h"
#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using namespace std::chrono_literals;

// The documented cap: 10 minutes of 48 kHz stereo, in samples.
constexpr int64_t kCapSamples = int64_t(600) * 48000 * 2;
constexpr int kPeriod = 256;

struct Decoded {
    int rate = 0, channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// vorbisfile on its own, as the reference.
Decoded reference_decode(const std::string& path) {
    Decoded d;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return d;
    vorbis_info* vi = ov_info(&vf, -1);
    d.rate = (int)vi->rate;
    d.channels = vi->channels;
    for (;;) {
        float** pcm;
        int link;
        long n = ov_read_float(&vf, &pcm, 4096, &link);
        if (n <= 0) break;
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < d.channels; ++c) d.samples.push_back(pcm[c][i]);
    }
    ov_clear(&vf);
    return d;
}

// Peak resident memory of the process in MiB (0 where it is not measured).
long peak_mib() {
#if defined(_WIN32)
    return 0;
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
#endif
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = (char)(v >> (8 * i));
}

class RuntimeOgg : public rt::AudioCaptureTest {
protected:
    // Plays music once at its own rate and answers the frames from the block
    // where it started: `frames` of them and two periods after.
    std::vector<float> play_through(const std::string& path, int rate, int channels, size_t frames) {
        int32_t music = velmor_audio_load_music(path.c_str());
        EXPECT_NE(music, 0);
        if (!music || velmor_audio_init(rate, channels, kPeriod) != 1) return {};
        EXPECT_EQ(velmor_audio_play_music(music, 0, 1.0f), 1);
        size_t want = 0;
        auto enough = [&] {
            rt::Capture c = rt::read_capture(capture);
            size_t start = first_block_with_sound(c);
            want = start + frames + 2 * kPeriod;
            return start != SIZE_MAX && c.samples.size() / channels >= want;
        };
        EXPECT_TRUE(rt::wait_for(enough, 10s));
        velmor_audio_shutdown();
        velmor_audio_release(music);
        rt::Capture c = rt::read_capture(capture);
        size_t start = first_block_with_sound(c);
        if (start == SIZE_MAX || c.samples.size() / channels < start + frames + 2 * kPeriod) return {};
        return std::vector<float>(c.samples.begin() + start * channels,
                                  c.samples.begin() + (start + frames + 2 * kPeriod) * channels);
    }

    static size_t first_block_with_sound(const rt::Capture& c) {
        for (size_t i = 0; i < c.samples.size(); ++i)
            if (c.samples[i] != 0.0f) return (i / c.channels) / kPeriod * kPeriod;
        return SIZE_MAX;
    }

};

// Frame counts exact (the end trimmed by the last granule position, also
// inside the first block), samples exactly vorbisfile's, silence after.
TEST_F(RuntimeOgg, PlaysVorbisfilesDecodeForTheGranuleLength) {
    struct Case {
        int rate, channels;
        size_t frames;
    } cases[] = {{44100, 1, 4410 + 123}, {48000, 2, 12345}, {8000, 1, 100}, {22050, 2, 1024 * 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.frames << " frames");
        std::string path = file("tone.ogg", rt::ogg_file(k.rate, k.channels, rt::tone(k.rate, k.channels, k.frames)));
        Decoded ref = reference_decode(path);
        ASSERT_EQ(ref.rate, k.rate);
        ASSERT_EQ(ref.channels, k.channels);
        ASSERT_EQ(ref.frames(), k.frames);

        std::vector<float> got = play_through(path, k.rate, k.channels, k.frames);
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < ref.samples.size(); ++i) {
            float want = ref.samples[i] < -1 ? -1 : ref.samples[i] > 1 ? 1 : ref.samples[i];
            ASSERT_EQ(got[i], want) << "sample " << i;
        }
        for (size_t i = ref.samples.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "sample " << i;
    }
}

// Chained links play on while they keep the first link's rate and channels.
TEST_F(RuntimeOgg, ChainedLinksOfTheSameFormatPlayInOrder) {
    // Short links: vorbisfile left alone starts reading such a file at its
    // second link.
    std::string a = rt::ogg_pages(rt::encode_vorbis(22050, 1, rt::tone(22050, 1, 3000)), 1);
    std::string b = rt::ogg_pages(rt::encode_vorbis(22050, 1, rt::tone(22050, 1, 2000)), 2);
    std::string other = rt::ogg_pages(rt::encode_vorbis(44100, 1, rt::tone(44100, 1, 2000)), 3);
    // Each link decodes on its own as it does in the chain.
    std::vector<float> ref = reference_decode(file("a.ogg", a)).samples;
    std::vector<float> ref_b = reference_decode(file("b.ogg", b)).samples;
    ASSERT_EQ(ref.size(), 3000u);
    ASSERT_EQ(ref_b.size(), 2000u);
    ref.insert(ref.end(), ref_b.begin(), ref_b.end());
    struct Case {
        const char* name;
        std::string bytes;
        size_t frames;
    } cases[] = {{"same", a + b, 5000}, {"other_rate", a + other, 3000}, {"other_after_same", a + b + other, 5000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = file(std::string(k.name) + ".ogg", k.bytes);
        std::vector<float> got = play_through(path, 22050, 1, k.frames);
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < k.frames; ++i) ASSERT_EQ(got[i], ref[i]) << i;
        for (size_t i = k.frames; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
    }
}

TEST_F(RuntimeOgg, RefusesMalformedAndOversizedStreams) {
    rt::VorbisStream tone = rt::encode_vorbis(48000, 2, rt::tone(48000, 2, 48000));
    std::string good = rt::ogg_pages(tone, 1);
    ASSERT_NE(velmor_audio_load_music(file("good.ogg", good).c_str()), 0);
    // Cut short, it keeps the pages it holds.
    EXPECT_NE(velmor_audio_load_music(file("cut.ogg", good.substr(0, good.size() * 2 / 3)).c_str()), 0);

    // Comment headers whose lengths claim up to 2 GiB in a file of a few KB.
    auto with_comment = [&](size_t at, uint32_t value) {
        rt::VorbisStream s = tone;
        put32(s.headers[1], at, value);
        return rt::ogg_pages(s, 1);
    };
    const size_t vendor_len = 7, vendor_end = 11 + (uint8_t)tone.headers[1][7];
    // Identification header: channels at 11, rate at 12.
    auto with_id = [&](size_t at, uint32_t value, int bytes) {
        rt::VorbisStream s = tone;
        for (int i = 0; i < bytes; ++i) s.headers[0][at + i] = (char)(value >> (8 * i));
        return rt::ogg_pages(s, 1);
    };

    // Tiny packets: one long block of silence repeated past the cap (about
    // 10 bytes a packet for 1,024 frames), with honest granule positions or
    // with positions that understate the length.
    rt::VorbisStream silence = rt::encode_vorbis(48000, 2, std::vector<float>(48000 * 2 * 2, 0.0f));
    std::string block;
    int block_size = 0;
    for (const rt::VorbisPacket& p : silence.audio)
        if ((block_size = rt::vorbis_block_size(silence, p.bytes)) > 256 && &p != &silence.audio.front()) {
            block = p.bytes;
            break;
        }
    ASSERT_FALSE(block.empty());
    const int64_t per_packet = block_size / 2, packets = kCapSamples / 2 / per_packet + 16;
    auto repeated = [&](bool honest) {
        rt::VorbisStream s = silence;
        s.audio.clear();
        for (int64_t i = 0; i < packets; ++i)
            s.audio.push_back({block, honest ? i * per_packet : std::min<int64_t>(i, 48000)});
        return rt::ogg_pages(s, 1);
    };

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"magic_only", "OggS"},
        {"first_page_cut", good.substr(0, 40)},
        {"headers_cut", good.substr(0, 200)},
        {"bad_magic", "Oggs" + good.substr(4)},
        {"riff_magic", "RIFF" + good.substr(4)},
        {"huge_vendor", with_comment(vendor_len, 0x7FFFFFF0u)},
        {"huge_comment_count", with_comment(vendor_end, 0x7FFFFFF0u)},
        {"huge_comment", with_comment(vendor_end + 4, 0x7FFFFFF0u)},
        {"three_channels", with_id(11, 3, 1)},
        {"rate_999", with_id(12, 999, 4)},
        {"rate_384001", with_id(12, 384001, 4)},
        {"over_cap", repeated(true)},
        {"over_cap_granules_understated", repeated(false)},
    };
    long peak_before = peak_mib();
    for (const Case& k : cases) {
        std::string path = file(std::string(k.name) + ".ogg", k.bytes);
        EXPECT_EQ(velmor_audio_load_music(path.c_str()), 0) << k.name << " (" << k.bytes.size() << " bytes)";
    }
    // Neither the claimed header lengths nor the decoded length were allocated.
    EXPECT_LT(peak_mib() - peak_before, 200);
    // Ogg is for music only.
    EXPECT_EQ(velmor_audio_load_wav(file("sound.ogg", good).c_str()), 0);
    EXPECT_EQ(velmor_audio_load_effect(file("effect.ogg", good).c_str()), 0);
}

// Asset tasks decode Ogg Vorbis too, with the same checks.
TEST_F(RuntimeOgg, AssetTasksDecodeOgg) {
    std::string good = rt::ogg_file(22050, 1, rt::tone(22050, 1, 2205));
    std::string paths[] = {file("good.ogg", good), file("bad.ogg", "Oggs" + good.substr(4))};
    int32_t handles[2], states[2];
    for (int i = 0; i < 2; ++i) {
        int32_t task = velmor_asset_request_audio(paths[i].c_str());
        ASSERT_NE(task, 0);
        ASSERT_TRUE(rt::wait_for([&] { return velmor_asset_task_poll(task) > 1; }, 10s));
        states[i] = velmor_asset_task_poll(task);
        handles[i] = velmor_asset_task_take_handle(task);
    }
    EXPECT_EQ(states[0], 2);
    EXPECT_NE(handles[0], 0);
    EXPECT_EQ(states[1], 3);
    EXPECT_EQ(handles[1], 0);
    velmor_audio_release(handles[0]);
}

}  // namespace
