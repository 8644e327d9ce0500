// The software mixer: a push queue and voices mixed on a thread of their own,
// clocked in real time into a null output and, on request, a capture file.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds for the arguments of velmor_audio_init; periods are counted in frames.
constexpr int32_t kMinRate = 8000, kMaxRate = 192000;
constexpr int32_t kMinPeriod = 32, kMaxPeriod = 32768;
constexpr int kQueueSeconds = 2;
constexpr int kCatchUpPeriods = 8;  // further behind than this, the clock restarts
// Size of the header: 12 bytes of RIFF and WAVE, 26 of format chunk, 12 of fact chunk and 8 of
// data chunk heading. A change to write_capture_header's layout must keep this sum in step.
constexpr long kCaptureDataOffset = 58;

// Clips outlive the mixer: shutdown drops voices but leaves these loaded. music_voice is the id of
// the voice last started for a music clip, or 0; it may name a voice that has ended, and the
// lookup then finds nothing.
struct Clip {
    SoundKind kind = SoundKind::sound;
    std::shared_ptr<const SoundData> data;
    int32_t music_voice = 0;
};

// One playback of a clip. Being in the voices map is what makes a voice count as playing, paused
// or not. The samples are shared with the clip, not copied.
struct Voice {
    int32_t source = 0;
    std::shared_ptr<const SoundData> data;
    double position = 0;  // in source frames
    bool loop = false;
    bool paused = false;
    float volume = 1;
    float pan = 0;
};

// State of one run of the mixer. The ring's queued frames begin at head and wrap at capacity: with
// capacity 16000, head 15900 and 200 queued, the last 100 frames lie in slots 0 to 99.
struct Device {
    int32_t rate = 0, channels = 0, period = 0;
    std::vector<float> ring;  // capacity * channels samples
    size_t capacity = 0, head = 0, queued = 0;  // in frames
    bool fed = false;  // frames arrived since the queue last ran dry
    int32_t underruns = 0;
    bool stop = false;
};

// Where both locks are needed, lifecycle is taken before mu. The thread object is owned here:
// velmor_audio_init allocates it and stop_mixer joins and deletes it.
struct Audio {
    std::mutex lifecycle;  // init and shutdown; held while the mixer is joined
    std::mutex mu;         // everything below
    std::condition_variable wake;
    std::map<int32_t, Clip> clips;
    std::map<int32_t, Voice> voices;
    int32_t next_id = 1;  // clips and voices share one id space
    bool running = false;
    Device dev;
    std::thread* mixer = nullptr;
};

// Never destroyed (the mixer may outlive static destructors), and built in
// static storage so that the first call of any entry point cannot fail.
Audio& audio() {
    alignas(Audio) static unsigned char storage[sizeof(Audio)];
    static Audio* a = new (storage) Audio;
    return *a;
}

// NaN fails v == v and becomes 0, so it turns into silence or a centred pan instead of spreading
// through the mix.
float clamp(float v, float lo, float hi) { return v == v ? (v < lo ? lo : v > hi ? hi : v) : 0.0f; }

// Ids are not reused, so a stale handle cannot reach a newer clip or voice. Once the counter
// reaches INT32_MAX, 0 reports that none are left. Caller holds mu.
int32_t new_id(Audio& a) { return a.next_id == INT32_MAX ? 0 : a.next_id++; }

