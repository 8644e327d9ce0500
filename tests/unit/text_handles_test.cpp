#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "core/fnv.h"
#include "strings/narrow.h"
#include "strings/text_handles.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3B000000;

// Field 1 holds the text length. It is independent of the elements, so tests can make it shorter
// or longer than what was stored.
void set_length(int32_t handle, int32_t n) { velmor_jit_collection_i32_store(handle, 1, n); }

// Stores elements from index 0 without touching the length, so callers also need set_length. A
// single element is enough to make the array exist.
void fill_buffer(int32_t handle, std::initializer_list<int32_t> bytes) {
    int32_t i = 0;
    for (int32_t b : bytes) velmor_jit_global_i32_array_store(handle, 0, i++, b);
}

TEST(TextHandles, LiteralResolvesToItsBytes) {
    velmor_jit_upsert_string_literal(kBase + 12, "hello");
    // The "?" stands in for a missing text, so a failed lookup shows as a mismatch instead of
    // throwing.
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

    // A length past the elements kept together reads the far ones too.
    fill_buffer(kBase + 43, {104, 105});
    velmor_jit_global_i32_array_store(kBase + 43, 0, 5000, 'z');
    set_length(kBase + 43, 5001);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 43).value_or("?"), "hi" + std::string(4998, '\0') + "z");
}

TEST(TextHandles, EmptyBufferIsTextNotAbsence) {
    // The stored 65 only makes the array exist; with length 0 it is never part of the text.
    fill_buffer(kBase + 42, {65});
    set_length(kBase + 42, 0);
    ASSERT_TRUE(vd::resolve_text_handle(kBase + 42).has_value());
    EXPECT_EQ(*vd::resolve_text_handle(kBase + 42), "");
    vd::CString c = vd::text_handle_to_c_string(kBase + 42);
    ASSERT_TRUE(c.ok);
    EXPECT_STREQ(c.c_str(), "");
}

TEST(TextHandles, UnusableBufferFallsBackToLiteral) {
    // Each bad value lies outside 0 to 255 and follows a good 104, so a partly read "h" must not
    // leak into the result. The case without a literal has nothing to fall back on and yields no
    // text.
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
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so this is invalid UTF-8 and
    // still passes as it is.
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
    // Field 2 is the .max_length marker; once it is stored, the same array and length resolve.
    velmor_jit_collection_i32_store(kBase + 71, 2, 2);
    EXPECT_EQ(vd::resolve_text_handle(kBase + 71).value_or("?"), "xy");
}

TEST(TextHandles, MissingHandleText) {
    vd::CString c = vd::text_handle_to_c_string(kBase + 99);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.failure, "missing jit text handle for id=" + std::to_string(kBase + 99) +
                             " (neither literal nor utf8 buffer)");
    // A negative id is reported like any other missing one, printed with its sign.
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
    // 999 is no byte value. The 2500 good elements before it are discarded, and the literal
    // answers alone.
    velmor_jit_global_i32_array_store(kBase + 80, 0, 2500, 999);
    velmor_jit_upsert_string_literal(kBase + 80, "fallback");
    EXPECT_EQ(vd::resolve_text_handle(kBase + 80).value_or("?"), "fallback");
}

}  // namespace

