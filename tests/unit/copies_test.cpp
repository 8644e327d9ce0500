/*
 * Builds arrays in host memory or as unbound elements, runs the block copy entry points on them
 * and checks the destination, by element loads or in the host memory itself. Ids come from the
 * shared counter g_next and are not handed back, so a test does not meet elements left by an
 * earlier one here. No test removes a binding, which is why bound memory is either static or
 * allocated and left in place. The table test covers ranges and narrowing; the later tests take
 * overlap, index saturation, literal sources and the memory just past a binding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3D000000;
// Post-incremented wherever an array or literal needs an id. Reusing an id would mix old elements
// or bindings into the next case.
int32_t g_next = kBase;

// host_i32 and host_u8 are bound to memory allocated here; unbound has no binding, and its
// elements exist only through stores.
enum class Storage { host_i32, host_u8, unbound };

// A fresh plain array of the given storage holding `values`.
int32_t make_array(Storage s, const std::vector<int32_t>& values, size_t capacity = 0) {
    // Storage kind decides how the values get in: bound arrays are filled before registration,
    // unbound ones through the store call.
    int32_t id = g_next++;
    // Raises a too small capacity, so the fill loops below cannot run past the allocation. With
    // the default 0 the array is exactly as long as its values.
    if (capacity < values.size()) capacity = values.size();
    if (s == Storage::host_i32) {
        // The trailing () zeroes the memory, so elements beyond the given values read 0. It is not
        // freed, because the binding made below keeps pointing at it.
        auto* mem = new int32_t[capacity]();
        for (size_t i = 0; i < values.size(); ++i) mem[i] = values[i];
        velmor_jit_register_global_i32_array(id, 0, mem, static_cast<int32_t>(capacity));
    } else if (s == Storage::host_u8) {
        auto* mem = new uint8_t[capacity]();
        for (size_t i = 0; i < values.size(); ++i) mem[i] = static_cast<uint8_t>(values[i]);
        velmor_jit_register_global_u8_array(id, 0, mem, static_cast<int32_t>(capacity));
    } else {
        // Capacity plays no part here: an unbound array has no count, and an empty values list
        // stores nothing at all.
        for (size_t i = 0; i < values.size(); ++i) velmor_jit_global_i32_array_store(id, 0, static_cast<int32_t>(i), values[i]);
    }
    return id;
}

// Goes through the i32 load whatever the storage is, so u8 elements come back zero-extended and
// positions that hold nothing come back as 0.
std::vector<int32_t> read(int32_t id, int32_t start, int32_t n) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(velmor_jit_global_i32_array_load(id, 0, start + i));
    return out;
}

using CopyFn = void (*)(int32_t, int32_t, int32_t, int32_t, int32_t);

// One copy and its expected result. dst_capacity is ignored for an unbound destination, and a want
// longer than what was written also checks the zeros behind it.
struct CopyCase {
    const char* name;
    Storage src_storage, dst_storage;
    std::vector<int32_t> src;
    size_t dst_capacity;
    int32_t dst_start, src_start, count;
    std::vector<int32_t> want;  // destination elements 0..want.size()-1 afterwards
};

// Source positions outside the source read as 0, while destination positions outside a binding are
// dropped. With destination start -1 and values 1, 2, 3, the 1 falls at index -1 and is lost, 2
// and 3 land at 0 and 1, and index 2 keeps its 9.
TEST(Copies, I32CopyCases) {
    // Host destinations start filled with 9, so untouched positions show.
    const CopyCase cases[] = {
        {"plain", Storage::host_i32, Storage::host_i32, {1, 2, 3}, 5, 1, 0, 3, {9, 1, 2, 3, 9}},
        {"negative source start", Storage::host_i32, Storage::host_i32, {7, 8, 9}, 4, 0, -2, 4, {0, 0, 7, 8}},
        {"source past its end", Storage::host_i32, Storage::unbound, {5, 6}, 0, 0, 1, 3, {6, 0, 0}},
        {"both bound, source past its end", Storage::host_i32, Storage::host_i32, {5, 6}, 4, 1, 1, 3, {9, 6, 0, 0}},
        {"both bound, disjoint stretches", Storage::host_i32, Storage::host_i32, {5, 6}, 3, 0, 5, 2, {0, 0, 9}},
        {"destination too short drops", Storage::unbound, Storage::host_i32, {1, 2, 3, 4}, 2, 1, 0, 4, {9, 1}},
        {"negative destination start", Storage::host_i32, Storage::host_i32, {1, 2, 3}, 3, -1, 0, 3, {2, 3, 9}},
        {"into u8 truncates", Storage::host_i32, Storage::host_u8, {300, -1, 200}, 3, 0, 0, 3, {44, 255, 200}},
        {"count 0", Storage::host_i32, Storage::host_i32, {1}, 1, 0, 0, 0, {9}},
        {"negative count", Storage::host_i32, Storage::host_i32, {1}, 1, 0, 0, -3, {9}},
    };
    // Both entry points must give the same results for the whole table, so a case added here is
    // checked against each of them.
    for (CopyFn fn : {&velmor_jit_sys_memcpy_i32, &velmor_jit_sys_memmove_i32}) {
        for (const CopyCase& c : cases) {
            int32_t src = make_array(c.src_storage, c.src);
            // Left empty for an unbound destination: storing the 9s would create elements there,
            // and the zeros expected past the source's end would no longer start from an untouched
            // array.
            std::vector<int32_t> fill(c.dst_storage == Storage::unbound ? 0 : c.dst_capacity, 9);
            int32_t dst = make_array(c.dst_storage, fill, c.dst_capacity);
            fn(dst, c.dst_start, src, c.src_start, c.count);
            EXPECT_EQ(read(dst, 0, static_cast<int32_t>(c.want.size())), c.want) << c.name;
        }
    }
}

// The memcpy entry point is held to the same overlap rule as memmove. A plain ascending element
// loop would read back its own writes and leave 1, 1, 1, 1, 1.
TEST(Copies, OverlapWithinOneArray) {
    for (Storage s : {Storage::host_i32, Storage::unbound}) {
        for (CopyFn fn : {&velmor_jit_sys_memcpy_i32, &velmor_jit_sys_memmove_i32}) {
            int32_t id = make_array(s, {1, 2, 3, 4, 5});
            // Elements 0 to 3 move up by one, so the old values 1, 2, 3, 4 must land at 1 to 4 and
            // the 5 is overwritten.
            fn(id, 1, id, 0, 4);
            EXPECT_EQ(read(id, 0, 5), (std::vector<int32_t>{1, 1, 2, 3, 4}));
        }
    }
}

// Destination indices stop at INT32_MAX instead of wrapping to negative ones. From INT32_MAX - 1,
// the 10 goes there, the 20 goes to INT32_MAX, and the 30 is clamped to INT32_MAX too and replaces
// the 20.
TEST(Copies, SaturatingDestinationIntoUnboundArray) {
    int32_t src = make_array(Storage::host_i32, {10, 20, 30});
    int32_t dst = g_next++;
    velmor_jit_sys_memcpy_i32(dst, INT32_MAX - 1, src, 0, 3);
    EXPECT_EQ(velmor_jit_global_i32_array_load(dst, 0, INT32_MAX - 1), 10);
    EXPECT_EQ(velmor_jit_global_i32_array_load(dst, 0, INT32_MAX), 30);
}

TEST(Copies, F32CopyKeepsBitsAndZeroFills) {
    int32_t src = g_next++, dst = g_next++;
    velmor_jit_global_f32_array_store(src, 0, 0, -0.0f);
    velmor_jit_global_f32_array_store(src, 0, 1, 2.5f);
    // Static because the binding outlives the test body. The 9s make an element that was skipped
    // differ from one that was zero-filled.
    static float host[4] = {9, 9, 9, 9};
    velmor_jit_register_global_f32_array(dst, 0, host, 4);
    // Count 3 reaches source index 2, which was never stored, so host[3] must turn from 9 into 0.
    velmor_jit_sys_memmove_f32(dst, 1, src, 0, 3);
    EXPECT_EQ(host[0], 9.0f);
    // -0.0f compares equal to 0.0f, so only the sign bit shows that the value was carried over
    // unchanged.
    EXPECT_TRUE(std::signbit(host[1]));
    EXPECT_EQ(host[2], 2.5f);
    EXPECT_EQ(host[3], 0.0f);
}

TEST(Copies, U8FromLiteralArrayOrU16) {
    // A literal of 3 bytes copied with count 5: the bytes, then zeros.
    int32_t lit = g_next++;
    velmor_jit_upsert_string_literal(lit, "\xC3\xA9z");
    int32_t dst = make_array(Storage::host_i32, {}, 6);
    // The sixth element lies beyond the count and reads 0 from the zeroed allocation.
    velmor_jit_sys_memcpy_u8(dst, 0, lit, 0, 5);
    EXPECT_EQ(read(dst, 0, 6), (std::vector<int32_t>{0xC3, 0xA9, 'z', 0, 0, 0}));
    // Saturating source start on the literal path reads zeros.
    int32_t dst2 = make_array(Storage::host_u8, {}, 2);
    // The second source index would be INT32_MAX + 1; wrapped to a negative or small index it
    // could hit the literal's bytes.
    velmor_jit_sys_memmove_u8(dst2, 0, lit, INT32_MAX, 2);
    EXPECT_EQ(read(dst2, 0, 2), (std::vector<int32_t>{0, 0}));

    // An id that is both an array and a literal: the array is the source.
    int32_t both = make_array(Storage::unbound, {1, 2});
    velmor_jit_upsert_string_literal(both, "xy");
    int32_t dst3 = g_next++;
    // The literal holds 'x' and 'y', so reading 1 and 2 shows which source was taken.
    velmor_jit_sys_memcpy_u8(dst3, 0, both, 0, 2);
    EXPECT_EQ(read(dst3, 0, 2), (std::vector<int32_t>{1, 2}));

    // A u16 array (not an array for the existence test) and no literal: the
    // elements still come through the i32 loads.
    int32_t u16 = g_next++;
    static uint16_t mem[2] = {1000, 65535};
    velmor_jit_register_global_u16_array(u16, 0, mem, 2);
    int32_t dst4 = g_next++;
    // The destination is unbound and keeps full i32 values, so 1000 and 65535 arrive uncut
    // although this is the u8 entry point. Narrowing comes from the destination's storage, not
    // from the copy.
    velmor_jit_sys_memcpy_u8(dst4, 0, u16, 0, 2);
    EXPECT_EQ(read(dst4, 0, 2), (std::vector<int32_t>{1000, 65535}));

    // An i32 value 300 into a u8 destination leaves 44; a byte 200 stays 200.
    int32_t src5 = make_array(Storage::host_i32, {300, 200});
    int32_t dst5 = make_array(Storage::host_u8, {}, 2);
    velmor_jit_sys_memcpy_u8(dst5, 0, src5, 0, 2);
    EXPECT_EQ(read(dst5, 0, 2), (std::vector<int32_t>{44, 200}));
}

// Runs that end past a bound destination: the elements up to its count are
// written, and the host memory right after it (canaries) is left alone, on
// each path: between two bindings, from unbound elements, from a literal.
TEST(Copies, RunsPastTheDestinationLeaveTheMemoryAfterItAlone) {
    // The bindings cover kCount elements while each host array has two more, so a write past the
    // binding hits a canary instead of unrelated memory.
    constexpr int32_t kCount = 4;
    static int32_t words[kCount + 2] = {0, 0, 0, 0, -7, -7};
    static uint8_t bytes[kCount + 2] = {0, 0, 0, 0, 0xEE, 0xEE};
    static uint16_t halves[kCount + 2] = {0, 0, 0, 0, 0xEEEE, 0xEEEE};
    static float floats[kCount + 2] = {0, 0, 0, 0, -7.0f, -7.0f};
    const int32_t w = g_next++, b = g_next++, hw = g_next++, f = g_next++;
    velmor_jit_register_global_i32_array(w, 0, words, kCount);
    velmor_jit_register_global_u8_array(b, 0, bytes, kCount);
    velmor_jit_register_global_u16_array(hw, 0, halves, kCount);
    velmor_jit_register_global_f32_array(f, 0, floats, kCount);
    // The sources have eight elements, more than any run reads, so each overrun is on the
    // destination side alone.
    const int32_t bound = make_array(Storage::host_i32, {1, 2, 3, 4, 5, 6, 7, 8});
    const int32_t unbound = make_array(Storage::unbound, {1, 2, 3, 4, 5, 6, 7, 8});
    const int32_t lit = g_next++;
    velmor_jit_upsert_string_literal(lit, "\x01\x02\x03\x04\x05\x06\x07\x08");
    const int32_t fsrc = g_next++;
    for (int32_t i = 0; i < 8; ++i) velmor_jit_global_f32_array_store(fsrc, 0, i, static_cast<float>(i + 1));

    const struct {
        const char* name;
        CopyFn copy;
        int32_t dst, src;
    } cases[] = {
        {"i32 between bindings", velmor_jit_sys_memcpy_i32, w, bound},
        {"i32 from unbound", velmor_jit_sys_memmove_i32, w, unbound},
        {"u8 from a literal", velmor_jit_sys_memcpy_u8, b, lit},
        {"u16 from an array", velmor_jit_sys_memcpy_u8, hw, unbound},
        {"f32 from unbound", velmor_jit_sys_memcpy_f32, f, fsrc},
    };
    for (const auto& c : cases) {
        // Six elements from destination index 2 aim at indices 2 to 7. Only 2 and 3 are inside the
        // count of 4; the runs for 4 and 5 would hit the canaries.
        c.copy(c.dst, 2, c.src, 0, 6);
        // The f32 destination has to be read by the f32 load. Index 3 receives source element 1,
        // which is 2 in every source, so the check also shows that the part in range was written.
        if (c.copy == velmor_jit_sys_memcpy_f32) {
            EXPECT_EQ(velmor_jit_global_f32_array_load(c.dst, 0, 3), 2.0f) << c.name;
        } else {
            EXPECT_EQ(velmor_jit_global_i32_array_load(c.dst, 0, 3), 2) << c.name;
        }
    }
    EXPECT_EQ(words[kCount], -7);
    EXPECT_EQ(words[kCount + 1], -7);
    EXPECT_EQ(bytes[kCount], 0xEE);
    EXPECT_EQ(bytes[kCount + 1], 0xEE);
    EXPECT_EQ(halves[kCount], 0xEEEE);
    EXPECT_EQ(halves[kCount + 1], 0xEEEE);
    EXPECT_EQ(floats[kCount], -7.0f);
    EXPECT_EQ(floats[kCount + 1], -7.0f);
    // Between two f32 bindings too.
    static float fsource[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t fbound = g_next++;
    velmor_jit_register_global_f32_array(fbound, 0, fsource, 8);
    // Clears what the earlier f32 case wrote; otherwise floats[3] would already be 2 and the check
    // below would pass without a copy.
    floats[2] = floats[3] = 0.0f;
    velmor_jit_sys_memcpy_f32(f, 2, fbound, 0, 6);
    EXPECT_EQ(floats[3], 2.0f);
    EXPECT_EQ(floats[kCount], -7.0f);
    EXPECT_EQ(floats[kCount + 1], -7.0f);
}

}  // namespace
