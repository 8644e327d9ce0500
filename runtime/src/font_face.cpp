#include "font_face.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

namespace vg {

// Largest coverage box rendered, in pixels (bytes).
constexpr int64_t kMaxTextPixels = int64_t(64) << 20;

// Both libraries keep pointers into bytes, so the vector must not be changed or moved once a face
// is open.
struct FontFace {
    std::vector<uint8_t> bytes;  // FreeType and HarfBuzz read from it
    FT_Library library = nullptr;
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    FaceMetrics metrics;
    std::mutex ft_mu;  // an FT_Face serves one caller at a time

    // The FT_Face goes before the library that created it. The members are destroyed after this
    // body, so bytes outlives both readers.
    ~FontFace() {
        if (hb) hb_font_destroy(hb);
        if (ft) FT_Done_Face(ft);
        if (library) FT_Done_FreeType(library);
    }
};

// Defined here because the header leaves FontFace incomplete, and delete needs the full type to
// run the destructor.
void FontFaceDeleter::operator()(FontFace* face) const { delete face; }

namespace {

// Packs the first character into the highest byte, the order in which be32 reads a tag from the
// file.
constexpr uint32_t tag(char a, char b, char c, char d) {
    return (uint32_t)(uint8_t)a << 24 | (uint32_t)(uint8_t)b << 16 | (uint32_t)(uint8_t)c << 8 | (uint8_t)d;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// An sfnt table directory at offset whose tables all lie inside the file.
bool table_directory_fits(const std::vector<uint8_t>& b, uint64_t offset) {
    // The arithmetic is 64-bit, so an offset near the top of the 32-bit range cannot wrap and
    // pass.
    if (offset + 12 > b.size()) return false;
    uint32_t version = be32(&b[offset]);
    if (version != 0x00010000 && version != tag('t', 'r', 'u', 'e') && version != tag('O', 'T', 'T', 'O'))
        return false;
    unsigned tables = be16(&b[offset + 4]);
    // A 12-byte header is followed by 16 bytes per record: ten tables at offset 0 need 12 + 160 =
    // 172 bytes.
    if (tables == 0 || offset + 12 + 16 * (uint64_t)tables > b.size()) return false;
    for (unsigned i = 0; i < tables; ++i) {
        const uint8_t* record = &b[offset + 12 + 16 * (uint64_t)i];
        // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
        // look valid.
        if ((uint64_t)be32(record + 8) + be32(record + 12) > b.size()) return false;
    }
    return true;
}

// What is checked before FreeType sees the bytes: the magic number and the
// first face's table directory.
bool plausible_sfnt(const std::vector<uint8_t>& b) {
    if (b.size() < 12) return false;
    if (be32(b.data()) != tag('t', 't', 'c', 'f')) return table_directory_fits(b, 0);
    // A collection holds its face count at byte 8 and the first face's offset at byte 12, so 16
    // bytes must be there before either is read.
    if (b.size() < 16 || be32(&b[8]) == 0) return false;
    return table_directory_fits(b, be32(&b[12]));
}

// A Unicode or symbol subtable of the font's own cmap (FreeType also makes
// one up from glyph names, which HarfBuzz does not use).
bool has_usable_cmap(FT_Face face) {
    for (FT_Int i = 0; i < face->num_charmaps; ++i) {
        FT_CharMap map = face->charmaps[i];
        if ((map->encoding == FT_ENCODING_UNICODE || map->encoding == FT_ENCODING_MS_SYMBOL) &&
            FT_Get_CMap_Format(map) >= 0)
            return true;
    }
    return false;
}

hb_language_t fixed_language() {
    // No language: the font's default language system, whatever the host's
    // locale (HarfBuzz would otherwise guess it from setlocale).
    static hb_language_t lang = hb_language_from_string("und", -1);
    return lang;
}

struct Buffer {
    // hb_buffer_create does not return null. On failure it gives a shared empty buffer, which is
    // why shape() asks whether the allocation succeeded.
    hb_buffer_t* b = hb_buffer_create();
    ~Buffer() { hb_buffer_destroy(b); }
};

struct Glyph {
    uint32_t id = 0;
    int64_t x = 0, y = 0;  // font units from the pen's start, y up
};

bool default_ignorable(uint32_t c) {
    static constexpr uint32_t kRanges[][2] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& r : kRanges)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

// What HarfBuzz passes over when it looks back for a mark's base (with a
// font that classes glyphs as Unicode does): a non-starter, a mark, or a
// default-ignorable character; and the Thai and Lao AM, whose mark HarfBuzz
// moves back before the marks ahead of it, merging their clusters.
bool attaches_back(hb_unicode_funcs_t* unicode, uint32_t c) {
    if (c == 0x0E33 || c == 0x0EB3) return true;
    if (hb_unicode_combining_class(unicode, c) != HB_UNICODE_COMBINING_CLASS_NOT_REORDERED) return true;
    switch (hb_unicode_general_category(unicode, c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: break;
    }
    return default_ignorable(c);
}

// The text with no more than kMaxMarksInARow such characters in a row, as
// in Unicode's stream-safe text; the ones past that are dropped. Each mark
// makes HarfBuzz look back across the marks before it, so an unbroken run
// of them costs the square of its length. (A grapheme joiner after every
// 30, as the stream-safe format has it, would not cut that search: HarfBuzz
// passes over the joiner too.)
std::vector<uint32_t> bounded_mark_runs(const std::vector<uint32_t>& text) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t in_a_row = 0;
    for (uint32_t c : text) {
        in_a_row = attaches_back(unicode, c) ? in_a_row + 1 : 0;
        if (in_a_row <= kMaxMarksInARow) out.push_back(c);
    }
    return out;
}

// Shapes the code points one script run at a time (common and inherited
// characters join the run before them), the whole text kept as context.
// Adds each glyph to glyphs when given; answers the total advance.
std::optional<int64_t> shape(const FontFace& face, const std::vector<uint32_t>& text, std::vector<Glyph>* glyphs) {
    if (text.empty()) return 0;
    const std::vector<uint32_t> cps = bounded_mark_runs(text);
    Buffer buffer;
    if (!hb_buffer_allocation_successful(buffer.b)) return std::nullopt;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    int64_t pen = 0;
    auto run = [&](size_t begin, size_t end) {
        hb_buffer_clear_contents(buffer.b);
        hb_buffer_add_codepoints(buffer.b, cps.data(), (int)cps.size(), (unsigned)begin, (int)(end - begin));
        hb_buffer_set_language(buffer.b, fixed_language());
        hb_buffer_guess_segment_properties(buffer.b);
        hb_shape(face.hb, buffer.b, nullptr, 0);
        if (!hb_buffer_allocation_successful(buffer.b)) return false;
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.b, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.b, &n);
        for (unsigned i = 0; i < n; ++i) {
            if (glyphs) glyphs->push_back({info[i].codepoint, pen + pos[i].x_offset, pos[i].y_offset});
            pen += pos[i].x_advance;
        }
        return true;
    };
    size_t begin = 0;
    hb_script_t script = HB_SCRIPT_INVALID;
    for (size_t i = 0; i < cps.size(); ++i) {
        hb_script_t s = hb_unicode_script(unicode, cps[i]);
        if (s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN || s == script) continue;
        if (script != HB_SCRIPT_INVALID) {
            if (!run(begin, i)) return std::nullopt;
            begin = i;
        }
        script = s;
    }
    if (!run(begin, cps.size())) return std::nullopt;
    return pen;
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 gives -1, -64 gives
// -1 and -65 gives -2. The remainder v - 64 * result therefore stays within 0 to 63.
int64_t floor_div64(int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }

// A copy of one rendered glyph, needed because the next load reuses FreeType's glyph slot.
struct GlyphImage {
    int left = 0, top = 0, width = 0, rows = 0;  // top-left in pixels, y down from the baseline
    std::vector<uint8_t> alpha;
};

}  // namespace

FontFacePtr open_font_face(std::vector<uint8_t> bytes) {
    // The size limit also keeps the later casts to FT_Long and unsigned exact.
    if (!plausible_sfnt(bytes) || bytes.size() > (size_t)INT32_MAX) return nullptr;
    FontFacePtr face(new FontFace);
    // Moved into place before either library sees the data, since both are handed pointers into
    // face->bytes.
    face->bytes = std::move(bytes);
    const auto& b = face->bytes;
    if (FT_Init_FreeType(&face->library) != 0) return nullptr;
    if (FT_New_Memory_Face(face->library, b.data(), (FT_Long)b.size(), 0, &face->ft) != 0) return nullptr;
    FT_Face ft = face->ft;
    if (!FT_IS_SFNT(ft) || !FT_IS_SCALABLE(ft) || ft->num_glyphs <= 0 || !has_usable_cmap(ft)) return nullptr;
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA));
    if (!hhea) return nullptr;
    face->metrics = {ft->units_per_EM, hhea->Ascender, hhea->Descender, hhea->Line_Gap};
    // This difference is the divisor when load_font turns a pixel height into a scale.
    if (face->metrics.ascent - face->metrics.descent <= 0) return nullptr;

