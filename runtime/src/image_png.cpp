// PNG through libpng. libpng reports errors by longjmp, so the two functions
// that call setjmp (png_begin, png_finish) hold nothing with a destructor,
// and the output buffer is sized in between, in plain C++.
#include <png.h>

#include <cstring>
#include <vector>

#include "image_decode.h"

namespace vg {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Deflate packs at most 258 bytes into 2 bits.
constexpr uint64_t kMaxDeflateRatio = 1032;

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Walks the chunk list without libpng: the first chunk is a well-formed
// IHDR with an allowed size, and the IDAT chunks hold enough compressed
// bytes for the pixels the header claims (so a header with no data is
// refused before anything is allocated for it).
bool plausible(const uint8_t* data, size_t size) {
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return false;
    const uint8_t* ihdr = data + 8;
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    uint32_t width = be32(ihdr + 8), height = be32(ihdr + 12);
    int depth = ihdr[16], color = ihdr[17];
    if (!image_size_allowed(width, height)) return false;
    int channels = color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 1 : color == 4 ? 2 : color == 6 ? 4 : 0;
    if (channels == 0 || depth == 0 || depth > 16) return false;
    uint64_t idat = 0;
    for (size_t pos = 8; size - pos >= 12;) {
        uint32_t len = be32(data + pos);
        if (len > PNG_UINT_31_MAX) return false;
        const uint8_t* type = data + pos + 4;
        size_t avail = size - pos - 12;
        if (std::memcmp(type, "IDAT", 4) == 0) idat += len < avail ? len : avail;
        if (std::memcmp(type, "IEND", 4) == 0 || len > avail) break;
        pos += 12 + (size_t)len;
    }
    uint64_t raw = (uint64_t)width * height * (uint64_t)(channels * depth) / 8;
    return raw / kMaxDeflateRatio <= idat + 64;
}

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void read_bytes(png_structp png, png_bytep out, size_t n) {
    Source* s = static_cast<Source*>(png_get_io_ptr(png));
    if (n > s->size - s->pos) png_error(png, "truncated");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Source src{};
    png_uint_32 width = 0, height = 0;
    ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the header and sets up RGBA8 output as stb gave it: palette and
// low-depth gray expanded, tRNS as alpha, 16-bit samples by their high
// byte, gray copied to RGB, opaque alpha added; no gamma correction.
bool png_begin(Reader* r) {
    png_structp png = r->png;
    png_infop info = r->info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &r->src, read_bytes);
    png_set_user_limits(png, (png_uint_32)kMaxImageSide, (png_uint_32)kMaxImageSide);
    png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
    png_set_chunk_cache_max(png, 128);
    // Only IHDR, PLTE, tRNS, IDAT and IEND matter for the pixels; every
    // other chunk is skipped unparsed.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);
    int depth = 0, color = 0;
    png_get_IHDR(png, info, &r->width, &r->height, &depth, &color, nullptr, nullptr, nullptr);
    bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (!(color & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_bit_depth(png, info) == 8 && png_get_channels(png, info) == 4 &&
           png_get_rowbytes(png, info) == (size_t)r->width * 4;
}

bool png_finish(Reader* r, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_read_image(r->png, rows);
    return true;
}

}  // namespace

std::optional<Image> decode_png(const uint8_t* data, size_t size) {
    if (!plausible(data, size)) return std::nullopt;
    Reader r;
    r.src = {data, size, 0};
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!r.png) return std::nullopt;
    r.info = png_create_info_struct(r.png);
    if (!r.info || !png_begin(&r) || !image_size_allowed(r.width, r.height)) return std::nullopt;
    Image img;
    img.width = (int)r.width;
    img.height = (int)r.height;
    img.rgba.resize((size_t)r.width * r.height * 4);
    std::vector<png_bytep> rows(r.height);
    for (size_t y = 0; y < r.height; ++y) rows[y] = img.rgba.data() + y * r.width * 4;
    if (!png_finish(&r, rows.data())) return std::nullopt;
    return img;
}

}  // namespace vg
