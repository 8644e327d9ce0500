// Sprites, the canvas and its dumps, through the entry points (fonts and text:
// runtime_text_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using rt::Rgba;

constexpr Rgba kRed{220, 20, 30, 255}, kGreen{10, 200, 40, 255}, kBlue{20, 30, 230, 255};

// The directory belongs to the test, but the sprite table belongs to the process. A test therefore
// releases its own sprites; one left loaded would take a cell and shift those a later test reads.
class RuntimeGraphics : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("rt_gfx"); }
    void TearDown() override { vt::remove_tree(dir); }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = vt::path_join(dir, name);
        vt::write_file(p, bytes);
        return p;
    }
    std::string image(const std::string& name, const rt::Pixels& px, rt::ImageFormat f = rt::ImageFormat::png) {
        return file(name, rt::encode(px, f));
    }
    rt::Pixels canvas() { return rt::dump_canvas(dir); }
    std::string dir;
};

// The extent of a sprite drawn in a cell: the first background pixel along
// the cell's top row and left column.
std::pair<int, int> extent(const rt::Pixels& c, int cell) {
    // Both walks start at the cell's corner and stop at the first background pixel or at the
    // cell's edge. A sprite must therefore be opaque along its top row and left column, and an
    // empty cell gives (0, 0).
    int w = 0, h = 0;
    while (w < rt::kCell && !(rt::cell_pixel(c, cell, w, 0) == rt::kBackground)) ++w;
    while (h < rt::kCell && !(rt::cell_pixel(c, cell, 0, h) == rt::kBackground)) ++h;
    return {w, h};
}

int abi() { return velmor_graphics_runtime_abi_version(); }

TEST_F(RuntimeGraphics, AbiVersionIsThree) { EXPECT_EQ(abi(), 3); }

