// Fonts and text: widths through the entry points against HarfBuzz shaping
// done here, refused font files, and the glyph rendering of text runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>

#include <hb.h>

#include "font_face.h"
#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

// Allocation failure on demand: the countdown-th operator new from now on
// throws. The runtime binds to these where it shares the C++ runtime with
// the test (Linux) or is linked into it (runtime_text_test_linked); the
// Windows DLL carries its own.
namespace {
// A negative value switches the failure off. Set to k, it lets k allocations through and fails the
// next one: from 2, two calls read 2 and 1, the third reads 0 and throws, and the counter is left
// at -1, so later allocations succeed again.
std::atomic<long> g_fail_countdown{-1};
// Set only when a forced failure really happened. It tells the caller whether the countdown was
// reached before the call under test finished.
std::atomic<bool> g_failed{false};

void* allocate(size_t n) {
    // The plain load comes first so that a switched-off counter stays at -1 instead of sinking
    // with every allocation. The atomic subtraction hands the value 0 to exactly one caller, so a
    // countdown fails one allocation even with several threads allocating.
    if (g_fail_countdown.load(std::memory_order_relaxed) >= 0 && g_fail_countdown.fetch_sub(1) == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be taken for a lack of memory, so a request for
    // nothing asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
// Goes through allocate as well, so nothrow allocations take part in the countdown; the forced
// failure becomes the null pointer this form must return.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The operators above all hand out malloc memory, so each form of delete has to end in free. The
// sized forms have no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Each byte passes through uint8_t first because char may be signed: 0xFF would otherwise widen to
// -1 and set all the higher bits. There is no bounds check, so four bytes must exist at the
// offset.
uint32_t be32(const std::string& b, size_t at) {
    return (uint32_t)(uint8_t)b[at] << 24 | (uint32_t)(uint8_t)b[at + 1] << 16 | (uint32_t)(uint8_t)b[at + 2] << 8 |
           (uint8_t)b[at + 3];
}
// Signed because font metrics such as the descent are usually negative: FF FE reads as -2. Callers
// reading a count cast the result back to uint16_t.
int16_t be16(const std::string& b, size_t at) { return (int16_t)((uint8_t)b[at] << 8 | (uint8_t)b[at + 1]); }
// Overwrites four bytes in place, highest first (shifts 24, 16, 8, 0), so the string keeps its
// length and nothing behind the field moves.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (char)(v >> (24 - 8 * i));
}

// Offset of a table's directory record in a single-font file, or 0.
size_t record_of(const std::string& font, const char* tag) {
    // The table count is at byte 4 and the 16-byte records start at byte 12. In a record the tag
    // comes first, the table's offset is at +8 and its length at +12.
    for (int i = 0, n = (uint16_t)be16(font, 4); i < n; ++i)
        if (font.compare(12 + 16 * i, 4, tag) == 0) return 12 + 16 * i;
    // No record can start at 0, since the first one is at 12, so 0 is free to mean that the table
    // is absent.
    return 0;
}

struct Hhea {
    int ascent, descent, gap;
};
Hhea read_hhea(const std::string& font) {
    // Bytes +8 of the record give the table's offset in the file; the table itself opens with a
    // four-byte version, so the three metrics follow at +4, +6 and +8.
    size_t at = be32(font, record_of(font, "hhea") + 8);
    return {be16(font, at + 4), be16(font, at + 6), be16(font, at + 8)};
}

// HarfBuzz over the file's bytes, shaping the whole string as one buffer
// with guessed properties, at upem (font units).
struct Reference {
    // The order of these members matters, as they are initialized from top to bottom. The blob
    // refers to the bytes of data without copying them, so data must come first, must not change
    // afterwards and must outlive the HarfBuzz objects; the destructor body runs before data goes
    // away.
    std::string data = vt::read_file(rt::font_path());
    hb_blob_t* blob = hb_blob_create(data.data(), (unsigned)data.size(), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    // A new HarfBuzz font has its scale set to the face's units per em, so shaping gives positions
    // in font units, which scale() turns into pixels.
    hb_font_t* font = hb_font_create(face);
    Hhea hhea = read_hhea(data);
    ~Reference() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
    // Pixels per font unit, where the pixel height spans ascent to descent and not the em. With an
    // ascent of 1900 and a descent of -500, a height of 24 gives 24 / 2400 = 0.01.
    double scale(int pixels) const { return (double)pixels / (hhea.ascent - hhea.descent); }

    // Position in font units from the start of the run, with y growing upwards.
    struct Glyph {
        hb_codepoint_t id;
        int64_t x, y;
    };
    // Takes over the buffer and destroys it, so a caller must not use it again. The info and
    // position arrays belong to the buffer, which is why the glyphs are copied out first.
    std::vector<Glyph> shape(hb_buffer_t* buf) const {
        // Must follow the adding of text: direction and script are guessed from the buffer's
        // contents.
        hb_buffer_guess_segment_properties(buf);
        hb_shape(font, buf, nullptr, 0);
        unsigned n = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        std::vector<Glyph> out;
        int64_t pen = 0;
        for (unsigned i = 0; i < n; ++i) {
            // The offset shifts this glyph only; the pen moves on by the advance alone. Advances
            // of 10 and 12 put the glyphs at 0 and 10 and the end at 22.
            out.push_back({info[i].codepoint, pen + pos[i].x_offset, pos[i].y_offset});
            pen += pos[i].x_advance;
        }
        // With this extra entry back() is valid for empty text too and gives width 0. Loops over
        // the real glyphs have to stop one short of the end.
        out.push_back({0, pen, 0});  // the pen's end
        hb_buffer_destroy(buf);
        return out;
    }
    std::vector<Glyph> shape(const std::string& utf8) const {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf8(buf, utf8.data(), (int)utf8.size(), 0, -1);
        return shape(buf);
    }
    double width(const std::string& utf8, int pixels) const { return shape(utf8).back().x * scale(pixels); }
    // Takes code points so that a test can state what a text should decode to, without HarfBuzz's
    // own treatment of malformed UTF-8 entering the expected width.
    double width(const std::vector<uint32_t>& cps, int pixels) const {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_codepoints(buf, cps.data(), (int)cps.size(), 0, -1);
        return shape(buf).back().x * scale(pixels);
    }
};

// Within 0.01 % (and a hair for zero).
void expect_width(float got, double want) { EXPECT_NEAR(got, want, 1e-4 * std::abs(want) + 1e-6); }

class RuntimeText : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test has its own directory and its
    // own Reference.
    void SetUp() override {
        dir = vt::make_temp_dir("rt_text");
        ASSERT_FALSE(ref.data.empty()) << "fonts-dejavu-core is needed";
    }
    void TearDown() override { vt::remove_tree(dir); }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = vt::path_join(dir, name);
        vt::write_file(p, bytes);
        return p;
    }
    std::string dir;
    Reference ref;
};

TEST_F(RuntimeText, WidthsAreHarfBuzzShapingAtThePixelHeight) {
    std::string path = rt::font_path();
    int32_t f32 = velmor_load_font(path.c_str(), 32);
    int32_t f16 = velmor_load_font(path.c_str(), 16);
    ASSERT_GT(f32, 0);
    // A handle stands for a file together with a pixel height: another height gives another
    // handle, and the same pair gives the same one again.
    EXPECT_NE(f16, f32);
    EXPECT_EQ(velmor_load_font(path.c_str(), 32), f32);
    EXPECT_EQ(velmor_load_font(path.c_str(), 0), f16) << "16 pixels when not above 0";
    EXPECT_EQ(velmor_load_font(path.c_str(), -4), f16);

    // The strings cover kerning pairs, empty text, a single glyph, letter pairs that may form
    // ligatures, Cyrillic, Greek, a combining accent beside a precomposed one, and a control
    // character.
    for (const char* text : {"Hello, world", "AVATAR Wave", "To", "", "i", "caf\xC3\xA9", "office affine",
                             "\xD0\xAF\xD1\x89\xD0\xB8\xD0\xBA", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
                             "e\xCC\x81t\xC3\xA9", "line\nfeed"}) {
        SCOPED_TRACE(text);
        expect_width(velmor_measure_text(f32, text), ref.width(text, 32));
    }
    expect_width(velmor_measure_text(f16, "Hello"), ref.width("Hello", 16));
    // Kerning counts: DejaVu pulls A and V together.
    EXPECT_LT(velmor_measure_text(f32, "AV"), velmor_measure_text(f32, "A") + velmor_measure_text(f32, "V") - 1);

    // Null text and an unknown handle both answer 0 instead of failing.
    EXPECT_EQ(velmor_measure_text(f32, nullptr), 0.0f);
    EXPECT_EQ(velmor_measure_text(987654, "x"), 0.0f);
}

TEST_F(RuntimeText, MalformedUtf8IsOneReplacementPerSequence) {
    int32_t font = velmor_load_font(rt::font_path().c_str(), 32);
    ASSERT_GT(font, 0);
    struct Case {
        const char* text;
        std::vector<uint32_t> code_points;
    };
    // The replacements follow how far a sequence holds together. E0 80 80 has a lead byte and its
    // two continuations, so it is one unit and one U+FFFD; C0 can never lead, so C0 AF makes two.
    // Some literals are split because a hex escape swallows every hex digit after it: \xFF
    // directly followed by b would be one number.
    const Case cases[] = {
        {"a\xFF" "b", {'a', 0xFFFD, 'b'}},
        {"\xE2\x82" "A", {0xFFFD, 'A'}},  // cut off: what follows stays
        {"\xC3", {0xFFFD}},               // cut off by the end
        {"\x80\xBF", {0xFFFD, 0xFFFD}},   // stray continuation bytes
        {"\xC0\xAFx", {0xFFFD, 0xFFFD, 'x'}},
        {"\xE0\x80\x80x", {0xFFFD, 'x'}},  // overlong
        {"\xED\xA0\x80", {0xFFFD}},        // surrogate
        {"\xF4\x90\x80\x80", {0xFFFD}},    // above U+10FFFF
        {"\xF0\x9F\x98\x80", {0x1F600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        // The decoder is checked directly first, so a width that is off after a correct decoding
        // points at shaping or scaling.
        EXPECT_EQ(vg::decode_utf8(c.text), c.code_points);
        expect_width(velmor_measure_text(font, c.text), ref.width(c.code_points, 32));
    }
}

TEST_F(RuntimeText, CachedRunsKeepWidthAndLineHeight) {
    int32_t font = velmor_load_font(rt::font_path().c_str(), 24);
    ASSERT_GT(font, 0);
    int32_t run = velmor_gfx_cache_text(font, "Score: 100");
    ASSERT_GT(run, 0);
    // Caching the same text in the same font again returns the existing handle, not a second run.
    EXPECT_EQ(velmor_gfx_cache_text(font, "Score: 100"), run);
    int32_t other = velmor_gfx_cache_text(font, "Lives");
    EXPECT_GT(other, 0);
    EXPECT_NE(other, run);
    EXPECT_EQ(velmor_gfx_measure_text_cached(run), velmor_measure_text(font, "Score: 100"));
    expect_width(velmor_gfx_measure_text_cached(run), ref.width("Score: 100", 24));
    // (hhea ascent - descent + line gap) x pixel height / (ascent - descent)
    const Hhea& h = ref.hhea;
    // With an ascent of 1900, a descent of -500 and a gap of 200, a height of 24 gives 2600 * 24 /
    // 2400 = 26. The cast keeps the division out of integer arithmetic.
    double line = (double)(h.ascent - h.descent + h.gap) * 24 / (h.ascent - h.descent);
    EXPECT_FLOAT_EQ(velmor_gfx_measure_text_cached_height(run), (float)line);
    // The height comes from the font's metrics alone, so a different text has the same one.
    EXPECT_FLOAT_EQ(velmor_gfx_measure_text_cached_height(other), (float)line);

    // 0 is the failure answer for a handle, and measuring 0 or a negative handle gives 0, so a
    // failed result can be passed on to the measuring calls.
    EXPECT_EQ(velmor_gfx_cache_text(font, nullptr), 0);
    EXPECT_EQ(velmor_gfx_cache_text(-1, "x"), 0);
    EXPECT_EQ(velmor_gfx_measure_text_cached(0), 0.0f);
    EXPECT_EQ(velmor_gfx_measure_text_cached_height(-3), 0.0f);
}

TEST_F(RuntimeText, TextLengthIsCapped) {
    int32_t font = velmor_load_font(rt::font_path().c_str(), 12);
    ASSERT_GT(font, 0);
    // One byte per character, so the string's length is exactly the byte limit. The limit itself
    // is still accepted; one byte more is refused outright and not cut short.
    std::string longest(vg::kMaxTextBytes, 'i');
    expect_width(velmor_measure_text(font, longest.c_str()), ref.width(longest, 12));
    EXPECT_GT(velmor_gfx_cache_text(font, longest.c_str()), 0);
    std::string over = longest + "i";
    EXPECT_EQ(velmor_measure_text(font, over.c_str()), 0.0f);
    EXPECT_EQ(velmor_gfx_cache_text(font, over.c_str()), 0);
}

// At most 30 marks in a row are shaped, as in stream-safe text; ignorable
// characters between them count too, and a base starts a new run. U+1AB0 is
// a combining mark DejaVu has no glyph for, so each one shaped adds the
// advance of .notdef and a dropped one would show.
TEST_F(RuntimeText, MarksBeyondThirtyInARowAreLeftOut) {
    int32_t font = velmor_load_font(rt::font_path().c_str(), 20);
    ASSERT_GT(font, 0);
    // Appends the whole of each n times, so n counts repetitions, not code points: 15 repetitions
    // of a pair add 30.
    auto marks = [](std::vector<uint32_t> cps, size_t n, std::vector<uint32_t> each = {0x1AB0}) {
        for (size_t i = 0; i < n; ++i) cps.insert(cps.end(), each.begin(), each.end());
        return cps;
    };
    auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Picks one to four bytes by the size of the code point. U+1AB0 falls in the three-byte range
    // and becomes E1 AA B0.
    auto utf8 = [](const std::vector<uint32_t>& cps) {
        std::string s;
        for (uint32_t c : cps) {
            if (c < 0x80) s += (char)c;
            else if (c < 0x800) s += {(char)(0xC0 | c >> 6), (char)(0x80 | (c & 63))};
            else if (c < 0x10000) s += {(char)(0xE0 | c >> 12), (char)(0x80 | (c >> 6 & 63)), (char)(0x80 | (c & 63))};
            else
                s += {(char)(0xF0 | c >> 18), (char)(0x80 | (c >> 12 & 63)), (char)(0x80 | (c >> 6 & 63)),
                      (char)(0x80 | (c & 63))};
        }
        return s;
    };
    // The base takes one byte and each U+1AB0 three, so this is the largest number of marks that
    // fits in the byte limit.
    std::vector<uint32_t> longest = marks({'a'}, (vg::kMaxTextBytes - 1) / 3);
    struct Case {
        const char* name;
        std::vector<uint32_t> text, measured_as;
    };
    // The second list is what should be left after the limit. Twenty pairs are 40 code points, cut
    // to 30, which is 15 pairs; 40 and 45 marks on two bases become 30 and 30 because the second
    // base restarts the count. The Thai and Lao AM signs are letters by Unicode category, yet they
    // are expected to count like marks.
    const Case cases[] = {
        {"29 marks", marks({'a'}, 29), marks({'a'}, 29)},
        {"30 marks", marks({'a'}, 30), marks({'a'}, 30)},
        {"31 marks", marks({'a'}, 31), marks({'a'}, 30)},
        {"the longest text of marks", longest, marks({'a'}, 30)},
        {"marks on two bases", join(marks({'a'}, 40), marks({'b'}, 45)), join(marks({'a'}, 30), marks({'b'}, 30))},
        {"joiners between marks", marks({'a'}, 20, {0x34F, 0x1AB0}), marks({'a'}, 15, {0x34F, 0x1AB0})},
        {"zero-width spaces between marks", marks({'a'}, 20, {0x200B, 0x1AB0}), marks({'a'}, 15, {0x200B, 0x1AB0})},
        {"acute accents", marks({'a'}, 500, {0x301}), marks({'a'}, 30, {0x301})},
        {"hebrew points", marks({0x5D0}, 40, {0x5B7}), marks({0x5D0}, 30, {0x5B7})},
        {"thai am", marks({0xE01}, 40, {0xE33}), marks({0xE01}, 30, {0xE33})},
        {"lao am", marks({0xE81}, 40, {0xEB3}), marks({0xE81}, 30, {0xEB3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A text above the byte limit would measure 0 for that reason alone and say nothing about
        // marks.
        ASSERT_LE(utf8(c.text).size(), vg::kMaxTextBytes);
        expect_width(velmor_measure_text(font, utf8(c.text).c_str()), ref.width(c.measured_as, 20));
    }
    // Compares the runtime with itself: the 30th mark must add more than a pixel. It also shows
    // that a mark has a visible advance here, without which the cases above could not notice a
    // dropped one.
    EXPECT_GT(velmor_measure_text(font, utf8(marks({'a'}, 30)).c_str()),
              velmor_measure_text(font, utf8(marks({'a'}, 29)).c_str()) + 1)
        << "every mark up to the 30th counts";

    // Real sequences, all far below the bound, measure as HarfBuzz shapes them.
    const char* const real[] = {
        "Vi\xE1\xBB\x87t e\xCC\x82\xCC\xA3",                                          // Vietnamese, precomposed and not
        "\xD7\xA9\xD7\x81\xD6\xB8\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D",                      // Hebrew with points
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA4\xBF",  // Devanagari
        "\xD9\x85\xD9\x8F\xD8\xAD\xD9\x8E\xD9\x85\xD9\x91\xD9\x8E\xD8\xAF",              // Arabic with harakat
        "\xE0\xB8\x99\xE0\xB9\x89\xE0\xB8\xB3\xE0\xB8\x97\xE0\xB8\xB3",                  // Thai with AM
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",      // emoji joined
        "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4"
        "\xF3\xA0\x81\xBF",                                                               // a flag of tags
        "Z\xCD\x91\xCD\x8A\xCD\x9B\xCC\x80\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85\xCC\x86",  // ten marks on one
    };
    for (const char* text : real) {
        SCOPED_TRACE(text);
        expect_width(velmor_measure_text(font, text), ref.width(text, 20));
    }
}

TEST_F(RuntimeText, PixelHeightIsCapped) {
    std::string path = rt::font_path();
    // 1024 is the last height accepted. Anything above is refused with 0 and not clamped, unlike
    // heights of 0 and below, which fall back to 16.
    int32_t tallest = velmor_load_font(path.c_str(), 1024);
    ASSERT_GT(tallest, 0);
    expect_width(velmor_measure_text(tallest, "Wave"), ref.width("Wave", 1024));
    int32_t run = velmor_gfx_cache_text(tallest, "Wave");
    EXPECT_GT(run, 0);
    for (int32_t over : {1025, 7000, INT32_MAX}) {
        SCOPED_TRACE(over);
        EXPECT_EQ(velmor_load_font(path.c_str(), over), 0);
    }
}

// A collection holding DejaVu as its one font: the table offsets move by the
// collection header's 16 bytes.
std::string as_collection(std::string font) {
    // Offsets in a collection count from the start of the whole file, so each record's offset
    // grows by the header put in front: a table at 300 is found at 316. The font is taken by
    // value, so the caller's bytes stay as they are.
    for (int i = 0, n = (uint16_t)be16(font, 4); i < n; ++i) put32(font, 12 + 16 * i + 8, be32(font, 12 + 16 * i + 8) + 16);
    // The header holds the tag, the version, a count of one font and that font's offset, 16. The
    // length is passed explicitly because the literal contains zero bytes and would otherwise end
    // at the first.
    return std::string("ttcf\0\1\0\0\0\0\0\1\0\0\0\x10", 16) + font;
}

TEST_F(RuntimeText, RefusesFilesThatAreNotUsableFonts) {
    const std::string& real = ref.data;
    // Replaces as many bytes as it is given in a copy of the font, so the length and all offsets
    // stay valid and only the patched field is wrong.
    auto patched = [&](size_t at, const std::string& bytes) { return std::string(real).replace(at, bytes.size(), bytes); };
    // The fixed seed produces the same bytes in each run, so a failure can be repeated. The magic
    // is copied with an explicit length of 4 because one of them begins with a zero byte.
    auto random = [](const char* magic, size_t size, unsigned seed) {
        std::mt19937 gen(seed);
        std::string b(size, '\0');
        for (char& c : b) c = (char)gen();
        return b.replace(0, 4, magic, 4);
    };
    // hhea is the offset of the table's contents, cmap that of its directory record. Patches based
    // on the first change the metrics, those based on the second change the directory.
    size_t hhea = be32(real, record_of(real, "hhea") + 8);
    size_t cmap = record_of(real, "cmap");
    // An offset of 0 would send the patches below into the file header and test something else.
    ASSERT_GT(cmap, 0u);
    std::string past_end = real;
    put32(past_end, cmap + 12, (uint32_t)real.size());  // cmap's length runs past the end

    struct Case {
        const char* name;
        std::string bytes;
    };
    // The no height case zeroes ascent and descent, whose difference is the divisor of the scale.
    // The last case declares one font at offset 0, which is the collection header itself, so
    // following the offset leads back to the same tag.
    const Case cases[] = {
        {"empty", ""},
        {"eleven bytes", real.substr(0, 11)},
        {"header only", real.substr(0, 12)},
        {"cut in the directory", real.substr(0, 100)},
        {"cut in half", real.substr(0, real.size() / 2)},
        {"last byte missing", real.substr(0, real.size() - 1)},
        {"other magic", patched(0, "wOFF")},
        {"text", "not a font at all, just words"},
        {"table past the end", past_end},
        {"no cmap", patched(cmap, "xmap")},
        {"no height", patched(hhea + 4, std::string(4, '\0'))},
        {"empty collection", std::string("ttcf\0\1\0\0\0\0\0\0", 12)},
        {"random truetype", random("\0\1\0\0", 4096, 1)},
        {"random true", random("true", 4096, 2)},
        {"random OTTO", random("OTTO", 4096, 3)},
        {"random ttcf", random("ttcf", 4096, 4)},
        {"random ttcf into itself", random("ttcf", 64, 5).replace(8, 8, std::string("\0\0\0\1\0\0\0\0", 8))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name of the case becomes the file name, so each case is loaded from a path of its
        // own.
        EXPECT_EQ(velmor_load_font(file(std::string(c.name) + ".ttf", c.bytes).c_str(), 12), 0);
    }
    EXPECT_EQ(velmor_load_font(nullptr, 12), 0);
    EXPECT_EQ(velmor_load_font("", 12), 0);
    EXPECT_EQ(velmor_load_font(vt::path_join(dir, "none.ttf").c_str(), 12), 0);

    // The same font as a collection loads, and measures the same.
    int32_t collection = velmor_load_font(file("dejavu.ttc", as_collection(real)).c_str(), 20);
    ASSERT_GT(collection, 0);
    int32_t plain = velmor_load_font(rt::font_path().c_str(), 20);
    // Exact equality is fair here: the tables and the height are the same and only their place in
    // the file differs.
    EXPECT_EQ(velmor_measure_text(collection, "AVATAR Wave"), velmor_measure_text(plain, "AVATAR Wave"));
}

TEST_F(RuntimeText, AllocationFailureAnswersTheFailureValue) {
#if defined(_WIN32) && !defined(VELMOR_RUNTIME_LINKED_IN)
    GTEST_SKIP() << "the DLL's allocations do not pass through this executable's operator new: "
                    "runtime_text_test_linked runs this test";
#else
    std::string path = rt::font_path();
    // Loaded before any countdown starts, so that later failures hit the call under test and not
    // the loading of its font.
    int32_t font = velmor_load_font(path.c_str(), 18);
    ASSERT_GT(font, 0);
    // Fail the k-th allocation of each call, for every k until a call
    // completes without reaching it; a fresh key each time, so every call
    // does the whole work.
    auto each_failure = [](const char* what, const std::function<double(int)>& call) {
        // A call with three allocations fails at k = 0, 1 and 2; at k = 3 it finishes with
        // g_failed still false, and the loop ends.
        for (int k = 0;; ++k) {
            // Keeps the loop finite if a call never gets through without a failure.
            ASSERT_LT(k, 500) << what;
            g_failed = false;
            g_fail_countdown = k;
            double result = 0;
            // The exception has to be caught inside the runtime; the entry point may only report
            // it through its result.
            EXPECT_NO_THROW(result = call(k)) << what << " " << k;
            // Switched off before the checks below, since reporting a failed check allocates too.
            g_fail_countdown = -1;
            if (!g_failed) {
                // Finishing at k = 0 means the countdown never saw an allocation of the call, and
                // the test would otherwise pass without having tried anything.
                EXPECT_GT(k, 0) << what << ": no allocation of the call was made to fail";
                break;
            }
            EXPECT_EQ(result, 0.0) << what << " failing allocation " << k;
        }
    };
    // The height serves as the fresh key. As k stays under 500 it reaches 599 at most, well below
    // the limit of 1024, so a 0 comes from the allocation and not from a refused height.
    each_failure("load_font", [&](int k) { return velmor_load_font(path.c_str(), 100 + k); });
    // The text is built while the countdown is running, but it has seven characters at most, which
    // common standard libraries store inside the string object without allocating.
    each_failure("cache_text", [&](int k) { return velmor_gfx_cache_text(font, ("run " + std::to_string(k)).c_str()); });
    // Built beforehand because 200 characters need an allocation of their own, which must not be
    // the one that fails.
    std::string long_text(200, 'x');
    each_failure("measure_text", [&](int) { return velmor_measure_text(font, long_text.c_str()); });
    // The same text must still measure after all the failures, so they have left the font usable.
    EXPECT_GT(velmor_measure_text(font, long_text.c_str()), 0.0f);
#endif
}

// Rendering: the ink of a run where the shaped glyphs' outlines say it is.
struct Ink {
    // The edges start reversed, so the first pixel sets all four and a run without ink keeps right
    // below left.
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;  // inclusive-exclusive
    bool any() const { return right > left; }
};

// Any coverage above 0 counts as ink, and the result is relative to the pen's start and the
// baseline, with y growing downwards. With origin_x 2, ink in columns 3 to 5 gives left 1 and
// right 4.
Ink ink_of(const vg::TextCoverage& c) {
    Ink ink;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (c.alpha[(size_t)y * c.width + x]) {
                ink.left = std::min(ink.left, x - c.origin_x);
                ink.right = std::max(ink.right, x + 1 - c.origin_x);
                ink.top = std::min(ink.top, y - c.baseline);
                ink.bottom = std::max(ink.bottom, y + 1 - c.baseline);
            }
    return ink;
}

TEST_F(RuntimeText, RenderedRunsPutInkWhereTheShapedGlyphsAre) {
    std::vector<uint8_t> bytes(ref.data.begin(), ref.data.end());
    vg::FontFacePtr face = vg::open_font_face(bytes);
    ASSERT_TRUE(face);
    const int pixels = 64;
    const double scale = ref.scale(pixels);

    for (const char* text : {"Hello", "AV", "Wy", "\xC3\x85jQ,"}) {
        SCOPED_TRACE(text);
        auto got = vg::render_text(*face, vg::decode_utf8(text), scale);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->alpha.size(), (size_t)got->width * got->height);
        // The box holds the layout box: advance width by line height.
        auto glyphs = ref.shape(text);
        double advance = glyphs.back().x * scale;
        // The columns before origin_x are room for ink left of the pen's start, so only those from
        // the origin onwards count towards the advance.
        EXPECT_GE(got->width - got->origin_x, (int)std::ceil(advance));
        const Hhea& h = ref.hhea;
        EXPECT_GE(got->height, (int)std::ceil((h.ascent - h.descent + h.gap) * scale));
        EXPECT_GE(got->baseline, (int)std::lround(h.ascent * scale));
        // Ink within a pixel of the union of the glyphs' extents.
        double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
        // Stops before the last entry, which marks the end of the pen and is no glyph.
        for (size_t i = 0; i + 1 < glyphs.size(); ++i) {
            hb_glyph_extents_t e;
            ASSERT_TRUE(hb_font_get_glyph_extents(ref.font, glyphs[i].id, &e));
            // A glyph without an outline, such as a space, would pull the union towards its pen
            // position although it leaves no ink.
            if (e.width == 0) continue;
            left = std::min(left, (glyphs[i].x + e.x_bearing) * scale);
            right = std::max(right, (glyphs[i].x + e.x_bearing + e.width) * scale);
            // HarfBuzz measures upwards and gives a negative height, while the bitmap counts
            // downwards, hence the minus signs. A glyph with y_bearing 1500 and height -1500
            // reaches from -1500 to 0 in font units, so it stands on the baseline.
            top = std::min(top, -(glyphs[i].y + e.y_bearing) * scale);
            bottom = std::max(bottom, -(glyphs[i].y + e.y_bearing + e.height) * scale);
        }
        Ink ink = ink_of(*got);
        ASSERT_TRUE(ink.any());
        EXPECT_NEAR(ink.left, left, 1.0);
        EXPECT_NEAR(ink.right, right, 1.0);
        EXPECT_NEAR(ink.top, top, 1.0);
        EXPECT_NEAR(ink.bottom, bottom, 1.0);
    }

    auto empty = vg::render_text(*face, vg::decode_utf8(""), scale);
    // Empty text is a valid result with an empty box, to be told apart from the null result of a
    // refusal further down.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->width * empty->height, 0);
    auto spaces = vg::render_text(*face, vg::decode_utf8("   "), scale);
    ASSERT_TRUE(spaces);
    // Spaces have no ink to widen the box, so the width is exactly the advance rounded up.
    EXPECT_EQ(spaces->width, (int)std::ceil(ref.width("   ", pixels)));
    EXPECT_FALSE(ink_of(*spaces).any());
    EXPECT_FALSE(vg::render_text(*face, vg::decode_utf8("x"), 0.0));
    EXPECT_FALSE(vg::render_text(*face, vg::decode_utf8("x"), 1e6)) << "outside the scale range";
}

// A window of a run (what a canvas cell shows) holds exactly the pixels the
// whole run's rendering has there, and is refused where the whole run is.
TEST_F(RuntimeText, AWindowHoldsTheWholeRunsPixels) {
    std::vector<uint8_t> bytes(ref.data.begin(), ref.data.end());
    vg::FontFacePtr face = vg::open_font_face(bytes);
    ASSERT_TRUE(face);
    // The letter carries 24 marks, alternately above and below, which is still under the limit of
    // 30, so all of them are rendered and the stack reaches far up and down.
    std::string marks = "a";
    for (int i = 0; i < 12; ++i) marks += "\xCC\x81\xCC\xA3";
    // The canvas cell's, and narrow ones whose edges cross the glyphs' edges.
    std::vector<vg::TextWindow> windows = {{-2, -2, 64, 64}, {-300, -300, 20, 20}};
    // Gives 33 narrow windows, from -9 to 87. The step of 3 alternates odd and even positions, so
    // the tops alternate between -3 and 17.
    for (int left = -9; left < 90; left += 3) windows.push_back({left, left % 2 ? -3 : 17, 5, 40});
    int with_ink = 0;
    for (int pixels : {12, 40, 300, 1024})
        for (const std::string& text : {std::string("Hello"), std::string("Wy jump"), std::string("\xC3\x85jQ,"),
                                        marks, std::string(40, 'W')}) {
            auto cps = vg::decode_utf8(text);
            auto whole = vg::render_text(*face, cps, ref.scale(pixels));
            ASSERT_TRUE(whole);
            for (const vg::TextWindow& w : windows) {
                SCOPED_TRACE(text + " at " + std::to_string(pixels) + ", window at " + std::to_string(w.left) + "," +
                             std::to_string(w.top));
                auto part = vg::render_text(*face, cps, ref.scale(pixels), &w);
                ASSERT_TRUE(part);
                ASSERT_EQ(part->width, w.width);
                ASSERT_EQ(part->height, w.height);
                // A window is placed relative to the pen's start and the top of the layout box, so
                // both are found at the negated corner: a left of -2 puts the origin in column 2.
                EXPECT_EQ(part->origin_x, -w.left);
                EXPECT_EQ(part->box_top, -w.top);
                // The baseline's distance from the box top belongs to the layout, so cutting out a
                // window must not change it.
                EXPECT_EQ(part->baseline - part->box_top, whole->baseline - whole->box_top);
                bool ink = false;
                for (int y = w.top; y < w.top + w.height; ++y)
                    for (int x = w.left; x < w.left + w.width; ++x) {
                        // Converts a position relative to the layout box into a pixel of the whole
                        // rendering: with an origin_x of 3, x = -2 is column 1. Windows may reach
                        // past the whole bitmap, and there the expected coverage is 0.
                        int wx = x + whole->origin_x, wy = y + whole->box_top;
                        uint8_t want = wx >= 0 && wx < whole->width && wy >= 0 && wy < whole->height
                                           ? whole->alpha[(size_t)wy * whole->width + wx]
                                           : 0;
                        // The part has its own rows, w.width wide and starting at the window's
                        // corner.
                        uint8_t got = part->alpha[(size_t)(y - w.top) * w.width + (x - w.left)];
                        ASSERT_EQ(got, want) << x << "," << y;
                        ink = ink || got;
                    }
                with_ink += ink;
            }
        }
    // Without this count the comparison would also succeed if every window were blank.
    EXPECT_GT(with_ink, 150) << "many windows hold ink";
    // A box over the pixel cap: 40,000 W at 300 pixels.
    auto over = vg::decode_utf8(std::string(40000, 'W'));
    EXPECT_FALSE(vg::render_text(*face, over, ref.scale(300)));
    // The window has only 64 x 64 = 4096 pixels, yet it is refused as well: the limit applies to
    // the box of the whole run.
    EXPECT_FALSE(vg::render_text(*face, over, ref.scale(300), &windows[0]));
}

}  // namespace
