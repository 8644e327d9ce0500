// The render trace over draw lists built from fuzz input. The three arrays are
// bound in different ways (host memory, library-owned storage written
// through its pointer, storage the trace itself provisions after evicting
// another integer type, host memory that is too short) and the call's lengths
// may be anything. AddressSanitizer catches any read outside the arrays;
// whenever the arrays' contents are known, the answer must equal the one an
// independent model computes from the draw-list rules.
//
// Input layout (little-endian, zeros past the end):
//   u8 modes: bits 0-1 header, 2-3 values, 4-6 bytes (see the Mode enums);
//      bit 7: the header's words are stored into a fresh unbound array
//      instead, to be moved into storage by the trace's own provisioning
//   u8 layout: bits 0-1 pick version 2..5 with its lengths; bit 2: the call
//      passes three arbitrary lengths (3 x i32 follow); bit 3: an arbitrary
//      version word (i32 follows); bit 4: a wrong magic; bit 5: mutator
//      mode (below)
//   i32 flags, kind-1, kind-2, kind-3 counts, byte length, op count, kind-4
//   u8 n, then n kind-3 items (i32 word a, offset, length)
//   u8 n, then n ops (i32)
//   u8 n, then n header patches (u16 index, i32 value)
//   u8 n, then n value patches (u32 index, u32 bits)
//   u8 n, then n byte patches (u16 index, u8 value)
//   i32 short length (for the too-short modes)
//
// Mutator mode: the list sits in host arrays of exactly its version's
// lengths, each against memory that faults on any access, and is traced
// while a second thread flips every patched header word between its patched
// and its earlier value. Those traces may answer anything but must read
// nothing outside the arrays; once the thread is done, the list as patched
// must trace as the model says.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kMagic = 0x47584631;
constexpr int32_t kHeaderMax = 34608, kValuesMax = 125060, kBytes = 65536;

// ---- The model: the draw-list rules written out afresh ------------------

uint32_t fnv_byte(uint32_t h, uint8_t b) { return (h ^ b) * 16777619u; }
uint32_t fnv_word(uint32_t h, uint32_t w) {
    for (int i = 0; i < 4; ++i) h = fnv_byte(h, static_cast<uint8_t>(w >> (8 * i)));
    return h;
}