    // The blob refers to bytes without copying and has no destroy callback; the face remains the
    // owner.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(b.data()), (unsigned)b.size(),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    // Both libraries must agree on units per em: advances come from HarfBuzz and outlines from
    // FreeType, and one scale is applied to both.
    bool usable = hb_face != hb_face_get_empty() && hb_face_get_glyph_count(hb_face) > 0 &&
                  hb_face_get_upem(hb_face) == (unsigned)ft->units_per_EM;
    if (usable) face->hb = hb_font_create(hb_face);  // scale = upem: advances in font units
    // The font holds its own reference to the face, so this one can be dropped whether or not a
    // font was made.
    hb_face_destroy(hb_face);
    if (!usable || face->hb == hb_font_get_empty()) {
        face->hb = nullptr;
        return nullptr;
    }
    // Shaping only reads an immutable font, so shape() takes no lock; ft_mu covers just the
    // FreeType side.
    hb_font_make_immutable(face->hb);
    return face;
}

const FaceMetrics& face_metrics(const FontFace& face) { return face.metrics; }

std::vector<uint32_t> decode_utf8(std::string_view text) {
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    std::vector<uint32_t> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) {
            out.push_back(c);
            continue;
        }
        // Counts the continuation bytes: 0xC3 needs one, 0xE2 two, 0xF0 three. Stray continuation
        // bytes, 0xC0, 0xC1 and 0xF5 upwards give -1 and become U+FFFD by themselves.
        int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? (c < 0xF0 ? 2 : -1) : c >= 0xC2 ? 1 : -1;
        uint32_t cp = extra < 0 ? 0xFFFD : c & (0x3F >> extra);
        for (int i = 0; i < extra; ++i) {
            if (p == end || (*p & 0xC0) != 0x80) {
                cp = 0xFFFD;
                // Skips the range check below. The offending byte is not consumed, so E2 82 41
                // gives U+FFFD and then the letter A.
                extra = 0;
                break;
            }
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past Unicode's end: E0 80 80 decodes to 0,
        // below the 0x800 minimum for three bytes.
        if (extra > 0 && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) cp = 0xFFFD;
        out.push_back(cp);
    }
    return out;
}

