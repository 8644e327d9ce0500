// The audio, asset task, storage and clipboard exports in one process
// against the complete fake runtime, which records every call it receives
// and lets the test choose what its channel query and ASCII loads answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/guest_exports.h"
#include "bridge/evidence.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "call_table.h"
#include "support/guest_texts.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

// Text handles and array ids are kBase plus a small offset, and the tests share one process, so
// each offset keeps one use: texts sit at 1 to 3 and 20 to 53, arrays at 10, 11 and from 100 up.
// Offsets 95 to 99 are left unregistered on purpose, to serve as unknown handles.
constexpr int32_t kBase = 0x48000000;

// Created in FakeRuntime::SetUp and removed with its contents in TearDown, so it is empty text
// until the tests start.
std::string g_dir;
// The log keeps its reading position, so a test that leaves calls unread hands them to whichever
// read comes next.
vt::CallLog g_calls;
// Kept after SetUp because reach_hooks must load the very same file the library was pointed at.
std::string g_runtime;

using SetChannels = void (*)(int32_t);
using SetAsciiLoad = void (*)(int32_t which, const uint8_t* bytes, int32_t len, int32_t fixed_count, uint32_t count);
// Null until reach_hooks has run, so a test that sets channels calls that first.
SetChannels g_set_channels = nullptr;
// The first argument picks the load to prepare: 0 for the clipboard, 1 for storage. A fixed_count
// of 1 makes the fake report count instead of the number of bytes it wrote.
SetAsciiLoad g_set_ascii_load = nullptr;

