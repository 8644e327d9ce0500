// One font file opened for measuring and drawing text: FreeType parses it and
// renders its glyphs, HarfBuzz shapes text with it. Portable; no OS calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vg {

// Longest text measured, cached or drawn, in bytes of UTF-8.
constexpr size_t kMaxTextBytes = size_t(64) << 10;
// Most marks (and other characters that attach to the one before) shaped in
// a row; further ones are dropped.
constexpr size_t kMaxMarksInARow = 30;

struct FontFace;
struct FontFaceDeleter {
    void operator()(FontFace* face) const;
};
using FontFacePtr = std::unique_ptr<FontFace, FontFaceDeleter>;

// Font units, from hhea (as the pixel-height rule uses them).
struct FaceMetrics {
    int units_per_em = 0;
    int ascent = 0;
    int descent = 0;  // negative below the baseline
    int line_gap = 0;
};

// The first face of an sfnt file (TrueType, OpenType, or a collection), or
// null when the bytes are not a font this runtime uses: too short, another
// magic number, a table directory that points past the end, a face FreeType
// or HarfBuzz refuses, no glyphs, no Unicode or symbol cmap, or hhea ascent -
// descent not above 0. Takes the bytes; the face keeps them.
FontFacePtr open_font_face(std::vector<uint8_t> bytes);
const FaceMetrics& face_metrics(const FontFace& face);

// The UTF-8 text's code points; each malformed sequence (a bad lead byte, or
// a lead byte with the continuation bytes that follow it when they do not
// complete a valid scalar value) is one U+FFFD.
std::vector<uint32_t> decode_utf8(std::string_view text);

// The advance width in font units of the text as HarfBuzz shapes it, one run
// per script, marks beyond kMaxMarksInARow in a row left out; nothing when
// HarfBuzz runs out of memory.
std::optional<int64_t> shaped_advance(const FontFace& face, const std::vector<uint32_t>& code_points);

// 8-bit coverage of a text run, rows top to bottom. The box holds the run's
// layout box (its advance width by its line height, baseline at the ascent)
// and every pixel of ink outside it.
struct TextCoverage {
    int width = 0;
    int height = 0;
    int origin_x = 0;  // the pen's start (the layout box's left), in pixels from the left column
    int baseline = 0;  // in pixels from the top row
    int box_top = 0;   // the layout box's top, in pixels from the top row
    std::vector<uint8_t> alpha;
};

// A rectangle in pixels from the layout box's top-left corner.
struct TextWindow {
    int left = 0, top = 0, width = 0, height = 0;
};

// Renders the shaped text with glyph outlines scaled by scale (pixels per
// font unit), unhinted, at sub-pixel pen positions. Empty text gives a 0 x 0
// box. Nothing when the scale is not in (0, 256) or the box would exceed the
// pixel cap; std::bad_alloc when memory runs out (so nothing is a lasting
// answer). Calls on one face are serialised.
// With a window, the coverage is that rectangle alone, and glyphs outside it
// are not rasterised (only counted towards the caps, by their outlines'
// extents): its pixels are the same as the whole rendering's there.
std::optional<TextCoverage> render_text(FontFace& face, const std::vector<uint32_t>& code_points, double scale,
                                        const TextWindow* window = nullptr);

// The cached run as its canvas cell shows it (fonts.cpp): its coverage cut
// to the cell, with origin_x and box_top placing the layout box as before;
// no ink when the rendering was refused. Rendered on the first call and kept
// with the run; null for an unknown handle or when memory runs out.
std::shared_ptr<const TextCoverage> text_run_cell(int32_t run);

// The cached runs' handles in ascending order (all of them: runs are never
// released).
std::vector<int32_t> text_run_handles();

}  // namespace vg