// Adds v's next frames to out; false once a one-shot voice has ended.
bool mix_voice(Voice& v, const Device& dev, float* out) {
    const SoundData& s = *v.data;
    size_t frames = s.frames();
    // An empty clip ends at once, even when looped; the code below would otherwise divide by zero
    // and read a frame that is not there.
    if (frames == 0) return false;
    // Source frames per output frame, which resamples as it plays: a 22050 Hz clip on a 44100 Hz
    // device advances 0.5 each time.
    double step = (double)s.sample_rate / dev.rate;
    float vol = clamp(v.volume, 0, 1), pan = clamp(v.pan, -1, 1);
    // Panning only lowers the opposite side: pan 0.5 gives half volume on the left and full volume
    // on the right, and the centre leaves both at full.
    float gain_l = vol * (pan > 0 ? 1 - pan : 1), gain_r = vol * (pan < 0 ? 1 + pan : 1);
    for (int32_t i = 0; i < dev.period; ++i) {
        if (v.position >= (double)frames) {
            if (!v.loop) return false;
            // Takes off whole clip lengths, since a very short clip can be passed several times in
            // one step, and keeps the fraction: position 250.5 in 100 frames becomes 50.5.
            v.position -= (double)frames * (size_t)(v.position / (double)frames);
        }
        size_t i0 = (size_t)v.position;
        // Interpolation needs the following frame. After the last one a loop blends into frame 0,
        // while a one-shot holds its last value.
        size_t i1 = i0 + 1 < frames ? i0 + 1 : (v.loop ? 0 : i0);
        float frac = (float)(v.position - (double)i0);
        const float* a = &s.samples[i0 * s.channels];
        const float* b = &s.samples[i1 * s.channels];
        float l = a[0] + (b[0] - a[0]) * frac;
        float r = s.channels == 2 ? a[1] + (b[1] - a[1]) * frac : l;
        if (dev.channels == 2) {
            out[2 * i] += l * gain_l;
            out[2 * i + 1] += r * gain_r;
        } else {
            // A mono device gets the average of both sides, and pan has no effect.
            out[i] += (l + r) * 0.5f * vol;
        }
        v.position += step;
    }
    return true;
}

// Makes one period of output: queued frames first, then the voices added on top. Caller holds mu.
void mix_block(Audio& a, std::vector<float>& out) {
    Device& dev = a.dev;
    out.assign((size_t)dev.period * dev.channels, 0.0f);
    size_t take = std::min(dev.queued, (size_t)dev.period);
    for (size_t f = 0; f < take; ++f) {
        size_t slot = (dev.head + f) % dev.capacity;
        for (int c = 0; c < dev.channels; ++c) out[f * dev.channels + c] = dev.ring[slot * dev.channels + c];
    }
    dev.head = (dev.head + take) % dev.capacity;
    dev.queued -= take;
    // Whatever the queue could not fill stays silent. A dry spell counts as one underrun however
    // long it lasts: 300 frames queued for a period of 512 adds one, and later empty blocks add
    // none until a push sets fed again.
    if (take < (size_t)dev.period && dev.fed) {
        dev.underruns++;
        dev.fed = false;
    }
    for (auto it = a.voices.begin(); it != a.voices.end();) {
        // A paused voice is not mixed at all, so it keeps both its place in the map and its
        // position.
        if (!it->second.paused && !mix_voice(it->second, dev, out.data())) it = a.voices.erase(it);
        else ++it;
    }
    // The sum of several voices can leave the range, so it is limited once, after everything has
    // been added.
    for (float& s : out) s = clamp(s, -1, 1);
}

void put_u16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void put_u32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i)); }

// Rewritten after every block, so the capture is a valid WAV file at any time.
void write_capture_header(FILE* f, int32_t rate, int32_t channels, uint32_t frames) {
    uint8_t h[kCaptureDataOffset];
    uint32_t data_bytes = frames * 4u * (uint32_t)channels;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own first 8 bytes.
    put_u32(h + 4, (uint32_t)kCaptureDataOffset - 8 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 18);
    put_u16(h + 20, 3);  // IEEE float
    put_u16(h + 22, (uint16_t)channels);
    put_u32(h + 24, (uint32_t)rate);
    put_u32(h + 28, (uint32_t)rate * 4u * (uint32_t)channels);
    put_u16(h + 32, (uint16_t)(4 * channels));
    put_u16(h + 34, 32);
    put_u16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put_u32(h + 42, 4);
    put_u32(h + 46, frames);
    std::memcpy(h + 50, "data", 4);
    put_u32(h + 54, data_bytes);
    // Overwrites the old header in place, then returns to the end of the file, where the next
    // block belongs.
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f);
    std::fseek(f, 0, SEEK_END);
    std::fflush(f);
}