std::optional<int64_t> shaped_advance(const FontFace& face, const std::vector<uint32_t>& code_points) {
    return shape(face, code_points, nullptr);
}

std::optional<TextCoverage> render_text(FontFace& face, const std::vector<uint32_t>& code_points, double scale,
                                        const TextWindow* window) {
    if (!(scale > 0 && scale < 256)) return std::nullopt;
    if (window && (window->width < 0 || window->height < 0 ||
                   (int64_t)window->width * window->height > kMaxTextPixels))
        return std::nullopt;
    std::vector<Glyph> glyphs;
    auto advance = shape(face, code_points, &glyphs);
    if (!advance) throw std::bad_alloc();
    TextCoverage out;
    if (code_points.empty() && !window) return out;

    const FaceMetrics& m = face.metrics;
    // The layout box; the ink may reach beyond it on any side.
    const double width = std::max(0.0, std::ceil((double)*advance * scale));
    const double height = std::max(1.0, std::ceil((double)(m.ascent - m.descent + m.line_gap) * scale));
    if (width * height > (double)kMaxTextPixels) return std::nullopt;
    int x0 = 0, y0 = 0, x1 = (int)width, y1 = (int)height;
    const int baseline = (int)std::lround(m.ascent * scale);

    const auto fixed = (FT_Fixed)std::llround(scale * 64 * 65536);  // font units to 26.6 pixels
    const FT_Matrix to_pixels{fixed, 0, 0, fixed};
    std::vector<GlyphImage> images;
    int64_t ink_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(face.ft_mu);
        FT_GlyphSlot slot = face.ft->glyph;
        for (const Glyph& g : glyphs) {
            if (FT_Load_Glyph(face.ft, g.id, FT_LOAD_NO_SCALE) != 0 || slot->format != FT_GLYPH_FORMAT_OUTLINE)
                continue;
            FT_Outline_Transform(&slot->outline, &to_pixels);
            double fx = (double)g.x * scale * 64, fy = (double)g.y * scale * 64;
            if (std::fabs(fx) > (double)kMaxTextPixels * 64 || std::fabs(fy) > (double)kMaxTextPixels * 64)
                return std::nullopt;
            int64_t px = std::llround(fx), py = std::llround(fy);
            FT_Outline_Translate(&slot->outline, (FT_Pos)(px - floor_div64(px) * 64),
                                 (FT_Pos)(py - floor_div64(py) * 64));
            FT_BBox box;
            FT_Outline_Get_CBox(&slot->outline, &box);
            int64_t w = (box.xMax - box.xMin) / 64 + 2, h = (box.yMax - box.yMin) / 64 + 2;
            if (w * h > kMaxTextPixels - ink_bytes) return std::nullopt;
            if (window) {
                // The glyph's pixels as the renderer rounds its outline out,
                // and a pixel more each way.
                const int left = (int)(floor_div64(px) + floor_div64(box.xMin)) - 1;
                const int right = (int)(floor_div64(px) + floor_div64(box.xMax + 63)) + 1;
                const int top = baseline - (int)(floor_div64(py) + floor_div64(box.yMax + 63)) - 1;
                const int bottom = baseline - (int)(floor_div64(py) + floor_div64(box.yMin)) + 1;
                if (right <= window->left || left >= window->left + window->width || bottom <= window->top ||
                    top >= window->top + window->height) {
                    // Not drawn, but it counts as it would.
                    ink_bytes += w * h;
                    x0 = std::min(x0, left + 1);
                    y0 = std::min(y0, top + 1);
                    x1 = std::max(x1, right - 1);
                    y1 = std::max(y1, bottom - 1);
                    continue;
                }
            }
            if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
            const FT_Bitmap& bm = slot->bitmap;
            if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0) continue;
            GlyphImage img;
            img.left = (int)floor_div64(px) + slot->bitmap_left;
            img.top = baseline - (int)floor_div64(py) - slot->bitmap_top;
            img.width = (int)bm.width;
            img.rows = (int)bm.rows;
            img.alpha.resize((size_t)img.width * img.rows);
            for (int r = 0; r < img.rows; ++r) {
                const unsigned char* row = bm.buffer + (ptrdiff_t)r * bm.pitch;
                std::copy(row, row + img.width, img.alpha.begin() + (ptrdiff_t)r * img.width);
            }
            ink_bytes += (int64_t)img.alpha.size();
            x0 = std::min(x0, img.left);
            y0 = std::min(y0, img.top);
            x1 = std::max(x1, img.left + img.width);
            y1 = std::max(y1, img.top + img.rows);
            images.push_back(std::move(img));
        }
    }
    if ((int64_t)(x1 - x0) * (y1 - y0) > kMaxTextPixels) return std::nullopt;
    if (window) {
        x0 = window->left;
        y0 = window->top;
        x1 = window->left + window->width;
        y1 = window->top + window->height;
    }
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.origin_x = -x0;
    out.baseline = baseline - y0;
    out.box_top = -y0;
    out.alpha.assign((size_t)out.width * out.height, 0);
    for (const GlyphImage& img : images)
        for (int r = std::max(0, y0 - img.top); r < std::min(img.rows, y1 - img.top); ++r) {
            uint8_t* dst = &out.alpha[(size_t)(img.top - y0 + r) * out.width];
            const uint8_t* src = &img.alpha[(size_t)r * img.width];
            for (int c = std::max(0, x0 - img.left); c < std::min(img.width, x1 - img.left); ++c)
                dst[img.left - x0 + c] = std::max(dst[img.left - x0 + c], src[c]);
        }
    return out;
}

}  // namespace vg
