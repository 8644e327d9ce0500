// velmor-evidence's decoded forms, where they take shortcuts.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "decoded.h"

namespace {

std::string to_chars_text(float f) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
}

// Multiples of 1/64 below 10000 are written without the general shortest
// search: every one of them, and its neighbours, reads as std::to_chars
// writes it.
TEST(DecodedFloats, ShortcutWritesWhatToCharsWrites) {
    size_t checked = 0;
    for (int32_t n = -640000; n <= 640000; ++n) {
        const float f = static_cast<float>(n) / 64.0f;
        for (const float g : {f, std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY)}) {
            ASSERT_EQ(ve::float_text(g), to_chars_text(g)) << n;
            ++checked;
        }
    }
    for (const float f : {-0.0f, 10000.0f, -10000.0f, 9999.984375f, 1e-45f, 16777216.0f, 100000.0f}) {
        EXPECT_EQ(ve::float_text(f), to_chars_text(f)) << f;
    }
    EXPECT_EQ(checked, 3u * 1280001u);
}

}  // namespace
