/*
 * Runs a table of well-formed and malformed byte strings through the UTF-8 validator and the
 * replacing function, and compares both answers with the row. Valid rows expect their own bytes
 * back, so replacement must leave good text alone.
 */
#include <gtest/gtest.h>

#include "strings/utf8.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    // A cut-off sequence that was well formed so far yields one mark: E2 82 gives one R. E0 80 AF
    // gives three, since 80 cannot follow E0.
    std::string replaced;  // with U+FFFD per maximal subpart
};

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndMaximalSubpartReplacement) {
    const Utf8Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"empty", "", true, ""},
        {"two-byte", "h\xC3\xA9", true, "h\xC3\xA9"},
        {"max code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"lone ff", "H\xFFI", false, "H" + R + "I"},
        {"c3 28", "\xC3\x28", false, R + "("},
        {"overlong c0", "\xC0\xAF", false, R + R},
        {"overlong e0", "\xE0\x80\xAF", false, R + R + R},
        {"surrogate", "\xED\xA0\x80", false, R + R + R},
        {"above 10ffff", "\xF4\x90\x80\x80", false, R + R + R + R},
        {"f5 lead", "\xF5\x80", false, R + R},
        {"truncated 3", "\xE2\x82", false, R},
        {"truncated 4 then ascii", "\xF0\x9F\x98x", false, R + "x"},
        {"lone continuation", "\x80", false, R},
        {"valid after invalid", "\xE2\x28\xA1", false, R + "(" + R},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(vd::utf8_is_valid(c.bytes), c.valid) << c.name;
        EXPECT_EQ(vd::utf8_replace_invalid(c.bytes), c.replaced) << c.name;
    }
}

}  // namespace
