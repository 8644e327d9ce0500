// Guest threads rewriting, at random and without pause, the memory the
// library reads: draw-list headers (version, counts, op words, kind-3
// offsets and lengths), values and bytes, the lengths and bytes of text
// buffers, the arrays that copies and pushes read, a literal's source text.
// Other threads trace, resolve, print and forward those texts, copy, push
// and upsert at the same time. Every host array ends right before memory
// that faults on any access (vt::guarded_alloc), so a read or write that
// leaves an array crashes the run. Results are checked where the rewrites
// leave them determined. A data race by design: not run under
// ThreadSanitizer (tests/stress/CMakeLists.txt).
//
// VELMOR_MUTATOR_SECONDS overrides the run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/guest_exports.h"  // first: velmor_dynload.h beside the runtime's header
#include "bridge/loader.h"
#include "platform/platform.h"
#include "strings/text_handles.h"
#include "strings/utf8.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kBase = 0x4C000000;
constexpr int32_t kMagic = 0x47584631;

// Writes as the guest's own stores would land: whole words.
template <class T>
void put(T* p, size_t i, T v) {
    std::atomic_ref<T>(p[i]).store(v, std::memory_order_relaxed);
}

int32_t companion(int32_t id, const char* suffix) {
    uint32_t h = static_cast<uint32_t>(id);
    for (const char* c = suffix; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    return static_cast<int32_t>(h);
}

// ---- Draw lists --------------------------------------------------------

// A valid list in guarded host memory. Version 2 keeps an op count and a
// kind-4 count in words it must ignore, so a trace that takes the version
// for a later one reads past the header; version 5 walks 16144 ops.
struct List {
    int version;
    int32_t header_len, values_len;
    int32_t* header;
    float* values;
    uint8_t* bytes;
    int32_t hid, vid, bid;
    std::vector<int32_t> good;  // the header as built
    int32_t kind3 = 0;

    List(int32_t id, int v)
        : version(v), header_len(v == 2 ? 18464 : 34608), values_len(v == 5 ? 125060 : 108676),
          header(vt::guarded_array<int32_t>(static_cast<size_t>(header_len))),
          values(vt::guarded_array<float>(static_cast<size_t>(values_len))), bytes(vt::guarded_array<uint8_t>(65536)),
          hid(id), vid(id + 1), bid(id + 2) {
        header[0] = kMagic;
        header[1] = v;
        header[2] = 3;
        header[9] = 65536;
        if (v == 2) {
            header[3] = 2, header[4] = 2, header[7] = kind3 = 2;
            header[22] = 16144, header[24] = 9000;
        } else {
            header[3] = 100, header[4] = 100, header[7] = kind3 = 100, header[24] = 100, header[22] = 16144;
            for (int32_t i = 0; i < 16144; ++i) header[18464 + i] = (i % 4 + 1) * 16384 + i % 100;
        }
        for (int32_t i = 0; i < kind3; ++i) {
            header[12320 + 3 * i] = i;
            header[12321 + 3 * i] = i * 600;
            // Short runs, the last one up to the end of the bytes.
            header[12322 + 3 * i] = i == kind3 - 1 ? 65536 - i * 600 - 1 : 64;
        }
        reset_data();
        good.assign(header, header + header_len);
        velmor_jit_register_global_i32_array(hid, 0, header, header_len);
        velmor_jit_register_global_f32_array(vid, 0, values, values_len);
        velmor_jit_register_global_u8_array(bid, 0, bytes, 65536);
    }
    void reset_data() {
        for (int32_t i = 0; i < values_len; ++i) values[i] = static_cast<float>(i % 251) * 0.5f;
        for (int32_t i = 0; i < 65536; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    }
    int32_t trace() const { return velmor_jit_render_v2_trace(hid, header_len, vid, values_len, bid, 65536); }
};

// Words that send a trace that trusted them to the first element past an
// array, or further: ops selecting items beyond the value or header array,
// versions with longer layouts, counts over their limits, kind-3 byte runs
// past the byte array.
const int32_t kBadOps[] = {1 * 16384 + 15632, 2 * 16384 + 5632, 3 * 16384 + 2048, 3 * 16384 + 7430,
                           4 * 16384 + 10000, 1 * 16384 + 16383, -1};
const int32_t kBadCounts[] = {10001, 4097, 2049, 65537, 16145, -1, 0x7FFFFFFF};
const int32_t kCountWords[] = {3, 4, 7, 9, 22, 24};

// Rewrites one bounding word of the list for a moment and puts it back, or
// scribbles on values and bytes (which bound nothing).
void mutate_list(List& l, std::mt19937& rng) {
    auto below = [&](uint32_t n) { return static_cast<int32_t>(rng() % n); };
    auto flash = [&](int32_t at, int32_t bad) {
        put(l.header, static_cast<size_t>(at), bad);
        for (int spin = below(64); spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        put(l.header, static_cast<size_t>(at), l.good[static_cast<size_t>(at)]);
        // A pause, so that many traces meet a valid list.
        for (int spin = below(1024); spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    };
    switch (below(6)) {
        case 0:
        case 1:
            if (l.version >= 3) {
                flash(18464 + below(16144), kBadOps[below(std::size(kBadOps))]);
                break;
            }
            [[fallthrough]];
        case 2:
            flash(1, 2 + below(4));
            break;
        case 3:
            flash(kCountWords[below(std::size(kCountWords))], kBadCounts[below(std::size(kBadCounts))]);
            break;
        case 4: {
            const int32_t item = 12320 + 3 * below(static_cast<uint32_t>(l.kind3));
            if (below(2)) flash(item + 1, 65535 - below(4));       // offset near the end, length stays
            else flash(item + 2, 65536 + below(1 << 20));          // length past the bytes
            break;
        }
        case 5:
            put(l.values, static_cast<size_t>(below(static_cast<uint32_t>(l.values_len))), static_cast<float>(rng()));
            put(l.bytes, static_cast<size_t>(below(65536)), static_cast<uint8_t>(rng()));
            break;
    }
}

// ---- Texts, copies, pushes ---------------------------------------------

constexpr int32_t kTextLen = 200, kLengthSlack = 40;

// A text buffer in guarded host memory of element type E, its .length in a
// host cell; a literal of the same id is the fallback.
template <class E>
struct Buffer {
    int32_t id;
    E* data = vt::guarded_array<E>(kTextLen);
    int32_t* length = vt::guarded_array<int32_t>(1);
    explicit Buffer(int32_t i) : id(i) {
        for (int32_t k = 0; k < kTextLen; ++k) data[k] = static_cast<E>('a' + k % 26);
        *length = kTextLen;
        velmor_jit_register_global_i32_ptr(companion(id, ".length"), length);
        // u16 buffers count as arrays only through a .max_length global.
        velmor_jit_global_i32_store(companion(id, ".max_length"), kTextLen);
        velmor_jit_upsert_string_literal(id, "fallback");
        if constexpr (sizeof(E) == 1) velmor_jit_register_global_u8_array(id, 0, reinterpret_cast<uint8_t*>(data), kTextLen);
        if constexpr (sizeof(E) == 2) velmor_jit_register_global_u16_array(id, 0, reinterpret_cast<uint16_t*>(data), kTextLen);
        if constexpr (sizeof(E) == 4) velmor_jit_register_global_i32_array(id, 0, reinterpret_cast<int32_t*>(data), kTextLen);
    }
    void mutate(std::mt19937& rng) {
        if (rng() % 2) put(length, 0, static_cast<int32_t>(rng() % (kTextLen + kLengthSlack + 4)) - 3);
        // Mostly letters, sometimes NUL or a value no byte has.
        const uint32_t r = rng();
        const int32_t v = r % 8 == 0 ? 0 : r % 8 == 1 ? 300 : static_cast<int32_t>('a' + r % 26);
        put(data, rng() % kTextLen, static_cast<E>(v));
    }
};

// Copy and push arrays: guarded host memory, re-registered now and then
// with a shorter count over the same memory.
struct CopyArrays {
    static constexpr int32_t kLong = 300, kShort = 200;
    int32_t* a = vt::guarded_array<int32_t>(kLong);
    int32_t* b = vt::guarded_array<int32_t>(kShort);
    float* c = vt::guarded_array<float>(kLong);
    float* d = vt::guarded_array<float>(kShort);
    uint8_t* e = vt::guarded_array<uint8_t>(kShort);
    float* samples = vt::guarded_array<float>(256);
    int32_t ia, ib, ic, id, ie, is;
    explicit CopyArrays(int32_t base) : ia(base), ib(base + 1), ic(base + 2), id(base + 3), ie(base + 4), is(base + 5) {
        velmor_jit_register_global_i32_array(ia, 0, a, kLong);
        velmor_jit_register_global_i32_array(ib, 0, b, kShort);
        velmor_jit_register_global_f32_array(ic, 0, c, kLong);
        velmor_jit_register_global_f32_array(id, 0, d, kShort);
        velmor_jit_register_global_u8_array(ie, 0, e, kShort);
        velmor_jit_register_global_f32_array(is, 0, samples, 256);
        velmor_jit_upsert_string_literal(base + 6, "a literal copied into bytes, longer than nothing");
    }
    void mutate(std::mt19937& rng) {
        switch (rng() % 4) {
            case 0: velmor_jit_register_global_i32_array(ia, 0, a, rng() % 2 ? kLong : kLong / 2); break;
            case 1: velmor_jit_register_global_f32_array(ic, 0, c, rng() % 2 ? kLong : kLong / 2); break;
            case 2: put(a, rng() % kLong, static_cast<int32_t>(rng())); break;
            case 3: put(samples, rng() % 256, static_cast<float>(rng())); break;
        }
    }
};

// Letters, or the two bytes of an invalid sequence in the middle.
struct LiteralSource {
    char* text = vt::guarded_array<char>(33);
    LiteralSource() {
        std::memset(text, 'x', 32);
        text[32] = '\0';
    }
    void mutate(std::mt19937& rng) {
        const size_t at = rng() % 31;
        const bool bad = rng() % 2;
        put(text, at, bad ? static_cast<char>(0xC3) : 'x');
        put(text, at + 1, bad ? '(' : 'y');
        put(text, at, 'x');
        put(text, at + 1, 'x');
    }
};

double run_seconds() {
    if (std::optional<std::string> s = vd::platform::read_env("VELMOR_MUTATOR_SECONDS")) return std::stod(*s);
    return 3.0;
}

struct Failures {
    std::atomic<int64_t> count{0};
    std::atomic<const char*> first{nullptr};
    void check(bool ok, const char* what) {
        if (ok) return;
        const char* none = nullptr;
        first.compare_exchange_strong(none, what);
        count.fetch_add(1);
    }
};

TEST(Mutator, RewrittenGuestMemoryNeverLeadsAReadOutOfItsArray) {
    vt::set_env(vd::kRuntimeLibraryPathVar, vt::fake_runtime("complete"));
    List v2(kBase, 2), v5(kBase + 10, 5);
    const int32_t v2_trace = v2.trace(), v5_trace = v5.trace();
    ASSERT_NE(v2_trace, 0);
    ASSERT_NE(v5_trace, 0);
    Buffer<uint8_t> t8(kBase + 20);
    Buffer<uint16_t> t16(kBase + 21);
    Buffer<int32_t> t32(kBase + 22);
    CopyArrays arrays(kBase + 30);
    LiteralSource source;
    const int32_t upserted = kBase + 40;
    ASSERT_EQ(velmor_jit_audio_get_channels(), 2);

    Failures failures;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> traced{0}, accepted{0}, resolved{0}, copied{0}, pushed{0};
    vt::StdoutPipe pipe;  // what print_string writes
    std::vector<std::thread> threads;
    auto spawn = [&](uint32_t seed, std::function<void(std::mt19937&)> step) {
        threads.emplace_back([&stop, seed, step] {
            std::mt19937 rng(seed);
            while (!stop.load(std::memory_order_relaxed)) step(rng);
        });
    };

    // Mutators.
    spawn(1, [&](std::mt19937& rng) { mutate_list(v2, rng); });
    spawn(2, [&](std::mt19937& rng) { mutate_list(v5, rng); });
    spawn(3, [&](std::mt19937& rng) {
        t8.mutate(rng);
        t16.mutate(rng);
        t32.mutate(rng);
        arrays.mutate(rng);
        source.mutate(rng);
    });

    // Readers.
    for (uint32_t k = 0; k < 2; ++k) {
        spawn(10 + k, [&](std::mt19937&) {
            for (const List* l : {&v2, &v5}) {
                if (l->trace() != 0) accepted.fetch_add(1, std::memory_order_relaxed);
                traced.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    spawn(20, [&](std::mt19937& rng) {
        const int32_t ids[] = {t8.id, t16.id, t32.id};
        const int32_t text = ids[rng() % 3];
        if (std::optional<std::string> got = vd::resolve_text_handle(text)) {
            failures.check(*got == "fallback" || got->size() <= static_cast<size_t>(kTextLen + kLengthSlack),
                           "text longer than any length written");
        }
        vd::CString c = vd::text_handle_to_c_string(text);
        failures.check(!c.ok || c.text.find('\0') == std::string::npos, "C string with a NUL inside");
        switch (rng() % 3) {
            case 0: velmor_jit_print_string(text); break;
            case 1: velmor_jit_measure_text(1, text); break;
            case 2: velmor_jit_audio_load_wav(text); break;
        }
        velmor_jit_collection_i32_load(text, 1 + static_cast<int32_t>(rng() % 3));
        resolved.fetch_add(1, std::memory_order_relaxed);
    });
    spawn(30, [&](std::mt19937& rng) {
        auto pos = [&] { return static_cast<int32_t>(rng() % 400) - 50; };
        const int32_t count = static_cast<int32_t>(rng() % 420);
        switch (rng() % 5) {
            case 0: velmor_jit_sys_memcpy_i32(arrays.ib, pos(), arrays.ia, pos(), count); break;
            case 1: velmor_jit_sys_memmove_i32(arrays.ia, pos(), arrays.ia, pos(), count); break;
            case 2: velmor_jit_sys_memcpy_f32(arrays.id, pos(), arrays.ic, pos(), count); break;
            case 3: velmor_jit_sys_memcpy_u8(arrays.ie, pos(), arrays.ia, pos(), count); break;
            case 4: velmor_jit_sys_memcpy_u8(arrays.ie, pos(), arrays.ia + 6, pos(), count); break;
        }
        copied.fetch_add(1, std::memory_order_relaxed);
    });
    spawn(31, [&](std::mt19937& rng) {
        const int32_t frames = static_cast<int32_t>(rng() % 142) - 1;
        const int32_t got = velmor_jit_audio_push_f32_interleaved(arrays.is, frames);
        failures.check(got == (frames > 0 && frames <= 128 ? frames : 0), "push of the wrong size answered");
        pushed.fetch_add(1, std::memory_order_relaxed);
    });
    spawn(40, [&](std::mt19937&) {
        velmor_jit_upsert_string_literal(upserted, source.text);
        if (std::optional<std::string> got = vd::resolve_text_handle(upserted)) {
            failures.check(vd::utf8_is_valid(*got), "a literal that is not UTF-8 was kept");
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(run_seconds() * 1000)));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    pipe.finish();

    EXPECT_EQ(failures.count.load(), 0) << failures.first.load();
    // The rewrites were mostly undone at once: many traces got through.
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(resolved.load(), 0);
    EXPECT_GT(copied.load(), 0);
    EXPECT_GT(pushed.load(), 0);
    // Put back as built, the lists trace as before.
    for (List* l : {&v2, &v5}) {
        std::memcpy(l->header, l->good.data(), l->good.size() * sizeof(int32_t));
        l->reset_data();
    }
    EXPECT_EQ(v2.trace(), v2_trace);
    EXPECT_EQ(v5.trace(), v5_trace);
    std::printf("mutator: %lld traces (%lld accepted), %lld texts, %lld copies, %lld pushes\n",
                static_cast<long long>(traced.load()), static_cast<long long>(accepted.load()),
                static_cast<long long>(resolved.load()), static_cast<long long>(copied.load()),
                static_cast<long long>(pushed.load()));
}

}  // namespace
