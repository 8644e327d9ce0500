// Fixtures for the runtime's tests: images and WAV files written on the spot,
// canvas dumps read back, and waiting for background work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rt {

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct Pixels {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    Rgba at(int x, int y) const;
    void set(int x, int y, Rgba c);
};

Pixels solid(int width, int height, Rgba c);

enum class ImageFormat { png, bmp, tga, jpg };
// Encoded with stb_image_write (JPEG at quality 100).
std::string encode(const Pixels& p, ImageFormat format);
// Decoded as RGBA; width 0 when the bytes are not an image.
Pixels decode(const std::string& bytes);

// The runtime's canvas as velmor_gfx_dump_bmp writes it (the cheaper
// encoding; the PNG dump is compared with it once).
constexpr int kCanvas = 512, kCell = 64, kColumns = 8;
constexpr Rgba kBackground{0x20, 0x30, 0x40, 255};
Pixels dump_canvas(const std::string& dir);
Rgba cell_pixel(const Pixels& canvas, int cell, int x, int y);
bool canvas_is_empty(const Pixels& canvas);

// What a cell holds besides the background: text runs are drawn in white,
// so their ink lies between the background and white.
struct CellInk {
    int changed = 0;                // pixels other than the background
    int white = 0;                  // pixels of full coverage
    bool only_toward_white = true;  // no changed pixel darker than the background in any channel
};
CellInk ink_in(const Pixels& canvas, int cell);

// RIFF WAVE with one fmt and one data chunk; samples are raw little-endian
// bytes of the given width. format 1 PCM, 3 float, 0xFFFE extensible PCM.
std::string wav_file(uint16_t format, int bits, int channels, int rate, const std::string& sample_bytes);

struct Capture {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<float> samples;  // interleaved
};
// Parses the runtime's float capture; format 0 when unreadable.
Capture read_capture(const std::string& path);

std::string font_path();  // DejaVu Sans from fonts-dejavu-core

// Polls pred every 5 ms; true as soon as it holds.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Audio suites: a scratch directory, and the mixer's output captured to a
// file in it for as long as the test runs.
class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string file(const std::string& name, const std::string& bytes);  // written into dir
    std::string dir, capture;
};

}  // namespace rt
