#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "strings/narrow.h"

namespace {

// The rule on its own: low bytes, any value outside 0..255 (as unsigned)
// refuses, a 0 is a NUL.
TEST(Narrow, ScalarRule) {
    struct Case {
        std::vector<int32_t> values;
        bool in_range, has_nul;
    } cases[] = {{{}, true, false},       {{104, 105}, true, false}, {{104, 0}, true, true},
                 {{255, 1}, true, false}, {{256}, false, false},     {{-1}, false, false},
                 {{0, INT_MIN}, false, true}};
    for (const Case& c : cases) {
        char out[8] = {};
        const vd::Narrowed r = vd::narrow_to_bytes_scalar(c.values.data(), c.values.size(), out);
        EXPECT_EQ(r.in_range, c.in_range) << c.values.size();
        EXPECT_EQ(r.has_nul, c.has_nul) << c.values.size();
        if (c.in_range) {
            for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(out[i]), c.values[i]);
        }
    }
}

struct Form {
    const char* name;
    vd::Narrowed (*narrow)(const int32_t*, size_t, char*);
};

vd::Narrowed narrow_inline(const int32_t* values, size_t count, char* out) { return vd::narrow_to_bytes_inline(values, count, out); }
vd::Narrowed narrow_avx2(const int32_t* values, size_t count, char* out) { return vd::narrow_to_bytes_avx2(values, count, out); }

// The vector forms (the one called, the inline one and, where the processor
// runs it, the AVX2 one) answer as the rule does for every length up to
// 300, with a 0 or a value out of byte range at the first, a middle and the
// last place, and read and write nothing past the count.
TEST(Narrow, VectorFormMatchesTheRule) {
    std::vector<Form> forms = {{"called", vd::narrow_to_bytes}, {"inline", narrow_inline}};
    if (vd::has_avx2()) forms.push_back({"avx2", narrow_avx2});
    const int32_t odd[] = {0,          256,    -1,     INT_MIN,     INT_MAX,    0x8000, 0x7FFF, 0xFF00,
                           0x100FF, 0x10000, -256, 0x7FFF00FF, -32768, 511};
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<size_t> places = {SIZE_MAX};  // none
        if (n > 0) places.insert(places.end(), {0, n / 2, n - 1});
        for (int32_t v : odd) {
            for (size_t at : places) {
                if (at == SIZE_MAX && v != odd[0]) continue;
                std::vector<int32_t> values(n + 17, 300);  // out of range past the count
                for (size_t i = 0; i < n; ++i) values[i] = 1 + static_cast<int32_t>((i * 37) % 255);
                if (at != SIZE_MAX) values[at] = v;
                std::vector<char> want(n + 17, '#'), got(n + 17, '#');
                const vd::Narrowed w = vd::narrow_to_bytes_scalar(values.data(), n, want.data());
                for (const Form& form : forms) {
                    std::fill(got.begin(), got.end(), '#');
                    const vd::Narrowed g = form.narrow(values.data(), n, got.data());
                    ASSERT_EQ(g.in_range, w.in_range) << form.name << " n=" << n << " at=" << at << " v=" << v;
                    if (w.in_range) {
                        ASSERT_EQ(g.has_nul, w.has_nul) << form.name << " n=" << n << " at=" << at << " v=" << v;
                        ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << form.name << " n=" << n << " at=" << at;
                    }
                    for (size_t i = n; i < got.size(); ++i) ASSERT_EQ(got[i], '#') << form.name << " n=" << n << " wrote past at " << i;
                }
            }
        }
    }
}

TEST(Narrow, CopyTextBytes) {
    std::vector<char> src(600);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>('a' + i % 26);
    for (size_t n = 0; n <= 600; n += (n < 80 ? 1 : 7)) {
        std::vector<char> dst(n + 16, '#');
        vd::copy_text_bytes(dst.data(), src.data(), n);
        ASSERT_EQ(std::memcmp(dst.data(), src.data(), n), 0) << n;
        for (size_t i = n; i < dst.size(); ++i) ASSERT_EQ(dst[i], '#') << n;
    }
}

}  // namespace
