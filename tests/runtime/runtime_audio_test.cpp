// The mixer: init validation, push-queue counts, the captured WAV, sound
// decoding and voice controls, through the entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using namespace std::chrono_literals;

// The tests lean on the inherited capture path, the dir and the file helper, and read the capture
// back to check what was mixed.
class RuntimeAudio : public rt::AudioCaptureTest {};

// Lowest byte first, in two's complement: le_bytes(-5, 2) gives FB FF. The cast to unsigned makes
// the shift work on the plain bit pattern.
std::string le_bytes(int64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back((char)((uint64_t)v >> (8 * i)));
    return s;
}

// Copies the floats in host byte order, which matches WAV data on a little-endian machine.
std::string float_bytes(const std::vector<float>& v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// Frames in the capture so far: the mixer writes a block only after it has
// mixed it, so every control made before the call shows in what follows.
long captured_frames(const std::string& capture) {
    rt::Capture c = rt::read_capture(capture);
    return c.channels > 0 ? (long)(c.samples.size() / c.channels) : 0;
}

// Waits until the capture holds a frame of the given samples at or after
// frame `at`, and moves `at` there. A loaded machine may let the mixer run
// late, never early: the limit only fails a frame that never comes.
bool reach(const std::string& capture, long& at, std::vector<float> frame) {
    return rt::wait_for(
        [&] {
            rt::Capture now = rt::read_capture(capture);
            const size_t n = frame.size();
            for (size_t f = (size_t)at; (f + 1) * n <= now.samples.size(); ++f) {
                if (std::equal(frame.begin(), frame.end(), now.samples.begin() + (long)(f * n))) {
                    at = (long)f;
                    return true;
                }
            }
            return false;
        },
        60s);
}

// First frame of the capture whose left sample is not silent, or -1.
long first_sound(const rt::Capture& c) {
    // In stereo either channel makes a frame count as sound. The result is a frame index, so
    // callers multiply it by the channel count to reach a sample.
    for (size_t f = 0; f * c.channels < c.samples.size(); ++f)
        if (c.samples[f * c.channels] != 0.0f || (c.channels == 2 && c.samples[f * 2 + 1] != 0.0f)) return (long)f;
    return -1;
}

TEST_F(RuntimeAudio, InitValidatesRateChannelsAndPeriod) {
    // Each row spoils one argument and keeps the other two valid, so a refusal can only come from
    // that one. 7999 Hz and 31 frames lie just below the 8000 and 32 that the second init further
    // down accepts.
    struct Case {
        int32_t rate, channels, frames;
    } bad[] = {{0, 2, 512},     {7999, 2, 512},  {192001, 2, 512}, {-48000, 2, 512}, {48000, 0, 512},
               {48000, 3, 512}, {48000, -1, 512}, {48000, 2, 31},  {48000, 2, 32769}, {48000, 2, 0}};
    for (const Case& c : bad) {
        SCOPED_TRACE(::testing::Message() << c.rate << "/" << c.channels << "/" << c.frames);
        EXPECT_EQ(velmor_audio_init(c.rate, c.channels, c.frames), 0);
        EXPECT_EQ(velmor_audio_is_available(), 0);
    }
    float frame[2] = {0.1f, 0.1f};
    EXPECT_EQ(velmor_audio_push_f32_interleaved(frame, 1), 0) << "no mixer yet";
    EXPECT_EQ(velmor_audio_get_sample_rate(), 0);

    ASSERT_EQ(velmor_audio_init(22050, 1, 256), 1);
    EXPECT_EQ(velmor_audio_is_available(), 1);
    EXPECT_EQ(velmor_audio_get_sample_rate(), 22050);
    EXPECT_EQ(velmor_audio_get_channels(), 1);
    ASSERT_EQ(velmor_audio_init(8000, 2, 32), 1) << "a second init restarts with the new settings";
    EXPECT_EQ(velmor_audio_get_sample_rate(), 8000);
    EXPECT_EQ(velmor_audio_get_channels(), 2);
    // A null buffer, a zero count and a negative count each queue nothing, even with a mixer
    // running.
    EXPECT_EQ(velmor_audio_push_f32_interleaved(nullptr, 4), 0);
    EXPECT_EQ(velmor_audio_push_f32_interleaved(frame, 0), 0);
    EXPECT_EQ(velmor_audio_push_f32_interleaved(frame, -1), 0);
    // The second shutdown finds nothing to stop and must be harmless; the getters then answer 0
    // again.
    velmor_audio_shutdown();
    velmor_audio_shutdown();
    EXPECT_EQ(velmor_audio_is_available(), 0);
    EXPECT_EQ(velmor_audio_get_channels(), 0);
}

TEST_F(RuntimeAudio, QueueCountsUnderrunsAndCapturesWhatItMixed) {
    ASSERT_EQ(velmor_audio_init(48000, 2, 480), 1);  // 10 ms periods
    std::vector<float> ramp(2400 * 2);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (float)((int)(i % 997) - 498) / 500.0f + 0.001f;
    EXPECT_EQ(velmor_audio_push_f32_interleaved(ramp.data(), 2400), 2400);
    int32_t queued = velmor_audio_get_queued_frames();
    EXPECT_LE(queued, 2400);
    EXPECT_GT(queued, 0);
    EXPECT_TRUE(rt::wait_for([] { return velmor_audio_get_queued_frames() == 0; }, 3s));
    // The block after the last full one finds the queue dry: one underrun,
    // and no more while nothing is pushed.
    EXPECT_TRUE(rt::wait_for([] { return velmor_audio_get_underruns() == 1; }, 2s));
    const long dry_from = captured_frames(capture);
    EXPECT_TRUE(rt::wait_for([&] { return captured_frames(capture) >= dry_from + 6 * 480; }, 60s));
    EXPECT_EQ(velmor_audio_get_underruns(), 1) << "six dry blocks later";
    EXPECT_EQ(velmor_audio_push_f32_interleaved(ramp.data(), 100), 100);
    EXPECT_TRUE(rt::wait_for([] { return velmor_audio_get_underruns() == 2; }, 2s));

    // The queue holds two seconds; a longer push is cut to the room left.
    std::vector<float> long_push(48000 * 3 * 2, 0.0f);
    int32_t accepted = velmor_audio_push_f32_interleaved(long_push.data(), 48000 * 3);
    EXPECT_LE(accepted, 96000);
    EXPECT_GT(accepted, 96000 - 480 * 4);
    EXPECT_GE(velmor_audio_get_queued_frames(), 96000 - 480 * 8);
    velmor_audio_shutdown();
    EXPECT_EQ(velmor_audio_get_queued_frames(), 0);

    rt::Capture c = rt::read_capture(capture);
    ASSERT_EQ(c.format, 3);
    ASSERT_EQ(c.bits, 32);
    ASSERT_EQ(c.channels, 2);
    ASSERT_EQ(c.rate, 48000);
    ASSERT_EQ(c.samples.size() % (480 * 2), 0u) << "whole periods";
    long start = first_sound(c);
    ASSERT_GE(start, 0);
    ASSERT_GE(c.samples.size(), (size_t)(start * 2) + ramp.size());
    for (size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(c.samples[start * 2 + i], ramp[i]) << i;
}

// One mono 48 kHz sound per sample format; each is played at full volume,
// centred, and must come out of the mixer as the decoded values.
TEST_F(RuntimeAudio, DecodesEveryWavSampleFormat) {
    // The first value is not zero in any format, so first_sound finds the start of the sound. The
    // rest cover both 16-bit extremes, zero and a small negative.
    const std::vector<int64_t> raw16 = {12000, -32768, 32767, 0, -5, 1000};
    // encode writes one sample and value gives the float it must decode to. For 12000, pcm8 stores
    // 128 + 46 = 174 and expects 46 / 128 = 0.359375. The added 77 and 3 fill the low bytes of the
    // wider formats, so the decoder must use those too: zero becomes 77 / 8388608 in pcm24.
    struct Case {
        const char* name;
        uint16_t format;
        int bits;
        std::function<std::string(int64_t)> encode;
        std::function<float(int64_t)> value;
    } cases[] = {
        {"pcm8", 1, 8, [](int64_t v) { return le_bytes(128 + v / 256, 1); },
         [](int64_t v) { return (float)(v / 256) / 128.0f; }},
        {"pcm16", 1, 16, [](int64_t v) { return le_bytes(v, 2); }, [](int64_t v) { return (float)v / 32768.0f; }},
        {"pcm24", 1, 24, [](int64_t v) { return le_bytes(v * 256 + 77, 3); },
         [](int64_t v) { return (float)(v * 256 + 77) / 8388608.0f; }},
        {"pcm32", 1, 32, [](int64_t v) { return le_bytes(v * 65536 + 3, 4); },
         [](int64_t v) { return (float)((double)(v * 65536 + 3) / 2147483648.0); }},
        {"float32", 3, 32, [](int64_t v) { return float_bytes({(float)v / 32768.0f}); },
         [](int64_t v) { return (float)v / 32768.0f; }},
        {"extensible16", 0xFFFE, 16, [](int64_t v) { return le_bytes(v, 2); },
         [](int64_t v) { return (float)v / 32768.0f; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string data;
        for (int64_t v : raw16) data += k.encode(v);
        // Loading needs no running mixer, and the handle stays valid until the release after
        // shutdown.
        int32_t sound = velmor_audio_load_wav(file(std::string(k.name) + ".wav", rt::wav_file(k.format, k.bits, 1, 48000, data)).c_str());
        ASSERT_GT(sound, 0);
        ASSERT_EQ(velmor_audio_init(48000, 2, 64), 1);
        int32_t voice = velmor_audio_play(sound, 0, 1.0f, 0.0f);
        ASSERT_GT(voice, 0);
        // Waiting for the voice to end keeps the shutdown from cutting the sound short in the
        // capture.
        EXPECT_TRUE(rt::wait_for([&] { return velmor_audio_voice_is_playing(voice) == 0; }, 2s)) << "one-shot ends";
        velmor_audio_shutdown();
        velmor_audio_release(sound);
        rt::Capture c = rt::read_capture(capture);
        long start = first_sound(c);
        ASSERT_GE(start, 0);
        ASSERT_GE(c.samples.size(), (start + raw16.size()) * 2);
        // A centred mono sound reaches both sides at full level, so left and right are held to the
        // same value.
        for (size_t i = 0; i < raw16.size(); ++i) {
            EXPECT_FLOAT_EQ(c.samples[(start + i) * 2], k.value(raw16[i])) << i;
            EXPECT_FLOAT_EQ(c.samples[(start + i) * 2 + 1], k.value(raw16[i])) << i;
        }
    }
    // The pcm12, float64 and six_channels rows carry data for whole frames, such as 24 bytes for
    // two frames of six 16-bit channels, so the format itself is what gets refused.
    struct Bad {
        const char* name;
        std::string bytes;
    } bad[] = {{"empty", ""},
               {"text", "RIFF but not really"},
               {"pcm12", rt::wav_file(1, 12, 1, 48000, std::string(12, '\1'))},
               {"float64", rt::wav_file(3, 64, 1, 48000, std::string(16, '\0'))},
               {"six_channels", rt::wav_file(1, 16, 6, 48000, std::string(24, '\0'))},
               {"ogg_for_a_sound", "OggS\0\0\0\0garbage"}};
    for (const Bad& b : bad) EXPECT_EQ(velmor_audio_load_wav(file(std::string(b.name) + ".wav", b.bytes).c_str()), 0) << b.name;
    EXPECT_EQ(velmor_audio_load_wav(nullptr), 0);
    EXPECT_EQ(velmor_audio_load_effect(""), 0);
    EXPECT_EQ(velmor_audio_load_music(vt::path_join(dir, "missing.ogg").c_str()), 0);
    // The explicit length of 12 keeps the zero bytes inside the literal, which would otherwise end
    // the string after OggS.
    EXPECT_EQ(velmor_audio_load_music(file("bad.ogg", std::string("OggS\0\2\0\0junk", 12)).c_str()), 0);
}

// The decoded-length cap holds for WAV too: 10 minutes of 48 kHz stereo in
// samples, here one 8-bit mono sample over it.
TEST_F(RuntimeAudio, WavOverTheSampleCapIsRefused) {
    // This comes to 57600000 samples. At one byte each, 8-bit mono is the smallest file that can
    // exceed it.
    constexpr size_t kCapSamples = size_t(600) * 48000 * 2;
    std::string over = rt::wav_file(1, 8, 1, 48000, std::string(kCapSamples + 1, '\x90'));
    EXPECT_EQ(velmor_audio_load_wav(file("over.wav", over).c_str()), 0);
}

// A stereo sound of constant (0.5, 0.25) makes each control visible in the
// capture as a distinct frame value.
TEST_F(RuntimeAudio, VoicesTakeVolumePanPauseLoopAndStop) {
    std::vector<float> frames;
    for (int i = 0; i < 2400; ++i) frames.insert(frames.end(), {0.5f, 0.25f});
    int32_t sound = velmor_audio_load_wav(file("tone.wav", rt::wav_file(3, 32, 2, 48000, float_bytes(frames))).c_str());
    ASSERT_GT(sound, 0);
    EXPECT_EQ(velmor_audio_play(sound, 1, 1, 0), 0) << "no mixer running";
    ASSERT_EQ(velmor_audio_init(48000, 2, 240), 1);
    int32_t voice = velmor_audio_play(sound, 1, 0.5f, 1.0f);  // looping, half volume, hard right
    ASSERT_GT(voice, 0);
    EXPECT_NE(voice, sound);
    // Each control is held until the mixer has written a frame that shows it.
    long at = 0;
    auto reach = [&](float l, float r) { return ::reach(capture, at, {l, r}); };
    ASSERT_TRUE(reach(0.0f, 0.125f)) << "hard right at half volume";
    // Mixed past the sound's end twice over: it loops.
    const long past_end = at + 2 * 2400 + 100;
    ASSERT_TRUE(rt::wait_for([&] { return captured_frames(capture) > past_end; }, 60s));
    EXPECT_EQ(velmor_audio_voice_is_playing(voice), 1);
    rt::Capture looped = rt::read_capture(capture);
    EXPECT_EQ(looped.samples[past_end * 2], 0.0f);
    EXPECT_EQ(looped.samples[past_end * 2 + 1], 0.125f);
    velmor_audio_voice_set_volume_pan(voice, 1.0f, 0.0f);
    ASSERT_TRUE(reach(0.5f, 0.25f)) << "centred at full volume";
    velmor_audio_voice_set_paused(voice, 1);
    EXPECT_EQ(velmor_audio_voice_is_playing(voice), 1) << "a paused voice stays alive";
    ASSERT_TRUE(reach(0.0f, 0.0f)) << "silence while paused";
    velmor_audio_voice_set_paused(voice, 0);
    int32_t second = velmor_audio_play(sound, 1, 1.0f, -1.0f);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(reach(1.0f, 0.25f)) << "both voices";
    velmor_audio_stop(voice);
    EXPECT_EQ(velmor_audio_voice_is_playing(voice), 0);
    EXPECT_EQ(velmor_audio_voice_is_playing(second), 1);
    velmor_audio_stop(sound);  // a sound's handle stops all its voices
    EXPECT_EQ(velmor_audio_voice_is_playing(second), 0);

    velmor_audio_release(sound);
    EXPECT_EQ(velmor_audio_play(sound, 0, 1, 0), 0) << "released";
    for (int32_t bogus : {0, -1, 424242}) {
        EXPECT_EQ(velmor_audio_play(bogus, 0, 1, 0), 0);
        EXPECT_EQ(velmor_audio_voice_is_playing(bogus), 0);
        velmor_audio_voice_set_paused(bogus, 1);
        velmor_audio_voice_set_volume_pan(bogus, 1, 0);
        velmor_audio_stop(bogus);
        velmor_audio_release(bogus);
    }
    velmor_audio_shutdown();

    // In order: hard right at half volume, centred at full, silence while
    // paused, then both voices together (first centred, second hard left).
    rt::Capture c = rt::read_capture(capture);
    auto find = [&](float l, float r, long from) {
        for (size_t f = (size_t)from; f * 2 < c.samples.size(); ++f)
            if (c.samples[f * 2] == l && c.samples[f * 2 + 1] == r) return (long)f;
        return -1L;
    };
    long right = find(0.0f, 0.125f, 0);
    long centre = find(0.5f, 0.25f, right);
    long paused = find(0.0f, 0.0f, centre);
    long both = find(1.0f, 0.25f, paused);
    EXPECT_GE(right, 0);
    EXPECT_GT(centre, right);
    EXPECT_GT(paused, centre);
    EXPECT_GT(both, paused);
}

TEST_F(RuntimeAudio, MusicAndEffects) {
    std::vector<float> mono(4800, 0.5f);  // 100 ms
    std::string wav = rt::wav_file(3, 32, 1, 48000, float_bytes(mono));
    int32_t music = velmor_audio_load_music(file("music.wav", wav).c_str());
    int32_t effect = velmor_audio_load_effect(file("effect.wav", wav).c_str());
    ASSERT_GT(music, 0);
    ASSERT_GT(effect, 0);
    EXPECT_EQ(velmor_audio_play_music(music, 1, 0.5f), 0) << "no mixer running";
    ASSERT_EQ(velmor_audio_init(48000, 1, 240), 1);
    EXPECT_EQ(velmor_audio_play_music(effect, 0, 1), 0) << "an effect is not music";
    EXPECT_EQ(velmor_audio_play(music, 0, 1, 0), 0) << "music plays only as music";
    ASSERT_EQ(velmor_audio_play_music(music, 1, 0.5f), 1);
    // Each control is held until the mixer has written a frame that shows it.
    long at = 0;
    ASSERT_TRUE(reach(capture, at, {0.25f})) << "music at half volume";
    velmor_audio_pause_music(music, 1);
    ASSERT_TRUE(reach(capture, at, {0.0f})) << "silence while paused";
    velmor_audio_pause_music(music, 0);
    velmor_audio_set_music_volume(music, 1.0f);
    ASSERT_TRUE(reach(capture, at, {0.5f})) << "music at full volume";
    velmor_audio_stop_music(music);
    int32_t shot = velmor_audio_play_effect(effect, 0.25f);
    EXPECT_GT(shot, 0);
    EXPECT_TRUE(rt::wait_for([&] { return velmor_audio_voice_is_playing(shot) == 0; }, 2s));
    velmor_audio_shutdown();

    rt::Capture c = rt::read_capture(capture);
    ASSERT_EQ(c.channels, 1);
    auto find = [&](float v, long from) {
        for (size_t f = (size_t)from; f < c.samples.size(); ++f)
            if (c.samples[f] == v) return (long)f;
        return -1L;
    };
    long half = find(0.25f, 0);
    long pause = find(0.0f, half);
    long full = find(0.5f, pause);
    long effect_at = find(0.125f, full);
    EXPECT_GE(half, 0);
    EXPECT_GT(pause, half);
    EXPECT_GT(full, pause);
    EXPECT_GT(effect_at, full);
    velmor_audio_release(music);
    velmor_audio_release(effect);
}

}  // namespace
