// The canvas dumps as the report reads and writes them: 8-bit RGB or RGBA
// PNG (zlib, no interlacing) and 24- or 32-bit uncompressed BMP in, RGB PNG
// out. Enough for the runtime's dumps and the difference image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ve {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom
};

// Decodes PNG or BMP by its first bytes; nothing for anything else.
std::optional<RgbImage> decode_image(const std::string& bytes);
std::string encode_png(const RgbImage& image);

// Per-pixel absolute difference over the larger size (missing pixels count
// as black), and how many pixels differ at all.
RgbImage difference_image(const RgbImage& a, const RgbImage& b, uint64_t& differing);

std::string base64(const std::string& bytes);

}  // namespace ve
