/*
 * Makes the images and WAV files that runtime tests feed in, and reads back what the runtime
 * produces as canvas dumps and audio captures. Pixels are held as RGBA bytes; the stb libraries
 * turn them into file bytes in memory and back. The audio fixture names a capture file in an
 * environment variable before the test body runs, and a test can poll that file until enough
 * samples are there. An image or capture that cannot be read comes back empty, so callers have to
 * check for that.
 */
#include "runtime_test_util.h"

#include <cstring>
#include <thread>

// With the runtime linked into the test, its own stb serves the runtime's
// sources and this fuller copy stays private to the fixtures.
#if defined(VELMOR_RUNTIME_LINKED_IN)
#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_STATIC
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "support/test_support.h"
#include "velmor_graphics.h"

namespace rt {

// Rows lie one after another, four bytes a pixel: at width 10, (3, 2) starts at byte (2 * 10 + 3)
// * 4 = 92. Coordinates are not range-checked.
Rgba Pixels::at(int x, int y) const {
    const uint8_t* p = &rgba[((size_t)y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

void Pixels::set(int x, int y, Rgba c) {
    uint8_t* p = &rgba[((size_t)y * width + x) * 4];
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

Pixels solid(int width, int height, Rgba c) {
    Pixels p{width, height, std::vector<uint8_t>((size_t)width * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.set(x, y, c);
    return p;
}

// stb may hand over the encoded file in several pieces, so each is added to the string behind ctx.
static void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), (size_t)size);
}

std::string encode(const Pixels& p, ImageFormat format) {
    std::string out;
    switch (format) {
        case ImageFormat::png: stbi_write_png_to_func(append, &out, p.width, p.height, 4, p.rgba.data(), p.width * 4); break;
        case ImageFormat::bmp: stbi_write_bmp_to_func(append, &out, p.width, p.height, 4, p.rgba.data()); break;
        case ImageFormat::tga: stbi_write_tga_to_func(append, &out, p.width, p.height, 4, p.rgba.data()); break;
        case ImageFormat::jpg: stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, p.rgba.data(), 100); break;
    }
    return out;
}

Pixels decode(const std::string& bytes) {
    int w = 0, h = 0, comp = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), (int)bytes.size(), &w, &h,
                                        &comp, 4);
    // A failed decode gives a 0 by 0 image. Otherwise the pixels are copied, since stb's buffer
    // has to be freed here.
    if (!px) return {};
    Pixels p{w, h, std::vector<uint8_t>(px, px + (size_t)w * h * 4)};
    stbi_image_free(px);
    return p;
}

Pixels dump_canvas(const std::string& dir) {
    std::string path = vt::path_join(dir, "canvas.bmp");
    if (velmor_gfx_dump_bmp(path.c_str()) != 1) return {};
    return decode(vt::read_file(path));
}

// Cells are numbered along the rows: cell kColumns is the first of the second row. x and y count
// from the cell's own corner.
Rgba cell_pixel(const Pixels& canvas, int cell, int x, int y) {
    return canvas.at((cell % kColumns) * kCell + x, (cell / kColumns) * kCell + y);
}

CellInk ink_in(const Pixels& canvas, int cell) {
    CellInk ink;
    for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x) {
            Rgba p = cell_pixel(canvas, cell, x, y);
            if (p == kBackground) continue;
            ++ink.changed;
            if (p == Rgba{255, 255, 255, 255}) ++ink.white;
            // One channel darker than the background is enough to show that the blend went
            // somewhere other than toward white.
            if (p.r < kBackground.r || p.g < kBackground.g || p.b < kBackground.b) ink.only_toward_white = false;
        }
    return ink;
}

bool canvas_is_empty(const Pixels& canvas) {
    // The size comes first, so that a failed dump, which has no pixels, does not pass as an empty
    // canvas.
    if (canvas.width != kCanvas || canvas.height != kCanvas) return false;
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; ++x)
            if (!(canvas.at(x, y) == kBackground)) return false;
    return true;
}

static void put16(std::string& s, uint16_t v) { s.push_back((char)v), s.push_back((char)(v >> 8)); }
static void put32(std::string& s, uint32_t v) { put16(s, (uint16_t)v), put16(s, (uint16_t)(v >> 16)); }

std::string wav_file(uint16_t format, int bits, int channels, int rate, const std::string& sample_bytes) {
    std::string fmt;
    put16(fmt, format);
    put16(fmt, (uint16_t)channels);
    put32(fmt, (uint32_t)rate);
    put32(fmt, (uint32_t)(rate * channels * bits / 8));
    put16(fmt, (uint16_t)(channels * bits / 8));
    put16(fmt, (uint16_t)bits);
    // The extensible form adds a size field and 22 bytes (2 + 4 + 2 + 14), taking the chunk from
    // 16 to 40 bytes.
    if (format == 0xFFFE) {
        put16(fmt, 22);
        put16(fmt, (uint16_t)bits);
        put32(fmt, channels == 2 ? 3 : 4);
        put16(fmt, 1);  // KSDATAFORMAT_SUBTYPE_PCM
        // The explicit length keeps the zero bytes, at the first of which a plain C string would
        // end.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string out = "RIFF";
    put32(out, (uint32_t)(4 + 8 + fmt.size() + 8 + sample_bytes.size()));
    out += "WAVEfmt ";
    put32(out, (uint32_t)fmt.size());
    out += fmt;
    out += "data";
    put32(out, (uint32_t)sample_bytes.size());
    out += sample_bytes;
    return out;
}

static uint32_t get32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

Capture read_capture(const std::string& path) {
    std::string s = vt::read_file(path);
    Capture c;
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return c;
    for (size_t pos = 12; pos + 8 <= s.size();) {
        std::string id = s.substr(pos, 4);
        uint32_t size = get32(s, pos + 4);
        if (id == "fmt " && size >= 16) {
            // The field is 16 bits wide: the cast drops the upper half, which belongs to the next
            // field.
            c.format = (uint16_t)get32(s, pos + 8);
            c.channels = (uint16_t)get32(s, pos + 10);
            c.rate = (int)get32(s, pos + 12);
            c.bits = (uint16_t)get32(s, pos + 22);
        } else if (id == "data" && pos + 8 + size <= s.size()) {
            // Samples are taken as four bytes each whatever the format chunk says. A data chunk
            // that claims more than the file holds is passed over, leaving no samples.
            c.samples.resize(size / 4);
            if (!c.samples.empty()) std::memcpy(c.samples.data(), s.data() + pos + 8, c.samples.size() * 4);
        }
        // RIFF chunks start at even offsets: a 5-byte body takes 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return c;
}

std::string font_path() {
#if defined(_WIN32)
    return "Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";
#else
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so the predicate runs at least once, even with a zero timeout,
        // and success on the last try still counts.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void AudioCaptureTest::SetUp() {
    dir = vt::make_temp_dir("rt_audio");
    capture = vt::path_join(dir, "capture.wav");
    vt::set_env("VELMOR_AUDIO_CAPTURE", capture);
}

void AudioCaptureTest::TearDown() {
    // Shut down before the directory goes, as a test that failed early may have left audio running
    // into the capture file.
    velmor_audio_shutdown();
    vt::unset_env("VELMOR_AUDIO_CAPTURE");
    vt::remove_tree(dir);
}

std::string AudioCaptureTest::file(const std::string& name, const std::string& bytes) {
    std::string p = vt::path_join(dir, name);
    vt::write_file(p, bytes);
    return p;
}

}  // namespace rt
