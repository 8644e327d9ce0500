#include <gtest/gtest.h>

#include "core/fnv.h"
#include "strings/text_handles.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3B000000;

void set_length(int32_t handle, int32_t n) { velmor_jit_collection_i32_store(handle, 1, n); }

void fill_buffer(int32_t handle, std::initializer_list<int32_t> bytes) {
    int32_t i = 0;
    for (int32_t b : bytes) velmor_jit_global_i32_array_store(handle, 0, i++, b);
}

TEST(TextHandles, LiteralResolvesToItsBytes) {
    velmor_jit_upsert_string_literal(kBase + 12, "hello");
    EXPECT_EQ(vd::resolve_text_handle(kBase + 12).value_or("?"), "hello");
    vd::CString c = vd::text_handle_to_c_string(kBase + 12);
    ASSERT_TRUE(c.ok);
    EXPECT_STREQ(c.c_str(), "hello");
}

TEST(TextHandles, BufferResolvesThroughLengthAndElements) {
    fill_buffer(kBase + 40, {104, 105});
    set_length(kBase + 40, 2);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 40).value_or("?"), "hi");

    // Elements past what was stored read as 0: an interior NUL for C.
    fill_buffer(kBase + 41, {104, 105});
    set_length(kBase + 41, 4);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 41).value_or("?"), std::string("hi\0\0", 4));
    vd::CString c = vd::text_handle_to_c_string(kBase + 41);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.failure, "string contains interior NUL byte; cannot pass to C runtime");
}

TEST(TextHandles, EmptyBufferIsTextNotAbsence) {
    fill_buffer(kBase + 42, {65});
    set_length(kBase + 42, 0);
    ASSERT_TRUE(vd::resolve_text_handle(kBase + 42).has_value());
    EXPECT_EQ(*vd::resolve_text_handle(kBase + 42), "");
    vd::CString c = vd::text_handle_to_c_string(kBase + 42);
    ASSERT_TRUE(c.ok);
    EXPECT_STREQ(c.c_str(), "");
}

TEST(TextHandles, UnusableBufferFallsBackToLiteral) {
    struct Case {
        int32_t handle;
        int32_t bad;
        bool literal;
    } cases[] = {{kBase + 50, 300, true}, {kBase + 51, -1, true}, {kBase + 52, 256, false}};
    for (const Case& c : cases) {
        fill_buffer(c.handle, {104, c.bad});
        set_length(c.handle, 2);
        if (c.literal) velmor_jit_upsert_string_literal(c.handle, "lit");
        std::optional<std::string> t = vd::resolve_text_handle(c.handle);
        if (c.literal) {
            EXPECT_EQ(t.value_or("?"), "lit") << c.bad;
        } else {
            EXPECT_FALSE(t.has_value()) << c.bad;
        }
    }
    // A negative length leaves the buffer path too.
    fill_buffer(kBase + 53, {104});
    set_length(kBase + 53, -1);
    velmor_jit_upsert_string_literal(kBase + 53, "neg");
    EXPECT_EQ(vd::resolve_text_handle(kBase + 53).value_or("?"), "neg");
}

TEST(TextHandles, BufferWinsOverLiteralAndBytesPassUnchecked) {
    velmor_jit_upsert_string_literal(kBase + 60, "literal");
    fill_buffer(kBase + 60, {0xC3, 0x28});
    set_length(kBase + 60, 2);
    vd::CString c = vd::text_handle_to_c_string(kBase + 60);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.text, "\xC3\x28");
}

TEST(TextHandles, U8AndU16BuffersAndMaxLengthMarker) {
    static uint8_t u8[3] = {'a', 'b', 'c'};
    velmor_jit_register_global_u8_array(kBase + 70, 0, u8, 3);
    set_length(kBase + 70, 3);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 70).value_or("?"), "abc");
    // A u16 array is no array for the existence test unless .max_length exists.
    static uint16_t u16[2] = {'x', 'y'};
    velmor_jit_register_global_u16_array(kBase + 71, 0, u16, 2);
    set_length(kBase + 71, 2);
    EXPECT_FALSE(vd::resolve_text_handle(kBase + 71).has_value());
    velmor_jit_collection_i32_store(kBase + 71, 2, 2);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 71).value_or("?"), "xy");
}

TEST(TextHandles, MissingHandleText) {
    vd::CString c = vd::text_handle_to_c_string(kBase + 99);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.failure, "missing jit text handle for id=" + std::to_string(kBase + 99) +
                             " (neither literal nor utf8 buffer)");
    EXPECT_EQ(vd::text_handle_to_c_string(-5).failure,
              "missing jit text handle for id=-5 (neither literal nor utf8 buffer)");
}

TEST(TextHandles, LongBufferAcrossBlocks) {
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        int32_t b = 'a' + i % 26;
        velmor_jit_global_i32_array_store(kBase + 80, 0, i, b);
        want.push_back(static_cast<char>(b));
    }
    set_length(kBase + 80, 3000);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 80).value_or("?"), want);
    velmor_jit_global_i32_array_store(kBase + 80, 0, 2500, 999);
    velmor_jit_upsert_string_literal(kBase + 80, "fallback");
    EXPECT_EQ(vd::resolve_text_handle(kBase + 80).value_or("?"), "fallback");
}

}  // namespace
