/*
 * Checks UTF-8 validation and the string literal table behind the exported upsert and clear calls.
 * Texts go in through the C exports and are read back through vd::copy_literal or
 * vd::with_literal, so a test covers both the export and the storage beneath it. The table
 * outlives a single test, so the tests stay apart by using different ids. An absent id and an
 * empty text are different results throughout.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/literal_table.h"
#include "strings/utf8.h"
#include "velmor_dynload.h"

namespace {

// Ids are offsets from this base. A new test needs offsets of its own: kBase + 2 and kBase + 5
// must stay unused, because tests expect them to be absent.
constexpr int32_t kBase = 0x3A000000;

// bytes must not contain a NUL, since the export receives it through c_str() and would see a
// shorter text than the validator.
struct Utf8Case {
    const char* what;
    std::string bytes;
    bool valid;
};

TEST(Utf8, ValidatorFollowsRfc3629) {
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii", "hello", true},
        {"two-byte", "h\xC3\xA9llo", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"lowest three-byte", "\xE0\xA0\x80", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"bad continuation", "\xC3\x28", false},
        {"lone continuation", "\x80", false},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "a\xFF", false},
        {"truncated two-byte", "a\xC3", false},
        {"truncated three-byte", "\xE2\x82", false},
        {"truncated four-byte", "\xF0\x9F\x98", false},
        {"bad third byte", "\xE2\x82\x28", false},
        {"bad fourth byte", "\xF0\x9F\x98\xC0", false},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(vd::utf8_is_valid(c.bytes), c.valid) << c.what;
        // The export agrees: an invalid text leaves the earlier one in place.
        const int32_t id = kBase + 100;
        // Resets the entry for each case, so a rejected text must leave "earlier" and not the text
        // of the previous case.
        velmor_jit_upsert_string_literal(id, "earlier");
        velmor_jit_upsert_string_literal(id, c.bytes.c_str());
        EXPECT_EQ(vd::copy_literal(id), c.valid ? c.bytes : std::string("earlier")) << c.what;
    }
}

TEST(Literals, NewestUpsertWinsAndNullChangesNothing) {
    velmor_jit_upsert_string_literal(kBase + 1, "abc");
    velmor_jit_upsert_string_literal(kBase + 1, "xyz");
    EXPECT_EQ(vd::copy_literal(kBase + 1), "xyz");
    velmor_jit_upsert_string_literal(kBase + 1, nullptr);
    EXPECT_EQ(vd::copy_literal(kBase + 1), "xyz");
    EXPECT_EQ(vd::copy_literal(kBase + 2), std::nullopt);
}

TEST(Literals, EmptyTextIsPresent) {
    velmor_jit_upsert_string_literal(kBase + 3, "");
    EXPECT_EQ(vd::copy_literal(kBase + 3), std::string());
}

TEST(Literals, MultiByteTextIsStoredByteForByte) {
    velmor_jit_upsert_string_literal(kBase + 4, "h\xC3\xA9llo");
    // The callback gets null for an absent id, and its result is passed through. The six bytes are
    // h, C3, A9, l, l, o: five characters, but size counts bytes.
    size_t size = vd::with_literal(kBase + 4, [](const std::string* t) { return t ? t->size() : 0; });
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(vd::with_literal(kBase + 5, [](const std::string* t) { return t == nullptr; }), true);
}

TEST(Literals, ClearRemovesEveryLiteral) {
    velmor_jit_upsert_string_literal(kBase + 6, "one");
    velmor_jit_upsert_string_literal(kBase + 7, "two");
    // Empties the whole table, including ids that other tests stored, so no test may depend on a
    // literal left by another.
    velmor_jit_clear_string_literal_table();
    EXPECT_EQ(vd::copy_literal(kBase + 6), std::nullopt);
    EXPECT_EQ(vd::copy_literal(kBase + 7), std::nullopt);
    velmor_jit_upsert_string_literal(kBase + 6, "again");
    EXPECT_EQ(vd::copy_literal(kBase + 6), "again");
}

}  // namespace
