// What the runtime's facilities share: decoded assets, handle registration
// (used by the loaders and by the asset tasks) and the background workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os.h"

namespace vg {

// Upper bounds that keep hostile arguments and files from exhausting memory.
constexpr size_t kMaxAssetFileBytes = size_t(256) << 20;
constexpr int kMaxSpriteSide = 16384;
constexpr int64_t kMaxSpritePixels = int64_t(64) << 20;
// Tallest font, in pixels: a glyph's coverage grows with its square (about
// 1 MB a glyph at the cap), and the canvas shows 64 of them.
constexpr int32_t kMaxFontPixelHeight = 1024;

// Leaves bytes uninitialised on resize: decoders write every pixel, and
// zero-filling a large image first costs as much as a tenth of its decode.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t, UninitAllocator<uint8_t>> rgba;  // width * height * 4, rows top to bottom
};

// Decodes path (PNG, BMP, TGA, JPEG) and resamples to width x height when
// both are above 0. stamp receives the file's stamp from before the read.
std::optional<Image> load_image_file(const std::string& path, int32_t width, int32_t height, os::FileStamp* stamp);
// Registers a decoded sprite under (path, width, height): a live sprite with
// that key gains a reference instead, and the image is dropped.
int32_t register_sprite(const std::string& path, int32_t width, int32_t height, Image image,
                        const os::FileStamp& stamp);
void release_sprite(int32_t sprite);

struct SoundData {
    int sample_rate = 0;
    int channels = 0;            // 1 or 2
    std::vector<float> samples;  // interleaved, -1..1
    size_t frames() const { return channels ? samples.size() / (size_t)channels : 0; }
};

std::optional<SoundData> decode_wav(const std::vector<uint8_t>& bytes);
std::optional<SoundData> decode_ogg(const std::vector<uint8_t>& bytes);
// WAV always; Ogg Vorbis too when allow_ogg.
std::optional<SoundData> load_sound_file(const char* path, bool allow_ogg);

enum class SoundKind { sound, effect, music };
int32_t register_sound(SoundKind kind, SoundData data);
void release_sound(int32_t handle);

// Runs job on one of the runtime's worker threads.
void post_background(std::function<void()> job);

}  // namespace vg