// Body of the mixer thread, which owns capture and closes it on the way out. It holds mu except
// while waiting and while writing the file.
void mixer_main(Audio* a, FILE* capture) {
    std::vector<float> block;
    uint32_t captured = 0;
    std::unique_lock<std::mutex> lock(a->mu);
    const int32_t rate = a->dev.rate, channels = a->dev.channels, period = a->dev.period;
    const auto period_time = std::chrono::duration<double>((double)period / rate);
    if (capture) write_capture_header(capture, rate, channels, 0);
    Clock::time_point start = Clock::now();
    int64_t mixed = 0;
    for (;;) {
        // Each due time comes from the total frames mixed, not from the previous wake-up, so late
        // wake-ups do not add up. At 48000 Hz with a period of 480, block n is due n * 10 ms after
        // start.
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>((double)mixed / rate));
        if (a->wake.wait_until(lock, due, [a] { return a->dev.stop; })) break;
        // After a long stall the missed blocks are skipped instead of being mixed in a burst. With
        // 10 ms periods this happens once the thread is more than 80 ms late.
        if (Clock::now() - due > period_time * kCatchUpPeriods) {
            start = Clock::now();
            mixed = 0;
        }
        mix_block(*a, block);
        mixed += period;
        // Keeps the data size within 32 bits at up to 8 bytes a frame. Past that the capture stops
        // growing, but mixing goes on.
        if (capture && captured <= UINT32_MAX / 8 - (uint32_t)period) {
            // File writes can be slow, so other calls may take mu meanwhile. Only the local block
            // and the copied settings are used here.
            lock.unlock();
            std::fseek(capture, 0, SEEK_END);
            if (std::fwrite(block.data(), sizeof(float), block.size(), capture) == block.size()) captured += period;
            write_capture_header(capture, rate, channels, captured);
            lock.lock();
        }
    }
    lock.unlock();
    if (capture) std::fclose(capture);
}

// Caller holds lifecycle.
void stop_mixer(Audio& a) {
    std::thread* mixer = nullptr;
    {
        // Clearing running first makes calls that need the mixer fail from here on, while the join
        // is still pending.
        std::lock_guard<std::mutex> lock(a.mu);
        if (!a.running) return;
        a.running = false;
        a.dev.stop = true;
        mixer = a.mixer;
        a.mixer = nullptr;
    }
    a.wake.notify_all();
    // mu must be free here, because the mixer has to take it again to see the stop flag.
    mixer->join();
    delete mixer;
    std::lock_guard<std::mutex> lock(a.mu);
    a.voices.clear();
    a.dev = Device{};
}

void erase_voices_of(Audio& a, int32_t source) {
    for (auto it = a.voices.begin(); it != a.voices.end();) {
        if (it->second.source == source) it = a.voices.erase(it);
        else ++it;
    }
}

// Returns the new voice's id, or 0 when there are no ids left or no memory. Caller holds mu and
// has checked that the mixer runs.
int32_t start_voice(Audio& a, int32_t clip_id, const Clip& clip, bool loop, float volume, float pan) {
    int32_t id = new_id(a);
    if (!id) return 0;
    Voice v;
    v.source = clip_id;
    v.data = clip.data;
    v.loop = loop;
    v.volume = clamp(volume, 0, 1);
    v.pan = clamp(pan, -1, 1);
    try {
        a.voices.emplace(id, std::move(v));
    } catch (...) {  // allocation failure: no voice
        return 0;
    }
    return id;
}