// Google Test runs SetUp before the first test, so the variables are in place before an export
// makes the library look for its runtime.
struct FakeRuntime : testing::Environment {
    void SetUp() override {
        g_dir = vt::make_temp_dir("forward_families");
        g_calls.path = vt::path_join(g_dir, "runtime.log");
        g_runtime = vt::fake_runtime("complete");
        vt::set_env(vd::kRuntimeLibraryPathVar, g_runtime);
        // A value inherited from the shell could otherwise compete with the library path set just
        // above.
        vt::unset_env(vd::kRuntimeDllPathVar);
        vt::set_env("VELMOR_FAKE_RUNTIME_LOG", g_calls.path);
        // With this variable set, recorded exports answer by themselves, and the expected runtime
        // calls would be absent from the log.
        vt::unset_env(vd::kEvidenceVariable);
    }
    void TearDown() override { vt::remove_tree(g_dir); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. Google Test takes ownership of
// the object, so nothing here deletes it.
testing::Environment* const g_fake_runtime = testing::AddGlobalTestEnvironment(new FakeRuntime);

// The fake's test hooks, from the very module the library loaded (loading
// the same file again answers the same module).
void reach_hooks() {
    // The hooks are resolved once per process. Later calls return here and add no availability
    // query to the log; the first one does add it, so a test must drain the log before it compares
    // exact calls.
    if (g_set_channels != nullptr) return;
    ASSERT_EQ(velmor_jit_audio_is_available(), 1);  // makes the library load it first
    vd::LibraryLoad lib = vd::load_dynamic_library(g_runtime);
    // ASSERT_ macros return from the enclosing function without a value, which is why this helper
    // is void and hands its results over in globals.
    ASSERT_NE(lib.handle, nullptr) << lib.failure;
    g_set_channels = reinterpret_cast<SetChannels>(vd::resolve_symbol(lib.handle, "fake_runtime_set_channels").address);
    g_set_ascii_load =
        reinterpret_cast<SetAsciiLoad>(vd::resolve_symbol(lib.handle, "fake_runtime_set_ascii_load").address);
    ASSERT_NE(g_set_channels, nullptr);
    ASSERT_NE(g_set_ascii_load, nullptr);
}

// The runtime calls that arrived since the previous call of this function.
std::vector<std::string> runtime_calls() { return g_calls.fresh(); }

// Takes a C string, so the text ends at its first NUL; texts that need a NUL inside go through
// buffer, which carries a length.
int32_t literal(int32_t n, const char* text) { return vt::guest_literal(kBase + n, text); }
int32_t buffer(int32_t n, const std::string& bytes) { return vt::guest_buffer(kBase + n, bytes); }

// Copies the bits instead of converting the number, so a chosen NaN payload or a negative zero
// reaches the export exactly as written.
float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Each row gives a label, the call, its expected result and the exact log lines it must cause.
// Exports without a result are wrapped to answer 0. Values such as -2 channels or voice -1 show
// that the exports hand numbers on without judging them.
TEST(AudioForward, ArgumentsAndResultsPassUnchanged) {
    reach_hooks();
    const int32_t wav = literal(1, "s/a.wav");
    const int32_t ogg = buffer(2, "m\xc3\xbcsic.ogg");
    // The log prints floats as the hex of their bits, so 0.5 reads 3f000000 and -0.5 reads
    // bf000000. That also lets the NaN be checked, which no float comparison could do, since a NaN
    // is unequal even to itself.
    const float half = 0.5f, nan = from_bits(0x7fc00001u);
    vt::check_calls<int32_t>(g_calls, {
        {"init", [] { return velmor_jit_audio_init(44100, -2, 0); }, 1, {"complete velmor_audio_init 44100 -2 0"}},
        {"available", [] { return velmor_jit_audio_is_available(); }, 1, {"complete velmor_audio_is_available"}},
        {"rate", [] { return velmor_jit_audio_get_sample_rate(); }, 48000, {"complete velmor_audio_get_sample_rate"}},
        {"channels", [] { return velmor_jit_audio_get_channels(); }, 2, {"complete velmor_audio_get_channels"}},
        {"queued", [] { return velmor_jit_audio_get_queued_frames(); }, 4096,
         {"complete velmor_audio_get_queued_frames"}},
        {"underruns", [] { return velmor_jit_audio_get_underruns(); }, -3, {"complete velmor_audio_get_underruns"}},
        {"load_wav", [&] { return velmor_jit_audio_load_wav(wav); }, 501, {"complete velmor_audio_load_wav s/a.wav"}},
        {"load_music", [&] { return velmor_jit_audio_load_music(ogg); }, 701,
         {"complete velmor_audio_load_music m\xc3\xbcsic.ogg"}},
        {"load_effect", [&] { return velmor_jit_audio_load_effect(wav); }, 702,
         {"complete velmor_audio_load_effect s/a.wav"}},
        {"play", [&] { return velmor_jit_audio_play(-501, 3, half, nan); }, 601,
         {"complete velmor_audio_play -501 3 3f000000 7fc00001"}},
        {"is_playing", [] { return velmor_jit_audio_voice_is_playing(601); }, 1,
         {"complete velmor_audio_voice_is_playing 601"}},
        {"play_music", [&] { return velmor_jit_audio_play_music(701, -1, -half); }, 1,
         {"complete velmor_audio_play_music 701 -1 bf000000"}},
        {"play_effect", [&] { return velmor_jit_audio_play_effect(702, from_bits(0x80000000u)); }, 801,
         {"complete velmor_audio_play_effect 702 80000000"}},
        {"release", [] { velmor_jit_audio_release(501); return 0; }, 0, {"complete velmor_audio_release 501"}},
        {"stop", [] { velmor_jit_audio_stop(-1); return 0; }, 0, {"complete velmor_audio_stop -1"}},
        {"paused", [] { velmor_jit_audio_voice_set_paused(601, 1); return 0; }, 0,
         {"complete velmor_audio_voice_set_paused 601 1"}},
        {"volume_pan", [&] { velmor_jit_audio_voice_set_volume_pan(601, half, -1.0f); return 0; }, 0,
         {"complete velmor_audio_voice_set_volume_pan 601 3f000000 bf800000"}},
        {"stop_music", [] { velmor_jit_audio_stop_music(701); return 0; }, 0, {"complete velmor_audio_stop_music 701"}},
        {"pause_music", [] { velmor_jit_audio_pause_music(701, 0); return 0; }, 0,
         {"complete velmor_audio_pause_music 701 0"}},
        {"music_volume", [&] { velmor_jit_audio_set_music_volume(701, 2.0f); return 0; }, 0,
         {"complete velmor_audio_set_music_volume 701 40000000"}},
        {"shutdown", [] { velmor_jit_audio_shutdown(); return 0; }, 0, {"complete velmor_audio_shutdown"}},
    });
}

// A path must be a known handle and hold no NUL byte. Otherwise the loader answers 0, and the
// empty call lists show that the runtime is not asked.
TEST(AudioForward, LoadersRefuseTextsThatAreNoCString) {
    const int32_t unknown = kBase + 99;
    // No text is registered at this offset in this file.
    const int32_t with_nul = buffer(3, std::string("a\0.wav", 6));
    // The explicit length of 6 keeps the bytes after the NUL; without it the string would end as
    // plain "a" and be a valid path.
    for (int32_t path : {unknown, with_nul}) {
        vt::check_calls<int32_t>(g_calls, {
            {"load_wav", [&] { return velmor_jit_audio_load_wav(path); }, 0, {}},
            {"load_music", [&] { return velmor_jit_audio_load_music(path); }, 0, {}},
            {"load_effect", [&] { return velmor_jit_audio_load_effect(path); }, 0, {}},
        });
    }
}

// Matches the way the fake prints a pointer: lower-case hex with no 0x in front.
std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// The export asks the runtime for its channel count, works out channels x frames samples, and
// passes a pointer into the array itself. Comparing that pointer with the array's own shows that
// no copy is made.
TEST(AudioPush, HandsTheRuntimeTheArraysOwnStorage) {
    reach_hooks();
    const int32_t id = kBase + 10;
    // Storing the last element first grows the array to exactly 2 x 128 samples, so the first push
    // below needs no growth.
    velmor_jit_global_f32_array_store(id, 0, 255, 0.25f);  // 256 elements
    velmor_jit_global_f32_array_store(id, 0, 0, -1.0f);
    const float* storage = velmor_jit_global_f32_array_ptr(id, 0, 256);
    ASSERT_NE(storage, nullptr);
    // The two hex words that end a push line are the first and last sample: bf800000 is -1.0 from
    // element 0 and 3e800000 is 0.25 from element 255. In the last row 2 x 1073741824 is
    // 2147483648, one more than an int32 can hold, so the push answers 0.
    vt::check_calls<int32_t>(g_calls, {
        {"2 x 128", [&] { return velmor_jit_audio_push_f32_interleaved(id, 128); }, 128,
         {"complete velmor_audio_get_channels",
          "complete velmor_audio_push_f32_interleaved " + pointer_text(storage) + " 128 bf800000 3e800000"}},
        // The channel query comes before frames is looked at.
        {"0 frames", [&] { return velmor_jit_audio_push_f32_interleaved(id, 0); }, 0,
         {"complete velmor_audio_get_channels"}},
        {"negative frames", [&] { return velmor_jit_audio_push_f32_interleaved(id, -5); }, 0,
         {"complete velmor_audio_get_channels"}},
        {"2 x 2^30 overflows", [&] { return velmor_jit_audio_push_f32_interleaved(id, 1073741824); }, 0,
         {"complete velmor_audio_get_channels"}},
    });

    // A short array grows to channels x frames; the new samples are silence.
    const int32_t short_id = kBase + 11;
    // Index 3 makes four elements, while three channels by four frames need twelve.
    velmor_jit_global_f32_array_store(short_id, 0, 3, 0.5f);
    g_set_channels(3);
    EXPECT_EQ(velmor_jit_audio_push_f32_interleaved(short_id, 4), 4);
    // Taken after the push, so that it names the storage as it stands once the array has grown.
    // The logged samples are elements 0 and 11, both zero.
    const float* grown = velmor_jit_global_f32_array_ptr(short_id, 0, 12);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(runtime_calls(),
              (std::vector<std::string>{"complete velmor_audio_get_channels",
                                        "complete velmor_audio_push_f32_interleaved " + pointer_text(grown) +
                                            " 4 00000000 00000000"}));
    // Growing keeps what was stored before.
    EXPECT_EQ(velmor_jit_global_f32_array_load(short_id, 0, 3), 0.5f);

    // A channel count that is not positive ends the push with 0 after the query. The array is long
    // enough for one frame, so the count alone is the cause.
    for (int32_t channels : {0, -2}) {
        g_set_channels(channels);
        EXPECT_EQ(velmor_jit_audio_push_f32_interleaved(id, 1), 0) << channels;
        EXPECT_EQ(runtime_calls(), std::vector<std::string>{"complete velmor_audio_get_channels"});
    }
    // The setting lives in the fake for the rest of the process, and the first test expects 2, so
    // it is put back.
    g_set_channels(2);
}

// Path checks apply to the two requests only; poll, take and cancel pass their task number on as
// it is, even -7. A refused request answers 0 and leaves no line in the log.
TEST(AssetForward, RequestsAndTaskOperations) {
    const int32_t path = literal(20, "big.png");
    const int32_t unknown = kBase + 98;
    // The length of 2 makes the final NUL part of the text, so a NUL at the very end is refused as
    // well.
    const int32_t with_nul = buffer(21, std::string("x\0", 2));
    vt::check_calls<int32_t>(g_calls, {
        {"request_sprite", [&] { return velmor_jit_asset_request_sprite(path, 64, -1); }, 401,
         {"complete velmor_asset_request_sprite big.png 64 -1"}},
        {"request_audio", [&] { return velmor_jit_asset_request_audio(path); }, 402,
         {"complete velmor_asset_request_audio big.png"}},
        {"poll", [] { return velmor_jit_asset_task_poll(-7); }, 1, {"complete velmor_asset_task_poll -7"}},
        {"take", [] { return velmor_jit_asset_task_take_handle(9); }, 403,
         {"complete velmor_asset_task_take_handle 9"}},
        {"cancel", [] { velmor_jit_asset_task_cancel(9); return 0; }, 0, {"complete velmor_asset_task_cancel 9"}},
        {"sprite, unknown path", [&] { return velmor_jit_asset_request_sprite(unknown, 1, 1); }, 0, {}},
        {"audio, NUL in path", [&] { return velmor_jit_asset_request_audio(with_nul); }, 0, {}},
    });
}

// An ASCII load into i32 array `id`, elements 0..5 prefilled with 9.
struct AsciiLoadCase {
    const char* what;
    // The bytes the fake has ready, which may be more than max_len allows.
    std::string delivered;
    int fixed_count;  // -1: the bytes written
    int32_t max_len;
    // The number of elements stored, or -1 when the load is refused.
    int32_t result;
    // Comparing six elements also covers those past the result, which must still hold the 9 they
    // were given.
    std::vector<int32_t> elements;  // 0..5 afterwards
};

// Shared by the clipboard and storage tests. call_prefix is the expected log line up to max_len,
// which is appended per case. The cases use nine ids from first_id on and the final loop uses a
// tenth, so callers need ranges that do not overlap.
void run_ascii_loads(int32_t which, int32_t first_id, const std::function<int32_t(int32_t, int32_t)>& load,
                     const std::string& call_prefix) {
    reach_hooks();
    // Bytes from 32 to 126 are accepted, and a load is stored whole or not at all: "ab" followed
    // by 127 leaves even the first two elements at 9. An empty load is a success with result 0,
    // unlike the -1 of a refusal. A reported count of 11 for a buffer of 10 is refused before it
    // can be used as a length.
    const AsciiLoadCase cases[] = {
        {"three bytes", "Hi!", -1, 10, 3, {72, 105, 33, 9, 9, 9}},
        {"all printable", " ~", -1, 2, 2, {32, 126, 9, 9, 9, 9}},
        {"nothing", "", -1, 4, 0, {9, 9, 9, 9, 9, 9}},
        {"cut at max_len", "abcdef", -1, 4, 4, {97, 98, 99, 100, 9, 9}},
        {"tab", "a\tb", -1, 10, -1, {9, 9, 9, 9, 9, 9}},
        {"DEL", "ab\x7f", -1, 10, -1, {9, 9, 9, 9, 9, 9}},
        {"high byte", "\xc3\xa9", -1, 10, -1, {9, 9, 9, 9, 9, 9}},
        {"count above max_len", "ab", 11, 10, -1, {9, 9, 9, 9, 9, 9}},
        {"negative count", "ab", -2, 10, -1, {9, 9, 9, 9, 9, 9}},
    };
    int32_t id = first_id;
    for (const AsciiLoadCase& c : cases) {
        // The 9s tell an element that was left alone from one overwritten with zero.
        for (int32_t i = 0; i < 6; ++i) velmor_jit_global_i32_array_store(id, 0, i, 9);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.delivered.data());
        if (c.fixed_count == -1) {
            g_set_ascii_load(which, bytes, static_cast<int32_t>(c.delivered.size()), 0, 0);
        } else {
            // Since -1 already means that no count is forced, -2 marks the negative case and is
            // sent as 0xffffffff, which is -1 when read as an int32.
            g_set_ascii_load(which, bytes, static_cast<int32_t>(c.delivered.size()), 1,
                             c.fixed_count == -2 ? 0xffffffffu : static_cast<uint32_t>(c.fixed_count));
        }
        // Discards what came before, including the availability query that the first reach_hooks
        // makes, so the comparison below sees this load alone.
        runtime_calls();
        EXPECT_EQ(load(id, c.max_len), c.result) << c.what;
        // The runtime got a zero-filled buffer of max_len bytes.
        EXPECT_EQ(runtime_calls(), std::vector<std::string>{call_prefix + std::to_string(c.max_len) + " zeroed"})
            << c.what;
        std::vector<int32_t> elements;
        for (int32_t i = 0; i < 6; ++i) elements.push_back(velmor_jit_global_i32_array_load(id, 0, i));
        EXPECT_EQ(elements, c.elements) << c.what;
        // A new array for each case, so nothing a previous case stored can pass for this one's
        // result.
        ++id;
    }
    // A length below 1 is refused with -1 before the runtime is asked, so no log line appears.
    for (int32_t max_len : {0, -1}) {
        EXPECT_EQ(load(id, max_len), -1);
        EXPECT_EQ(runtime_calls(), std::vector<std::string>{}) << "max_len " << max_len;
    }
}

// The prefix ends in a space because max_len follows it directly.
TEST(ClipboardForward, LoadStoresPrintableBytesOrNothing) {
    run_ascii_loads(0, kBase + 100, [](int32_t id, int32_t n) { return velmor_jit_clipboard_load_ascii(id, n); },
                    "complete velmor_clipboard_load_ascii ");
}

// Adds two names to the shared cases. Both must be valid texts, or the load answers -1 without a
// call and leaves the array as it was.
TEST(StorageForward, LoadAsciiStoresPrintableBytesOrNothing) {
    const int32_t a = literal(30, "game"), b = literal(31, "name");
    run_ascii_loads(1, kBase + 130,
                    [&](int32_t id, int32_t n) { return velmor_jit_storage_load_ascii(a, b, id, n); },
                    "complete velmor_storage_load_ascii game name ");
    const int32_t with_nul = buffer(32, std::string("n\0", 2));
    const int32_t id = kBase + 160;
    // A known value to find again after both refused loads.
    velmor_jit_global_i32_array_store(id, 0, 0, 9);
    runtime_calls();
    EXPECT_EQ(velmor_jit_storage_load_ascii(kBase + 97, b, id, 4), -1);
    EXPECT_EQ(velmor_jit_storage_load_ascii(a, with_nul, id, 4), -1);
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});
    EXPECT_EQ(velmor_jit_global_i32_array_load(id, 0, 0), 9);
}

