// Cached text runs on the canvas: the cells after the sprites', one per run
// in handle order. Its own process, so the tables hold only what it made.
#include <gtest/gtest.h>

#include <string>

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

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

    // More sprites push the runs along; past the last cell they are not shown.
    for (int k = 2; k <= 63; ++k) ASSERT_EQ(velmor_gfx_load_sprite(sprite.c_str(), k, 1), k);
    canvas = rt::dump_canvas(dir);
    ASSERT_EQ(canvas.width, rt::kCanvas);
    EXPECT_EQ(rt::cell_pixel(canvas, 62, 0, 0), kRed);
    rt::CellInk last = rt::ink_in(canvas, 63);
    EXPECT_GT(last.white, 0) << "the first run takes the last cell";
    EXPECT_TRUE(last.only_toward_white);
    vt::remove_tree(dir);
}

}  // namespace
