// Sprite decoding through velmor_gfx_load_sprite (file read, checks, decode,
// registration, release) against the decoder library used directly on the
// same file (read, decode to RGBA).
#include <benchmark/benchmark.h>

#include <png.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ratios.h"
#include "velmor_graphics.h"

namespace {

// The PNG side gives 512 x 512 x 4 bytes, so 1 MiB of RGBA per decode.
constexpr int kPngSide = 512;
constexpr int kJpegWidth = 1024, kJpegHeight = 768;

// Gradients with noise: compresses like a drawn sprite or a photo, not like
// a flat fill.
std::vector<uint8_t> picture(int width, int height, int channels) {
    // A fixed seed gives the same noise, and so the same input bytes, on each run; timings can be
    // compared between runs.
    std::mt19937 rng(7);
    std::vector<uint8_t> px((size_t)width * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                px[((size_t)y * width + x) * channels + c] =
                    (uint8_t)(c == 3 ? 160 + (x ^ y) % 96 : (x * (c + 1) + y * (3 - c)) / 4 + rng() % 8);
    return px;
}

void append(png_structp png, png_bytep data, size_t n) {
    // libpng hands back the pointer given to png_set_write_fn, here the address of write_png's
    // string, which has to outlive the write calls.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

std::string write_png() {
    std::vector<uint8_t> px = picture(kPngSide, kPngSide, 4);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, nullptr);
    // The header must be set before png_write_info; its size and RGBA type fix the length of each
    // row that png_write_row reads, 512 x 4 = 2048 bytes.
    png_set_IHDR(png, info, kPngSide, kPngSide, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kPngSide; ++y) png_write_row(png, px.data() + (size_t)y * kPngSide * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string write_jpeg() {
    std::vector<uint8_t> px = picture(kJpegWidth, kJpegHeight, 3);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager is attached before jpeg_create_compress because creation itself can report
    // errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0, libjpeg allocates the output itself and replaces it as it
    // grows. buf and size are final only after jpeg_finish_compress, and the caller frees buf.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = kJpegWidth;
    c.image_height = kJpegHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality call then adjusts
    // the tables the defaults put in place.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row:
    // row 2 starts at byte 2 x 1024 x 3 = 6144.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + (size_t)c.next_scanline * kJpegWidth * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

struct Files {
    std::string png, jpeg;
};

const Files& files() {
    // The static initialiser encodes and writes both pictures once per process, on the first call.
    // Later calls return the same paths, and the files are left in the temporary directory.
    static const Files f = [] {
        auto dir = std::filesystem::temp_directory_path() / "velmor_images_bench";
        std::filesystem::create_directories(dir);
        Files out{(dir / "picture.png").string(), (dir / "picture.jpg").string()};
        for (auto [path, bytes] : {std::pair{out.png, write_png()}, std::pair{out.jpeg, write_jpeg()}}) {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return out;
    }();
    return f;
}

// Returns an empty vector when the file can't be opened or comes up short, so a partly read file
// never reaches a decoder.
std::vector<uint8_t> read_whole(const std::string& path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::fseek(f, 0, SEEK_END);
    out.resize((size_t)std::ftell(f));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    std::fclose(f);
    return out;
}

// ---- The libraries as a careful host would call them ----------------------

struct Memory {
    // Borrowed from the caller's vector, which must live until decoding ends.
    const uint8_t* data;
    // pos never exceeds size, which keeps the subtraction in read_memory from wrapping.
    size_t size, pos;
};

void read_memory(png_structp png, png_bytep out, size_t n) {
    auto* m = static_cast<Memory*>(png_get_io_ptr(png));
    // With size 100 and pos 96, a request for 8 bytes exceeds the 4 left. png_error doesn't
    // return: it jumps to the setjmp in libpng_decode, so the copy below is skipped.
    if (n > m->size - m->pos) png_error(png, "truncated");
    std::memcpy(out, m->data + m->pos, n);
    m->pos += n;
}

// RGBA8 into a malloc'd buffer, or null.
uint8_t* libpng_decode(const std::vector<uint8_t>& file, png_uint_32* w, png_uint_32* h) {
    Memory mem{file.data(), file.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Both pointers change after setjmp, and a non-volatile local would have an indeterminate
    // value after the jump. Starting at null lets the error path free them even if nothing was
    // allocated yet.
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    // setjmp returns 0 on the direct call and nonzero when libpng reports an error later on; that
    // second return releases everything and yields null.
    if (setjmp(png_jmpbuf(png))) {
        std::free(pixels);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_set_read_fn(png, &mem, read_memory);
    png_read_info(png, info);
    int depth, color;
    png_get_IHDR(png, info, w, h, &depth, &color, nullptr, nullptr, nullptr);
    // These transforms bring other PNG layouts to four 8-bit channels, which the buffer size below
    // relies on. An RGB pixel 10, 20, 30 becomes 10, 20, 30, 255; the RGBA picture written here
    // already has that layout.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Applies the requested transforms to the row layout, so it has to follow them and come before
    // the pixels are read.
    png_read_update_info(png, info);
    // The cast makes the product size_t from the start; two 32-bit factors could overflow before
    // the multiplication by 4.
    pixels = static_cast<uint8_t*>(std::malloc((size_t)*w * *h * 4));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * *h));
    // png_read_image wants a pointer for each row up front. They all point into the one pixel
    // block, so freeing pixels releases the whole image.
    for (png_uint_32 y = 0; y < *h; ++y) rows[y] = pixels + (size_t)y * *w * 4;
    png_read_image(png, rows);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

struct JpegError {
    // Must stay the first member: error_exit receives a jpeg_error_mgr pointer and casts it back
    // to JpegError to reach jump.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

uint8_t* libjpeg_decode(const std::vector<uint8_t>& file, unsigned* w, unsigned* h) {
    jpeg_decompress_struct c{};
    JpegError err{};
    c.err = jpeg_std_error(&err.pub);
    // Replaces the default handler, which ends the process. It is set after jpeg_std_error, since
    // that call fills in all the handlers.
    err.pub.error_exit = [](j_common_ptr ci) { std::longjmp(reinterpret_cast<JpegError*>(ci->err)->jump, 1); };
    uint8_t* volatile pixels = nullptr;
    // Armed before the decompressor is created, so a failure there lands here too; c is zeroed,
    // and destroying it in that state does nothing.
    if (setjmp(err.jump)) {
        std::free(pixels);
        jpeg_destroy_decompress(&c);
        return nullptr;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), (unsigned long)file.size());
    jpeg_read_header(&c, TRUE);
    // jpeg_read_header picks a default output colour space, so this choice goes after it and
    // before jpeg_start_decompress. JCS_EXT_RGBA is a libjpeg-turbo extension that fills alpha
    // with 255.
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    *w = c.output_width;
    *h = c.output_height;
    pixels = static_cast<uint8_t*>(std::malloc((size_t)*w * *h * 4));
    while (c.output_scanline < c.output_height) {
        // output_scanline moves on as rows are read, so the row address is computed afresh for
        // each call.
        JSAMPROW row = pixels + (size_t)c.output_scanline * *w * 4;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return pixels;
}

void sprite_load(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        int32_t s = velmor_gfx_load_sprite(path.c_str(), 0, 0);
        if (s == 0) {
            state.SkipWithError("the sprite did not load");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        velmor_gfx_release_sprite(s);  // the last reference: the next load decodes again
    }
    state.SetItemsProcessed(state.iterations());
}

// The path is fetched before sprite_load enters its loop, so creating the pictures isn't timed.
void BM_SpriteLoadPng(benchmark::State& state) { sprite_load(state, files().png); }
void BM_SpriteLoadJpeg(benchmark::State& state) { sprite_load(state, files().jpeg); }

void BM_LibpngDirect(benchmark::State& state) {
    for (auto _ : state) {
        png_uint_32 w = 0, h = 0;
        // Reading is inside the timed loop because the sprite call reads its file each time as
        // well.
        uint8_t* px = libpng_decode(read_whole(files().png), &w, &h);
        if (!px) {
            state.SkipWithError("libpng failed");
            break;
        }
        // Using a pixel as an observable value keeps the decode from being treated as unused work.
        benchmark::DoNotOptimize(px[0]);
        std::free(px);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibjpegDirect(benchmark::State& state) {
    for (auto _ : state) {
        unsigned w = 0, h = 0;
        uint8_t* px = libjpeg_decode(read_whole(files().jpeg), &w, &h);
        if (!px) {
            state.SkipWithError("libjpeg failed");
            break;
        }
        benchmark::DoNotOptimize(px[0]);
        std::free(px);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SpriteLoadPng)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpngDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpriteLoadJpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibjpegDirect)->Unit(benchmark::kMicrosecond);

// The strings must equal the run names, which here have no suffix. With the 1.1 goal, a direct
// decode of 5000 us allows the sprite load 5500 us.
VB_RATIO("BM_SpriteLoadPng", "BM_LibpngDirect", 1.1);
VB_RATIO("BM_SpriteLoadJpeg", "BM_LibjpegDirect", 1.1);