// The length selects a prefix, and only that prefix must be printable: the tabbed text passes with
// length 1 and fails with 3. Length 0 is a valid save of empty text, seen as two spaces in the
// log, yet an unknown handle is refused even then. The longest length accepted is the text's own,
// here 9.
TEST(ClipboardForward, SaveSendsPrintableTextOrNothing) {
    const int32_t text = literal(40, "Hi there!");
    const int32_t tabbed = literal(41, "a\tb");
    const int32_t with_nul = buffer(42, std::string("ab\0", 3));
    vt::check_calls<int32_t>(g_calls, {
        {"whole text", [&] { return velmor_jit_clipboard_save_ascii(text, 9); }, 1,
         {"complete velmor_clipboard_save_ascii Hi there! 9"}},
        {"prefix", [&] { return velmor_jit_clipboard_save_ascii(text, 2); }, 1,
         {"complete velmor_clipboard_save_ascii Hi 2"}},
        {"len 0", [&] { return velmor_jit_clipboard_save_ascii(text, 0); }, 1,
         {"complete velmor_clipboard_save_ascii  0"}},
        {"printable prefix of a tabbed text", [&] { return velmor_jit_clipboard_save_ascii(tabbed, 1); }, 1,
         {"complete velmor_clipboard_save_ascii a 1"}},
        {"len one past the text", [&] { return velmor_jit_clipboard_save_ascii(text, 10); }, 0, {}},
        {"negative len", [&] { return velmor_jit_clipboard_save_ascii(text, -1); }, 0, {}},
        {"tab", [&] { return velmor_jit_clipboard_save_ascii(tabbed, 3); }, 0, {}},
        {"NUL", [&] { return velmor_jit_clipboard_save_ascii(with_nul, 3); }, 0, {}},
        {"unknown handle", [&] { return velmor_jit_clipboard_save_ascii(kBase + 96, 0); }, 0, {}},
    });
}

