// Sprite decoders: PNG (libpng), JPEG (libjpeg-turbo), BMP and TGA (stb,
// behind checks of their headers). Every decoder answers RGBA8, rows top to
// bottom, or nothing; none throws for bad data. Allocation failure in the
// C++ parts throws std::bad_alloc (decode_image catches it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal.h"

namespace vg {

// Largest side any decoder accepts; the pixel cap kMaxSpritePixels applies too.
constexpr int64_t kMaxImageSide = int64_t(1) << 24;
// Work bounds for formats that allow unbounded effort.
constexpr int kMaxJpegScans = 100;
constexpr long kMaxJpegMemory = long(512) << 20;
constexpr size_t kMaxPngChunkBytes = size_t(1) << 20;  // any chunk libpng buffers whole

inline bool image_size_allowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           width * height <= kMaxSpritePixels;
}

std::optional<Image> decode_png(const uint8_t* data, size_t size);
std::optional<Image> decode_jpeg(const uint8_t* data, size_t size);
std::optional<Image> decode_bmp(const uint8_t* data, size_t size);
std::optional<Image> decode_tga(const uint8_t* data, size_t size);

// Picks the decoder by magic number (TGA, which has none, by a plausible
// header) and answers nothing for anything else or on allocation failure.
std::optional<Image> decode_image(const uint8_t* data, size_t size) noexcept;

}  // namespace vg
