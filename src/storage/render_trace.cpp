#include "storage/render_trace.h"

#include <cstring>

#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/arrays.h"
#include "storage/elements.h"
#include "storage/provision.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

constexpr int32_t kMaxKind1 = 10000, kMaxKind2 = 4096, kMaxKind3 = 2048, kMaxOps = 16144;
constexpr int32_t kKind2Header = 32, kKind3Header = 12320, kOpsHeader = 18464;
constexpr int32_t kKind1Values = 4, kKind4Top = 79996, kKind2Values = 80004;

struct Counts {
    int32_t version, flags, kind1, kind2, kind3, byte_len, ops, kind4;
};

// The FNV-1a state as the stream is fed.
struct Hasher {
    uint32_t h = kFnvOffsetBasis;
    void byte(uint8_t b) { h = (h ^ b) * kFnvPrime; }
    void word(uint32_t w) {
        byte(static_cast<uint8_t>(w));
        byte(static_cast<uint8_t>(w >> 8));
        byte(static_cast<uint8_t>(w >> 16));
        byte(static_cast<uint8_t>(w >> 24));
    }
    void words(const int32_t* p, int n) {
        for (int i = 0; i < n; ++i) word(static_cast<uint32_t>(p[i]));
    }
    void values(const float* p, int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &p[i], 4);
            word(bits);
        }
    }
    void bytes(const uint8_t* p, int32_t n) {
        uint32_t x = h;
        for (int32_t i = 0; i < n; ++i) x = (x ^ p[i]) * kFnvPrime;
        h = x;
    }
};

int32_t kind2_width(int32_t version) { return version == 5 ? 8 : 4; }
int32_t kind3_values(int32_t version) { return version == 5 ? 112772 : 96388; }

// A header word that bounds later reads (version, counts, offsets, lengths,
// ops): loaded once, as one access the compiler cannot repeat, and only the
// loaded value is checked and used. The guest may rewrite the header while
// the trace runs; then the trace is some value, but no read leaves the
// arrays.
int32_t word_once(const int32_t* hd, int32_t at) { return read_element(hd, static_cast<uint64_t>(at)); }

// The counts under c.version, which the caller has read and checked.
bool valid_counts(const int32_t* hd, Counts& c) {
    c.flags = word_once(hd, 2);
    c.kind1 = word_once(hd, 3);
    c.kind2 = word_once(hd, 4);
    c.kind3 = word_once(hd, 7);
    c.byte_len = word_once(hd, 9);
    c.ops = c.version >= 3 ? word_once(hd, 22) : 0;
    c.kind4 = c.version >= 4 ? word_once(hd, 24) : 0;
    if (c.kind1 < 0 || c.kind2 < 0 || c.kind3 < 0 || c.byte_len < 0 || c.ops < 0 || c.kind4 < 0) return false;
    return c.kind1 <= kMaxKind1 && c.kind4 <= kMaxKind1 - c.kind1 && c.kind2 <= kMaxKind2 && c.kind3 <= kMaxKind3 &&
           c.byte_len <= kDrawListBytes && c.ops <= kMaxOps;
}

// Whether the kind-3 item's bytes lie within the first byte_len bytes.
bool kind3_bytes_fit(int32_t offset, int32_t length, int32_t byte_len) {
    return length > 0 && offset >= 0 && offset < byte_len && length < byte_len - offset;
}

// Every item is checked up front, fed or not; feeding reads the words again
// and checks its own reading.
bool valid_kind3(const int32_t* hd, const Counts& c) {
    for (int32_t i = 0; i < c.kind3; ++i) {
        const int32_t offset = word_once(hd, kKind3Header + 3 * i + 1), length = word_once(hd, kKind3Header + 3 * i + 2);
        if (offset >= 0) {
            if (length < 0 || offset >= c.byte_len || length >= c.byte_len - offset) return false;
        } else if (length != 0 || offset == INT32_MIN) {
            return false;
        }
    }
    return true;
}

int32_t count_of_kind(const Counts& c, int32_t kind) {
    switch (kind) {
        case 1: return c.kind1;
        case 2: return c.kind2;
        case 3: return c.kind3;
        case 4: return c.kind4;
        default: return -1;
    }
}

bool valid_op(const Counts& c, int32_t op) { return op >= 0 && op % 16384 < count_of_kind(c, op / 16384); }