TEST_F(RuntimeGraphics, DecodesEachImageFormat) {
    // A 5 x 3 pattern; JPEG is lossy, so it gets one colour and a tolerance.
    rt::Pixels pattern = rt::solid(5, 3, kRed);
    pattern.set(1, 0, kGreen);
    pattern.set(4, 2, kBlue);
    // The pixel lies inside the pattern, off the edges that extent() walks. Its hidden colour is
    // white, so a decoder that dropped the alpha would draw white here.
    pattern.set(2, 1, Rgba{255, 255, 255, 0});  // transparent: background shows
    struct Case {
        rt::ImageFormat format;
        const char* name;
        bool lossy;
    } cases[] = {{rt::ImageFormat::png, "a.png", false},
                 {rt::ImageFormat::bmp, "a.bmp", false},
                 {rt::ImageFormat::tga, "a.tga", false},
                 {rt::ImageFormat::jpg, "a.jpg", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::Pixels src = c.lossy ? rt::solid(5, 3, kRed) : pattern;
        int32_t s = velmor_gfx_load_sprite(image(c.name, src, c.format).c_str(), 0, 0);
        ASSERT_GT(s, 0);
        rt::Pixels cv = canvas();
        ASSERT_EQ(cv.width, 512);
        ASSERT_EQ(cv.height, 512);
        EXPECT_EQ(extent(cv, 0), std::make_pair(5, 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                Rgba want = src.at(x, y), got = rt::cell_pixel(cv, 0, x, y);
                if (want.a == 0) want = rt::kBackground;
                // A lossy colour may be off by 8 of 255 per channel; the other formats must match
                // exactly.
                if (c.lossy) {
                    EXPECT_NEAR(got.r, want.r, 8);
                    EXPECT_NEAR(got.g, want.g, 8);
                    EXPECT_NEAR(got.b, want.b, 8);
                } else {
                    EXPECT_EQ(got, want) << x << "," << y;
                }
            }
        velmor_gfx_release_sprite(s);
        // The canvas must be empty before the next format, whose sprite is again looked up in cell
        // 0.
        EXPECT_TRUE(rt::canvas_is_empty(canvas()));
    }
}

TEST_F(RuntimeGraphics, ResamplesOnlyWhenBothSidesArePositive) {
    std::string path = image("solid.png", rt::solid(4, 4, kGreen));
    // If either side is zero or negative the other is ignored as well: {0, 5} gives the natural 4
    // x 4, not a height of 5.
    struct Case {
        int32_t w, h, want_w, want_h;
    } cases[] = {{10, 7, 10, 7}, {2, 3, 2, 3}, {0, 5, 4, 4}, {-3, 5, 4, 4}, {6, 0, 4, 4}, {90, 90, 64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        int32_t s = velmor_gfx_load_sprite(path.c_str(), c.w, c.h);
        ASSERT_GT(s, 0);
        rt::Pixels cv = canvas();
        EXPECT_EQ(extent(cv, 0), std::make_pair(c.want_w, c.want_h));  // 90 x 90 is clipped to its cell
        // The far corner is checked as well because extent() sees just the top row and the left
        // column.
        EXPECT_EQ(rt::cell_pixel(cv, 0, c.want_w - 1, c.want_h - 1), kGreen);
        velmor_gfx_release_sprite(s);
    }
    // A black-to-white pair stretched to 8 pixels becomes a ramp, not copies.
    rt::Pixels pair = rt::solid(2, 1, Rgba{0, 0, 0, 255});
    pair.set(1, 0, Rgba{255, 255, 255, 255});
    int32_t s = velmor_gfx_load_sprite(image("pair.png", pair).c_str(), 8, 1);
    ASSERT_GT(s, 0);
    rt::Pixels cv = canvas();
    for (int x = 1; x < 8; ++x) EXPECT_GE(rt::cell_pixel(cv, 0, x, 0).r, rt::cell_pixel(cv, 0, x - 1, 0).r);
    EXPECT_LT(rt::cell_pixel(cv, 0, 0, 0).r, 64);
    EXPECT_GT(rt::cell_pixel(cv, 0, 7, 0).r, 192);
    std::set<uint8_t> levels;
    for (int x = 0; x < 8; ++x) levels.insert(rt::cell_pixel(cv, 0, x, 0).r);
    EXPECT_GT(levels.size(), 2u);
    velmor_gfx_release_sprite(s);
    // At 4 bytes per pixel this would be 40,000,000,000 bytes, so the size has to be refused.
    EXPECT_EQ(velmor_gfx_load_sprite(path.c_str(), 100000, 100000), 0);
}

// Counts references: the natural-size sprite is loaded three times, once through the size (-1, 9),
// and so needs three releases. The 6 x 6 sprite has a key and a handle of its own.
TEST_F(RuntimeGraphics, SameKeySharesAHandleUntilTheLastRelease) {
    std::string path = image("red.png", rt::solid(3, 3, kRed));
    int32_t a = velmor_gfx_load_sprite(path.c_str(), 0, 0);
    int32_t b = velmor_gfx_load_sprite(path.c_str(), 0, 0);
    int32_t c = velmor_gfx_load_sprite(path.c_str(), 6, 6);
    ASSERT_GT(a, 0);
    EXPECT_EQ(b, a);
    EXPECT_NE(c, a);
    EXPECT_EQ(velmor_gfx_load_sprite(path.c_str(), -1, 9), a);  // natural size, same key
    velmor_gfx_release_sprite(c);
    velmor_gfx_release_sprite(a);
    velmor_gfx_release_sprite(a);
    EXPECT_EQ(extent(canvas(), 0), std::make_pair(3, 3)) << "one reference left";
    velmor_gfx_release_sprite(a);
    EXPECT_TRUE(rt::canvas_is_empty(canvas()));
    velmor_gfx_release_sprite(a);  // unknown now: ignored
    for (int32_t bogus : {0, -5, 999999, INT32_MIN}) velmor_gfx_release_sprite(bogus);
    int32_t again = velmor_gfx_load_sprite(path.c_str(), 0, 0);
    // A greater handle also means that a stale copy of the old one cannot reach the new sprite.
    EXPECT_GT(again, a) << "handles are not reused";
    velmor_gfx_release_sprite(again);
}

TEST_F(RuntimeGraphics, BadPathsAndFilesAnswerZero) {
    EXPECT_EQ(velmor_gfx_load_sprite(nullptr, 0, 0), 0);
    EXPECT_EQ(velmor_gfx_load_sprite("", 4, 4), 0);
    EXPECT_EQ(velmor_gfx_load_sprite(vt::path_join(dir, "missing.png").c_str(), 0, 0), 0);
    EXPECT_EQ(velmor_gfx_load_sprite(file("junk.png", "not an image at all").c_str(), 0, 0), 0);
    // A directory exists and can be named, but it is no image.
    EXPECT_EQ(velmor_gfx_load_sprite(dir.c_str(), 0, 0), 0);
    EXPECT_EQ(velmor_gfx_poll_reload(0), 0);
    EXPECT_EQ(velmor_gfx_poll_reload(-7), 0);
    EXPECT_EQ(velmor_gfx_dump_bmp(nullptr), 0);
    EXPECT_EQ(velmor_gfx_dump_png(""), 0);
    EXPECT_EQ(velmor_gfx_dump_png(vt::path_join(dir, "no/such/dir/x.png").c_str()), 0);
    EXPECT_EQ(velmor_host_schedule_screenshot(nullptr), 0);
    EXPECT_EQ(velmor_host_schedule_screenshot(""), 0);
}

// Cells are filled in the order of the handles, so the first three sprites must land in cells 0, 1
// and 2.
TEST_F(RuntimeGraphics, ContactSheetFollowsHandleOrderAndBothDumpsAgree) {
    int32_t r = velmor_gfx_load_sprite(image("r.png", rt::solid(4, 4, kRed)).c_str(), 0, 0);
    int32_t g = velmor_gfx_load_sprite(image("g.png", rt::solid(5, 2, kGreen)).c_str(), 0, 0);
    // 70 pixels are 6 more than a cell holds. The background check at the start of cell 3 shows
    // that they do not run into the next cell.
    int32_t b = velmor_gfx_load_sprite(image("b.png", rt::solid(70, 3, kBlue)).c_str(), 0, 0);
    ASSERT_TRUE(r > 0 && g > r && b > g);
    std::string png_path = vt::path_join(dir, "canvas.png");
    ASSERT_EQ(velmor_gfx_dump_png(png_path.c_str()), 1);
    std::string png_bytes = vt::read_file(png_path);
    // A PNG signature starts with a non-text byte; the letters follow at positions 1 to 3.
    ASSERT_EQ(png_bytes.substr(1, 3), "PNG");
    rt::Pixels png = rt::decode(png_bytes);
    EXPECT_EQ(rt::cell_pixel(png, 0, 3, 3), kRed);
    EXPECT_EQ(rt::cell_pixel(png, 1, 4, 1), kGreen);
    EXPECT_EQ(rt::cell_pixel(png, 2, 63, 2), kBlue);   // clipped at the cell's edge
    EXPECT_EQ(rt::cell_pixel(png, 3, 0, 0), rt::kBackground);
    EXPECT_EQ(png.at(511, 511), rt::kBackground);

    std::string bmp_path = vt::path_join(dir, "canvas.bmp");
    ASSERT_EQ(velmor_gfx_dump_bmp(bmp_path.c_str()), 1);
    std::string bmp_bytes = vt::read_file(bmp_path);
    ASSERT_EQ(bmp_bytes.substr(0, 2), "BM");
    rt::Pixels bmp = rt::decode(bmp_bytes);
    EXPECT_EQ(bmp.width, png.width);
    EXPECT_EQ(bmp.rgba, png.rgba);

    // A cell is the rank among the live sprites and not a fixed place: without green, blue moves
    // from cell 2 to cell 1.
    velmor_gfx_release_sprite(g);
    rt::Pixels after = canvas();
    EXPECT_EQ(rt::cell_pixel(after, 0, 0, 0), kRed);
    EXPECT_EQ(rt::cell_pixel(after, 1, 0, 0), kBlue);
    EXPECT_EQ(rt::cell_pixel(after, 2, 0, 0), rt::kBackground);
    velmor_gfx_release_sprite(r);
    velmor_gfx_release_sprite(b);
}

TEST_F(RuntimeGraphics, PollReloadReplacesPixelsOnlyAfterAGoodChange) {
    namespace fs = std::filesystem;
    std::string path = image("live.png", rt::solid(4, 4, kRed));
    int32_t s = velmor_gfx_load_sprite(path.c_str(), 0, 0);
    // A second sprite of the same file under another key. It is not polled until the file has
    // changed three times, so each sprite has to track changes by itself.
    int32_t sized = velmor_gfx_load_sprite(path.c_str(), 8, 8);
    ASSERT_GT(s, 0);
    EXPECT_EQ(velmor_gfx_poll_reload(s), 0) << "unchanged";

    std::string green = rt::encode(rt::solid(6, 6, kGreen), rt::ImageFormat::png);
    file("live.png", green);
    EXPECT_EQ(velmor_gfx_poll_reload(s), 1);
    EXPECT_EQ(velmor_gfx_poll_reload(s), 0) << "already reloaded";
    rt::Pixels cv = canvas();
    // A sprite of natural size takes the size of the new file, here from 4 x 4 to 6 x 6.
    EXPECT_EQ(extent(cv, 0), std::make_pair(6, 6));
    EXPECT_EQ(rt::cell_pixel(cv, 0, 5, 5), kGreen);

    // A damaged file keeps the old pixels and is not retried until it changes.
    file("live.png", "truncated");
    EXPECT_EQ(velmor_gfx_poll_reload(s), 0);
    EXPECT_EQ(rt::cell_pixel(canvas(), 0, 0, 0), kGreen);

    // Same size as the green file: the modification time alone must tell.
    std::string blue = rt::encode(rt::solid(6, 6, kBlue), rt::ImageFormat::png);
    ASSERT_EQ(blue.size(), green.size());
    auto before = fs::last_write_time(path);
    file("live.png", blue);
    // The time is set by hand, 5 seconds past the previous write, because two quick writes could
    // get the same stamp on a coarse clock.
    fs::last_write_time(path, before + std::chrono::seconds(5));
    EXPECT_EQ(velmor_gfx_poll_reload(s), 1);
    EXPECT_EQ(rt::cell_pixel(canvas(), 0, 0, 0), kBlue);

    // The resampled sprite of the same file keeps its requested size.
    EXPECT_EQ(velmor_gfx_poll_reload(sized), 1);
    cv = canvas();
    EXPECT_EQ(extent(cv, 1), std::make_pair(8, 8));
    EXPECT_EQ(rt::cell_pixel(cv, 1, 7, 7), kBlue);

    fs::remove(path);
    EXPECT_EQ(velmor_gfx_poll_reload(s), 0) << "a vanished file keeps the pixels";
    velmor_gfx_release_sprite(s);
    velmor_gfx_release_sprite(sized);
    EXPECT_EQ(velmor_gfx_poll_reload(s), 0);
}

// A schedule call answers before its file exists, so the picture has to be fixed at the call. The
// reference dump is taken before it and the sprite is released right after it.
TEST_F(RuntimeGraphics, ScheduledScreenshotMatchesTheCanvasOfItsCall) {
    int32_t s = velmor_gfx_load_sprite(image("shot.png", rt::solid(9, 9, kBlue)).c_str(), 0, 0);
    ASSERT_GT(s, 0);
    rt::Pixels now = canvas();
    // The extension chooses the format, and the upper-case one must count as BMP too; the
    // signatures below check it.
    std::string png = vt::path_join(dir, "shot_out.png"), bmp = vt::path_join(dir, "shot_out.BMP");
    ASSERT_EQ(velmor_host_schedule_screenshot(png.c_str()), 1);
    ASSERT_EQ(velmor_host_schedule_screenshot(bmp.c_str()), 1);
    velmor_gfx_release_sprite(s);  // after the call: not part of the shot
    auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
    // The wait tests for existence alone and the files are read right after it, so each has to
    // appear under its name already complete.
    ASSERT_TRUE(rt::wait_for([&] { return exists(png) && exists(bmp); }, std::chrono::seconds(10)));
    EXPECT_EQ(vt::read_file(png).substr(1, 3), "PNG");
    EXPECT_EQ(vt::read_file(bmp).substr(0, 2), "BM");
    EXPECT_EQ(rt::decode(vt::read_file(png)).rgba, now.rgba);
    EXPECT_EQ(rt::decode(vt::read_file(bmp)).rgba, now.rgba);
}

// Four threads mix loads, text calls, reloads, dumps and releases. No result is checked inside
// them; the state of the canvas after the joins is the test.
TEST_F(RuntimeGraphics, ConcurrentCallersLeaveConsistentTables) {
    std::string path = image("shared.png", rt::solid(4, 4, kRed));
    std::string reload = image("reload.png", rt::solid(2, 2, kGreen));
    int32_t font = velmor_load_font(rt::font_path().c_str(), 20);
    int32_t watched = velmor_gfx_load_sprite(reload.c_str(), 0, 0);
    ASSERT_GT(watched, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // One output file per thread, so that the dumps do not write over each other.
            std::string out = vt::path_join(dir, "t" + std::to_string(t) + ".bmp");
            for (int i = 0; i < 30; ++i) {
                // The sizes run through 0, 4 and 8, giving three keys that the threads load and
                // release at the same time.
                int32_t s = velmor_gfx_load_sprite(path.c_str(), (i % 3) * 4, (i % 3) * 4);
                velmor_measure_text(font, "concurrent");
                // Four threads cache the same two texts 120 times in all, and the final check
                // expects two runs, so equal texts must share an entry.
                velmor_gfx_cache_text(font, i % 2 ? "odd" : "even");
                velmor_gfx_poll_reload(watched);
                if (i % 10 == 0) velmor_gfx_dump_bmp(out.c_str());
                velmor_gfx_release_sprite(s);
            }
        });
    for (auto& th : threads) th.join();
    velmor_gfx_release_sprite(watched);
    // Every sprite reference was released: only the two cached runs are
    // left, in cells 0 and 1.
    rt::Pixels cv = canvas();
    // The canvas is 512 pixels wide and high with cells of 64, so 8 x 8 cells cover it all.
    for (int cell = 0; cell < 64; ++cell) {
        rt::CellInk ink = rt::ink_in(cv, cell);
        EXPECT_TRUE(ink.only_toward_white) << "cell " << cell;
        EXPECT_EQ(ink.changed > 0, cell < 2) << "cell " << cell;
    }
}

}  // namespace
