// How deep each family of exports reaches into the calling thread's stack.
// Each family runs on a new thread with a small stack: the stack below the
// calling frame is painted with a byte, the family's calls run, and the
// lowest byte they changed gives the depth. The depths are printed and kept
// under kBudget (docs/jit-abi.md states the figures). First calls of a
// process and of a thread (tables created, per-thread records claimed, the
// runtime search) are the deep ones, so each family runs once per process,
// on a thread of its own.
//
// Forwarded calls run in copies of this program in a directory tree without
// runtime builds, where kChildVariable names the directory the search takes
// for this repository's own runtime build: the NoRuntime suite (the search
// that finds nothing, text arguments converted) and the FakeRuntime suite
// (the fake runtime named by the environment) each in a child of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bridge/evidence.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "storage/render_trace.h"
#include "support/guest_texts.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitizers' frames are several times larger, and ThreadSanitizer's
// thread state takes much of a new thread's stack (static TLS lies there):
// their builds only show that every family runs, on a larger stack, and the
// budget is not checked.
constexpr size_t kStackBytes = kSanitized ? 4096 * 1024 : 64 * 1024;
constexpr size_t kPaintBytes = kSanitized ? 512 * 1024 : 40 * 1024;
constexpr size_t kBudget = 16 * 1024;
constexpr unsigned char kMark = 0xA5;

constexpr int32_t kBase = 0x5D000000;
constexpr const char* kChildVariable = "VELMOR_STACK_TEST_SOURCE_DIR";

struct Probe {
    void (*family)() = nullptr;
    unsigned char* low = nullptr;  // lowest painted byte
    size_t depth = 0;
    bool painted_area_reached = false;
};

// The painted area lies in this function's frame, just below its caller's:
// where the family's calls will have their frames.
[[gnu::noinline]] void paint(Probe& p) {
    auto* area = static_cast<unsigned char*>(__builtin_alloca(kPaintBytes));
    std::memset(area, kMark, kPaintBytes);
    asm volatile("" : : "r"(area) : "memory");
    p.low = area;
}

// Reads stack below the stack pointer, which a sanitizer may hold poisoned.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] size_t untouched(const unsigned char* low) {
    const volatile unsigned char* v = low;
    size_t n = 0;
    while (n < kPaintBytes && v[n] == kMark) ++n;
    return n;
}

// The depth counts from the stack pointer at the call (x86-64 only, as the
// library is): the return address and everything below it.
void on_small_stack(void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    uintptr_t sp;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    paint(p);
    p.family();
    const size_t clean = untouched(p.low);
    p.painted_area_reached = clean == 0;
    p.depth = static_cast<size_t>(sp - reinterpret_cast<uintptr_t>(p.low + clean));
}

Probe measure(void (*family)()) {
    Probe p;
    p.family = family;
    EXPECT_TRUE(vt::run_on_thread(kStackBytes, on_small_stack, &p)) << "no thread with a stack of " << kStackBytes;
    return p;
}

void report(const char* name, const Probe& p) {
    std::printf("stack depth of %-10s %6zu bytes (thread stack %zu KiB)\n", name, p.depth, kStackBytes / 1024);
    std::fflush(stdout);
    EXPECT_FALSE(p.painted_area_reached) << name << " reached below the painted " << kPaintBytes << " bytes";
    if (!kSanitized) {
        EXPECT_LE(p.depth, kBudget) << name;
    }
}

void expect_shallow(const char* name, void (*family)()) { report(name, measure(family)); }

// A frame of a known size: what the measurement must see.
constexpr size_t kKnownFrame = 12 * 1024;
[[gnu::noinline]] void known_frame() {
    unsigned char frame[kKnownFrame];
    for (size_t i = 0; i < kKnownFrame; ++i) frame[i] = static_cast<unsigned char>(i);
    asm volatile("" : : "r"(frame) : "memory");
}

// ---- The families, each of its first calls in the process ---------------

void scalars() {
    static int32_t cell = 0;
    velmor_jit_register_global_i32_ptr(kBase + 1, &cell);
    velmor_jit_global_i32_store(kBase + 1, 5);
    velmor_jit_global_i32_store(kBase + 2, 6);  // held by the library: a new entry
    velmor_jit_global_f64_store(kBase + 3, 1.5);
    if (velmor_jit_global_i32_load(kBase + 1) + velmor_jit_global_i32_load(kBase + 2) != 11 || cell != 5 ||
        velmor_jit_global_f64_load(kBase + 3) != 1.5) {
        std::abort();
    }
    (void)velmor_jit_collection_i32_load(kBase + 4, 1);
    velmor_jit_collection_i32_store(kBase + 4, 2, 9);
}