struct Lists {
    const int32_t* header;  // kHeaderMax words
    const float* values;    // kValuesMax values
    const uint8_t* bytes;   // kBytes bytes
};

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// 0 for a rejected list, else the trace.
uint32_t model_trace(const Lists& l, int32_t header_len, int32_t values_len, int32_t bytes_len) {
    const int32_t* w = l.header;
    if (bytes_len != 65536) return 0;
    int32_t version = w[1];
    bool row = (version == 2 && header_len == 18464 && values_len == 108676) ||
               ((version == 3 || version == 4) && header_len == 34608 && values_len == 108676) ||
               (version == 5 && header_len == 34608 && values_len == 125060);
    if (!row || w[0] != kMagic) return 0;
    int32_t k1 = w[3], k2 = w[4], k3 = w[7], blen = w[9];
    int32_t ops = version >= 3 ? w[22] : 0;
    int32_t k4 = version >= 4 ? w[24] : 0;
    if (k1 < 0 || k2 < 0 || k3 < 0 || blen < 0 || ops < 0 || k4 < 0) return 0;
    if (k1 > 10000 || k4 > 10000 - k1 || k2 > 4096 || k3 > 2048 || blen > 65536 || ops > 16144) return 0;
    for (int32_t i = 0; i < k3; ++i) {
        int64_t off = w[12321 + 3 * i], len = w[12322 + 3 * i];
        if (off >= 0) {
            if (len < 0 || off >= blen || len >= blen - off) return 0;
        } else if (len != 0 || off == INT32_MIN) {
            return 0;
        }
    }
    int32_t counts[5] = {0, k1, k2, k3, k4};
    for (int32_t i = 0; i < ops; ++i) {
        int32_t op = w[18464 + i];
        if (op < 0) return 0;
        int32_t kind = op / 16384, index = op % 16384;
        if (kind < 1 || kind > 4 || index >= counts[kind]) return 0;
    }

    const int32_t k2w = version == 5 ? 8 : 4;
    const int32_t s3 = version == 5 ? 112772 : 96388;
    auto item = [&](uint32_t h, int32_t kind, int32_t i) {
        switch (kind) {
            case 1:
                h = fnv_word(h, 2);
                for (int j = 0; j < 8; ++j) h = fnv_word(h, bits_of(l.values[4 + 8 * i + j]));
                break;
            case 2:
                h = fnv_word(h, 3);
                for (int j = 0; j < 3; ++j) h = fnv_word(h, static_cast<uint32_t>(w[32 + 3 * i + j]));
                for (int j = 0; j < k2w; ++j) h = fnv_word(h, bits_of(l.values[80004 + k2w * i + j]));
                break;
            case 3: {
                int64_t off = w[12321 + 3 * i], len = w[12322 + 3 * i];
                h = fnv_word(h, off >= 0 ? 5 : 4);
                for (int j = 0; j < 3; ++j) h = fnv_word(h, static_cast<uint32_t>(w[12320 + 3 * i + j]));
                for (int j = 0; j < 6; ++j) h = fnv_word(h, bits_of(l.values[s3 + 6 * i + j]));
                if (len > 0 && off >= 0 && off < blen && len < blen - off) {
                    for (int64_t b = 0; b < len; ++b) h = fnv_byte(h, l.bytes[off + b]);
                }
                break;
            }
            case 4:
                h = fnv_word(h, 7);
                for (int j = 0; j < 8; ++j) h = fnv_word(h, bits_of(l.values[79996 - 8 * i + j]));
                break;
        }
        return h;
    };

    uint32_t h = fnv_word(2166136261u, static_cast<uint32_t>(version));
    if (w[2] & 1) {
        h = fnv_word(h, 1);
        for (int j = 0; j < 4; ++j) h = fnv_word(h, bits_of(l.values[j]));
    }
    if (version >= 3 && ops > 0) {
        for (int32_t i = 0; i < ops; ++i) h = item(h, w[18464 + i] / 16384, w[18464 + i] % 16384);
    } else {
        for (int32_t i = 0; i < k1; ++i) h = item(h, 1, i);
        for (int32_t i = 0; i < k4; ++i) h = item(h, 4, i);
        for (int32_t i = 0; i < k2; ++i) h = item(h, 2, i);
        for (int32_t i = 0; i < k3; ++i) h = item(h, 3, i);
    }
    if (w[2] & 2) h = fnv_word(h, 6);
    return h;
}

// ---- How the arrays are bound ------------------------------------------

enum HeaderMode { header_host, header_owned, header_evicted, header_short };
enum ValuesMode { values_host, values_owned, values_short, values_unbound };
enum BytesMode { bytes_host, bytes_host_long, bytes_short, bytes_owned, bytes_evicted };

// Ids of their own per role and binding, so that the bindings never change
// kind between runs (memory stays bounded; contents stay known). Unbound
// arrays take a fresh id per run, for the first kFreshRuns runs only.
constexpr int32_t kBase = 0x46000000;
constexpr int32_t kHeaderHost = kBase + 1, kHeaderOwned = kBase + 2, kHeaderEvicted = kBase + 3,
                  kHeaderShort = kBase + 4;
constexpr int32_t kValuesHost = kBase + 11, kValuesOwned = kBase + 12, kValuesShort = kBase + 13;
constexpr int32_t kBytesHost = kBase + 21, kBytesHostLong = kBase + 22, kBytesShort = kBase + 23,
                  kBytesOwned = kBase + 24, kBytesEvicted = kBase + 25;
constexpr int32_t kFreshHeaders = kBase + 0x10000, kFreshValues = kBase + 0x20000, kFreshRuns = 256;

struct World {
    std::vector<int32_t> header = std::vector<int32_t>(kHeaderMax);
    std::vector<float> values = std::vector<float>(kValuesMax);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBytes + 4464);
    std::vector<uint8_t> owned_bytes_shadow = std::vector<uint8_t>(kBytes);  // what kBytesOwned holds
    std::vector<uint8_t> zeros = std::vector<uint8_t>(kBytes);
    std::vector<float> unbound_values = std::vector<float>(kValuesMax);  // what a fresh value array gets
    int fresh_headers = 0, fresh_values = 0;
    uint8_t evict_u8[16] = {};
    int32_t evict_i32[16] = {};
};

