// The deterministic canvas: a contact sheet of the live sprites, then of the
// cached text runs.
#pragma once

#include <cstdint>
#include <vector>

namespace vg {

constexpr int kCanvasWidth = 512;
constexpr int kCanvasHeight = 512;
constexpr int kCanvasCell = 64;  // cells of 64 x 64, 8 columns by 8 rows
constexpr int kCanvasColumns = kCanvasWidth / kCanvasCell;
constexpr int kCanvasRows = kCanvasHeight / kCanvasCell;
constexpr int kCanvasCells = kCanvasColumns * kCanvasRows;
constexpr uint8_t kCanvasBackground[3] = {0x20, 0x30, 0x40};
constexpr uint8_t kCanvasText[3] = {0xFF, 0xFF, 0xFF};
constexpr int kCanvasTextInset = 2;  // the layout box's corner, from the cell's

// RGBA, opaque, rows top to bottom. Cell k (row-major) shows the k-th live
// sprite in ascending handle order, its top-left corner at the cell's,
// alpha-blended over the background and clipped to the cell. The cached text
// runs, in ascending handle order, take the cells after the sprites'.
std::vector<uint8_t> render_canvas();

// Draws the live sprites into cells 0, 1, ... and answers how many cells
// they took (sprites.cpp).
int draw_sprite_cells(std::vector<uint8_t>& canvas);

}  // namespace vg
