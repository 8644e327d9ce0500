// Font parsing and text measurement through the runtime's entry points: the
// input is a font file, loaded at a pixel height derived from its bytes, and
// strings of several scripts (and malformed UTF-8) are measured directly and
// as cached runs.
//
// Fonts have no release entry point and the runtime keeps one font per
// (path, pixel height), so every input gets a path of its own and each font
// that loads stays for the life of the process: memory grows with the fonts
// that load (./dev fuzz runs this target in fork mode, whose workers restart).
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz/fuzz_asset_file.h"
#include "velmor_graphics.h"

namespace {

const char* const kTexts[] = {
    "AVAWAY To, Ta. fi ffl 0123456789",          // Latin kerning pairs, ligatures
    "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xCE\x91\xCE\xA5\xCE\xA4\xCE\x9F",  // Cyrillic, Greek
    "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",          // Arabic joining, Hebrew
    "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80",              // Devanagari reordering
    "e\xCC\x81\xCC\xA3 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",               // marks, CJK, emoji
    "\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80 \xE2\x82",                         // malformed UTF-8
    "",
};

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t inputs = 0;
    uint32_t d = vf::digest(data, size);
    int32_t pixels = static_cast<int32_t>(d % 97);  // 0: the default height
    int32_t font = 0;
    {
        vf::AssetFile file("font-" + std::to_string(inputs++), data, size);
        font = velmor_load_font(file.path(), pixels);
    }
    if (font == 0) {
        vf::check(velmor_gfx_cache_text(font, kTexts[0]) == 0, "a run cached for a font that did not load");
        return 0;
    }

    std::string long_text;
    for (int i = 0; i < 64; ++i) long_text += kTexts[i % 5];
    float height = 0;
    bool first = true;
    for (size_t i = 0; i <= sizeof kTexts / sizeof kTexts[0]; ++i) {
        const char* text = i < sizeof kTexts / sizeof kTexts[0] ? kTexts[i] : long_text.c_str();
        float width = velmor_measure_text(font, text);
        int32_t run = velmor_gfx_cache_text(font, text);
        vf::check(run != 0, "a loaded font could not cache a run");
        vf::check(velmor_gfx_cache_text(font, text) == run, "the same run cached twice answered two handles");
        vf::check(same(velmor_gfx_measure_text_cached(run), width), "a cached run's width differs from measuring");
        float h = velmor_gfx_measure_text_cached_height(run);
        vf::check(first || same(h, height), "runs of one font have different line heights");
        height = h;
        first = false;
    }
    return 0;
}