// A sound or effect clip, when the mixer runs.
const Clip* playable(Audio& a, int32_t handle) {
    if (!a.running) return nullptr;
    auto it = a.clips.find(handle);
    return it == a.clips.end() || it->second.kind == SoundKind::music ? nullptr : &it->second;
}

// Null when the handle is not music or its voice has ended, so pausing or changing the volume then
// does nothing.
Voice* music_voice(Audio& a, int32_t music) {
    auto it = a.clips.find(music);
    if (it == a.clips.end() || it->second.kind != SoundKind::music) return nullptr;
    auto v = a.voices.find(it->second.music_voice);
    return v == a.voices.end() ? nullptr : &v->second;
}

int32_t load_clip(const char* path, SoundKind kind) {
    // Reading and decoding happen before register_sound takes mu, so a large file does not hold up
    // the mixer.
    auto data = load_sound_file(path, kind == SoundKind::music);  // never throws
    return data ? register_sound(kind, std::move(*data)) : 0;
}

int32_t running_value(int32_t Device::*field) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    return a.running ? a.dev.*field : 0;
}

}  // namespace

int32_t register_sound(SoundKind kind, SoundData data) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    int32_t id = new_id(a);
    if (!id) return 0;
    try {
        a.clips.emplace(id, Clip{kind, std::make_shared<const SoundData>(std::move(data)), 0});
    } catch (...) {  // allocation failure: the sound is dropped
        return 0;
    }
    return id;
}

void release_sound(int32_t handle) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    // Playback of the released clip stops with it. An unknown handle changes nothing.
    if (a.clips.erase(handle)) erase_voices_of(a, handle);
}

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_audio_init(int32_t first, int32_t second, int32_t third) {
    // Checked before anything is stopped, so a call with bad arguments leaves a running mixer as
    // it was. Valid ones restart it, dropping its voices and queued frames.
    if (first < kMinRate || first > kMaxRate || (second != 1 && second != 2) || third < kMinPeriod ||
        third > kMaxPeriod)
        return 0;
    Audio& a = audio();
    std::lock_guard<std::mutex> life(a.lifecycle);
    stop_mixer(a);
    FILE* capture = nullptr;
    try {
        // Allocated before mu is taken. At 48000 Hz stereo this is 96000 frames, or 192000
        // samples.
        std::vector<float> ring((size_t)first * kQueueSeconds * second, 0.0f);
        if (auto path = os::get_env("VELMOR_AUDIO_CAPTURE")) capture = os::open_for_write(*path);
        std::lock_guard<std::mutex> lock(a.mu);
        a.dev = Device{};
        a.dev.rate = first;
        a.dev.channels = second;
        a.dev.period = third;
        a.dev.capacity = (size_t)first * kQueueSeconds;
        a.dev.ring = std::move(ring);
        a.running = true;
        // The new thread waits for mu until this block ends, so it sees a complete device. From
        // here on the capture file is the thread's to close.
        a.mixer = new std::thread(mixer_main, &a, capture);
    } catch (...) {  // no memory or no thread: audio stays off
        // Unwinding has already released the lock taken inside the try block, so mu can be taken
        // again. No thread took over the capture file, so it is closed here.
        std::lock_guard<std::mutex> lock(a.mu);
        a.running = false;
        a.dev = Device{};
        if (capture) std::fclose(capture);
        return 0;
    }
    return 1;
}

void velmor_audio_shutdown(void) {
    Audio& a = audio();
    std::lock_guard<std::mutex> life(a.lifecycle);
    stop_mixer(a);
}

int32_t velmor_audio_is_available(void) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    return a.running ? 1 : 0;
}

int32_t velmor_audio_get_sample_rate(void) { return running_value(&Device::rate); }
int32_t velmor_audio_get_channels(void) { return running_value(&Device::channels); }
int32_t velmor_audio_get_underruns(void) { return running_value(&Device::underruns); }

int32_t velmor_audio_get_queued_frames(void) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    return a.running ? (int32_t)a.dev.queued : 0;
}

