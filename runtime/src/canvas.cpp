// The canvas and its dumps, immediate and scheduled.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <stb/stb_image_write.h>

#include "canvas.h"
#include "font_face.h"
#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

// The run's layout box has its top-left corner kCanvasTextInset pixels into
// the cell; ink is blended in kCanvasText and clipped to the cell.
void draw_text_cell(std::vector<uint8_t>& canvas, int cell, const TextCoverage& run) {
    const int cx = (cell % kCanvasColumns) * kCanvasCell, cy = (cell / kCanvasColumns) * kCanvasCell;
    const int left = cx + kCanvasTextInset - run.origin_x, top = cy + kCanvasTextInset - run.box_top;
    const int x_from = std::max(cx, left), x_to = std::min(cx + kCanvasCell, left + run.width);
    const int y_from = std::max(cy, top), y_to = std::min(cy + kCanvasCell, top + run.height);
    for (int y = y_from; y < y_to; ++y) {
        const uint8_t* src = run.alpha.data() + (size_t)(y - top) * run.width;
        for (int x = x_from; x < x_to; ++x) {
            unsigned a = src[x - left];
            uint8_t* dst = canvas.data() + ((size_t)y * kCanvasWidth + x) * 4;
            for (int c = 0; c < 3; ++c) dst[c] = (uint8_t)((kCanvasText[c] * a + dst[c] * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace

std::vector<uint8_t> render_canvas() {
    std::vector<uint8_t> canvas((size_t)kCanvasWidth * kCanvasHeight * 4);
    for (size_t i = 0; i < canvas.size(); i += 4) {
        std::memcpy(&canvas[i], kCanvasBackground, 3);
        canvas[i + 3] = 255;
    }
    int cell = draw_sprite_cells(canvas);
    // Every run takes its cell, drawn or not (an empty text, a failed
    // rendering), so a run's cell depends only on the handles before it.
    for (int32_t run : text_run_handles()) {
        if (cell >= kCanvasCells) break;
        if (auto coverage = text_run_cell(run)) draw_text_cell(canvas, cell, *coverage);
        ++cell;
    }
    return canvas;
}

namespace {

enum class DumpFormat { bmp, png };

struct Encoded {
    std::vector<uint8_t> bytes;
    bool failed = false;
};

// Called from inside the encoder, which frees its own buffer only when this
// returns: nothing may be thrown through it.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<Encoded*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    try {
        out->bytes.insert(out->bytes.end(), p, p + size);
    } catch (...) {
        out->failed = true;
    }
}

// The canvas is opaque, so both formats carry RGB only.
bool write_canvas(const std::string& path, const std::vector<uint8_t>& rgba, DumpFormat format) {
    std::vector<uint8_t> rgb((size_t)kCanvasWidth * kCanvasHeight * 3);
    for (size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) std::memcpy(&rgb[j], &rgba[i], 3);
    Encoded file;
    int ok = format == DumpFormat::bmp
                 ? stbi_write_bmp_to_func(append_bytes, &file, kCanvasWidth, kCanvasHeight, 3, rgb.data())
                 : stbi_write_png_to_func(append_bytes, &file, kCanvasWidth, kCanvasHeight, 3, rgb.data(),
                                          kCanvasWidth * 3);
    return ok && !file.failed && !file.bytes.empty() &&
           os::write_file_atomic(path, file.bytes.data(), file.bytes.size());
}

bool ends_with_bmp(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = (char)std::tolower((unsigned char)c);
    return tail == ".bmp";
}

int32_t dump(const char* path, DumpFormat format) {
    if (!path || !*path) return 0;
    try {
        return write_canvas(path, render_canvas(), format) ? 1 : 0;
    } catch (...) {  // out of memory: a dump not written
        return 0;
    }
}

int32_t schedule(const char* path) {
    if (!path || !*path) return 0;
    try {
        std::string target = path;
        DumpFormat format = ends_with_bmp(target) ? DumpFormat::bmp : DumpFormat::png;
        post_background([target, format, canvas = render_canvas()] {
            try {
                write_canvas(target, canvas, format);
            } catch (...) {  // a failed write is not reported
            }
        });
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_gfx_dump_bmp(const char* path) { return dump(path, DumpFormat::bmp); }
int32_t velmor_gfx_dump_png(const char* path) { return dump(path, DumpFormat::png); }

// The canvas is captured now and written by a worker thread; the file
// appears complete or not at all.
int32_t velmor_host_schedule_screenshot(const char* path) { return schedule(path); }

}  // extern "C"
