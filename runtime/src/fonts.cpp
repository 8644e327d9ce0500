// Fonts and cached text runs. Neither has a release entry point, so both
// tables answer the existing handle for a repeated request instead of growing.
// Fonts are never removed, so a Font found under the lock stays valid after
// it; shaping and rendering run outside the lock. A run is rendered once, for
// the first dump that shows it, and keeps what its cell shows.
#include <map>
#include <memory>
#include <mutex>

#include "canvas.h"
#include "font_face.h"
#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

constexpr int32_t kDefaultPixelHeight = 16;

// Not modified once it is in the table, which lets callers read it without the lock.
struct Font {
    FontFacePtr face;
    double scale = 0;  // pixels per font unit: pixel height / (hhea ascent - descent)
    float line_height = 0;
};

struct TextRun {
    const Font* font = nullptr;
    std::string text;
    float width = 0;
    float height = 0;
    std::shared_ptr<const TextCoverage> cell;  // once drawn: what the canvas shows of it
};

// The mutex guards every member. Each by_key map leads from a request to a handle in the map
// beside it. Handles start at 1, leaving 0 to report failure.
struct FontTable {
    std::mutex mu;
    std::map<int32_t, std::unique_ptr<Font>> fonts;
    std::map<std::pair<std::string, int32_t>, int32_t> font_by_key;
    std::map<int32_t, TextRun> runs;
    std::map<std::pair<int32_t, std::string>, int32_t> run_by_key;
    int32_t next_font = 1;
    int32_t next_run = 1;
};

// Never deleted, so the Font pointers handed out stay usable even during static destruction.
FontTable& table() {
    static FontTable* t = new FontTable;
    return *t;
}

Font* find_font(int32_t handle) {
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fonts.find(handle);
    return it == t.fonts.end() ? nullptr : it->second.get();
}

// The text's length, or nothing when it is longer than kMaxTextBytes.
std::optional<size_t> bounded_length(const char* text) {
    size_t n = 0;
    while (text[n]) {
        // Stops reading as soon as the limit is passed: 65536 bytes are accepted, and a 65537th
        // ends the scan.
        if (++n > kMaxTextBytes) return std::nullopt;
    }
    return n;
}

// Advance width in pixels: the shaped advances summed in font units, scaled once.
std::optional<float> measure(const Font& font, std::string_view text) {
    auto units = shaped_advance(*font.face, decode_utf8(text));
    if (!units) return std::nullopt;
    return (float)((double)*units * font.scale);
}

int32_t load_font(const char* path, int32_t param) {
    int32_t pixels = param > 0 ? param : kDefaultPixelHeight;
    if (pixels > kMaxFontPixelHeight) return 0;
    FontTable& t = table();
    std::pair<std::string, int32_t> key{path, pixels};
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto it = t.font_by_key.find(key); it != t.font_by_key.end()) return it->second;
    }
    auto bytes = os::read_file(path, kMaxAssetFileBytes);
    if (!bytes) return 0;
    auto font = std::make_unique<Font>();
    font->face = open_font_face(std::move(*bytes));
    if (!font->face) return 0;
    const FaceMetrics& m = face_metrics(*font->face);
    font->scale = (double)pixels / (double)(m.ascent - m.descent);
    font->line_height = (float)((double)(m.ascent - m.descent + m.line_gap) * font->scale);

    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.font_by_key.find(key); it != t.font_by_key.end()) return it->second;
    if (t.next_font == INT32_MAX) return 0;
    t.fonts.emplace(t.next_font, std::move(font));
    t.font_by_key.emplace(std::move(key), t.next_font);
    return t.next_font++;
}

