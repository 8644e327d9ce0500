/*
 * Turns PNG or BMP bytes into packed 8-bit RGB rows, top row first, and such images into a PNG or
 * a per-channel difference picture; a base64 encoder for arbitrary bytes stands beside them.
 * decode_image picks the decoder by the leading bytes, and input a decoder does not accept comes
 * back as nullopt. encode_png writes a plain form that decode_png reads back: RGB, every row
 * unfiltered. zlib does the compression and the checksums, and calls share nothing but constants.
 */
#include "image_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace ve {

namespace {

constexpr char kPngMagic[] = "\x89PNG\r\n\x1a\n";
constexpr int64_t kMaxPixels = int64_t(64) << 20;

// The caller guarantees four bytes at `at`. Going through uint8_t first keeps a byte of 0x80 or
// more from being sign-extended over the others.
uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}
uint32_t le32(const std::string& s, size_t at) {
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 | (uint32_t)(uint8_t)s[at + 2] << 16 |
           (uint32_t)(uint8_t)s[at + 3] << 24;
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, as the PNG filter
// requires. With a=10, b=20, c=10 the estimate is 20, so b wins.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

std::optional<RgbImage> decode_png(const std::string& s) {
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk (4 length, 4 type, 13 data, 4
    // CRC), so the fixed offsets read below exist.
    if (s.size() < 33 || s.compare(12, 4, "IHDR") != 0) return std::nullopt;
    const uint32_t w = be32(s, 16), h = be32(s, 20);
    const int depth = (uint8_t)s[24], colour = (uint8_t)s[25], interlace = (uint8_t)s[28];
    const int channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
    if (depth != 8 || channels == 0 || interlace != 0 || w == 0 || h == 0 || (int64_t)w * h > kMaxPixels)
        return std::nullopt;
    // The IDAT chunks together hold one zlib stream that may be split anywhere, so they are joined
    // before inflating.
    std::string idat;
    for (size_t at = 8; at + 12 <= s.size();) {
        const uint32_t len = be32(s, at);
        // The loop condition keeps this subtraction from wrapping; comparing this way round also
        // avoids adding an untrusted length to `at`.
        if (len > s.size() - at - 12) return std::nullopt;
        if (s.compare(at + 4, 4, "IDAT") == 0) idat.append(s, at + 8, len);
        at += 12 + (size_t)len;
    }
    const size_t stride = (size_t)w * channels;
    // Each row is preceded by one filter byte. The inflated size must match exactly: longer data
    // fails in uncompress, shorter data fails the raw_size test.
    std::vector<uint8_t> raw((stride + 1) * h);
    uLongf raw_size = (uLongf)raw.size();
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), (uLong)idat.size()) != Z_OK ||
        raw_size != raw.size())
        return std::nullopt;
    RgbImage out{(int)w, (int)h, std::vector<uint8_t>((size_t)w * h * 3)};
    // Filters refer to already reconstructed bytes, so the previous row is kept; above the first
    // row it counts as zeros.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* line = &raw[y * (stride + 1)];
        const int filter = line[0];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel to the left, b the byte above, c the one above a;
            // left of the first pixel they are 0.
            int a = i >= (size_t)channels ? cur[i - channels] : 0, b = prev[i],
                c = i >= (size_t)channels ? prev[i - channels] : 0, x = line[1 + i];
            switch (filter) {
                case 0: break;
                case 1: x += a; break;
                case 2: x += b; break;
                case 3: x += (a + b) / 2; break;
                case 4: x += paeth(a, b, c); break;
                default: return std::nullopt;
            }
            // Sums wrap modulo 256: 250 + 10 is stored as 4.
            cur[i] = (uint8_t)x;
        }
        // Copies three bytes of each pixel, which drops the alpha of RGBA input.
        for (uint32_t x = 0; x < w; ++x) std::memcpy(&out.rgb[((size_t)y * w + x) * 3], &cur[(size_t)x * channels], 3);
        std::swap(prev, cur);
    }
    return out;
}