namespace {

// Letters follow their position, so a shifted, repeated or lost block changes the text.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Texts at the edge of what a C string holds in place, and far past it, by
// either path; a failed buffer's room is reused by the literal after it.
TEST(TextHandles, TextsAroundTheInlineSize) {
    constexpr size_t k = vd::TextBytes::kInline;
    // Lengths just below, at and just above the inline size catch an off-by-one in the room for
    // the terminator.
    const size_t sizes[] = {0, k - 1, k, k + 1, 2 * k + 3, 5000};
    int32_t handle = kBase + 200;
    for (size_t n : sizes) {
        const std::string want = pattern(n);
        for (bool buffer : {true, false}) {
            // A new handle for each case, since a buffer left from the previous one would win over
            // the literal.
            ++handle;
            if (buffer) {
                // One element past the length: the array exists even when n is 0.
                for (size_t i = 0; i <= n; ++i) velmor_jit_global_i32_array_store(handle, 0, int32_t(i), (want + "z")[i]);
                // The extra 'z' at index n lies outside this length; seeing it in the result would
                // mean one element too many was read.
                set_length(handle, int32_t(n));
            } else {
                velmor_jit_upsert_string_literal(handle, want.c_str());
            }
            vd::CString c = vd::text_handle_to_c_string(handle);
            ASSERT_TRUE(c.ok) << n << (buffer ? " buffer" : " literal");
            EXPECT_EQ(c.text.size(), n);
            // Shows that the terminator sits exactly at n, with no NUL before it.
            EXPECT_EQ(std::strlen(c.c_str()), n);
            EXPECT_EQ(std::string(c.c_str()), want);
            EXPECT_EQ(vd::resolve_text_handle(handle).value_or("?"), want);
            // Text held in place lives inside the object, so the moved and copied strings must
            // point at their own bytes, not at the source's.
            vd::CString moved = std::move(c);
            EXPECT_EQ(std::string(moved.c_str()), want) << n;
            const vd::CString copied = moved;
            EXPECT_EQ(std::string(copied.c_str()), want) << n;
        }
    }
    // A long buffer that fails at its last byte, then literals shorter and
    // longer than the room it had made.
    for (size_t lit : {size_t{3}, k + 1, size_t{3000}}) {
        ++handle;
        for (int32_t i = 0; i < 2000; ++i) velmor_jit_global_i32_array_store(handle, 0, i, 'x');
        // Index 1999 is the last one inside the length, so 1999 good bytes are read before the
        // buffer is given up.
        velmor_jit_global_i32_array_store(handle, 0, 1999, 256);
        set_length(handle, 2000);
        velmor_jit_upsert_string_literal(handle, pattern(lit).c_str());
        vd::CString c = vd::text_handle_to_c_string(handle);
        ASSERT_TRUE(c.ok) << lit;
        EXPECT_EQ(std::string(c.c_str()), pattern(lit)) << lit;
    }
    // A host u8 buffer longer than the room made before reading.
    static uint8_t big[100000];
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>('a' + i % 26);
    velmor_jit_register_global_u8_array(++handle, 0, big, int32_t(sizeof big));
    set_length(handle, int32_t(sizeof big));
    vd::CString c = vd::text_handle_to_c_string(handle);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(std::string(c.c_str()), pattern(sizeof big));
    // A failure leaves an empty C string behind.
    ++handle;
    // The NUL is the last of 400 counted bytes. It still fails, because the length makes it part
    // of the text, not its terminator.
    for (int32_t i = 0; i < 400; ++i) velmor_jit_global_i32_array_store(handle, 0, i, i == 399 ? 0 : 'y');
    set_length(handle, 400);
    vd::CString nul = vd::text_handle_to_c_string(handle);
    EXPECT_FALSE(nul.ok);
    // The 399 bytes read before the NUL must not remain visible after the failure.
    EXPECT_STREQ(nul.c_str(), "");
}

}  // namespace

namespace {

struct Outcome {
    std::optional<std::string> text;
    bool ok;
    std::string failure;
    std::string c;
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Outcome& r) {
        return o << (r.text ? "\"" + *r.text + "\"" : "none") << (r.ok ? " ok" : " failed: " + r.failure);
    }
};

Outcome outcome(int32_t handle) {
    vd::CString c = vd::text_handle_to_c_string(handle);
    vd::CString reused;
    vd::text_handle_to_c_string(kBase + 99, reused);  // a failure first: the room is reused
    vd::text_handle_to_c_string(handle, reused);
    EXPECT_EQ(reused.ok, c.ok);
    EXPECT_EQ(reused.failure, c.failure);
    EXPECT_EQ(std::string(reused.c_str()), std::string(c.c_str()));
    // The failure names the id, which differs between the storage kinds.
    std::string failure = c.failure;
    if (size_t at = failure.find(std::to_string(handle)); at != std::string::npos) failure.replace(at, std::to_string(handle).size(), "#");
    return {vd::resolve_text_handle(handle), c.ok, failure, c.c_str()};
}

// Host and provisioned i32 storage are read in place; each answers as the
// same elements stored before any binding do, whatever the length says.
// Puts elements into h's storage of the given kind: 0 stored element by
// element without storage, 1 bound host memory, 2 provisioned.
bool store_elements(int kind, int32_t h, const std::vector<int32_t>& elements) {
    const auto count = static_cast<int32_t>(elements.size());
    if (kind == 0) {
        for (int32_t i = 0; i < count; ++i) velmor_jit_global_i32_array_store(h, 0, i, elements[size_t(i)]);
        return true;
    }
    int32_t* cells = kind == 1 ? new int32_t[elements.size()]  // host memory for the rest of the run
                               : velmor_jit_global_i32_array_ptr(h, 0, count);
    if (cells == nullptr) return false;
    std::memcpy(cells, elements.data(), elements.size() * sizeof(int32_t));
    if (kind == 1) velmor_jit_register_global_i32_array(h, 0, cells, count);
    return true;
}

