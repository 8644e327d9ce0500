// Bulk copies, the render trace and console printing against their limits:
// std::memmove of the same bytes, and a bare FNV-1a loop over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ratios.h"
#include "storage/render_trace.h"
#include "velmor_dynload.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kBase = 0x61000000;
constexpr int32_t kCopyLen = 1000000;

void BM_Memmove1M(benchmark::State& state) {
    // Both vectors are written when they are built, so first-touch page faults fall outside the
    // timed loop.
    std::vector<int32_t> a(kCopyLen, 7), b(kCopyLen);
    for (auto _ : state) {
        std::memmove(b.data(), a.data(), sizeof(int32_t) * kCopyLen);
        // Tells the compiler that the copied bytes may be read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCopyLen);
}

void BM_MemcpyI32Bound1M(benchmark::State& state) {
    // Static because the registrations below keep these addresses after the function returns, and
    // the library may call the function several times while it settles on an iteration count.
    static std::vector<int32_t> a(kCopyLen, 7), b(kCopyLen);
    velmor_jit_register_global_i32_array(kBase + 1, 0, a.data(), kCopyLen);
    velmor_jit_register_global_i32_array(kBase + 2, 0, b.data(), kCopyLen);
    for (auto _ : state) {
        velmor_jit_sys_memcpy_i32(kBase + 2, 0, kBase + 1, 0, kCopyLen);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCopyLen);
}

// A version-5 list with every count at its maximum and every kind-3 item
// carrying bytes (the ops walk each item once).
struct FullList {
    // The three sizes are repeated as literals in BM_TraceFullV5, both when registering and when
    // tracing, and must change together.
    std::vector<int32_t> header = std::vector<int32_t>(34608);
    std::vector<float> values = std::vector<float>(125060);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
    uint64_t fed_bytes = 0;
    FullList() {
        int32_t* h = header.data();
        h[0] = vd::kDrawListMagic;
        h[1] = 5;
        h[2] = 3;
        h[3] = 6000;  // kind 1
        h[24] = 4000; // kind 4
        h[4] = 4096;  // kind 2
        h[7] = 2048;  // kind 3
        h[9] = 65536;
        h[22] = 0;
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f;
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        // The second and third words always add up to 65535, so each range ends inside the 65536
        // bytes: item 0 has 0 and 65535, item 2047 has 63457 and 2078. The ranges overlap heavily,
        // so the same bytes are fed many times over.
        for (int i = 0; i < 2048; ++i) {
            h[12320 + 3 * i] = i;
            h[12321 + 3 * i] = i * 31;
            h[12322 + 3 * i] = 65536 - i * 31 - 1;
        }
        // Bytes fed: words of the stream, then the kind-3 bytes.
        uint64_t words = 1 + 5 + 6000 * 9 + 4000 * 9 + 4096 * 12 + 2048 * 10 + 1;
        // The words come to 159639, or 638556 bytes. The kind-3 lengths add 69235712, for a total
        // of 69874268, so nearly all of the traced stream is kind-3 bytes.
        fed_bytes = words * 4;
        for (int i = 0; i < 2048; ++i) fed_bytes += static_cast<uint64_t>(h[12322 + 3 * i]);
    }
};

// Never deleted, so the pointers that BM_TraceFullV5 registers stay valid until the process ends.
FullList& full_list() {
    static FullList* l = new FullList();
    return *l;
}

void BM_TraceFullV5(benchmark::State& state) {
    FullList& l = full_list();
    velmor_jit_register_global_i32_array(kBase + 10, 0, l.header.data(), 34608);
    velmor_jit_register_global_f32_array(kBase + 11, 0, l.values.data(), 125060);
    velmor_jit_register_global_u8_array(kBase + 12, 0, l.bytes.data(), 65536);
    for (auto _ : state) {
        int32_t t = velmor_jit_render_v2_trace(kBase + 10, 34608, kBase + 11, 125060, kBase + 12, 65536);
        if (t == 0) state.SkipWithError("list rejected");
        benchmark::DoNotOptimize(t);
    }
    // Items are bytes fed, not list entries, which makes the cost comparable with the bare loop.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.fed_bytes));
}

void BM_BareFnv(benchmark::State& state) {
    FullList& l = full_list();
    // As long as the traced stream but with other content. FNV-1a does the same work for any byte
    // value, so only the length matters.
    std::vector<uint8_t> stream(l.fed_bytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 13);
    for (auto _ : state) {
        uint32_t h = 2166136261u;
        // Each step needs the hash from the step before, so the bytes must be taken in order. The
        // unsigned product wraps modulo 2^32, as the hash expects.
        for (uint8_t b : stream) h = (h ^ b) * 16777619u;
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.fed_bytes));
}

// Standard output goes to the null device while this runs.
void BM_PrintString64ToNull(benchmark::State& state) {
    // 63 characters and a newline make the 64 bytes in the benchmark's name.
    velmor_jit_upsert_string_literal(kBase + 20, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n");
    // Text already buffered must reach the real output before the switch, or it would end up in
    // the null device.
    std::fflush(stdout);
#if defined(_WIN32)
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, null);
#else
    // The duplicate keeps the original output reachable after descriptor 1 has been pointed at the
    // null device.
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
#endif
    for (auto _ : state) velmor_jit_print_string(kBase + 20);
#if defined(_WIN32)
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(null);
#else
    // Has to happen before the function returns, since the reporter prints its results to standard
    // output. Closing both extra descriptors keeps repeated calls from using them up.
    dup2(saved, 1);
    close(saved);
    close(null);
#endif
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Memmove1M)->UseRealTime();
BENCHMARK(BM_MemcpyI32Bound1M)->UseRealTime();
BENCHMARK(BM_BareFnv)->UseRealTime();
BENCHMARK(BM_TraceFullV5)->UseRealTime();
BENCHMARK(BM_PrintString64ToNull)->UseRealTime();

VB_RATIO("BM_MemcpyI32Bound1M/real_time", "BM_Memmove1M/real_time", 3.0);
// The bare loop only hashes, so the margin of 0.3 is what the trace may spend on checking and
// walking the list.
VB_RATIO("BM_TraceFullV5/real_time", "BM_BareFnv/real_time", 1.3);

}  // namespace