std::optional<RgbImage> decode_bmp(const std::string& s) {
    if (s.size() < 54) return std::nullopt;
    const uint32_t offset = le32(s, 10);
    const int32_t w = (int32_t)le32(s, 18), h_signed = (int32_t)le32(s, 22);
    const int bits = (uint8_t)s[28] | (uint8_t)s[29] << 8;
    const uint32_t compression = le32(s, 30);
    const bool top_down = h_signed < 0;
    // Widened before negating, because the lowest int32_t has no positive counterpart.
    const int64_t h = top_down ? -(int64_t)h_signed : h_signed;
    if ((bits != 24 && bits != 32) || (compression != 0 && !(bits == 32 && compression == 3)) || w <= 0 || h <= 0 ||
        (int64_t)w * h > kMaxPixels)
        return std::nullopt;
    // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes, stored as 12.
    const size_t bpp = (size_t)bits / 8, stride = ((size_t)w * bpp + 3) & ~size_t(3);
    // Dividing the remaining bytes by the stride avoids a product that could overflow.
    if (offset > s.size() || (s.size() - offset) / stride < (size_t)h) return std::nullopt;
    RgbImage out{w, (int)h, std::vector<uint8_t>((size_t)w * h * 3)};
    for (int64_t y = 0; y < h; ++y) {
        // A positive height means the bottom row is stored first, so with h = 3 output row 0 comes
        // from stored row 2.
        const char* row = s.data() + offset + (size_t)(top_down ? y : h - 1 - y) * stride;
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* dst = &out.rgb[((size_t)y * w + x) * 3];
            // BMP stores blue, green, red; a fourth byte is skipped.
            dst[0] = (uint8_t)row[x * bpp + 2];
            dst[1] = (uint8_t)row[x * bpp + 1];
            dst[2] = (uint8_t)row[x * bpp];
        }
    }
    return out;
}

void put_be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += (char)(uint8_t)(v >> (8 * i));
}

// The CRC covers type and data but not the length, hence the separate body.
void chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(body.data()), (uInt)body.size()));
}

}  // namespace

std::optional<RgbImage> decode_image(const std::string& bytes) {
    if (bytes.compare(0, 8, kPngMagic, 8) == 0) return decode_png(bytes);
    if (bytes.compare(0, 2, "BM") == 0) return decode_bmp(bytes);
    return std::nullopt;
}

std::string encode_png(const RgbImage& image) {
    const size_t stride = (size_t)image.width * 3;
    std::string raw;
    raw.reserve((stride + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(&image.rgb[y * stride]), stride);
    }
    // compressBound gives the worst case; compress2 then sets size to the bytes used, and packed
    // is cut to that.
    uLongf size = compressBound((uLong)raw.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              (uLong)raw.size(), Z_BEST_SPEED);
    packed.resize(size);
    std::string ihdr;
    put_be32(ihdr, (uint32_t)image.width);
    put_be32(ihdr, (uint32_t)image.height);
    // The explicit length is needed because the string contains zero bytes.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlacing
    std::string out(kPngMagic, 8);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

// Outside an image every channel reads as 0, so where only one image has pixels its own colours
// appear, and its black pixels there do not count. `differing` counts pixels, not channels.
RgbImage difference_image(const RgbImage& a, const RgbImage& b, uint64_t& differing) {
    RgbImage out{std::max(a.width, b.width), std::max(a.height, b.height), {}};
    out.rgb.assign((size_t)out.width * out.height * 3, 0);
    differing = 0;
    auto at = [](const RgbImage& im, int x, int y, int c) -> int {
        return x < im.width && y < im.height ? im.rgb[((size_t)y * im.width + x) * 3 + c] : 0;
    };
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            bool differs = false;
            for (int c = 0; c < 3; ++c) {
                int d = std::abs(at(a, x, y, c) - at(b, x, y, c));
                out.rgb[((size_t)y * out.width + x) * 3 + c] = (uint8_t)d;
                differs |= d != 0;
            }
            differing += differs;
        }
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Three bytes become four characters, with '=' for those lacking input: the single byte "M"
    // (0x4D) gives 19, 16 and thus "TQ==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = (uint32_t)(uint8_t)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (uint32_t)(uint8_t)bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= (uint8_t)bytes[i + 2];
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < bytes.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}

}  // namespace ve