TEST(TextHandles, BoundAndProvisionedBuffersAnswerAsStoredOnes) {
    struct Case {
        const char* what;
        int32_t count;   // elements the storage has
        int32_t length;  // its .length
        int32_t at, value;  // one element set apart (at < 0: none)
        bool literal;
    } cases[] = {
        {"empty", 4, 0, -1, 0, false},       {"short", 8, 5, -1, 0, false},
        {"whole", 64, 64, -1, 0, false},     {"past the storage", 8, 11, -1, 0, false},
        {"a NUL", 64, 64, 40, 0, false},     {"above a byte", 64, 64, 63, 256, true},
        {"negative", 20, 20, 0, -7, false},  {"negative length", 8, -1, -1, 0, true},
        {"heap sized", 300, 300, -1, 0, false}, {"heap sized, bad last", 300, 300, 299, 1 << 20, true},
        {"odd tail", 37, 37, 36, 0xFF, false},
    };
    int32_t handle = kBase + 1000;
    for (const Case& c : cases) {
        std::vector<int32_t> elements(size_t(c.count));
        for (int32_t i = 0; i < c.count; ++i) elements[size_t(i)] = 'A' + i % 50;
        if (c.at >= 0) elements[size_t(c.at)] = c.value;
        Outcome want;
        for (int kind = 0; kind < 3; ++kind) {
            const int32_t h = ++handle;
            ASSERT_TRUE(store_elements(kind, h, elements));
            set_length(h, c.length);
            if (c.literal) velmor_jit_upsert_string_literal(h, "lit");
            const Outcome got = outcome(h);
            if (kind == 0) {
                want = got;
            } else {
                EXPECT_EQ(got, want) << c.what << (kind == 1 ? " bound" : " provisioned");
            }
        }
    }
}


// Each storage kind against the rule itself on every length up to 80 (the
// vector steps, their tails and the room in place): a length within the
// storage or past it, values past the length out of byte range, and a 0 or
// a value out of range at the first, a middle or the last place, with and
// without a literal to fall back to.
TEST(TextHandles, EveryLengthAnswersAsTheRule) {
    const int32_t odd[] = {0, 256, -1, 0x100FF, INT32_MIN, 0xFF, 0x8000};
    const std::string missing = "missing jit text handle for id=# (neither literal nor utf8 buffer)";
    int32_t handle = kBase + 0x10000;
    int checked = 0;
    for (int32_t length = 0; length <= 80; ++length) {
        struct Case {
            int32_t count, at, value;
        };
        std::vector<Case> cases = {{std::max(length, 1), -1, 0}, {length + 5, -1, 0}};
        if (length > 3) cases.push_back({length - 3, -1, 0});
        for (int32_t at : {0, length / 2, length - 1}) {
            for (int32_t v : odd) {
                if (at >= 0 && at < length) cases.push_back({length, at, v});
            }
        }
        for (size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            std::vector<int32_t> elements(size_t(c.count));
            for (int32_t i = 0; i < c.count; ++i) elements[size_t(i)] = i < length ? 1 + (i * 37 + length) % 255 : 300;
            if (c.at >= 0) elements[size_t(c.at)] = c.value;
            const bool literal = k % 2 == 1;
            // The rule: elements past the storage read as 0.
            std::vector<int32_t> values(size_t(length), 0);
            std::copy_n(elements.begin(), std::min(c.count, length), values.begin());
            std::string bytes(size_t(length), '\0');
            const vd::Narrowed rule = vd::narrow_to_bytes_scalar(values.data(), values.size(), bytes.data());
            Outcome want;
            if (!rule.in_range) {
                want = literal ? Outcome{"lit", true, "", "lit"} : Outcome{std::nullopt, false, missing, ""};
            } else if (rule.has_nul) {
                want = {bytes, false, "string contains interior NUL byte; cannot pass to C runtime", ""};
            } else {
                want = {bytes, true, "", bytes};
            }
            for (int kind = 0; kind < 3; ++kind) {
                const int32_t h = ++handle;
                ASSERT_TRUE(store_elements(kind, h, elements));
                set_length(h, length);
                if (literal) velmor_jit_upsert_string_literal(h, "lit");
                ASSERT_EQ(outcome(h), want) << "length " << length << " count " << c.count << " at " << c.at << " value "
                                            << c.value << " kind " << kind;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 81 * 3);
}

// Without a .length global the literal's length is the buffer's, as the
// collection load answers.
TEST(TextHandles, LiteralLengthServesABufferWithoutLength) {
    static int32_t cells[8] = {'b', 'u', 'f', 'f', 'e', 'r', 's', '!'};
    const int32_t bound = kBase + 0x20001, stored = kBase + 0x20002;
    velmor_jit_register_global_i32_array(bound, 0, cells, 8);
    for (int32_t i = 0; i < 8; ++i) velmor_jit_global_i32_array_store(stored, 0, i, cells[i]);
    for (int32_t h : {bound, stored}) {
        velmor_jit_upsert_string_literal(h, "lit");
        ASSERT_EQ(velmor_jit_collection_i32_load(h, 1), 3);
        EXPECT_EQ(outcome(h), (Outcome{"buf", true, "", "buf"})) << h;
    }
}

}  // namespace
