// Which decoder reads a sprite file: chosen by magic number, as the files
// carry no trustworthy name.
#include <cstring>
#include <new>

#include "image_decode.h"

namespace vg {

namespace {

bool is_bmp(const uint8_t* d, size_t size) {
    if (size < 18 || d[0] != 'B' || d[1] != 'M') return false;
    uint32_t hsz = (uint32_t)d[14] | (uint32_t)d[15] << 8 | (uint32_t)d[16] << 16 | (uint32_t)d[17] << 24;
    return hsz == 12 || hsz == 40 || hsz == 56 || hsz == 108 || hsz == 124;
}

}  // namespace

std::optional<Image> decode_image(const uint8_t* data, size_t size) noexcept {
    try {
        if (!data || size < 18) return std::nullopt;  // below every format's smallest header
        if (std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(data, size);
        if (data[0] == 0xFF && data[1] == 0xD8) return decode_jpeg(data, size);
        if (is_bmp(data, size)) return decode_bmp(data, size);
        return decode_tga(data, size);  // TGA has no magic: its header is checked instead
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace vg
