// BMP and TGA through stb_image, which reads past the end of its input as
// zeros: these checks make sure the file holds every byte of pixel data
// (and palette) its header claims before stb sees it.
#include <stb/stb_image.h>

#include <cstring>

#include "image_decode.h"

namespace vg {

namespace {

uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

std::optional<Image> decode_with_stb(const uint8_t* data, size_t size) {
    if (size > (size_t)INT32_MAX) return std::nullopt;
    int w = 0, h = 0, comp = 0;
    stbi_uc* pixels = stbi_load_from_memory(data, (int)size, &w, &h, &comp, 4);
    if (!pixels) return std::nullopt;
    struct Free {
        stbi_uc* p;
        ~Free() { stbi_image_free(p); }
    } owner{pixels};
    if (!image_size_allowed(w, h)) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.assign(pixels, pixels + (size_t)w * h * 4);
    return img;
}

// The header layouts stb reads: OS/2 (12 bytes) and Windows 40, 56, 108, 124.
bool bmp_holds_its_pixels(const uint8_t* d, size_t size) {
    if (size < 26 || d[0] != 'B' || d[1] != 'M') return false;
    uint32_t offset = le32(d + 10), hsz = le32(d + 14);
    if (hsz != 12 && hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124) return false;
    if (size < 14 + (size_t)hsz) return false;
    int64_t width, height;
    uint32_t bpp, compress = 0;
    if (hsz == 12) {
        width = le16(d + 18);
        height = le16(d + 20);
        bpp = le16(d + 24);
    } else {
        width = (int32_t)le32(d + 18);
        height = (int32_t)le32(d + 22);
        bpp = le16(d + 28);
        compress = le32(d + 30);
    }
    if (height < 0) height = -height;  // top-down rows
    if (!image_size_allowed(width, height)) return false;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    if (compress != 0 && !(compress == 3 && (bpp == 16 || bpp == 32))) return false;  // RLE and the rest: unsupported
    uint64_t header_end = 14 + (uint64_t)hsz + (hsz == 40 && compress == 3 ? 12 : 0);
    if (offset < header_end || offset > size) return false;
    if (bpp < 16) {
        // The palette fills the gap between header and pixels, as stb counts it.
        int64_t entries = hsz == 12 ? ((int64_t)offset - 14 - 24) / 3 : ((int64_t)offset - 14 - hsz) / 4;
        if (entries < 1 || entries > 256) return false;
    }
    uint64_t row = ((uint64_t)width * bpp + 7) / 8, stride = (row + 3) & ~uint64_t(3);
    return (uint64_t)offset + stride * (uint64_t)(height - 1) + row <= size;
}

// The header stb's TGA loader accepts, and the colour map and pixel data it
// then reads: all of it raw, or a run-length stream walked packet by packet.
bool tga_holds_its_pixels(const uint8_t* d, size_t size) {
    if (size < 18) return false;
    uint32_t id_len = d[0], map_type = d[1], type = d[2];
    uint32_t map_start = le16(d + 3), map_len = le16(d + 5), map_bits = d[7];
    int64_t width = le16(d + 12), height = le16(d + 14);
    uint32_t bpp = d[16];
    if (map_type > 1) return false;
    if (map_type == 1) {
        if (type != 1 && type != 9) return false;
        if (map_bits != 8 && map_bits != 15 && map_bits != 16 && map_bits != 24 && map_bits != 32) return false;
        if ((bpp != 8 && bpp != 16) || map_len == 0) return false;
    } else if (type != 2 && type != 3 && type != 10 && type != 11) {
        return false;
    }
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    if (!image_size_allowed(width, height)) return false;
    uint64_t pos = 18 + (uint64_t)id_len;
    if (map_type == 1) pos += map_start + (uint64_t)map_len * ((map_bits + 7) / 8);
    uint64_t pixel_bytes = (bpp + 7) / 8, pixels = (uint64_t)width * height;
    if (type < 8) return pos + pixels * pixel_bytes <= size;
    for (uint64_t left = pixels; left > 0;) {
        if (pos >= size) return false;
        uint8_t packet = d[pos++];
        uint64_t count = 1 + (packet & 127u);
        if (count > left) count = left;
        pos += (packet & 128u) ? pixel_bytes : count * pixel_bytes;
        left -= count;
    }
    return pos <= size;
}

}  // namespace

std::optional<Image> decode_bmp(const uint8_t* data, size_t size) {
    if (!bmp_holds_its_pixels(data, size)) return std::nullopt;
    return decode_with_stb(data, size);
}

std::optional<Image> decode_tga(const uint8_t* data, size_t size) {
    if (!tga_holds_its_pixels(data, size)) return std::nullopt;
    return decode_with_stb(data, size);
}

}  // namespace vg