// Names may contain a space, as "slot 1" does, but no NUL. When a name is refused, the integer
// load answers the caller's own fallback, 7 or -7, whereas the saves answer 0. The 42 comes from
// the runtime, so it shows that the fallback was passed on and not returned early.
TEST(StorageForward, SaveAsciiAndIntegers) {
    const int32_t a = literal(50, "game"), b = buffer(51, "slot 1");
    const int32_t text = literal(52, "ok!");
    const int32_t unknown = kBase + 95;
    const int32_t with_nul = buffer(53, std::string("n\0", 2));
    vt::check_calls<int32_t>(g_calls, {
        {"save ascii", [&] { return velmor_jit_storage_save_ascii(a, b, text, 3); }, 1,
         {"complete velmor_storage_save_ascii game slot 1 ok! 3"}},
        {"save ascii, too long", [&] { return velmor_jit_storage_save_ascii(a, b, text, 4); }, 0, {}},
        {"save ascii, NUL in a name", [&] { return velmor_jit_storage_save_ascii(with_nul, b, text, 3); }, 0, {}},
        {"save ascii, unknown name", [&] { return velmor_jit_storage_save_ascii(a, unknown, text, 0); }, 0, {}},
        {"save ascii, unknown text", [&] { return velmor_jit_storage_save_ascii(a, b, unknown, 0); }, 0, {}},
        // The fallback reaches the runtime, which decides what a missing item reads as.
        {"load i32", [&] { return velmor_jit_storage_load_i32(a, b, 7); }, 42,
         {"complete velmor_storage_load_i32 game slot 1 7"}},
        {"load i32, unknown name", [&] { return velmor_jit_storage_load_i32(unknown, b, 7); }, 7, {}},
        {"load i32, NUL in a name", [&] { return velmor_jit_storage_load_i32(a, with_nul, -7); }, -7, {}},
        {"save i32", [&] { return velmor_jit_storage_save_i32(a, b, -9); }, 1,
         {"complete velmor_storage_save_i32 game slot 1 -9"}},
        {"save i32, unknown name", [&] { return velmor_jit_storage_save_i32(a, unknown, 1); }, 0, {}},
    });
}

}  // namespace
