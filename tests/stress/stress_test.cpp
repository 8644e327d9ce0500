// Many guest threads calling every kind of export at once, for a bounded
// time with a fixed seed. Run under ThreadSanitizer and AddressSanitizer
// natively and plainly under Wine. What can be checked is checked: values a
// thread wrote to its own ids read back; values on shared ids come from the
// set every thread writes; texts are whole; printed pieces arrive unbroken
// and in each thread's order; traces of valid lists are stable and invalid
// ones answer 0; every evidence line is whole; all threads that raced the
// first forwarding call of the process saw one and the same runtime.
//
// VELMOR_STRESS_SECONDS overrides the run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include "support/latch.h"
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/guest_exports.h"  // first: velmor_dynload.h beside the runtime's header
#include "bridge/dispatch.h"
#include "bridge/evidence.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "strings/text_handles.h"
#include "support/guest_texts.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

constexpr int kThreads = 8;
constexpr int32_t kBase = 0x4B000000;
constexpr int32_t kShared = kBase;            // kShared + 0..15: ids every thread uses
constexpr int32_t kPrivateSpan = 0x10000;     // thread t owns kBase + (t + 1) * span + ...
constexpr int32_t kMagic = 0x47584631;

// Every value any thread ever stores on a shared integer id.
bool shared_value(int32_t v) { return v == 0 || v == 7; }
bool shared_value(float v) { return v == 0.0f || v == 7.0f; }

const char* const kSharedTexts[] = {"alpha", "beta-beta", "\xC3\xBCn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9"};
bool shared_text(const std::string& s) {
    for (const char* t : kSharedTexts) {
        if (s == t) return true;
    }
    return false;
}

