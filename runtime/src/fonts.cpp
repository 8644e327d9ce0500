// Fonts and cached text runs. Neither has a release entry point, so both
// tables answer the existing handle for a repeated request instead of growing.
#include <map>
#include <memory>
#include <mutex>

#include <stb/stb_truetype.h>

#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

constexpr int32_t kDefaultPixelHeight = 16;

struct Font {
    std::vector<uint8_t> data;  // stbtt_fontinfo points into it
    stbtt_fontinfo info{};
    float scale = 0;
    float line_height = 0;
};

struct TextRun {
    float width = 0;
    float height = 0;
};

struct FontTable {
    std::mutex mu;
    std::map<int32_t, std::unique_ptr<Font>> fonts;
    std::map<std::pair<std::string, int32_t>, int32_t> font_by_key;
    std::map<int32_t, TextRun> runs;
    std::map<std::pair<int32_t, std::string>, int32_t> run_by_key;
    int32_t next_font = 1;
    int32_t next_run = 1;
};

FontTable& table() {
    static FontTable* t = new FontTable;
    return *t;
}

// Next code point of UTF-8 text; malformed sequences yield U+FFFD.
uint32_t next_code_point(const unsigned char*& p) {
    unsigned c = *p++;
    if (c < 0x80) return c;
    int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? (c < 0xF0 ? 2 : -1) : c >= 0xC2 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    uint32_t cp = c & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((*p & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (*p++ & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

// Advance width in pixels: the glyph advances and the pair kerning, summed in
// font units and scaled once.
float measure(const Font& font, const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int64_t units = 0;
    int prev = 0;
    while (*p) {
        int glyph = stbtt_FindGlyphIndex(&font.info, (int)next_code_point(p));
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&font.info, glyph, &advance, &bearing);
        if (prev) units += stbtt_GetGlyphKernAdvance(&font.info, prev, glyph);
        units += advance;
        prev = glyph;
    }
    return (float)((double)units * font.scale);
}

}  // namespace

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_load_font(const char* path, int32_t param) {
    if (!path || !*path) return 0;
    int32_t pixels = param > 0 ? param : kDefaultPixelHeight;
    FontTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto it = t.font_by_key.find({path, pixels}); it != t.font_by_key.end()) return it->second;
    }
    auto font = std::make_unique<Font>();
    auto bytes = os::read_file(path, kMaxAssetFileBytes);
    if (!bytes || bytes->size() > (size_t)INT32_MAX) return 0;
    font->data = std::move(*bytes);
    int offset = stbtt_GetFontOffsetForIndex(font->data.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&font->info, font->data.data(), offset)) return 0;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font->info, &ascent, &descent, &gap);
    font->scale = stbtt_ScaleForPixelHeight(&font->info, (float)pixels);
    font->line_height = (float)(ascent - descent + gap) * font->scale;

    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.font_by_key.find({path, pixels}); it != t.font_by_key.end()) return it->second;
    if (t.next_font == INT32_MAX) return 0;
    int32_t handle = t.next_font++;
    t.fonts.emplace(handle, std::move(font));
    t.font_by_key.emplace(std::make_pair(std::string(path), pixels), handle);
    return handle;
}

float velmor_measure_text(int32_t font, const char* text) {
    if (!text) return 0.0f;
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fonts.find(font);
    return it == t.fonts.end() ? 0.0f : measure(*it->second, text);
}

int32_t velmor_gfx_cache_text(int32_t font, const char* text) {
    if (!text) return 0;
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fonts.find(font);
    if (it == t.fonts.end()) return 0;
    if (auto run = t.run_by_key.find({font, text}); run != t.run_by_key.end()) return run->second;
    if (t.next_run == INT32_MAX) return 0;
    int32_t handle = t.next_run++;
    t.runs.emplace(handle, TextRun{measure(*it->second, text), it->second->line_height});
    t.run_by_key.emplace(std::make_pair(font, std::string(text)), handle);
    return handle;
}

float velmor_gfx_measure_text_cached(int32_t handle) {
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.runs.find(handle);
    return it == t.runs.end() ? 0.0f : it->second.width;
}

float velmor_gfx_measure_text_cached_height(int32_t handle) {
    FontTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.runs.find(handle);
    return it == t.runs.end() ? 0.0f : it->second.height;
}

}  // extern "C"