World& world() {
    static World* w = new World();
    return *w;
}

// ---- Mutator mode ------------------------------------------------------

constexpr int32_t kGuardedIds = kBase + 0x30000;  // + 3 per layout row

struct GuardedList {
    int32_t header_len = 0, values_len = 0;
    int32_t* header = nullptr;
    float* values = nullptr;
    uint8_t* bytes = nullptr;
    int32_t hid = 0, vid = 0, bid = 0;
};

// One list per layout row, made and bound on first use.
GuardedList& guarded_list(int row, int32_t header_len, int32_t values_len) {
    static GuardedList lists[4];
    GuardedList& g = lists[row];
    if (g.header == nullptr) {
        g.header_len = header_len;
        g.values_len = values_len;
        g.header = vt::guarded_array<int32_t>(static_cast<size_t>(header_len));
        g.values = vt::guarded_array<float>(static_cast<size_t>(values_len));
        g.bytes = vt::guarded_array<uint8_t>(kBytes);
        g.hid = kGuardedIds + 3 * row, g.vid = g.hid + 1, g.bid = g.hid + 2;
        velmor_jit_register_global_i32_array(g.hid, 0, g.header, header_len);
        velmor_jit_register_global_f32_array(g.vid, 0, g.values, values_len);
        velmor_jit_register_global_u8_array(g.bid, 0, g.bytes, kBytes);
    }
    return g;
}

