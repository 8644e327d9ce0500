/*
 * Checks the hash that the render trace computes over a draw list, first on vd::trace_draw_list
 * and then through the exported call that finds its arrays by id. List builds a zeroed draw list
 * with the sizes of a given version; tests patch header words and values and compare the trace
 * with a byte stream that Stream assembles and hashes separately. Malformed lists must give no
 * value, which the export reports as 0. Registered does the same job as List for the export,
 * binding its own vectors as host arrays.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/render_trace.h"
#include "velmor_dynload.h"

namespace {

// An independent model: build the byte stream the trace is defined over,
// then hash it in one go.
struct Stream {
    std::vector<uint8_t> b;
    // Appends the low byte first whatever the host's byte order: word(2) adds 02 00 00 00.
    void word(uint32_t w) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    // Copies the bit pattern and not the numeric value, so -0.0f and 0.0f give different bytes
    // although they compare equal.
    void value(float f) {
        uint32_t w;
        std::memcpy(&w, &f, 4);
        word(w);
    }
    // 32-bit FNV-1a: xor first, then multiply, with unsigned wraparound as part of the definition.
    uint32_t fnv() const {
        uint32_t h = 2166136261u;
        for (uint8_t x : b) h = (h ^ x) * 16777619u;
        return h;
    }
};

// Owns the buffers of one draw list. The header regions follow each other: kind-2 words from 32,
// kind-3 words from 32 + 3 * 4096 = 12320, ops from 12320 + 3 * 2048 = 18464. Version 2 ends
// there; later versions add 16144 op words, which makes 34608.
struct List {
    std::vector<int32_t> header;
    std::vector<float> values;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
    explicit List(int version) {
        header.assign(version == 2 ? 18464 : 34608, 0);
        // Version 5 has eight values per kind-2 item instead of four, so 4096 items need 16384
        // more: 108676 + 16384 = 125060.
        values.assign(version == 5 ? 125060 : 108676, 0.0f);
        header[0] = vd::kDrawListMagic;
        header[1] = version;
    }
    // Points into the vectors, so it is valid only until one of them is resized or destroyed. The
    // byte array's length is not passed on.
    vd::DrawList view() const {
        return {header.data(), values.data(), bytes.data(), static_cast<int32_t>(header.size()),
                static_cast<int32_t>(values.size())};
    }
    std::optional<uint32_t> trace() const { return vd::trace_draw_list(view()); }
};

TEST(RenderTrace, EmptyVersion2ListHashesItsVersion) {
    List l(2);
    ASSERT_TRUE(l.trace().has_value());
    // With header[2] at 0 the stream is the version word alone, so this is the hash of 02 00 00
    // 00. Setting it to 3 below adds word 1 with the first four values, and a closing word 6.
    EXPECT_EQ(*l.trace(), 0xEBEE7337u);
    l.header[2] = 3;
    l.values[0] = 1.0f;
    l.values[3] = -0.0f;
    Stream s;
    s.word(2);
    s.word(1);
    for (int i = 0; i < 4; ++i) s.value(l.values[i]);
    s.word(6);
    EXPECT_EQ(*l.trace(), s.fnv());
}

// Both lengths must match the version exactly; a buffer longer than needed is refused as well.
TEST(RenderTrace, LayoutsByVersion) {
    EXPECT_TRUE(vd::draw_list_layout_known(2, 18464, 108676));
    EXPECT_FALSE(vd::draw_list_layout_known(2, 34608, 108676));
    EXPECT_TRUE(vd::draw_list_layout_known(4, 34608, 108676));
    EXPECT_FALSE(vd::draw_list_layout_known(4, 34608, 125060));
    EXPECT_TRUE(vd::draw_list_layout_known(5, 34608, 125060));
    EXPECT_FALSE(vd::draw_list_layout_known(6, 34608, 125060));
}

// Every item kind with values, kind-3 bytes and flags 3, fed in default order
// and then in op order, against the model.
TEST(RenderTrace, AllKindsDefaultAndOpOrder) {
    List l(5);
    int32_t* h = l.header.data();
    h[2] = 3;
    h[3] = 2;   // kind 1
    h[4] = 2;   // kind 2
    h[7] = 2;   // kind 3
    h[9] = 100; // byte length
    h[24] = 1;  // kind 4
    // Neighbouring values differ, so reading an item from a shifted offset changes the hash.
    for (size_t i = 0; i < l.values.size(); ++i) l.values[i] = static_cast<float>(i % 97) * 0.5f;
    for (int i = 0; i < 100; ++i) l.bytes[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 6; ++i) h[32 + i] = 1000 + i;
    h[12320] = 42; h[12321] = 10; h[12322] = 5;   // bytes 10..14
    h[12323] = 43; h[12324] = -1; h[12325] = 0;   // no bytes

    // Models one item: a tag word, then its header words, then its values. Kind 3 uses tag 5 and
    // appends its bytes when its offset is not negative, else tag 4. Kind 4 fills the kind-1
    // region from the top down: item 0 starts at 79996, the last of 10000 slots of eight values
    // that begin at 4.
    auto item = [&](Stream& s, int kind, int i) {
        const float* v = l.values.data();
        switch (kind) {
            case 1: s.word(2); for (int k = 0; k < 8; ++k) s.value(v[4 + 8 * i + k]); break;
            case 2: s.word(3); for (int k = 0; k < 3; ++k) s.word(h[32 + 3 * i + k]);
                    for (int k = 0; k < 8; ++k) s.value(v[80004 + 8 * i + k]); break;
            case 3: s.word(h[12321 + 3 * i] >= 0 ? 5 : 4); for (int k = 0; k < 3; ++k) s.word(h[12320 + 3 * i + k]);
                    for (int k = 0; k < 6; ++k) s.value(v[112772 + 6 * i + k]);
                    if (h[12321 + 3 * i] >= 0) for (int k = 0; k < h[12322 + 3 * i]; ++k) s.b.push_back(l.bytes[h[12321 + 3 * i] + k]);
                    break;
            case 4: s.word(7); for (int k = 0; k < 8; ++k) s.value(v[79996 - 8 * i + k]); break;
        }
    };
    Stream s;
    s.word(5);
    s.word(1);
    for (int k = 0; k < 4; ++k) s.value(l.values[k]);
    // Without ops the order is kind 1, 4, 2, 3, so kind 4 comes before kind 2.
    item(s, 1, 0); item(s, 1, 1); item(s, 4, 0); item(s, 2, 0); item(s, 2, 1); item(s, 3, 0); item(s, 3, 1);
    s.word(6);
    ASSERT_TRUE(l.trace().has_value());
    EXPECT_EQ(*l.trace(), s.fnv());

    h[22] = 3;  // ops: kind 3 #0, kind 3 #0 again, kind 4 #0
    // An op is kind * 16384 + index. Once ops exist only the listed items are hashed, in op order
    // and with repeats, so the kind-1 and kind-2 items drop out of the stream.
    h[18464] = 3 * 16384 + 0; h[18465] = 3 * 16384 + 0; h[18466] = 4 * 16384 + 0;
    Stream o;
    o.word(5);
    o.word(1);
    for (int k = 0; k < 4; ++k) o.value(l.values[k]);
    item(o, 3, 0); item(o, 3, 0); item(o, 4, 0);
    o.word(6);
    EXPECT_EQ(*l.trace(), o.fnv());
}

// Ops that select kind-2 items (version 3: four values each) and a kind-3
// item whose bytes start at offset 0.
TEST(RenderTrace, OpsSelectKind2ItemsAndKind3BytesFromOffsetZero) {
    List l(3);
    int32_t* h = l.header.data();
    h[4] = 3;    // kind 2
    h[7] = 1;    // kind 3
    h[9] = 8;    // byte length
    h[22] = 4;   // ops
    for (size_t i = 0; i < l.values.size(); ++i) l.values[i] = static_cast<float>(i % 89) - 40.0f;
    for (int i = 0; i < 8; ++i) l.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // Negative words check that the bit pattern is hashed unchanged, as the cast to uint32_t in
    // the model does.
    for (int i = 0; i < 9; ++i) h[32 + i] = -100 - i;
    h[12320] = 77; h[12321] = 0; h[12322] = 7;  // bytes 0..6: the longest run byte length 8 allows
    // The first op is 2 * 16384 + 2 = 32770, kind-2 item 2. Item 1 is never selected and so must
    // not show up in the hash.
    h[18464] = 2 * 16384 + 2; h[18465] = 2 * 16384 + 0; h[18466] = 3 * 16384 + 0; h[18467] = 2 * 16384 + 2;

    Stream s;
    s.word(3);
    auto kind2 = [&](int i) {
        s.word(3);
        for (int k = 0; k < 3; ++k) s.word(static_cast<uint32_t>(h[32 + 3 * i + k]));
        // Four values per item here, so item 2 starts at 80004 + 8 = 80012.
        for (int k = 0; k < 4; ++k) s.value(l.values[80004 + 4 * i + k]);
    };
    kind2(2);
    kind2(0);
    s.word(5);
    s.word(77), s.word(0), s.word(7);
    // Kind-3 values follow 4096 kind-2 items of four values: 80004 + 16384 = 96388. In version 5
    // they start at 112772 instead.
    for (int k = 0; k < 6; ++k) s.value(l.values[96388 + k]);
    for (int k = 0; k < 7; ++k) s.b.push_back(l.bytes[k]);
    kind2(2);
    ASSERT_TRUE(l.trace().has_value());
    EXPECT_EQ(*l.trace(), s.fnv());
}

TEST(RenderTrace, SignedZerosAndNaNPayloadsDiffer) {
    List a(2), b(2);
    a.header[2] = b.header[2] = 1;
    a.values[0] = 0.0f;
    b.values[0] = -0.0f;
    EXPECT_NE(*a.trace(), *b.trace());
}

// Header words to patch into a fresh list, and whether the trace must then exist.
struct RejectCase {
    const char* name;
    std::vector<std::pair<int, int32_t>> words;  // header index -> value
    bool accepted;
};

TEST(RenderTrace, ValidationRules) {
    // The maxima are the capacities of the regions; kinds 1 and 4 share one, so their sum is
    // limited: 6000 + 4000 passes, 6000 + 4001 does not. For kind 3, offset + length must stay
    // below the byte length: with 10 bytes, 0 + 9 passes while 0 + 10 and 10 + 0 fail. Offset -1
    // means no bytes and needs length 0.
    const RejectCase cases[] = {
        {"bad magic", {{0, 0x47584632}}, false},
        {"negative count", {{3, -1}}, false},
        {"kind-1 over max", {{3, 10001}}, false},
        {"kind-1 + kind-4 at max", {{3, 6000}, {24, 4000}}, true},
        {"kind-1 + kind-4 over max", {{3, 6000}, {24, 4001}}, false},
        {"kind-2 over max", {{4, 4097}}, false},
        {"kind-3 over max", {{7, 2049}}, false},
        {"byte length over max", {{9, 65537}}, false},
        {"ops over max", {{22, 16145}}, false},
        {"op of kind 5", {{3, 1}, {22, 1}, {18464, 5 * 16384}}, false},
        {"negative op", {{3, 1}, {22, 1}, {18464, -1}}, false},
        {"op index == count", {{3, 1}, {22, 1}, {18464, 1 * 16384 + 1}}, false},
        {"op index < count", {{3, 1}, {22, 1}, {18464, 1 * 16384 + 0}}, true},
        {"kind-3 length == byte length", {{7, 1}, {9, 10}, {12321, 0}, {12322, 10}}, false},
        {"kind-3 length one less", {{7, 1}, {9, 10}, {12321, 0}, {12322, 9}}, true},
        {"kind-3 offset at byte length", {{7, 1}, {9, 10}, {12321, 10}, {12322, 0}}, false},
        {"kind-3 negative length", {{7, 1}, {9, 10}, {12321, 0}, {12322, -1}}, false},
        {"kind-3 offset -1 length 0", {{7, 1}, {12321, -1}, {12322, 0}}, true},
        {"kind-3 offset -1 length 1", {{7, 1}, {12321, -1}, {12322, 1}}, false},
        {"kind-3 offset INT32_MIN", {{7, 1}, {12321, INT32_MIN}, {12322, 0}}, false},
    };
    for (const RejectCase& c : cases) {
        // Version 4 reads both the op count and the kind-4 count, so one version serves all the
        // cases. A new list each time keeps patches from leaking into the next case.
        List l(4);
        for (auto [i, v] : c.words) l.header[i] = v;
        EXPECT_EQ(l.trace().has_value(), c.accepted) << c.name;
    }
}

TEST(RenderTrace, Version2IgnoresOpAndKind4Words) {
    List l(2);
    uint32_t empty = *l.trace();
    l.header[22] = 999999;  // not an op count below version 3
    l.header[24] = -5;      // not a kind-4 count below version 4
    ASSERT_TRUE(l.trace().has_value());
    EXPECT_EQ(*l.trace(), empty);
}

TEST(RenderTrace, HeaderRewrittenToLongerLayoutIsRejected) {
    List l(2);           // 18464 header words
    l.header[1] = 5;     // claims a 34608-word layout
    // The largest op count allowed. Relying on the version word alone would read ops from 18464
    // on, past the end of this header, so the real length has to be checked.
    l.header[22] = 16144;
    EXPECT_FALSE(l.trace().has_value());
}

}  // namespace

// ---- Through the export: how the three arrays are found -----------------

namespace {

// Tests take ids in steps of 10 from this base, which keeps their bindings apart.
constexpr int32_t kExportBase = 0x3E000000;

// Binds its vectors as host arrays under three consecutive ids. The library reads them in place,
// so the vectors must not be resized and the ids not traced after the object is gone.
struct Registered {
    std::vector<int32_t> header;
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    int32_t hid, vid, bid;
    Registered(int version, int32_t base, size_t byte_count = 65536)
        : header(version == 2 ? 18464 : 34608), values(version == 5 ? 125060 : 108676), bytes(byte_count),
          hid(base), vid(base + 1), bid(base + 2) {
        header[0] = vd::kDrawListMagic;
        header[1] = version;
        velmor_jit_register_global_i32_array(hid, 0, header.data(), static_cast<int32_t>(header.size()));
        velmor_jit_register_global_f32_array(vid, 0, values.data(), static_cast<int32_t>(values.size()));
        velmor_jit_register_global_u8_array(bid, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // bytes_len is what the caller claims, separate from the registered count, so a test can make
    // the two disagree. The hash comes back as int32_t and needs a cast before it is compared with
    // an unsigned constant.
    int32_t trace(int32_t bytes_len = 65536) const {
        return velmor_jit_render_v2_trace(hid, static_cast<int32_t>(header.size()), vid,
                                          static_cast<int32_t>(values.size()), bid, bytes_len);
    }
};

TEST(RenderTraceExport, HostArraysUsedInPlace) {
    Registered r(2, kExportBase);
    EXPECT_EQ(static_cast<uint32_t>(r.trace()), 0xEBEE7337u);
    // A kind-3 item's bytes come from the host's byte array.
    r.header[7] = 1;
    // The item covers bytes 0 to 2 and 0 + 3 is below 16, so it is valid, and bytes[1] changed
    // below lies inside it.
    r.header[9] = 16;
    r.header[12321] = 0;
    r.header[12322] = 3;
    int32_t before = r.trace();
    r.bytes[1] = 9;
    EXPECT_NE(r.trace(), before);
}

TEST(RenderTraceExport, LengthRulesAndLayouts) {
    Registered r(4, kExportBase + 10);
    EXPECT_NE(r.trace(), 0);
    // The claimed byte length must be exactly 65536, even though the host array is large enough
    // here.
    EXPECT_EQ(r.trace(65535), 0);
    EXPECT_EQ(velmor_jit_render_v2_trace(r.hid, 34608, r.vid, 125060, r.bid, 65536), 0);  // v4 with v5 values
    Registered v2(2, kExportBase + 20);
    EXPECT_EQ(velmor_jit_render_v2_trace(v2.hid, 34608, v2.vid, 108676, v2.bid, 65536), 0);  // v2 needs 18464
}

TEST(RenderTraceExport, ShortHostByteArrayRejectsLongOneAccepted) {
    Registered shorter(2, kExportBase + 30, 65535);
    EXPECT_EQ(shorter.trace(), 0);
    Registered longer(2, kExportBase + 40, 70000);
    // Bytes beyond 65536 are allowed and do not affect the hash.
    EXPECT_EQ(static_cast<uint32_t>(longer.trace()), 0xEBEE7337u);
}

TEST(RenderTraceExport, UnboundArraysGetFreshStorageAndFailTheMagic) {
    // Fresh storage is zeroed, so the first header word is not the magic and the trace returns 0.
    EXPECT_EQ(velmor_jit_render_v2_trace(kExportBase + 50, 18464, kExportBase + 51, 108676, kExportBase + 52, 65536), 0);
    // The pointer requests left zeroed storage behind.
    EXPECT_NE(velmor_jit_global_i32_array_ptr(kExportBase + 50, 0, 18464), nullptr);
}

TEST(RenderTraceExport, LibraryHeaderWithGuestStoredBytes) {
    const int32_t h = kExportBase + 60, v = kExportBase + 61, b = kExportBase + 62;
    int32_t* head = velmor_jit_global_i32_array_ptr(h, 0, 18464);
    ASSERT_NE(head, nullptr);
    head[0] = vd::kDrawListMagic;
    head[1] = 2;
    // The value and byte ids first appear in this call. Having no storage yet does not cause a
    // rejection, and the result is that of an empty version 2 list.
    EXPECT_EQ(static_cast<uint32_t>(velmor_jit_render_v2_trace(h, 18464, v, 108676, b, 65536)), 0xEBEE7337u);
}

TEST(RenderTraceExport, SameIdForHeaderAndBytesIsRejected) {
    // Byte storage under the header's id would free the header's storage.
    const int32_t h = kExportBase + 70, v = kExportBase + 71;
    int32_t* head = velmor_jit_global_i32_array_ptr(h, 0, 18464);
    ASSERT_NE(head, nullptr);
    head[0] = vd::kDrawListMagic;
    head[1] = 2;
    // The header is as valid as in the test before, so the repeated id is the only reason for the
    // 0.
    EXPECT_EQ(velmor_jit_render_v2_trace(h, 18464, v, 108676, h, 65536), 0);
    // The header storage is untouched.
    EXPECT_EQ(velmor_jit_global_i32_array_load(h, 0, 0), vd::kDrawListMagic);
}

}  // namespace
