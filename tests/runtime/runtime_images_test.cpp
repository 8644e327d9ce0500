// Sprite decoders: pixels of every PNG layout against stb's decoder (the one
// the runtime used before), JPEG variants within a tolerance, files whose
// headers claim more than they hold, and allocation failure inside the
// sprite entry points.
#include <gtest/gtest.h>

#include <png.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "image_decode.h"
#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

// Allocation failure on demand: while g_fail_after >= 0 on this thread, the
// allocation that takes it below 0 throws, and every one after it.
namespace {
// Holds how many more allocations this thread may make before one throws; any negative value turns
// the mechanism off. Being thread_local, it leaves allocations made on other threads alone, so a
// loop that arms it sees only failures on the thread that runs the test.
thread_local long g_fail_after = -1;

void* allocate(std::size_t n) {
    // With the counter at 2, the first two calls see 2 and 1, pass, and leave 1 and 0. The third
    // sees 0 and throws, and the decrement has by then made the counter -1, which would mean off.
    // It is put back to 0 so that later calls keep failing until the test disarms it.
    if (g_fail_after >= 0 && g_fail_after-- == 0) {
        g_fail_after = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be taken for exhaustion, while operator new has to
    // return a usable pointer even for zero bytes.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// Replacing the global operators brings C++ allocations linked into this executable under the
// counter. Memory that a C library takes straight from malloc does not pass through here and is
// not made to fail.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// Blocks come from malloc, so every replaced form of delete has to hand them to free; the
// library's own delete might not match.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- PNG fixtures, written with libpng -------------------------------------

struct PngSpec {
    const char* name;
    int color;  // PNG_COLOR_TYPE_*
    int depth;
    bool interlaced;
    bool trns;
    int width = 13, height = 7;  // odd sizes leave partial Adam7 blocks
};

// Write callback for libpng: the io pointer is the std::string registered in write_png, which
// therefore has to outlive the write. libpng calls it many times with small pieces, so it appends.
void append_png(png_structp png, png_bytep data, size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Random samples; with tRNS, pixel (0, 0) holds the transparent key or index.
std::string write_png(const PngSpec& s, unsigned seed = 1) {
    // The fixed seed makes the fixture the same on each run, so a mismatch can be reproduced.
    std::mt19937 rng(seed);
    int channels = s.color == PNG_COLOR_TYPE_GRAY || s.color == PNG_COLOR_TYPE_PALETTE ? 1
                   : s.color == PNG_COLOR_TYPE_GRAY_ALPHA                              ? 2
                   : s.color == PNG_COLOR_TYPE_RGB                                     ? 3
                                                                                       : 4;
    // The largest sample at this depth, such as 15 at depth 4, doubles as a mask for the random
    // values. For palette images it also bounds the indices, and the palette gets max + 1 colours,
    // so no index points outside it.
    unsigned max = (1u << s.depth) - 1;
    std::vector<std::vector<unsigned>> samples(s.height, std::vector<unsigned>((size_t)s.width * channels));
    for (auto& row : samples)
        for (auto& v : row) v = rng() & max;
    std::string out;
    // With null handlers and no setjmp, an error inside libpng ends the process instead of giving
    // back a broken fixture.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.color,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(max + 1);
    // Half the palette's length: 128 entries at depth 8, 8 at depth 4.
    std::vector<png_byte> alphas(max / 2 + 1);
    if (s.color == PNG_COLOR_TYPE_PALETTE) {
        for (auto& c : palette) c = {(png_byte)rng(), (png_byte)rng(), (png_byte)rng()};
        png_set_PLTE(png, info, palette.data(), (int)palette.size());
    }
    if (s.trns) {
        if (s.color == PNG_COLOR_TYPE_PALETTE) {
            // Fewer entries than the palette: the rest stay opaque.
            for (auto& a : alphas) a = (png_byte)rng();
            // Entry 0 is made fully transparent and pixel (0, 0) is pointed at it, which lets the
            // caller test a known pixel. Both must be set before the samples are packed into rows
            // below.
            alphas[0] = 0;
            samples[0][0] = 0;
            png_set_tRNS(png, info, alphas.data(), (int)alphas.size(), nullptr);
        } else {
            // The key is the colour that pixel (0, 0) already has, at the file's own depth and not
            // scaled to 8 bits. Gray files use the gray field and RGB files the other three, so
            // filling both is harmless.
            png_color_16 key{};
            key.gray = (png_uint_16)samples[0][0];
            key.red = (png_uint_16)samples[0][0];
            if (channels == 3) key.green = (png_uint_16)samples[0][1], key.blue = (png_uint_16)samples[0][2];
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    // Writes the chunks before the image data, PLTE and tRNS included, so everything set on info
    // has to be set by now.
    png_write_info(png, info);
    std::vector<std::vector<png_byte>> rows(s.height);
    for (int y = 0; y < s.height; ++y) {
        auto& row = rows[y];
        // The row length is rounded up to whole bytes: 13 pixels at depth 4 take 7. The zero fill
        // matters because samples below 8 bits are ORed in.
        row.assign(png_get_rowbytes(png, info), 0);
        for (size_t i = 0; i < samples[y].size(); ++i) {
            unsigned v = samples[y][i];
            if (s.depth == 16) {
                // PNG stores 16-bit samples high byte first.
                row[2 * i] = (png_byte)(v >> 8), row[2 * i + 1] = (png_byte)v;
            } else if (s.depth == 8) {
                row[i] = (png_byte)v;
            } else {
                // Small samples fill each byte from the high bits down. At depth 2, sample 5
                // starts at bit 10, which is byte 1 with 2 bits used, so it is shifted left by 8 -
                // 2 - 2 = 4. Depths 1, 2 and 4 divide 8, so no sample straddles two bytes.
                size_t bit = i * s.depth;
                row[bit / 8] |= (png_byte)(v << (8 - s.depth - bit % 8));
            }
        }
    }
    // These point into rows, which must not be resized or destroyed until the image is written.
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    // Takes all rows at once because an interlaced file goes over the image in seven passes, which
    // this call handles by itself.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- JPEG fixtures, written with libjpeg ------------------------------------

struct JpegSpec {
    const char* name;
    J_COLOR_SPACE in;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    // Sampling factors of the first component alone; the others stay at 1. For YCbCr, 2 and 2
    // therefore mean 4:2:0, and 2 and 1 mean 4:2:2.
    int h_samp = 1, v_samp = 1;
    bool progressive = false;
    int width = 40, height = 24;
};

// Smooth gradients, so lossy coding stays close to the source.
std::vector<uint8_t> jpeg_source(const JpegSpec& s) {
    // Must agree with input_components in write_jpeg, which steps through this buffer by that many
    // bytes per pixel.
    int n = s.in == JCS_GRAYSCALE ? 1 : s.in == JCS_RGB ? 3 : 4;
    std::vector<uint8_t> px((size_t)s.width * s.height * n);
    // At the default 40 x 24 the steepest channel, c = 2, peaks at 40 + 39 * 3 + 23 * 2 = 203, so
    // nothing wraps past 255 into a hard edge that lossy coding would smear. The fourth channel
    // stays between 232 and 255.
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < n; ++c)
                px[((size_t)y * s.width + x) * n + c] = (uint8_t)(c == 3 ? 255 - y : 40 + x * (c + 1) + y * 2);
    return px;
}

// A scan script per coefficient: 1 DC scan and 63 AC scans per component.
std::vector<jpeg_scan_info> one_scan_per_coefficient(int components) {
    std::vector<jpeg_scan_info> scans;
    // The zeroed spectral and successive fields select coefficient 0 at full precision. A DC scan
    // may interleave the components, so one scan serves them all.
    jpeg_scan_info dc{};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    scans.push_back(dc);
    for (int c = 0; c < components; ++c)
        for (int k = 1; k < 64; ++k) {
            // Progressive JPEG allows only one component in an AC scan, hence 63 scans for each: 1
            // + 63 = 64 for gray and 1 + 3 * 63 = 190 for three components.
            jpeg_scan_info ac{};
            ac.comps_in_scan = 1;
            ac.component_index[0] = c;
            ac.Ss = ac.Se = k;
            scans.push_back(ac);
        }
    return scans;
}

// The optional script is borrowed, not copied, so it has to live until this returns. Its scans
// cover single coefficients, which makes libjpeg write a progressive file.
std::string write_jpeg(const JpegSpec& s, const std::vector<jpeg_scan_info>* script = nullptr) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a fatal error, so no failure path is needed here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates the output itself and leaves it to the caller
    // to free.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = s.in == JCS_GRAYSCALE ? 1 : s.in == JCS_RGB ? 3 : 4;
    c.in_color_space = s.in;
    // Needs in_color_space already set, and resets quality, sampling and the scan script, so each
    // of those is chosen after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    c.comp_info[0].h_samp_factor = s.h_samp;
    c.comp_info[0].v_samp_factor = s.v_samp;
    if (s.progressive) jpeg_simple_progression(&c);
    // Comes after the simple progression so that an explicit script replaces it.
    if (script) {
        c.scan_info = script->data();
        c.num_scans = (int)script->size();
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> px = jpeg_source(s);
    // libjpeg advances next_scanline itself as rows are written, which also picks the next source
    // row.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + (size_t)c.next_scanline * s.width * c.input_components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes what is still buffered and then stores the final pointer and size in buf and size;
    // reading them earlier would give stale values.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Destroying the compressor does not free the output buffer, so it is copied and then freed by
    // hand.
    std::string out(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

// Borrows the string's storage: the pointer is valid only while the string lives unchanged.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The size test comes first because std::equal reads as many elements from b as a holds.
template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Looks only at the length both share and gives 0 if either is empty, so callers check the
// dimensions separately.
template <class A, class B>
int max_difference(const A& a, const B& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
    return worst;
}

TEST(ImageDecoders, PngLayoutsGiveStbsPixelsExactly) {
    // The one-row interlaced case leaves Adam7 passes 3, 5 and 7 empty, since they start at rows
    // 4, 2 and 1.
    const PngSpec specs[] = {
        {"palette 8 + tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, true},
        {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
        {"palette 4 interlaced + tRNS", PNG_COLOR_TYPE_PALETTE, 4, true, true},
        {"gray 1", PNG_COLOR_TYPE_GRAY, 1, false, false},
        {"gray 4 + tRNS", PNG_COLOR_TYPE_GRAY, 4, false, true},
        {"gray 8 interlaced", PNG_COLOR_TYPE_GRAY, 8, true, false},
        {"gray 16 + tRNS", PNG_COLOR_TYPE_GRAY, 16, false, true},
        {"gray alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
        {"gray alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
        {"rgb 8 + tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"rgb 16 interlaced + tRNS", PNG_COLOR_TYPE_RGB, 16, true, true},
        {"rgba 8", PNG_COLOR_TYPE_RGBA, 8, false, false},
        {"rgba 16 interlaced", PNG_COLOR_TYPE_RGBA, 16, true, false},
        {"rgba 8, one pixel", PNG_COLOR_TYPE_RGBA, 8, false, false, 1, 1},
        {"rgb 8, one row", PNG_COLOR_TYPE_RGB, 8, true, false, 300, 1},
    };
    for (const PngSpec& s : specs) {
        SCOPED_TRACE(s.name);
        std::string file = write_png(s);
        rt::Pixels want = rt::decode(file);
        // Shows that the reference decoder accepted the fixture before its pixels are used as the
        // expected result.
        ASSERT_EQ(want.width, s.width);
        auto got = vg::decode_image(bytes_of(file), file.size());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, s.width);
        EXPECT_EQ(got->height, s.height);
        EXPECT_TRUE(same_bytes(got->rgba, want.rgba));
        // Byte 3 is the alpha of pixel (0, 0), whose colour or index write_png made the
        // transparent one.
        if (s.trns) EXPECT_EQ(got->rgba[3], 0) << "the tRNS key is transparent";
    }
}

TEST(ImageDecoders, JpegVariantsStayCloseToStb) {
    const JpegSpec specs[] = {
        {"gray", JCS_GRAYSCALE},
        {"ycbcr 4:4:4", JCS_RGB},
        {"ycbcr 4:2:0", JCS_RGB, 2, 2},
        {"ycbcr 4:2:2 progressive", JCS_RGB, 2, 1, true},
        {"adobe cmyk", JCS_CMYK},
        {"odd size 4:2:0", JCS_RGB, 2, 2, false, 17, 9},
    };
    for (const JpegSpec& s : specs) {
        SCOPED_TRACE(s.name);
        std::string file = write_jpeg(s);
        rt::Pixels want = rt::decode(file);
        ASSERT_EQ(want.width, s.width);
        auto got = vg::decode_image(bytes_of(file), file.size());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, s.width);
        EXPECT_EQ(got->height, s.height);
        // Decoders may round the inverse transform and chroma upsampling differently, so exact
        // equality is not required; 3 is the largest step allowed in any channel.
        EXPECT_LE(max_difference(got->rgba, want.rgba), 3);
        // JPEG carries no alpha, so every fourth byte must be opaque.
        for (size_t i = 3; i < got->rgba.size(); i += 4) ASSERT_EQ(got->rgba[i], 255);
    }
}

TEST(ImageDecoders, CmykIsScaledByBlack) {
    // Stored (inverted) C, M, Y = 200, 100, 50 under K = 128 of 255.
    JpegSpec s{"flat cmyk", JCS_CMYK};
    s.width = s.height = 16;
    // Encoded here because write_jpeg can only produce gradients. A flat image at quality 100
    // loses almost nothing, so the expected values can be worked out by hand.
    std::string file = [&] {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &buf, &size);
        c.image_width = c.image_height = 16;
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 100, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(16 * 4);
        for (int x = 0; x < 16; ++x) row[x * 4] = 200, row[x * 4 + 1] = 100, row[x * 4 + 2] = 50, row[x * 4 + 3] = 128;
        // The same row is written 16 times, which keeps the colour flat in both directions.
        while (c.next_scanline < 16) {
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::string out(reinterpret_cast<char*>(buf), size);
        std::free(buf);
        return out;
    }();
    auto got = vg::decode_image(bytes_of(file), file.size());
    ASSERT_TRUE(got);
    // Each ink is multiplied by black over 255, in integers: 100, 50 and 25 for red, green and
    // blue, with 2 either way left for coding loss.
    EXPECT_NEAR(got->rgba[0], 200 * 128 / 255, 2);
    EXPECT_NEAR(got->rgba[1], 100 * 128 / 255, 2);
    EXPECT_NEAR(got->rgba[2], 50 * 128 / 255, 2);
}

TEST(ImageDecoders, ProgressiveScansAreCapped) {
    JpegSpec gray{"gray", JCS_GRAYSCALE};
    // Together the two files bracket the limit: 64 scans must still decode and 190 must not.
    auto few = one_scan_per_coefficient(1);  // 64 scans
    std::string ok = write_jpeg(gray, &few);
    EXPECT_TRUE(vg::decode_image(bytes_of(ok), ok.size()));
    JpegSpec color{"color", JCS_RGB};
    auto many = one_scan_per_coefficient(3);  // 190 scans
    std::string refused = write_jpeg(color, &many);
    // The reference decoder reads the file, so the refusal below is not due to a malformed
    // fixture.
    ASSERT_TRUE(rt::decode(refused).width > 0) << "a valid file";
    EXPECT_FALSE(vg::decode_image(bytes_of(refused), refused.size()));
}

// ---- Files that claim more than they hold, through the entry point ------------

void put_be32(std::string& s, size_t at, uint32_t v) {
    // Overwrites four existing bytes, high byte first as PNG stores them; the string must already
    // reach at + 4.
    for (int i = 0; i < 4; ++i) s[at + i] = (char)(v >> (24 - 8 * i));
}
// Keeps only the low 16 bits, which lets put_le32 pass its value whole for the low half. 8192
// becomes the bytes 00 20, or 00 20 00 00 in the 32-bit form.
void put_le16(std::string& s, size_t at, uint32_t v) { s[at] = (char)v, s[at + 1] = (char)(v >> 8); }
void put_le32(std::string& s, size_t at, uint32_t v) { put_le16(s, at, v), put_le16(s, at + 2, v >> 16); }

// The file up to and including its first SOS segment, then EOI: every
// header, no entropy-coded data.
std::string jpeg_without_data(std::string file) {
    // The search starts after the two-byte SOI marker.
    size_t sos = file.find("\xFF\xDA", 2);
    // A segment's length counts its own two bytes but not the marker, so the segment ends at sos +
    // 2 + len.
    size_t len = ((uint8_t)file[sos + 2] << 8) | (uint8_t)file[sos + 3];
    return file.substr(0, sos + 2 + len) + "\xFF\xD9";
}

void set_jpeg_size(std::string& file, uint16_t width, uint16_t height) {
    // Baseline files carry an SOF0 marker and progressive ones SOF2. After the marker come two
    // length bytes and one precision byte, which puts the height at offset 5 and the width at 7,
    // in that order.
    size_t sof = file.find("\xFF\xC0");
    if (sof == std::string::npos) sof = file.find("\xFF\xC2");
    file[sof + 5] = (char)(height >> 8), file[sof + 6] = (char)height;
    file[sof + 7] = (char)(width >> 8), file[sof + 8] = (char)width;
}

class SpriteFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("rt_images"); }
    void TearDown() override { vt::remove_tree(dir); }
    // A fresh file each time, so no live sprite answers for it; the
    // sprite is released at once.
    int32_t load(const std::string& bytes) {
        // The counter gives each file a new name within the test's directory, and the name has no
        // extension to hint at the format.
        std::string p = vt::path_join(dir, "f" + std::to_string(++files));
        vt::write_file(p, bytes);
        int32_t s = velmor_gfx_load_sprite(p.c_str(), 0, 0);
        velmor_gfx_release_sprite(s);
        // The handle is already released, so callers may only compare it with 0.
        return s;
    }
    int files = 0;
    std::string dir;
};

TEST_F(SpriteFiles, HeadersWithoutTheirDataAnswerZero) {
    rt::Pixels small = rt::solid(8, 8, rt::Rgba{1, 2, 3, 255});
    std::string png = rt::encode(small, rt::ImageFormat::png);
    std::string bmp = rt::encode(small, rt::ImageFormat::bmp);
    std::string tga = rt::encode(small, rt::ImageFormat::tga);
    std::string jpg = write_jpeg(JpegSpec{"base", JCS_RGB});
    std::string progressive = write_jpeg(JpegSpec{"prog", JCS_RGB, 2, 2, true});
    // The intact files load: every case below is a fault of the file alone.
    for (const std::string* f : {&png, &bmp, &tga, &jpg, &progressive}) EXPECT_GT(load(*f), 0);

    // 8 signature bytes and a 25-byte IHDR chunk make 33; width and height are at offsets 16 and
    // 20.
    std::string png_huge = png.substr(0, 33);  // signature and IHDR
    put_be32(png_huge, 16, 8192);
    put_be32(png_huge, 20, 8192);
    // The length is given because the text begins with zero bytes, at which a plain C string would
    // stop. It is an empty IEND chunk of 12 bytes.
    png_huge += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

    // The BMP header keeps the offset of its pixels at byte 10, low byte first; two bytes are
    // enough for headers this short.
    uint32_t pixels_at = (uint8_t)bmp[10] | (uint8_t)bmp[11] << 8;
    std::string bmp_huge = bmp.substr(0, pixels_at);  // every header, no pixels
    // Width and height of a BMP are 32-bit values at offsets 18 and 22.
    put_le32(bmp_huge, 18, 8192);
    put_le32(bmp_huge, 22, 8192);
    std::string bmp_short = bmp.substr(0, bmp.size() - 1);

    // A TGA header is 18 bytes, with 16-bit width and height at offsets 12 and 14.
    std::string tga_huge = tga.substr(0, 18);
    tga_huge[2] = 2;  // uncompressed
    put_le16(tga_huge, 12, 8192);
    put_le16(tga_huge, 14, 8192);
    // Run-length TGA (type 10): two 128-pixel runs for 8192 x 8192 pixels.
    std::string tga_rle = tga_huge;
    tga_rle[2] = 10;
    // Each packet is FF, the run bit plus 127 for 128 pixels, and the four bytes to repeat. The
    // two give 256 pixels out of 67,108,864.
    tga_rle += std::string("\xFF\1\2\3\4\xFF\1\2\3\4", 10);

    std::string jpg_huge = jpeg_without_data(jpg);
    set_jpeg_size(jpg_huge, 8192, 8192);
    std::string progressive_huge = jpeg_without_data(progressive);
    set_jpeg_size(progressive_huge, 8192, 8192);

    // The offsets from the end rely on the PNG's closing IEND chunk being 12 bytes. Flipping a bit
    // at size - 13 hits the last checksum byte of the chunk before it, and cutting 20 bytes
    // removes IEND, that checksum and 4 bytes of data.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "\x89"},
        {"png signature only", png.substr(0, 8)},
        {"png 8192 x 8192, no IDAT", png_huge},
        {"png cut in its IDAT", png.substr(0, png.size() - 20)},
        {"png with a damaged IDAT crc", [&] { std::string f = png; f[f.size() - 13] ^= 1; return f; }()},
        {"png with a bad signature", "\x89PNH" + png.substr(4)},
        {"bmp 8192 x 8192, headers only", bmp_huge},
        {"bmp one byte short", bmp_short},
        {"tga 8192 x 8192, header only", tga_huge},
        {"tga rle 8192 x 8192, two packets", tga_rle},
        {"tga one byte short", tga.substr(0, tga.size() - 1)},
        {"jpeg 8192 x 8192, no scan data", jpg_huge},
        {"jpeg cut in half", jpg.substr(0, jpg.size() / 2)},
        {"jpeg without scan data", jpeg_without_data(jpg)},
        {"progressive jpeg 8192 x 8192, no scan data", progressive_huge},
        {"progressive jpeg cut in half", progressive.substr(0, progressive.size() / 2)},
        {"jpeg soi only", "\xFF\xD8\xFF\xD9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.bytes), 0);
    }
}

// Every allocation of a load fails in turn, from the first on: the entry
// point answers 0 (or, once enough allocations succeed, a handle) and lets
// no exception out; the leak checker sees whatever a failure left behind.
TEST_F(SpriteFiles, AllocationFailureAnswersZero) {
#if defined(_WIN32) && !defined(VELMOR_RUNTIME_LINKED_IN)
    GTEST_SKIP() << "the DLL carries its own operator new: runtime_images_test_linked runs this test";
#endif
    rt::Pixels px = rt::solid(6, 5, rt::Rgba{9, 8, 7, 255});
    for (rt::ImageFormat f : {rt::ImageFormat::png, rt::ImageFormat::jpg, rt::ImageFormat::bmp}) {
        // The added characters take the name past the usual short-string buffers, so copying it as
        // a std::string has to allocate and is exercised too.
        std::string path = vt::path_join(dir, "img" + std::to_string((int)f) + std::string(40, 'x'));
        vt::write_file(path, rt::encode(px, f));
        // 0 asks for the image's own size, while 12 has the 6 x 5 image resampled.
        for (int32_t width : {0, 12}) {
            SCOPED_TRACE(path + " " + std::to_string(width));
            int failures = 0;
            // n is the number of allocations allowed to succeed, so each round fails one step
            // later than the last. The bound keeps a load that never succeeds from looping for
            // ever.
            for (long n = 0; n < 1000; ++n) {
                int32_t s = 0;
                // Armed just before the call and disarmed right after it, because the test's own
                // strings and gtest's messages allocate through the same operators.
                g_fail_after = n;
                try {
                    s = velmor_gfx_load_sprite(path.c_str(), width, width);
                } catch (...) {
                    // Disarmed first, since composing the failure message would otherwise throw in
                    // turn.
                    g_fail_after = -1;
                    FAIL() << "an exception left the entry point after " << n << " allocations";
                }
                g_fail_after = -1;
                if (s == 0) {
                    ++failures;
                    continue;
                }
                velmor_gfx_release_sprite(s);
                // The first handle means this load had all the allocations it needed, so higher
                // values of n would add nothing.
                break;
            }
            // Keeps the test from passing without having tested anything, as when the load's
            // allocations do not reach the counter.
            EXPECT_GT(failures, 0) << "some allocation was made to fail";
            // A load with allocation back to normal shows that the earlier failures left the
            // runtime usable.
            int32_t s = velmor_gfx_load_sprite(path.c_str(), width, width);
            EXPECT_GT(s, 0) << "the table is intact";
            velmor_gfx_release_sprite(s);
        }
    }
    // Reloads: the file changes (its size alternates) before every poll.
    std::string path = vt::path_join(dir, "reload" + std::string(40, 'x') + ".png");
    vt::write_file(path, rt::encode(px, rt::ImageFormat::png));
    int32_t s = velmor_gfx_load_sprite(path.c_str(), 0, 0);
    ASSERT_GT(s, 0);
    int reloads = 0;
    for (long n = 0; n < 1000 && reloads == 0; ++n) {
        // Written while the counter is off, and again in each round, so a poll has a change to
        // find even if the failed one before it had already noticed its own.
        vt::write_file(path, rt::encode(rt::solid(6 + n % 2, 5, rt::Rgba{1, 1, 1, 255}), rt::ImageFormat::png));
        g_fail_after = n;
        try {
            reloads = velmor_gfx_poll_reload(s);
        } catch (...) {
            g_fail_after = -1;
            FAIL() << "an exception left the reload after " << n << " allocations";
        }
        g_fail_after = -1;
    }
    // Also fails if the loop ran out at 1000 rounds without a reload.
    EXPECT_EQ(reloads, 1);
    velmor_gfx_release_sprite(s);
}

// The dumps render the canvas and encode it: every allocation of theirs
// fails in turn, and the entry points answer 0 until one is written.
TEST_F(SpriteFiles, DumpsAnswerZeroWhenMemoryRunsOut) {
#if defined(_WIN32) && !defined(VELMOR_RUNTIME_LINKED_IN)
    GTEST_SKIP() << "the DLL carries its own operator new: runtime_images_test_linked runs this test";
#endif
    std::string sprite = vt::path_join(dir, "dumped.png");
    vt::write_file(sprite, rt::encode(rt::solid(7, 3, rt::Rgba{1, 2, 3, 255}), rt::ImageFormat::png));
    // A live sprite gives the dumps something to draw.
    int32_t s = velmor_gfx_load_sprite(sprite.c_str(), 0, 0);
    ASSERT_GT(s, 0);
    // The three entry points share one signature, so a single loop can drive them all.
    struct Dump {
        const char* name;
        int32_t (*fn)(const char*);
    };
    const Dump dumps[] = {{"bmp", velmor_gfx_dump_bmp},
                          {"png", velmor_gfx_dump_png},
                          {"scheduled", velmor_host_schedule_screenshot}};
    for (const Dump& d : dumps) {
        SCOPED_TRACE(d.name);
        // The path is built before the counter is armed, so the failures fall within the entry
        // point's own work.
        std::string out = vt::path_join(dir, std::string("out-") + d.name + ".png");
        int failures = 0, written = 0;
        for (long n = 0; n < 1000 && written == 0; ++n) {
            g_fail_after = n;
            try {
                written = d.fn(out.c_str());
            } catch (...) {
                g_fail_after = -1;
                FAIL() << "an exception left the entry point after " << n << " allocations";
            }
            g_fail_after = -1;
            if (written == 0) ++failures;
        }
        EXPECT_GT(failures, 0) << "some allocation was made to fail";
        // Tells a finished dump from a loop that hit its bound, which would leave written at 0.
        EXPECT_EQ(written, 1);
    }
    velmor_gfx_release_sprite(s);
}

}  // namespace
