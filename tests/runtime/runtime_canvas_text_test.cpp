// Cached text runs on the canvas: the cells after the sprites', one per run
// in handle order. Its own process, so the tables hold only what it made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

// Bytes asked of operator new, which the runtime shares with the test on
// Linux and in runtime_canvas_text_test_linked (the Windows DLL carries its
// own).
namespace {
std::atomic<size_t> g_allocated{0};
void* allocate(size_t n) {
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using rt::Rgba;

constexpr Rgba kRed{220, 20, 30, 255};

TEST(RuntimeCanvasText, RunsTakeTheCellsAfterTheSpritesInHandleOrder) {
    std::string dir = vt::make_temp_dir("rt_canvas_text");
    std::string sprite = vt::path_join(dir, "red.png");
    vt::write_file(sprite, rt::encode(rt::solid(8, 8, kRed), rt::ImageFormat::png));
    ASSERT_EQ(velmor_gfx_load_sprite(sprite.c_str(), 0, 0), 1);
    int32_t font = velmor_load_font(rt::font_path().c_str(), 40);
    ASSERT_GT(font, 0);
    // A long run clipped to its cell, an empty one that draws nothing, a short one.
    ASSERT_EQ(velmor_gfx_cache_text(font, "HHHHHHHHHH"), 1);
    ASSERT_EQ(velmor_gfx_cache_text(font, ""), 2);
    ASSERT_EQ(velmor_gfx_cache_text(font, "H"), 3);

    rt::Pixels canvas = rt::dump_canvas(dir);
    ASSERT_EQ(canvas.width, rt::kCanvas);
    EXPECT_EQ(rt::cell_pixel(canvas, 0, 0, 0), kRed);
    for (int cell : {1, 3}) {
        rt::CellInk ink = rt::ink_in(canvas, cell);
        EXPECT_GT(ink.white, 0) << "cell " << cell;
        EXPECT_TRUE(ink.only_toward_white) << "cell " << cell;
        // The layout box starts 2 pixels into the cell: its first rows and
        // columns hold no ink of "H" (no negative bearing, cap below the ascent).
        EXPECT_EQ(rt::cell_pixel(canvas, cell, 0, 0), rt::kBackground);
        EXPECT_EQ(rt::cell_pixel(canvas, cell, 1, 20), rt::kBackground);
    }
    // Nothing outside cells 0, 1 and 3: the long run stays in its cell, the
    // empty run's cell is left as background.
    for (int cell = 2; cell < 64; ++cell) {
        if (cell == 3) continue;
        EXPECT_EQ(rt::ink_in(canvas, cell).changed, 0) << "cell " << cell;
    }
    // The single "H" matches the first letter of the long run.
    for (int y = 0; y < rt::kCell; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(rt::cell_pixel(canvas, 3, x, y), rt::cell_pixel(canvas, 1, x, y)) << x << "," << y;

    const rt::Pixels first = canvas;
    // More sprites push the runs along; past the last cell they are not shown.
    for (int k = 2; k <= 63; ++k) ASSERT_EQ(velmor_gfx_load_sprite(sprite.c_str(), k, 1), k);
    canvas = rt::dump_canvas(dir);
    ASSERT_EQ(canvas.width, rt::kCanvas);
    EXPECT_EQ(rt::cell_pixel(canvas, 62, 0, 0), kRed);
    rt::CellInk last = rt::ink_in(canvas, 63);
    EXPECT_GT(last.white, 0) << "the first run takes the last cell";
    EXPECT_TRUE(last.only_toward_white);
    // Exactly as it was drawn in cell 1.
    for (int y = 0; y < rt::kCell; ++y)
        for (int x = 0; x < rt::kCell; ++x)
            ASSERT_EQ(rt::cell_pixel(canvas, 63, x, y), rt::cell_pixel(first, 1, x, y)) << x << "," << y;
    // The next test starts with the runs alone.
    for (int k = 1; k <= 63; ++k) velmor_gfx_release_sprite(k);
    vt::remove_tree(dir);
}

// A run is rendered for the first dump that shows it; later dumps draw what
// it kept. At 1024 pixels the first of the full blocks, the one the cell
// shows, is a glyph image of more than 512 KiB (530 by about 1300 pixels),
// which a dump that rendered it again would ask for once more.
TEST(RuntimeCanvasText, ARunIsRenderedOnlyForTheFirstDump) {
#if defined(_WIN32) && !defined(VELMOR_RUNTIME_LINKED_IN)
    GTEST_SKIP() << "the DLL's allocations do not pass through this executable's operator new: "
                    "runtime_canvas_text_test_linked runs this test";
#else
    std::string dir = vt::make_temp_dir("rt_canvas_once");
    std::string out = vt::path_join(dir, "canvas.bmp");
    int32_t font = velmor_load_font(rt::font_path().c_str(), 1024);
    ASSERT_GT(font, 0);
    std::string blocks;
    for (int i = 0; i < 8; ++i) blocks += "\xE2\x96\x88";  // U+2588
    ASSERT_GT(velmor_gfx_cache_text(font, blocks.c_str()), 0);
    auto dump_bytes = [&] {
        size_t before = g_allocated.load();
        EXPECT_EQ(velmor_gfx_dump_bmp(out.c_str()), 1);
        return g_allocated.load() - before;
    };
    size_t first = dump_bytes();
    std::string first_file = vt::read_file(out);
    rt::CellInk ink = rt::ink_in(rt::decode(first_file), 3);
    EXPECT_GT(ink.white, 0) << "the run is shown, in the cell after the three runs before it";
    constexpr size_t kGlyph = size_t(512) << 10;
    for (int again = 0; again < 2; ++again) {
        size_t later = dump_bytes();
        EXPECT_LT(later + kGlyph, first);
        EXPECT_EQ(vt::read_file(out), first_file);
    }
    vt::remove_tree(dir);
#endif
}

}  // namespace
