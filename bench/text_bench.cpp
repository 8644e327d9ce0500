// Text measurement through the runtime against HarfBuzz shaping the same
// 64-character string directly, over the same font file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <hb.h>

#include "ratios.h"
#include "velmor_graphics.h"

namespace {

#if defined(_WIN32)
const char* const kFont = "Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";
#else
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif
// The trailing words add kerning pairs such as AV and Wa, so shaping has more to do than map
// characters to glyphs.
constexpr char kText[] = "The quick brown fox jumps over the lazy dog. AVATAR Wave To 1234";
// sizeof counts the closing NUL, so 65 - 1 = 64. shape() passes 64 as a literal, so a new text
// must keep this length or change both places.
static_assert(sizeof kText - 1 == 64);

// Builds the font on the first call and returns the same pointer afterwards, so neither HarfBuzz
// benchmark times file reading. The font is kept until the process exits.
hb_font_t* direct_font() {
    static hb_font_t* font = [] {
        std::vector<char> bytes;
        if (FILE* f = std::fopen(kFont, "rb")) {
            char buf[65536];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
            std::fclose(f);
        }
        auto* copy = new std::vector<char>(std::move(bytes));  // lives as long as the font
        // In read-only mode the blob borrows these bytes instead of copying them, and without a
        // destroy callback HarfBuzz will not free them.
        hb_blob_t* blob =
            hb_blob_create(copy->data(), (unsigned)copy->size(), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
        hb_face_t* face = hb_face_create(blob, 0);
        hb_font_t* f = hb_font_create(face);
        // The font holds its own reference to the face, and the face to the blob, so dropping the
        // local references here frees neither.
        hb_face_destroy(face);
        hb_blob_destroy(blob);
        return f;
    }();
    return font;
}

// Needs an empty buffer, because hb_buffer_add_utf8 appends. The summed advances give the caller a
// result to keep alive. They are in the font's default scale, not in pixels at size 24.
int64_t shape(hb_font_t* font, hb_buffer_t* buf) {
    hb_buffer_add_utf8(buf, kText, 64, 0, 64);
    // hb_shape needs a direction, and clearing a reused buffer also resets its segment properties,
    // so they are guessed again on each call.
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    int64_t units = 0;
    for (unsigned i = 0; i < n; ++i) units += pos[i].x_advance;
    return units;
}

void BM_RuntimeMeasureText64(benchmark::State& state) {
    int32_t font = velmor_load_font(kFont, 24);
    if (font == 0) {
        state.SkipWithError("DejaVu Sans did not load");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(velmor_measure_text(font, kText));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimeMeasureText64);

// What a caller of HarfBuzz writes: a buffer per string.
void BM_HarfBuzzShape64(benchmark::State& state) {
    hb_font_t* font = direct_font();
    for (auto _ : state) {
        hb_buffer_t* buf = hb_buffer_create();
        benchmark::DoNotOptimize(shape(font, buf));
        hb_buffer_destroy(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HarfBuzzShape64);

// The floor: one buffer, cleared between strings.
void BM_HarfBuzzShape64ReusedBuffer(benchmark::State& state) {
    hb_font_t* font = direct_font();
    hb_buffer_t* buf = hb_buffer_create();
    for (auto _ : state) {
        // Clearing empties the buffer but keeps its allocation, which is the cost this case leaves
        // out.
        hb_buffer_clear_contents(buf);
        benchmark::DoNotOptimize(shape(font, buf));
    }
    hb_buffer_destroy(buf);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HarfBuzzShape64ReusedBuffer);

VB_RATIO("BM_RuntimeMeasureText64", "BM_HarfBuzzShape64");
VB_RATIO("BM_RuntimeMeasureText64", "BM_HarfBuzzShape64ReusedBuffer");

}  // namespace