int32_t velmor_audio_push_f32_interleaved(const float* samples, int32_t frames) {
    if (!samples || frames <= 0) return 0;
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (!a.running) return 0;
    Device& dev = a.dev;
    // Frames that do not fit are refused, not overwritten onto older ones, and the caller learns
    // the count: with room for 100, a push of 480 returns 100.
    size_t accepted = std::min((size_t)frames, dev.capacity - dev.queued);
    for (size_t f = 0; f < accepted; ++f) {
        size_t slot = (dev.head + dev.queued + f) % dev.capacity;
        for (int c = 0; c < dev.channels; ++c)
            dev.ring[slot * dev.channels + c] = clamp(samples[f * dev.channels + c], -1, 1);
    }
    // Raised only after the copy, since the slot computation above relies on the old count.
    dev.queued += accepted;
    if (accepted) dev.fed = true;
    return (int32_t)accepted;
}

int32_t velmor_audio_load_wav(const char* path) { return load_clip(path, SoundKind::sound); }
int32_t velmor_audio_load_effect(const char* path) { return load_clip(path, SoundKind::effect); }
int32_t velmor_audio_load_music(const char* path) { return load_clip(path, SoundKind::music); }
void velmor_audio_release(int32_t handle) { release_sound(handle); }

int32_t velmor_audio_play(int32_t handle, int32_t i, float x, float y) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    const Clip* clip = playable(a, handle);
    return clip ? start_voice(a, handle, *clip, i != 0, x, y) : 0;
}

int32_t velmor_audio_play_effect(int32_t effect, float x) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    const Clip* clip = playable(a, effect);
    return clip ? start_voice(a, effect, *clip, false, x, 0) : 0;
}

void velmor_audio_stop(int32_t handle) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    // Accepts a voice or a clip. The shared id space keeps the two apart, so if no voice has this
    // id, all voices of the clip with it are stopped.
    if (!a.voices.erase(handle)) erase_voices_of(a, handle);
}

int32_t velmor_audio_voice_is_playing(int32_t voice) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    // A paused voice still counts as playing; a finished one-shot does so until the mixer removes
    // it.
    return a.voices.count(voice) ? 1 : 0;
}

void velmor_audio_voice_set_paused(int32_t voice, int32_t paused) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (auto it = a.voices.find(voice); it != a.voices.end()) it->second.paused = paused != 0;
}

void velmor_audio_voice_set_volume_pan(int32_t voice, float volume, float pan) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (auto it = a.voices.find(voice); it != a.voices.end()) {
        it->second.volume = clamp(volume, 0, 1);
        it->second.pan = clamp(pan, -1, 1);
    }
}

int32_t velmor_audio_play_music(int32_t music, int32_t i, float x) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    auto it = a.clips.find(music);
    if (!a.running || it == a.clips.end() || it->second.kind != SoundKind::music) return 0;
    // A music clip has at most one voice. The new one starts unpaused, even if the old one was
    // paused.
    a.voices.erase(it->second.music_voice);  // restarts from the beginning
    it->second.music_voice = start_voice(a, music, it->second, i != 0, x, 0);
    // Answers success, not a voice id; music is controlled through its clip handle.
    return it->second.music_voice ? 1 : 0;
}

void velmor_audio_stop_music(int32_t music) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (auto it = a.clips.find(music); it != a.clips.end() && it->second.kind == SoundKind::music)
        a.voices.erase(it->second.music_voice);
}

void velmor_audio_pause_music(int32_t music, int32_t flag) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (Voice* v = music_voice(a, music)) v->paused = flag != 0;
}

void velmor_audio_set_music_volume(int32_t music, float volume) {
    Audio& a = audio();
    std::lock_guard<std::mutex> lock(a.mu);
    if (Voice* v = music_voice(a, music)) v->volume = clamp(volume, 0, 1);
}

}  // extern "C"