void elements() {
    static int32_t bound[8];
    static uint8_t bytes[8];
    velmor_jit_register_global_i32_array(kBase + 10, 0, bound, 8);
    velmor_jit_register_global_u8_array(kBase + 11, 0, bytes, 8);
    velmor_jit_global_i32_array_store(kBase + 10, 0, 3, 7);
    velmor_jit_global_i32_array_store(kBase + 12, 0, 100000, 8);  // no storage: a far cell
    velmor_jit_global_f32_array_store(kBase + 13, 0, 2, 0.5f);
    (void)velmor_jit_global_f64_array_load(kBase + 14, 0, 1);
    float* owned = velmor_jit_global_f32_array_ptr(kBase + 15, 0, 4096);  // provisions library storage
    if (velmor_jit_global_i32_array_load(kBase + 10, 0, 3) != 7 || bound[3] != 7 || owned == nullptr ||
        velmor_jit_global_i32_array_load(kBase + 12, 0, 100000) != 8) {
        std::abort();
    }
}

void copies() {
    for (int32_t i = 0; i < 64; ++i) velmor_jit_global_i32_array_store(kBase + 20, 0, i, i);
    velmor_jit_sys_memcpy_i32(kBase + 21, 0, kBase + 20, 0, 64);  // neither bound: through a buffer
    velmor_jit_sys_memmove_i32(kBase + 21, 1, kBase + 21, 0, 63);
    velmor_jit_upsert_string_literal(kBase + 22, "copied from a literal");
    velmor_jit_sys_memcpy_u8(kBase + 23, 0, kBase + 22, 0, 10);
    velmor_jit_sys_memmove_f32(kBase + 24, 0, kBase + 25, 0, 16);
    if (velmor_jit_global_i32_array_load(kBase + 21, 0, 63) != 62) std::abort();
}

void trace() {
    const int32_t header = kBase + 30, values = kBase + 31, bytes = kBase + 32;
    int32_t* h = velmor_jit_global_i32_array_ptr(header, 0, 18464);
    if (h == nullptr) std::abort();
    h[0] = vd::kDrawListMagic;
    h[1] = 2;
    if (velmor_jit_render_v2_trace(header, 18464, values, 108676, bytes, 65536) == 0) std::abort();
}

void texts_and_console() {
    const int32_t literal = vt::guest_literal(kBase + 40, "a literal of the guest\n");
    const int32_t buffer = vt::guest_buffer(kBase + 41, std::string(64, 'x') + "\n");
    velmor_jit_print_i32(-2147483647 - 1);
    velmor_jit_print_string(literal);
    velmor_jit_print_string(buffer);
    velmor_jit_clear_string_literal_table();
}

void small_entry_points() {
    (void)velmor_get_time_ms();
    (void)velmor_get_time_us();
    (void)velmor_jit_sin_fast(velmor_jit_cos_fast(0.5f));
    velmor_jit_sleep_ms(1);
    velmor_jit_debug_frame_enter(1);
    velmor_jit_debug_value_i64(1, 2, 3);
    velmor_jit_profile_frame_enter(1, 2);
    velmor_jit_profile_frame_leave(1);
    velmor_jit_reject_code_swap();
    const char* text = nullptr;
    if (velmor_dynload_version(&text) <= 0 || text == nullptr) std::abort();
}

// The search runs here, on the small stack, and finds nothing; later calls
// answer their defaults at once.
void forwarded_without_runtime() {
    if (velmor_jit_audio_is_available() != 0) std::abort();
    if (velmor_jit_gfx_load_sprite(vt::guest_literal(kBase + 50, "sprite.png"), 4, 4) != 0) std::abort();
    (void)velmor_jit_asset_task_poll(1);
    (void)velmor_jit_storage_load_i32(kBase + 50, kBase + 50, 3);
}