int32_t cache_text(int32_t font_handle, const char* text) {
    auto length = bounded_length(text);
    const Font* font = length ? find_font(font_handle) : nullptr;
    if (!font) return 0;
    std::string_view view(text, *length);
    FontTable& t = table();
    std::pair<int32_t, std::string> key{font_handle, std::string(view)};
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto run = t.run_by_key.find(key); run != t.run_by_key.end()) return run->second;
    }
    auto width = measure(*font, view);
    if (!width) return 0;
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto run = t.run_by_key.find(key); run != t.run_by_key.end()) return run->second;
    if (t.next_run == INT32_MAX) return 0;
    t.runs.emplace(t.next_run, TextRun{font, key.second, *width, font->line_height, nullptr});
    t.run_by_key.emplace(std::move(key), t.next_run);
    return t.next_run++;
}

// Calls field with the lock held, so field must not use the table again: the mutex is not
// recursive. An unknown handle gives 0.
template <class F>
auto run_field(int32_t handle, F field) -> decltype(field(TextRun{})) {
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.runs.find(handle);
    return it == t.runs.end() ? 0.0f : field(it->second);
}

}  // namespace

std::shared_ptr<const TextCoverage> text_run_cell(int32_t run) {
    try {
        FontTable& t = table();
        const Font* font = nullptr;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(t.mu);
            auto it = t.runs.find(run);
            if (it == t.runs.end()) return nullptr;
            if (it->second.cell) return it->second.cell;
            font = it->second.font;
            text = it->second.text;
        }
        // Only the cell is rendered: the layout box's corner lies
        // kCanvasTextInset pixels into it, and the rest is clipped away when
        // drawn. A refusal (a box over the pixel cap) is as lasting as the
        // run and is kept as a cell without ink.
        const TextWindow cell_window{-kCanvasTextInset, -kCanvasTextInset, kCanvasCell, kCanvasCell};
        auto coverage = render_text(*font->face, decode_utf8(text), font->scale, &cell_window);
        auto cell = std::make_shared<const TextCoverage>(coverage ? std::move(*coverage) : TextCoverage{});
        std::lock_guard<std::mutex> lock(t.mu);
        TextRun& r = t.runs.at(run);
        if (!r.cell) r.cell = std::move(cell);  // another dump may have drawn it meanwhile, alike
        return r.cell;
    } catch (...) {  // out of memory: not drawn this time
        return nullptr;
    }
}

std::vector<int32_t> text_run_handles() {
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    std::vector<int32_t> out;
    out.reserve(t.runs.size());
    // The map iterates in key order, which gives the ascending order that the canvas relies on to
    // assign cells.
    for (const auto& [handle, run] : t.runs) out.push_back(handle);
    return out;
}

}  // namespace vg

using namespace vg;

// Every entry point answers its failure value when memory runs out: no
// exception leaves the runtime.
extern "C" {

int32_t velmor_load_font(const char* path, int32_t param) {
    if (!path || !*path) return 0;
    try {
        return load_font(path, param);
    } catch (...) {
        return 0;
    }
}

float velmor_measure_text(int32_t font, const char* text) {
    if (!text) return 0.0f;
    try {
        auto length = bounded_length(text);
        const Font* f = length ? find_font(font) : nullptr;
        if (!f) return 0.0f;
        // A shaping failure gives 0, the same answer as for empty text or an unknown font.
        return measure(*f, std::string_view(text, *length)).value_or(0.0f);
    } catch (...) {
        return 0.0f;
    }
}

int32_t velmor_gfx_cache_text(int32_t font, const char* text) {
    if (!text) return 0;
    try {
        return cache_text(font, text);
    } catch (...) {
        return 0;
    }
}

float velmor_gfx_measure_text_cached(int32_t handle) {
    try {
        return run_field(handle, [](const TextRun& r) { return r.width; });
    } catch (...) {
        return 0.0f;
    }
}

float velmor_gfx_measure_text_cached_height(int32_t handle) {
    try {
        // The font's line height, the same for every run of that font whatever its text or ink.
        return run_field(handle, [](const TextRun& r) { return r.height; });
    } catch (...) {
        return 0.0f;
    }
}

}  // extern "C"
