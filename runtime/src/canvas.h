// The deterministic canvas: a contact sheet of the live sprites.
#pragma once

#include <cstdint>
#include <vector>

namespace vg {

constexpr int kCanvasWidth = 512;
constexpr int kCanvasHeight = 512;
constexpr int kCanvasCell = 64;  // cells of 64 x 64, 8 columns by 8 rows
constexpr int kCanvasColumns = kCanvasWidth / kCanvasCell;
constexpr int kCanvasRows = kCanvasHeight / kCanvasCell;
constexpr uint8_t kCanvasBackground[3] = {0x20, 0x30, 0x40};

// RGBA, opaque, rows top to bottom. Cell k (row-major) shows the k-th live
// sprite in ascending handle order, its top-left corner at the cell's,
// alpha-blended over the background and clipped to the cell.
std::vector<uint8_t> render_canvas();

}  // namespace vg