// flips: header index and the word it held before its patch, in patch order.
void mutated_run(const World& w, int row, int32_t header_len, int32_t values_len,
                 const std::vector<std::pair<int32_t, int32_t>>& flips,
                 const std::vector<std::pair<uint16_t, uint8_t>>& byte_patches) {
    GuardedList& g = guarded_list(row, header_len, values_len);
    std::memcpy(g.header, w.header.data(), sizeof(int32_t) * static_cast<size_t>(header_len));
    std::memcpy(g.values, w.values.data(), sizeof(float) * static_cast<size_t>(values_len));
    std::memset(g.bytes, 0, kBytes);
    for (auto [at, b] : byte_patches) g.bytes[at] = b;

    std::atomic<bool> done{false};
    std::atomic<unsigned> rounds{0};
    std::thread flipper([&] {
        for (unsigned round = 0; !done.load(std::memory_order_relaxed); ++round) {
            for (auto [at, before] : flips) {
                if (at >= header_len) continue;
                const int32_t v = round % 2 ? before : w.header[static_cast<size_t>(at)];
                std::atomic_ref<int32_t>(g.header[at]).store(v, std::memory_order_relaxed);
            }
            rounds.store(round + 1, std::memory_order_relaxed);
        }
    });
    // Traces until the flips have run a while beside them.
    for (int k = 0; k < 4 || rounds.load(std::memory_order_relaxed) < 32; ++k) {
        velmor_jit_render_v2_trace(g.hid, header_len, g.vid, values_len, g.bid, kBytes);
    }
    done.store(true);
    flipper.join();

    for (auto [at, before] : flips) {
        if (at < header_len) g.header[at] = w.header[static_cast<size_t>(at)];
    }
    int32_t got = velmor_jit_render_v2_trace(g.hid, header_len, g.vid, values_len, g.bid, kBytes);
    uint32_t want = model_trace({w.header.data(), w.values.data(), g.bytes}, header_len, values_len, kBytes);
    vf::check(static_cast<uint32_t>(got) == want, "trace after the mutator differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The model itself against the one trace known by heart: a version-2
    // list with flags 0 and no items hashes the bytes 2, 0, 0, 0.
    std::vector<int32_t> h(kHeaderMax);
    std::vector<float> v(kValuesMax);
    std::vector<uint8_t> b(kBytes);
    h[0] = kMagic;
    h[1] = 2;
    vf::check(model_trace({h.data(), v.data(), b.data()}, 18464, 108676, 65536) == 0xEBEE7337u, "model baseline");

    // kBytesOwned gets its library-owned bytes now, by one trace that
    // provisions them; from then on the shadow follows every store.
    World& w = world();
    velmor_jit_register_global_i32_array(kHeaderHost, 0, w.header.data(), kHeaderMax);
    velmor_jit_register_global_f32_array(kValuesHost, 0, w.values.data(), kValuesMax);
    w.header[0] = kMagic;
    w.header[1] = 2;
    int32_t t = velmor_jit_render_v2_trace(kHeaderHost, 18464, kValuesHost, 108676, kBytesOwned, 65536);
    vf::check(static_cast<uint32_t>(t) == 0xEBEE7337u, "baseline trace");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vf::Input in(data, size);
    World& w = world();
    std::fill(w.header.begin(), w.header.end(), 0);
    std::fill(w.values.begin(), w.values.end(), 0.0f);
    std::fill(w.bytes.begin(), w.bytes.end(), 0);

    uint8_t modes = in.u8(), layout = in.u8();
    auto header_mode = static_cast<HeaderMode>(modes & 3);
    auto values_mode = static_cast<ValuesMode>((modes >> 2) & 3);
    auto bytes_mode = static_cast<BytesMode>(((modes >> 4) & 7) % 5);

    static const int32_t kRows[4][3] = {{2, 18464, 108676}, {3, 34608, 108676}, {4, 34608, 108676}, {5, 34608, 125060}};
    const int32_t* row = kRows[layout & 3];
    int32_t header_len = row[1], values_len = row[2], bytes_len = 65536;
    if (layout & 4) {
        header_len = in.i32();
        values_len = in.i32();
        bytes_len = in.i32();
    }
    w.header[0] = (layout & 16) ? kMagic ^ 1 : kMagic;
    w.header[1] = (layout & 8) ? in.i32() : row[0];
    w.header[2] = in.i32();
    w.header[3] = in.i32();
    w.header[4] = in.i32();
    w.header[7] = in.i32();
    w.header[9] = in.i32();
    w.header[22] = in.i32();
    w.header[24] = in.i32();
    for (int i = 0, n = in.u8(); i < n; ++i) {
        w.header[12320 + 3 * i] = in.i32();
        w.header[12321 + 3 * i] = in.i32();
        w.header[12322 + 3 * i] = in.i32();
    }
    for (int i = 0, n = in.u8(); i < n; ++i) w.header[18464 + i] = in.i32();
    std::vector<std::pair<int32_t, int32_t>> header_flips;
    for (int i = 0, n = in.u8(); i < n; ++i) {
        const int32_t at = in.u16() % kHeaderMax;
        header_flips.emplace_back(at, w.header[at]);
        w.header[at] = in.i32();
    }
    std::vector<std::pair<uint32_t, float>> value_patches;
    for (int i = 0, n = in.u8(); i < n; ++i) {
        uint32_t at = in.u32() % kValuesMax, bits = in.u32();
        std::memcpy(&w.values[at], &bits, 4);
        value_patches.emplace_back(at, w.values[at]);
    }
    std::vector<std::pair<uint16_t, uint8_t>> byte_patches;
    for (int i = 0, n = in.u8(); i < n; ++i) {
        uint16_t at = in.u16();
        byte_patches.emplace_back(at, in.u8());
    }
    int32_t short_len = in.i32();
    if (layout & 32) {
        mutated_run(w, layout & 3, row[1], row[2], header_flips, byte_patches);
        return 0;
    }

    // Bind the header. Known contents unless it is provisioned afresh.
    bool known = true, must_reject = false;
    int32_t header_id = kHeaderHost;
    const int32_t* header_seen = w.header.data();
    static const int32_t kZeroHeader[kHeaderMax] = {};
    if ((modes & 0x80) && w.fresh_headers < kFreshRuns) {
        // Element stores into an array without storage: the trace's pointer
        // requests provision it and move the stored words in.
        header_id = kFreshHeaders + w.fresh_headers++;
        for (int32_t i = 0; i < kHeaderMax; ++i) {
            if (w.header[i] != 0) velmor_jit_global_i32_array_store(header_id, 0, i, w.header[i]);
        }
    } else switch (header_mode) {
        case header_host:
            velmor_jit_register_global_i32_array(kHeaderHost, 0, w.header.data(), kHeaderMax);
            break;
        case header_owned: {
            header_id = kHeaderOwned;
            int32_t* p = velmor_jit_global_i32_array_ptr(kHeaderOwned, 0, kHeaderMax);
            vf::check(p != nullptr, "owned header storage");
            std::memcpy(p, w.header.data(), sizeof(int32_t) * kHeaderMax);
            break;
        }
        case header_evicted:
            // A u8 binding that the trace's i32 pointer request evicts: the
            // header it then sees is fresh zeroed storage.
            header_id = kHeaderEvicted;
            velmor_jit_register_global_u8_array(kHeaderEvicted, 0, w.evict_u8, 16);
            header_seen = kZeroHeader;
            break;
        case header_short: {
            header_id = kHeaderShort;
            // Host memory that may or may not be long enough for the call.
            int32_t n = 1 + (short_len & 0x7fff);
            velmor_jit_register_global_i32_array(kHeaderShort, 0, w.header.data(), n);
            known = n >= header_len;
            must_reject = !known;
            break;
        }
    }

    int32_t values_id = kValuesHost;
    const float* values_seen = w.values.data();
    switch (values_mode) {
        case values_host:
            velmor_jit_register_global_f32_array(kValuesHost, 0, w.values.data(), kValuesMax);
            break;
        case values_unbound:
            if (w.fresh_values < kFreshRuns) {
                // Values stored before any storage exists are moved into the
                // storage the trace provisions, up to its length.
                values_id = kFreshValues + w.fresh_values++;
                std::fill(w.unbound_values.begin(), w.unbound_values.end(), 0.0f);
                for (auto [at, v] : value_patches) {
                    velmor_jit_global_f32_array_store(values_id, 0, static_cast<int32_t>(at), v);
                    if (static_cast<int32_t>(at) < values_len) w.unbound_values[at] = v;
                }
                values_seen = w.unbound_values.data();
                break;
            }
            [[fallthrough]];
        case values_owned: {
            values_id = kValuesOwned;
            float* p = velmor_jit_global_f32_array_ptr(kValuesOwned, 0, kValuesMax);
            vf::check(p != nullptr, "owned value storage");
            std::memcpy(p, w.values.data(), sizeof(float) * kValuesMax);
            break;
        }
        case values_short: {
            values_id = kValuesShort;
            int32_t n = 1 + ((short_len >> 15) & 0x1ffff) % kValuesMax;
            velmor_jit_register_global_f32_array(kValuesShort, 0, w.values.data(), n);
            if (n < values_len) known = false, must_reject = true;
            break;
        }
    }

    int32_t bytes_id = kBytesHost;
    const uint8_t* bytes_seen = w.bytes.data();
    switch (bytes_mode) {
        case bytes_host:
            for (auto [at, b] : byte_patches) w.bytes[at] = b;
            velmor_jit_register_global_u8_array(kBytesHost, 0, w.bytes.data(), kBytes);
            break;
        case bytes_host_long:
            bytes_id = kBytesHostLong;
            for (auto [at, b] : byte_patches) w.bytes[at] = b;
            velmor_jit_register_global_u8_array(kBytesHostLong, 0, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
            break;
        case bytes_short: {
            // Host bytes shorter than 65536 cannot be grown: always rejected.
            bytes_id = kBytesShort;
            int32_t n = 1 + (short_len & 0xffff) % 65535;
            velmor_jit_register_global_u8_array(kBytesShort, 0, w.bytes.data(), n);
            known = false, must_reject = true;
            break;
        }
        case bytes_owned:
            bytes_id = kBytesOwned;
            for (auto [at, b] : byte_patches) {
                velmor_jit_global_i32_array_store(kBytesOwned, 0, at, b);  // lands in the u8 storage
                w.owned_bytes_shadow[at] = b;
            }
            bytes_seen = w.owned_bytes_shadow.data();
            break;
        case bytes_evicted:
            bytes_id = kBytesEvicted;
            velmor_jit_register_global_i32_array(kBytesEvicted, 0, w.evict_i32, 16);
            bytes_seen = w.zeros.data();
            break;
    }

    int32_t got = velmor_jit_render_v2_trace(header_id, header_len, values_id, values_len, bytes_id, bytes_len);
    if (known) {
        uint32_t want = model_trace({header_seen, values_seen, bytes_seen}, header_len, values_len, bytes_len);
        vf::check(static_cast<uint32_t>(got) == want, "trace differs from the model");
    } else if (must_reject) {
        // Host storage that cannot be grown fails the call (and so does
        // anything rejected before it is looked at).
        vf::check(got == 0, "a list whose storage is too short was traced");
    }
    return 0;
}