int32_t companion(int32_t id, const char* suffix) {
    uint32_t h = static_cast<uint32_t>(id);
    for (const char* c = suffix; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    return static_cast<int32_t>(h);
}

// Host memory handed to the library stays valid for the process.
struct HostPool {
    static constexpr int kBuffers = 16;
    std::vector<std::vector<int32_t>> i32;
    std::vector<std::vector<uint8_t>> u8;
    std::vector<std::vector<uint16_t>> u16;
    std::vector<std::vector<float>> f32;
    HostPool() {
        for (int i = 0; i < kBuffers; ++i) {
            i32.emplace_back(64 + 16 * i, 7);
            u8.emplace_back(32 + 8 * i, 7);
            u16.emplace_back(48 + 8 * i, 7);
            f32.emplace_back(64 + 16 * i, 7.0f);
        }
    }
};

HostPool& host_pool() {
    static HostPool* pool = new HostPool();
    return *pool;
}

// A draw list in host memory: version 3, a frame record, two kind-1 items,
// one kind-2 and one kind-3 item with bytes, and the end marker.
struct DrawList {
    std::vector<int32_t> header = std::vector<int32_t>(34608);
    std::vector<float> values = std::vector<float>(108676);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
    int32_t header_id, values_id, bytes_id;

    DrawList(int32_t id, int salt) : header_id(id), values_id(id + 1), bytes_id(id + 2) {
        header[0] = kMagic;
        header[1] = 3;
        header[2] = 3;
        header[3] = 2;
        header[4] = 1;
        header[7] = 1;
        header[9] = 100;
        header[32] = salt;
        header[12321] = 4;
        header[12322] = 10;
        for (int i = 0; i < 24; ++i) values[i] = static_cast<float>(salt + i);
        for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(salt * 31 + i);
        velmor_jit_register_global_i32_array(header_id, 0, header.data(), 34608);
        velmor_jit_register_global_f32_array(values_id, 0, values.data(), 108676);
        velmor_jit_register_global_u8_array(bytes_id, 0, bytes.data(), 65536);
    }
    int32_t trace(int32_t header_len = 34608) const {
        return velmor_jit_render_v2_trace(header_id, header_len, values_id, 108676, bytes_id, 65536);
    }
};

std::string evidence_path() {
    static const std::string* path = new std::string(p::join_path(vt::make_temp_dir("stress"), "evidence.tsv"));
    return *path;
}

struct Totals {
    std::atomic<int64_t> ops{0}, records{0}, prints{0};
    std::atomic<int64_t> failures{0};
    std::mutex mutex;
    std::vector<std::string> messages;
    void fail(const std::string& what) {
        if (failures.fetch_add(1) < 20) {
            std::lock_guard<std::mutex> hold(mutex);
            messages.push_back(what);
        }
    }
};

#define STRESS_CHECK(cond, what)                                         \
    do {                                                                 \
        if (!(cond)) totals.fail(std::string(what) + " (thread " + std::to_string(t) + ")"); \
    } while (0)

struct Worker {
    int t;
    Totals& totals;
    std::mt19937 rng;
    int32_t base;
    std::unique_ptr<DrawList> list;
    int32_t list_trace = 0, zero_bytes_trace = 0;
    int32_t shared_list_trace;
    const DrawList* shared_list;
    long seq = 0;          // printed pieces
    long literal_seq = 0;  // private literal texts
    std::map<int32_t, int32_t> scalars;
    std::vector<int32_t> elements = std::vector<int32_t>(1024, -1);
    long own_f64 = 0;  // the last value of this thread's own f64 elements

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    int32_t shared_id() { return kShared + static_cast<int32_t>(below(16)); }

    // The op every thread starts with: the process's first forwarding call.
    void first_forwarding_call(std::vector<const vd::RuntimeLoadResult*>& seen, std::vector<int32_t>& channels) {
        channels[t] = velmor_jit_audio_get_channels();
        seen[t] = &vd::graphics_runtime();
    }

    void scalars_private() {
        int32_t id = base + static_cast<int32_t>(below(64));
        int32_t v = static_cast<int32_t>(rng());
        velmor_jit_global_i32_store(id, v);
        STRESS_CHECK(velmor_jit_global_i32_load(id) == v, "private i32 scalar");
        float f = static_cast<float>(v & 0xFFFF);
        velmor_jit_global_f32_store(id, f);
        STRESS_CHECK(velmor_jit_global_f32_load(id) == f, "private f32 scalar");
        double d = v * 0.5;
        velmor_jit_global_f64_store(id, d);
        STRESS_CHECK(velmor_jit_global_f64_load(id) == d, "private f64 scalar");
        STRESS_CHECK(velmor_jit_global_i32_load(id) == v, "i32 scalar after other types");
    }

    void scalars_shared() {
        // Every value these ids ever hold is 7 or 9 (held from the start,
        // and in every host cell), so a load that saw neither the old cell
        // nor the new one (a 0, say) is a fault.
        int32_t id = shared_id();
        if (below(2)) velmor_jit_global_i32_store(id, below(2) ? 7 : 9);
        const int32_t v = velmor_jit_global_i32_load(id);
        STRESS_CHECK(v == 7 || v == 9, "shared i32 scalar");
        if (below(8) == 0) {
            // A host cell, rebinding the id for everyone.
            static std::atomic<int> next{0};
            static int32_t* cells = [] {
                static int32_t c[256];
                std::fill(std::begin(c), std::end(c), 7);
                return c;
            }();
            int k = next.fetch_add(1) % 256;
            velmor_jit_register_global_i32_ptr(id, &cells[k]);
        }
    }

    void elements_private() {
        // Unbound: every element lives in the fallback table.
        int32_t id = base + 100;
        int32_t index = static_cast<int32_t>(below(1024));
        int32_t v = static_cast<int32_t>(rng() & 0x7FFFFFFF);
        velmor_jit_global_i32_array_store(id, 0, index, v);
        elements[index] = v;
        int32_t probe = static_cast<int32_t>(below(1024));
        int32_t want = elements[probe] < 0 ? 0 : elements[probe];
        STRESS_CHECK(velmor_jit_global_i32_array_load(id, 0, probe) == want, "private element");
        velmor_jit_global_f64_array_store(id, 0, index, v * 0.25);
        STRESS_CHECK(velmor_jit_global_f64_array_load(id, 0, index) == v * 0.25, "private f64 element");
    }

    void pointer_private() {
        // Library-owned storage grown through pointer requests; only this
        // thread uses the id, so its pointer stays good until it grows it.
        int32_t id = base + 200 + static_cast<int32_t>(below(4));
        int32_t n = 1 + static_cast<int32_t>(below(2048));
        float* f = velmor_jit_global_f32_array_ptr(id, 0, n);
        STRESS_CHECK(f != nullptr, "private f32 pointer");
        if (f == nullptr) return;
        int32_t i = static_cast<int32_t>(below(static_cast<uint32_t>(n)));
        f[i] = static_cast<float>(i + t);
        STRESS_CHECK(velmor_jit_global_f32_array_load(id, 0, i) == static_cast<float>(i + t), "write via pointer");
        int32_t* w = velmor_jit_global_i32_array_ptr(id, 0, n);
        STRESS_CHECK(w != nullptr, "private i32 pointer");
        if (w != nullptr) {
            w[i] = i * 3;
            STRESS_CHECK(velmor_jit_global_i32_array_load(id, 0, i) == i * 3, "i32 write via pointer");
        }
    }

    void arrays_shared() {
        // Registration, re-registration, growth and eviction across integer
        // types on ids every thread uses. Pointers to them are never used:
        // another thread may move the storage at any moment.
        HostPool& pool = host_pool();
        int32_t id = shared_id();
        int k = static_cast<int>(below(HostPool::kBuffers));
        switch (below(6)) {
            case 0: velmor_jit_register_global_i32_array(id, 0, pool.i32[k].data(), static_cast<int32_t>(pool.i32[k].size())); break;
            case 1: velmor_jit_register_global_u8_array(id, 0, pool.u8[k].data(), static_cast<int32_t>(pool.u8[k].size())); break;
            case 2: velmor_jit_register_global_u16_array(id, 0, pool.u16[k].data(), static_cast<int32_t>(pool.u16[k].size())); break;
            case 3: velmor_jit_register_global_f32_array(id, 0, pool.f32[k].data(), static_cast<int32_t>(pool.f32[k].size())); break;
            case 4: velmor_jit_global_i32_array_ptr(id, 0, 1 + static_cast<int32_t>(below(512))); break;
            case 5: velmor_jit_global_f32_array_ptr(id, 0, 1 + static_cast<int32_t>(below(512))); break;
        }
        for (int j = 0; j < 8; ++j) {
            int32_t index = static_cast<int32_t>(below(600)) - 8;
            if (below(2)) velmor_jit_global_i32_array_store(id, 0, index, 7);
            STRESS_CHECK(shared_value(velmor_jit_global_i32_array_load(id, 0, index)), "shared element");
            if (below(2)) velmor_jit_global_f32_array_store(id, 0, index, 7.0f);
            STRESS_CHECK(shared_value(velmor_jit_global_f32_array_load(id, 0, index)), "shared f32 element");
        }
    }

    void fallback_shared() {
        // Unbound arrays that every thread stores into and reads, with
        // element counts that grow the fallback cells, while pointer
        // requests migrate them into owned storage and u8 registrations
        // evict that storage again. A fresh group of ids every so often
        // keeps fallback elements coming. Indices below kOwn are the
        // threads' own f64 elements: no f64 storage is shorter, so a store
        // there is never dropped, and it reads back (or, while a migration
        // moves it, 0), never as an older value.
        constexpr int32_t kOwn = 64;
        static_assert(kThreads <= kOwn);
        static std::atomic<uint32_t> calls{0};
        const uint32_t group = calls.fetch_add(1) / 512 % 4096;  // stays below the private ids
        const int32_t id = kShared + 0x1000 + static_cast<int32_t>(group * 4 + below(4));
        if (below(16) == 0) {
            const int32_t n = 1 + static_cast<int32_t>(below(3000));
            switch (below(4)) {
                case 0:
                case 1: velmor_jit_global_i32_array_ptr(id, 0, n); break;
                case 2: velmor_jit_global_f64_array_ptr(id, 0, kOwn + n); break;
                case 3: {
                    HostPool& pool = host_pool();
                    std::vector<uint8_t>& bytes = pool.u8[below(HostPool::kBuffers)];
                    velmor_jit_register_global_u8_array(id, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
                    break;
                }
            }
        }
        for (int j = 0; j < 8; ++j) {
            const int32_t index = kOwn + static_cast<int32_t>(below(3000));
            if (below(2)) velmor_jit_global_i32_array_store(id, 0, index, 7);
            STRESS_CHECK(shared_value(velmor_jit_global_i32_array_load(id, 0, index)), "shared fallback element");
            if (below(2)) velmor_jit_global_f64_array_store(id, 0, index, 7.0);
            const double d = velmor_jit_global_f64_array_load(id, 0, index);
            STRESS_CHECK(d == 0.0 || d == 7.0, "shared fallback f64 element");
        }
        const double own = static_cast<double>(++own_f64);
        velmor_jit_global_f64_array_store(id, 0, t, own);
        const double got = velmor_jit_global_f64_array_load(id, 0, t);
        STRESS_CHECK(got == own || got == 0.0, "own fallback f64 element kept");
        STRESS_CHECK(velmor_jit_global_i32_array_load(id, 0, -1) == 0, "negative fallback index");
    }

    void stores_racing_growth() {
        // Each thread owns one element of arrays that every thread grows
        // (pointer requests move the storage) and reads it back after each
        // store: a store the growth copied past would read back old.
        static std::atomic<uint32_t> calls{0};
        const int32_t id = kShared + 0x6000 + static_cast<int32_t>(calls.fetch_add(1) / 16 % 4096);
        // Bound before this thread stores: a store racing the first
        // provisioning may stay in the fallback table, unseen, by design.
        STRESS_CHECK(velmor_jit_global_i32_array_ptr(id, 0, kThreads) != nullptr, "first pointer");
        STRESS_CHECK(velmor_jit_global_f64_array_ptr(id, 0, kThreads) != nullptr, "first f64 pointer");
        for (int j = 0; j < 8; ++j) {
            const int32_t v = static_cast<int32_t>(below(1u << 30)) + 8;
            velmor_jit_global_i32_array_store(id, 0, t, v);
            STRESS_CHECK(velmor_jit_global_i32_array_load(id, 0, t) == v, "own element while the array grows");
            const double d = v * 0.5;
            velmor_jit_global_f64_array_store(id, 0, t, d);
            STRESS_CHECK(velmor_jit_global_f64_array_load(id, 0, t) == d, "own f64 element while the array grows");
            if (below(2) == 0) {
                const int32_t n = kThreads << below(7);  // each new power of two moves the storage
                STRESS_CHECK(velmor_jit_global_i32_array_ptr(id, 0, n) != nullptr, "growing pointer");
                STRESS_CHECK(velmor_jit_global_f64_array_ptr(id, 0, n) != nullptr, "growing f64 pointer");
            }
        }
    }

    void copies() {
        int32_t a = shared_id(), b = shared_id();
        int32_t count = static_cast<int32_t>(below(64));
        switch (below(3)) {
            case 0: velmor_jit_sys_memcpy_i32(a, static_cast<int32_t>(below(300)), b, static_cast<int32_t>(below(300)), count); break;
            case 1: velmor_jit_sys_memmove_u8(a, static_cast<int32_t>(below(300)), b, static_cast<int32_t>(below(300)), count); break;
            case 2: velmor_jit_sys_memcpy_f32(a, static_cast<int32_t>(below(300)), b, static_cast<int32_t>(below(300)), count); break;
        }
        // Private to private: the copy reads back.
        int32_t src = base + 100, dst = base + 300;
        int32_t start = static_cast<int32_t>(below(1000));
        velmor_jit_sys_memcpy_i32(dst, 0, src, start, 16);
        for (int32_t i = 0; i < 16; ++i) {
            int32_t want = elements[start + i] < 0 ? 0 : elements[start + i];
            STRESS_CHECK(velmor_jit_global_i32_array_load(dst, 0, i) == want, "private copy");
        }
    }

    void literals() {
        int32_t shared = kShared + 20 + static_cast<int32_t>(below(4));
        switch (below(16)) {
            case 0:
                velmor_jit_clear_string_literal_table();
                break;
            default:
                velmor_jit_upsert_string_literal(shared, kSharedTexts[below(3)]);
                break;
        }
        std::optional<std::string> got = vd::resolve_text_handle(shared);
        STRESS_CHECK(!got || shared_text(*got), "shared literal whole");
        int32_t len = velmor_jit_collection_i32_load(shared, 1);
        STRESS_CHECK(len == 0 || len == 5 || len == 9 || len == 11, "shared literal length");
        // A private literal reads back unless a clear came in between.
        int32_t mine = base + 400;
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(++literal_seq);
        velmor_jit_upsert_string_literal(mine, text.c_str());
        std::optional<std::string> back = vd::resolve_text_handle(mine);
        STRESS_CHECK(!back || *back == text, "private literal");
    }

    void texts() {
        int32_t id = base + 500;
        std::string bytes = "buf" + std::to_string(below(100000));
        vt::guest_buffer(id, bytes);
        vd::CString c = vd::text_handle_to_c_string(id);
        STRESS_CHECK(c.ok && c.text == bytes, "private buffer text");
    }

    void prints() {
        int32_t id = base + 600;
        switch (below(3)) {
            case 0:
                velmor_jit_print_i32(-7777);
                break;
            case 1:
                velmor_jit_print_string(kShared + 20 + static_cast<int32_t>(below(4)));
                break;
            case 2:
                vt::guest_buffer(id, "[" + std::to_string(t) + ":" + std::to_string(seq++) + "]");
                velmor_jit_print_string(id);
                break;
        }
        totals.prints.fetch_add(1, std::memory_order_relaxed);
    }

    void traces() {
        switch (below(5)) {
            case 0:
                STRESS_CHECK(list->trace() == list_trace, "private trace stable");
                break;
            case 1:
                STRESS_CHECK(shared_list->trace() == shared_list_trace, "shared trace stable");
                break;
            case 2:
                STRESS_CHECK(list->trace(18464) == 0, "invalid lengths answer 0");
                break;
            case 3:
                // Fresh zeroed storage has no magic.
                STRESS_CHECK(velmor_jit_render_v2_trace(base + 700, 34608, base + 701, 108676, base + 702, 65536) == 0,
                             "list without magic answers 0");
                break;
            case 4:
                // Byte storage the trace provisions, evicted again by an i32
                // pointer request: each trace sees fresh zero bytes.
                STRESS_CHECK(velmor_jit_render_v2_trace(list->header_id, 34608, list->values_id, 108676, base + 900,
                                                        65536) == zero_bytes_trace,
                             "trace over provisioned bytes");
                STRESS_CHECK(velmor_jit_global_i32_array_ptr(base + 900, 0, 4) != nullptr, "evicting pointer");
                break;
        }
    }

    // The recorded graphics and text exports, with texts of this thread.
    void evidence() {
        int32_t text = vt::guest_buffer(base + 1000, "p" + std::to_string(t) + "-" + std::to_string(below(1000)));
        switch (below(5)) {
            case 0: STRESS_CHECK(velmor_jit_gfx_dump_bmp(text) == 11, "dump_bmp recorded"); break;
            case 1: STRESS_CHECK(velmor_jit_gfx_load_sprite(text, t, 8) == 101, "load_sprite recorded"); break;
            case 2: STRESS_CHECK(velmor_jit_measure_text(t, text) == 18.75f, "measure_text recorded"); break;
            case 3: STRESS_CHECK(velmor_jit_gfx_cache_text(t, text) == 303, "cache_text recorded"); break;
            case 4: STRESS_CHECK(velmor_jit_gfx_poll_reload(101) == 1, "poll_reload recorded"); break;
        }
        totals.records.fetch_add(1, std::memory_order_relaxed);
    }

    // Forwarding exports of every family into the fake runtime.
    void forwarding() {
        // Buffers, not literals: another thread's clear may empty the literal table.
        int32_t path = vt::guest_buffer(base + 1100, "sound.wav");
        int32_t name = vt::guest_buffer(base + 1101, "slot" + std::to_string(t));
        switch (below(8)) {
            case 0: STRESS_CHECK(velmor_jit_audio_get_channels() == 2, "audio channels"); break;
            case 1: STRESS_CHECK(velmor_jit_audio_get_sample_rate() == 48000, "audio sample rate"); break;
            case 2: STRESS_CHECK(velmor_jit_audio_load_wav(path) == 501, "audio load"); break;
            case 3: STRESS_CHECK(velmor_jit_asset_request_sprite(path, 1, 2) == 401, "asset request"); break;
            case 4: STRESS_CHECK(velmor_jit_asset_task_poll(5) == 1, "asset poll"); break;
            case 5: STRESS_CHECK(velmor_jit_storage_load_i32(name, path, 9) == 42, "storage load"); break;
            case 6: STRESS_CHECK(velmor_jit_storage_save_i32(name, path, 3) == 1, "storage save"); break;
            case 7: STRESS_CHECK(velmor_jit_clipboard_save_ascii(name, 4) == 1, "clipboard save"); break;
        }
    }

    void run(std::chrono::steady_clock::time_point until) {
        long ops = 0;
        while ((ops & 15) != 0 || std::chrono::steady_clock::now() < until) {
            switch (below(15)) {
                case 0: scalars_private(); break;
                case 1: scalars_shared(); break;
                case 2: elements_private(); break;
                case 3: pointer_private(); break;
                case 4: arrays_shared(); break;
                case 5: copies(); break;
                case 6: literals(); break;
                case 7: texts(); break;
                case 8: prints(); break;
                case 9: traces(); break;
                case 10: evidence(); break;
                case 11: forwarding(); break;
                case 12: velmor_jit_reject_code_swap(); break;
                case 13: fallback_shared(); break;
                case 14: stores_racing_growth(); break;
            }
            ++ops;
        }
        totals.ops.fetch_add(ops);
    }
};

double run_seconds() {
    if (std::optional<std::string> s = p::read_env("VELMOR_STRESS_SECONDS")) return std::stod(*s);
#if defined(_WIN32)
    return 4.0;  // under Wine: every export still runs many thousand times
#else
    return 10.0;
#endif
}

// The printed stream: pieces of the three kinds, whole, each thread's own
// numbered pieces in order and none missing.
void check_printed(const std::string& out, const std::vector<long>& seqs, Totals& totals) {
    std::vector<long> next(kThreads, 0);
    size_t i = 0;
    long pieces = 0;
    while (i < out.size()) {
        bool matched = false;
        for (const std::string piece : {std::string("-7777"), std::string(kSharedTexts[0]), std::string(kSharedTexts[1]),
                                        std::string(kSharedTexts[2])}) {
            if (out.compare(i, piece.size(), piece) == 0) {
                i += piece.size();
                matched = true;
                break;
            }
        }
        if (!matched && out[i] == '[') {
            size_t colon = out.find(':', i), close = out.find(']', i);
            auto digits = [&](size_t from, size_t to) {
                return to > from && to - from < 12 &&
                       out.find_first_not_of("0123456789", from) >= to;
            };
            if (colon != std::string::npos && close != std::string::npos && colon < close &&
                digits(i + 1, colon) && digits(colon + 1, close)) {
                int th = std::stoi(out.substr(i + 1, colon - i - 1));
                int64_t n = std::stol(out.substr(colon + 1, close - colon - 1));
                if (th >= 0 && th < kThreads && n == next[th]) {
                    ++next[th];
                    i = close + 1;
                    matched = true;
                }
            }
        }
        if (!matched) {
            totals.fail("printed stream broken at byte " + std::to_string(i) + ": " + out.substr(i, 40));
            return;
        }
        ++pieces;
    }
    for (int t = 0; t < kThreads; ++t) {
        if (next[t] != seqs[t]) totals.fail("thread " + std::to_string(t) + " printed " + std::to_string(next[t]) +
                                            " of " + std::to_string(seqs[t]) + " pieces");
    }
}

TEST(Stress, ManyThreadsEveryExportFamily) {
    Totals totals;
    // The runtime every thread's first forwarding call finds.
    vt::set_env(vd::kRuntimeLibraryPathVar, vt::fake_runtime("complete"));
    vt::set_env(vd::kEvidenceVariable, evidence_path());
    ASSERT_EQ(vd::runtime_init_state(), vd::RuntimeInitState::not_started);

    for (int32_t i = 0; i < 16; ++i) velmor_jit_global_i32_store(kShared + i, 7);  // see scalars_shared
    DrawList shared_list(kShared + 30, 99);
    const int32_t shared_trace = shared_list.trace();
    ASSERT_NE(shared_trace, 0);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; ++t) {
        auto w = std::unique_ptr<Worker>(new Worker{t, totals, std::mt19937(20261222u + t), kBase + (t + 1) * kPrivateSpan});
        w->list = std::make_unique<DrawList>(w->base + 800, t);
        w->list_trace = w->list->trace();
        EXPECT_NE(w->list_trace, 0);
        w->zero_bytes_trace = velmor_jit_render_v2_trace(w->list->header_id, 34608, w->list->values_id, 108676,
                                                         w->base + 900, 65536);
        EXPECT_NE(w->zero_bytes_trace, w->list_trace);
        w->shared_list_trace = shared_trace;
        w->shared_list = &shared_list;
        workers.push_back(std::move(w));
    }

    std::vector<const vd::RuntimeLoadResult*> seen(kThreads);
    std::vector<int32_t> channels(kThreads);
    const double seconds = run_seconds();
    auto started = std::chrono::steady_clock::now();
    {
        vt::StdoutPipe pipe;
        vt::Latch go(kThreads);
        std::vector<std::thread> threads;
        auto until = started + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                workers[t]->first_forwarding_call(seen, channels);
                workers[t]->run(until);
            });
        }
        for (std::thread& th : threads) th.join();
        std::string printed = pipe.finish();
        std::vector<long> seqs;
        for (auto& w : workers) seqs.push_back(w->seq);
        check_printed(printed, seqs, totals);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // One search, one result, seen by all.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(channels[t], 2);
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_TRUE(seen[0]->loaded) << seen[0]->failure;

    // Every evidence line whole: its event's fields, hexadecimal text, the
    // fixed result last.
    const std::map<std::string, std::pair<size_t, std::string>> kEvents = {
        {"dump_bmp", {4, "11"}},          {"load_sprite", {6, "101"}},  {"measure_text", {5, "1100349440"}},
        {"cache_text", {5, "303"}}, {"poll_reload", {4, "1"}}};
    int64_t count = 0;
    for (const std::string& line : vt::text_lines(vt::read_file(evidence_path()))) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        auto event = f.size() >= 2 ? kEvents.find(f[1]) : kEvents.end();
        bool whole = event != kEvents.end() && f[0] == vd::kEvidenceTag && f.size() == event->second.first &&
                     f.back() == event->second.second;
        if (whole && f[1] != "poll_reload") {
            const std::string& hex = f[1] == "measure_text" || f[1] == "cache_text" ? f[3] : f[2];
            whole = !hex.empty() && hex.size() % 2 == 0 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
        }
        if (!whole) {
            totals.fail("evidence line torn: " + line.substr(0, 80));
            break;
        }
        ++count;
    }
    EXPECT_EQ(count, totals.records.load());

    for (const std::string& m : totals.messages) ADD_FAILURE() << m;
    EXPECT_EQ(totals.failures.load(), 0);
    const long long ops = totals.ops.load();
    std::printf("stress: %d threads, %lld operations in %.1f s: %.0f operations/s (%lld prints, %lld evidence records)\n",
                kThreads, ops, elapsed, static_cast<double>(ops) / elapsed, static_cast<long long>(totals.prints.load()),
                static_cast<long long>(totals.records.load()));
    RecordProperty("threads", kThreads);
    RecordProperty("operations", std::to_string(ops));
    RecordProperty("operations_per_second", std::to_string(static_cast<long>(ops / elapsed)));
}

}  // namespace