// Text arguments made C strings before the call finds no runtime: a
// literal, a short buffer read in place, and a buffer too long for that,
// read a block of elements at a time.
void text_arguments() {
    const int32_t literal = vt::guest_literal(kBase + 60, "font.ttf");
    const int32_t short_buffer = vt::guest_buffer(kBase + 61, std::string(200, 'y'));
    const int32_t long_buffer = vt::guest_buffer(kBase + 62, std::string((1 << 16) + 5, 'z'));
    if (velmor_jit_load_font(literal, 12) != 0) std::abort();
    if (velmor_jit_gfx_cache_text(1, short_buffer) != 0) std::abort();
    if (velmor_jit_measure_text(1, long_buffer) != 0.0f) std::abort();
    if (velmor_jit_storage_save_ascii(literal, literal, short_buffer, 200) != 0) std::abort();
}

// With a runtime (the fake, which answers at once): its search and load,
// then ASCII loads, which store what the runtime delivered a block at a time.
void forwarded_with_runtime() {
    if (velmor_jit_audio_is_available() == 0) std::abort();
    if (velmor_jit_clipboard_load_ascii(kBase + 70, 64) != 4) std::abort();  // the fake delivers "clip"
    if (velmor_jit_global_i32_array_load(kBase + 70, 0, 3) != 'p') std::abort();
    (void)velmor_jit_gfx_cache_text(1, vt::guest_literal(kBase + 71, "cached"));
}

TEST(StackDepth, MeasuresAFrameOfKnownSize) {
    const Probe p = measure(known_frame);
    EXPECT_GE(p.depth, kKnownFrame);
    EXPECT_LE(p.depth, kKnownFrame + (kSanitized ? 64 * 1024 : 512));
}

TEST(StackDepth, StorageFamilies) {
    expect_shallow("scalar", scalars);
    expect_shallow("element", elements);
    expect_shallow("copy", copies);
    expect_shallow("trace", trace);
}

TEST(StackDepth, TextsConsoleAndSmallEntryPoints) {
    std::string printed;
    Probe console;
    {
        vt::StdoutCapture out;
        console = measure(texts_and_console);
        printed = out.take();
    }
    report("console", console);
    expect_shallow("small", small_entry_points);
    EXPECT_EQ(printed, "-2147483648a literal of the guest\n" + std::string(64, 'x') + "\n");
}

// In a child only: this process's own search would find the tree's runtime.
void enter_child() {
    const std::optional<std::string> source_dir = vd::platform::read_env(kChildVariable);
    if (!source_dir) GTEST_SKIP() << "runs in a child of StackDepth.ForwardedCalls";
    vd::set_runtime_source_dir_for_testing(*source_dir);
}

TEST(NoRuntime, ForwardedAndTextArguments) {
    enter_child();
    if (testing::Test::IsSkipped()) return;
    expect_shallow("forwarded", forwarded_without_runtime);
    expect_shallow("text", text_arguments);
}

TEST(FakeRuntime, Forwarded) {
    enter_child();
    if (testing::Test::IsSkipped()) return;
    expect_shallow("runtime", forwarded_with_runtime);
}

// Runs one suite in a copy of this program, from a tree without runtime
// builds; standard error is answered, standard output shown.
std::string run_child(const std::string& suite, const std::optional<std::string>& runtime) {
    const std::string root = vt::make_temp_dir("stack_depth");
    const std::string dir = vt::path_join(vt::path_join(root, "a"), "b");
    EXPECT_TRUE(vt::make_dirs(dir));
    const std::string self = vt::this_executable();
    const std::string child = vt::path_join(dir, self.substr(self.find_last_of("/\\") + 1));
    EXPECT_TRUE(vt::copy_file(self, child));
    const vt::ProcessResult r = vt::run_process(child, {"--gtest_filter=" + suite + ".*"},
                                                {{kChildVariable, vt::path_join(root, "s")},
                                                 {vd::kRuntimeLibraryPathVar, runtime},
                                                 {vd::kRuntimeDllPathVar, std::nullopt},
                                                 {vd::kEvidenceVariable, std::nullopt},
                                                 {"VELMOR_FAKE_RUNTIME_LOG", std::nullopt}},
                                                root);
    std::fputs(r.out.c_str(), stdout);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    vt::remove_tree(root);
    return r.err;
}

TEST(StackDepth, ForwardedCalls) {
    EXPECT_EQ(run_child("NoRuntime", std::nullopt), "gfx_load_sprite failed: " + std::string(vd::kNoRuntimeFound) + "\n");
    EXPECT_EQ(run_child("FakeRuntime", vt::fake_runtime("complete")), "");
}

}  // namespace