void feed_item(Hasher& hs, const DrawList& l, const Counts& c, int32_t kind, int32_t i) {
    switch (kind) {
        case 1:
            hs.word(2);
            hs.values(l.values + kKind1Values + 8 * i, 8);
            break;
        case 2: {
            hs.word(3);
            hs.words(l.header + kKind2Header + 3 * i, 3);
            int32_t k = kind2_width(c.version);
            hs.values(l.values + kKind2Values + k * i, k);
            break;
        }
        case 3: {
            const int32_t at = kKind3Header + 3 * i;
            const int32_t a = word_once(l.header, at), offset = word_once(l.header, at + 1),
                          length = word_once(l.header, at + 2);
            hs.word(offset >= 0 ? 5 : 4);
            hs.word(static_cast<uint32_t>(a));
            hs.word(static_cast<uint32_t>(offset));
            hs.word(static_cast<uint32_t>(length));
            hs.values(l.values + kind3_values(c.version) + 6 * i, 6);
            if (kind3_bytes_fit(offset, length, c.byte_len)) hs.bytes(l.bytes + offset, length);
            break;
        }
        case 4:
            hs.word(7);
            hs.values(l.values + kKind4Top - 8 * i, 8);
            break;
    }
}

}  // namespace

bool draw_list_layout_known(int32_t version, int32_t header_len, int32_t values_len) {
    switch (version) {
        case 2: return header_len == 18464 && values_len == 108676;
        case 3:
        case 4: return header_len == 34608 && values_len == 108676;
        case 5: return header_len == 34608 && values_len == 125060;
        default: return false;
    }
}

std::optional<uint32_t> trace_draw_list(const DrawList& l) {
    const int32_t* hd = l.header;
    Counts c;
    c.version = word_once(hd, 1);
    if (word_once(hd, 0) != kDrawListMagic || !draw_list_layout_known(c.version, l.header_len, l.values_len)) {
        return std::nullopt;
    }
    if (!valid_counts(hd, c) || !valid_kind3(hd, c)) return std::nullopt;

    Hasher hs;
    hs.word(static_cast<uint32_t>(c.version));
    if (c.flags & 1) {
        hs.word(1);
        hs.values(l.values, 4);
    }
    if (c.ops > 0) {
        // Each op is checked as it is read: an invalid one anywhere rejects
        // the list, as a pass over all ops first would.
        for (int32_t i = 0; i < c.ops; ++i) {
            const int32_t op = word_once(hd, kOpsHeader + i);
            if (!valid_op(c, op)) return std::nullopt;
            feed_item(hs, l, c, op / 16384, op % 16384);
        }
    } else {
        for (int32_t i = 0; i < c.kind1; ++i) feed_item(hs, l, c, 1, i);
        for (int32_t i = 0; i < c.kind4; ++i) feed_item(hs, l, c, 4, i);
        for (int32_t i = 0; i < c.kind2; ++i) feed_item(hs, l, c, 2, i);
        for (int32_t i = 0; i < c.kind3; ++i) feed_item(hs, l, c, 3, i);
    }
    if (c.flags & 2) hs.word(6);
    return hs.h;
}

}  // namespace vd

// ---- The export: finding the three arrays -------------------------------

namespace vd {

namespace {

// The byte array's storage, of at least kDrawListBytes bytes: used in place
// when bound with more than 65535, else provisioned as library storage.
const uint8_t* draw_list_bytes(GlobalId id) {
    const ArrayKey key{id, 0};
    if (const uint8_t* p = bound_storage<uint8_t>(key, kDrawListBytes)) return p;
    if (!provision_array_storage(ElementType::u8, id, 0, kDrawListBytes).ok) return nullptr;
    return bound_storage<uint8_t>(key, kDrawListBytes);
}

int32_t render_v2_trace(int32_t header_id, int32_t header_len, int32_t values_id, int32_t values_len,
                        int32_t bytes_id, int32_t bytes_len) {
    if ((header_len != 34608 && header_len != 18464) || (values_len != 108676 && values_len != 125060) ||
        bytes_len != kDrawListBytes) {
        return 0;
    }
    // Byte provisioning under the header's id would evict and free the very
    // i32 storage the header pointer points into.
    if (bytes_id == header_id) return 0;
    // A first look before anything is provisioned for the other arrays. It
    // bounds no read: the trace reads and checks the words again itself.
    const int32_t* head = global_i32_array_ptr({header_id, 0}, 2);
    if (head == nullptr) return 0;
    if (read_element(head, 0) != kDrawListMagic || !draw_list_layout_known(read_element(head, 1), header_len, values_len)) {
        return 0;
    }

    DrawList list;
    list.header = global_i32_array_ptr({header_id, 0}, header_len);
    list.values = global_f32_array_ptr({values_id, 0}, values_len);
    list.bytes = draw_list_bytes(bytes_id);
    list.header_len = header_len;
    list.values_len = values_len;
    if (list.header == nullptr || list.values == nullptr || list.bytes == nullptr) return 0;
    std::optional<uint32_t> trace = trace_draw_list(list);
    return trace ? static_cast<int32_t>(*trace) : 0;
}

}  // namespace

}  // namespace vd

extern "C" int32_t velmor_jit_render_v2_trace(int32_t header_id, int32_t header_len, int32_t values_id,
                                              int32_t values_len, int32_t bytes_id, int32_t bytes_len) noexcept {
    return vd::guarded([&] {
        return vd::render_v2_trace(header_id, header_len, values_id, values_len, bytes_id, bytes_len);
    });
}
