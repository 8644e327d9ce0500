// velmor-evidence's decoded forms, where they take shortcuts.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "bridge/evidence_format.h"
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

// Record numbers and small integers have their own writers too.
TEST(DecodedNumbers, RecordNumbersAndIntegersReadAsToCharsWritesThem) {
    std::string reason;
    vd::ParsedRecord r;
    for (const int32_t v : {0, 7, 9, 10, 99, 100, 999, 1000, -1, -999, 2147483647, -2147483647 - 1}) {
        const std::string line = "velmor.asset_extern.v1\tpoll_reload\t" + std::to_string(v) + "\t1";
        ASSERT_TRUE(vd::parse_evidence_line(line, r, reason)) << reason;
        for (const uint64_t n : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{99}, uint64_t{100}, uint64_t{12345},
                                 uint64_t{999999}, uint64_t{1000000}, uint64_t{9999999}, uint64_t{10000000},
                                 uint64_t{4294967296}, UINT64_MAX}) {
            std::string out;
            ve::append_record_text(out, n, r);
            EXPECT_EQ(out, std::to_string(n) + " poll_reload sprite=" + std::to_string(v) + " result=1");
        }
    }
}

// Quoted texts long enough to be written in place, mostly escapes, ending
// in a tail shorter than a step: the room asked for must hold the step's
// whole store (the sanitizer builds see a store past it).
TEST(DecodedTexts, LongEscapedTextsWithShortTailsQuoteInTheirRoom) {
    for (size_t tail = 0; tail < 20; ++tail) {
        const std::string text = std::string(300, '\x01') + std::string(tail, 'a');
        std::string want = "\"";
        for (int i = 0; i < 300; ++i) want += "\\x01";
        want += std::string(tail, 'a') + "\"";
        std::string out;
        ve::append_quoted_text(out, text);
        EXPECT_EQ(out, want) << tail;
        std::string json;
        EXPECT_TRUE(ve::append_json_string(json, text));
        EXPECT_EQ(json.size(), 2 + 6 * 300 + tail) << tail;
    }
}

}  // namespace
