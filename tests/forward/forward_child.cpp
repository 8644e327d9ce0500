// Scenario suites for forward_scenarios_test, which runs each suite in a
// process of its own (the runtime search happens once per process) with the
// environment the suite expects, and checks standard error itself.
//
//   forward_child [--source-dir DIR] --gtest_filter=<Suite>.*
//
// VELMOR_FAKE_RUNTIME_LOG names the fake runtime's call log, when there is
// a runtime at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/guest_exports.h"
#include "bridge/dispatch.h"
#include "bridge/loader.h"
#include "core/fnv.h"
#include "aliases.h"
#include "support/guest_texts.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kBase = 0x49000000;

int32_t literal(int32_t n, const char* text) { return vt::guest_literal(kBase + n, text); }
int32_t buffer(int32_t n, const std::string& bytes) { return vt::guest_buffer(kBase + n, bytes); }

bool search_started() { return vd::runtime_init_state() != vd::RuntimeInitState::not_started; }

// What the fake runtime received, minus its own loading.
std::vector<std::string> runtime_calls() {
    const char* log = std::getenv("VELMOR_FAKE_RUNTIME_LOG");
    return log == nullptr ? std::vector<std::string>{} : vt::CallLog{log}.fresh();
}

// No runtime anywhere: every export answers its default, and only the
// sprite loader says so (the test counts its lines on standard error).
TEST(Missing, EveryExportAnswersItsDefault) {
    const int32_t path = literal(1, "a.png");
    const int32_t text = literal(2, "hi");
    EXPECT_EQ(velmor_jit_audio_init(1, 2, 3), 0);
    velmor_jit_audio_shutdown();
    EXPECT_EQ(velmor_jit_audio_is_available(), 0);
    EXPECT_EQ(velmor_jit_audio_get_sample_rate(), 0);
    EXPECT_EQ(velmor_jit_audio_get_channels(), 0);
    EXPECT_EQ(velmor_jit_audio_get_queued_frames(), 0);
    EXPECT_EQ(velmor_jit_audio_get_underruns(), 0);
    velmor_jit_global_f32_array_store(kBase + 10, 0, 255, 1.0f);
    EXPECT_EQ(velmor_jit_audio_push_f32_interleaved(kBase + 10, 128), 0);
    EXPECT_EQ(velmor_jit_audio_load_wav(path), 0);
    velmor_jit_audio_release(1);
    EXPECT_EQ(velmor_jit_audio_play(1, 0, 1.0f, 1.0f), 0);
    velmor_jit_audio_stop(1);
    EXPECT_EQ(velmor_jit_audio_voice_is_playing(1), 0);
    velmor_jit_audio_voice_set_paused(1, 1);
    velmor_jit_audio_voice_set_volume_pan(1, 1.0f, 0.0f);
    EXPECT_EQ(velmor_jit_audio_load_music(path), 0);
    EXPECT_EQ(velmor_jit_audio_load_effect(path), 0);
    EXPECT_EQ(velmor_jit_audio_play_music(1, 0, 1.0f), 0);
    velmor_jit_audio_stop_music(1);
    velmor_jit_audio_pause_music(1, 1);
    velmor_jit_audio_set_music_volume(1, 1.0f);
    EXPECT_EQ(velmor_jit_audio_play_effect(1, 1.0f), 0);

    EXPECT_EQ(velmor_jit_asset_request_sprite(path, 1, 2), 0);
    EXPECT_EQ(velmor_jit_asset_request_audio(path), 0);
    EXPECT_EQ(velmor_jit_asset_task_poll(1), 0);
    EXPECT_EQ(velmor_jit_asset_task_take_handle(1), 0);
    velmor_jit_asset_task_cancel(1);

    velmor_jit_global_i32_array_store(kBase + 11, 0, 0, 9);
    EXPECT_EQ(velmor_jit_clipboard_load_ascii(kBase + 11, 4), -1);
    EXPECT_EQ(velmor_jit_clipboard_save_ascii(text, 2), 0);
    EXPECT_EQ(velmor_jit_storage_load_i32(path, text, 7), 7);
    EXPECT_EQ(velmor_jit_storage_save_i32(path, text, 7), 0);
    EXPECT_EQ(velmor_jit_storage_load_ascii(path, text, kBase + 11, 4), -1);
    EXPECT_EQ(velmor_jit_storage_save_ascii(path, text, text, 2), 0);
    EXPECT_EQ(velmor_jit_global_i32_array_load(kBase + 11, 0, 0), 9);

    velmor_jit_gfx_release_sprite(1);
    EXPECT_EQ(velmor_jit_gfx_dump_bmp(path), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_png(path), 0);
    EXPECT_EQ(velmor_jit_gfx_poll_reload(1), 0);
    EXPECT_EQ(velmor_jit_load_font(path, 1), 0);
    EXPECT_EQ(velmor_jit_measure_text(1, text), 0.0f);
    EXPECT_EQ(velmor_jit_gfx_cache_text(1, text), 0);
    EXPECT_EQ(velmor_jit_gfx_measure_text_cached(1), 0.0f);
    EXPECT_EQ(velmor_jit_gfx_measure_text_cached_height(1), 0.0f);
    EXPECT_EQ(velmor_jit_text_run_load_from(kBase + 12, -1, 0, 1, text), 0);
    EXPECT_EQ(vd::graphics_runtime().loaded, false);

    // Three search-failure lines: every call reports it again.
    EXPECT_EQ(velmor_jit_gfx_load_sprite(path, 1, 1), 0);
    EXPECT_EQ(velmor_jit_gfx_load_sprite(path, 1, 1), 0);
    EXPECT_EQ(velmor_jit_sprite_load_from(kBase + 13, -1, 0, path, 1, 1), 0);
    EXPECT_EQ(velmor_jit_global_i32_load(kBase + 13), 0);
}

// Calls refused on their arguments never start the search; the first call
// that gets through does.
TEST(Lazy, RefusedCallsDoNotStartTheSearch) {
    const int32_t unknown = kBase + 99;
    const int32_t with_nul = buffer(20, std::string("a\0", 2));
    const int32_t path = literal(21, "a.png");
    EXPECT_EQ(velmor_jit_audio_load_wav(unknown), 0);
    EXPECT_EQ(velmor_jit_audio_load_music(with_nul), 0);
    EXPECT_EQ(velmor_jit_asset_request_audio(with_nul), 0);
    EXPECT_EQ(velmor_jit_asset_request_sprite(unknown, 1, 1), 0);
    EXPECT_EQ(velmor_jit_clipboard_load_ascii(kBase + 22, 0), -1);
    EXPECT_EQ(velmor_jit_storage_load_ascii(path, path, kBase + 22, -1), -1);
    EXPECT_EQ(velmor_jit_storage_load_ascii(unknown, path, kBase + 22, 4), -1);
    EXPECT_EQ(velmor_jit_storage_load_i32(unknown, path, 7), 7);
    EXPECT_EQ(velmor_jit_storage_save_i32(path, with_nul, 7), 0);
    EXPECT_EQ(velmor_jit_clipboard_save_ascii(path, 6), 0);
    EXPECT_EQ(velmor_jit_storage_save_ascii(path, with_nul, path, 1), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_bmp(unknown), 0);
    EXPECT_EQ(velmor_jit_gfx_cache_text(1, with_nul), 0);
    EXPECT_EQ(velmor_jit_sprite_load_from(kBase + 23, 2, 2, path, 4, 4), 0);
    EXPECT_EQ(velmor_jit_sprite_load_from(kBase + 23, -1, 0, path, 0, 4), 0);
    EXPECT_EQ(velmor_jit_text_run_load_from(kBase + 23, -1, 0, 0, path), 0);
    EXPECT_EQ(velmor_jit_gfx_load_sprite(7, 1, 1), 0);  // prints the unknown-handle line
    EXPECT_FALSE(search_started());
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});

    EXPECT_EQ(velmor_jit_asset_task_poll(5), 1);
    EXPECT_TRUE(search_started());
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{"complete velmor_asset_task_poll 5"});
}

// Even an empty push asks for the channels first, so it starts the search.
TEST(EmptyPush, StartsTheSearch) {
    EXPECT_EQ(velmor_jit_audio_push_f32_interleaved(kBase + 24, 0), 0);
    EXPECT_TRUE(search_started());
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{"complete velmor_audio_get_channels"});
}

// A runtime with the push entry point but no channel query.
TEST(NoChannels, PushAnswersZeroWithoutPushing) {
    velmor_jit_global_f32_array_store(kBase + 30, 0, 255, 1.0f);
    EXPECT_EQ(velmor_jit_audio_get_channels(), 0);
    EXPECT_EQ(velmor_jit_audio_push_f32_interleaved(kBase + 30, 128), 0);
    EXPECT_EQ(velmor_jit_audio_get_sample_rate(), 48000);
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{"no_channels velmor_audio_get_sample_rate"});
}

// A runtime with the required entry points only: the optional families
// answer their defaults and the rest keeps working.
TEST(RequiredOnly, OptionalFamiliesAnswerDefaults) {
    const int32_t path = literal(40, "a.png");
    EXPECT_EQ(velmor_jit_asset_request_sprite(path, 1, 2), 0);
    EXPECT_EQ(velmor_jit_asset_request_audio(path), 0);
    EXPECT_EQ(velmor_jit_asset_task_poll(1), 0);
    EXPECT_EQ(velmor_jit_asset_task_take_handle(1), 0);
    velmor_jit_asset_task_cancel(1);
    EXPECT_EQ(velmor_jit_audio_is_available(), 0);
    EXPECT_EQ(velmor_jit_audio_load_wav(path), 0);
    EXPECT_EQ(velmor_jit_storage_load_i32(path, path, -8), -8);
    EXPECT_EQ(velmor_jit_storage_save_i32(path, path, 1), 0);
    EXPECT_EQ(velmor_jit_storage_load_ascii(path, path, kBase + 41, 4), -1);
    EXPECT_EQ(velmor_jit_clipboard_load_ascii(kBase + 41, 4), -1);
    EXPECT_EQ(velmor_jit_clipboard_save_ascii(path, 1), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_png(path), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_bmp(path), 11);
    EXPECT_EQ(velmor_jit_gfx_load_sprite(path, 2, 3), 105);
    EXPECT_EQ(runtime_calls(),
              (std::vector<std::string>{"required_only velmor_gfx_dump_bmp a.png",
                                        "required_only velmor_gfx_load_sprite a.png 2 3"}));
}

// Evidence mode answers without the runtime; the sprite release, which is
// never recorded, is what starts the search.
TEST(EvidenceFirst, RecordsWithoutSearchingUntilARelease) {
    const int32_t path = literal(50, "a.png");
    EXPECT_EQ(velmor_jit_gfx_load_sprite(path, 16, 8), 101);
    EXPECT_EQ(vt::alias_poll_reload(101), 1);
    EXPECT_FALSE(search_started());
    velmor_jit_gfx_release_sprite(101);
    EXPECT_TRUE(search_started());
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{"complete velmor_gfx_release_sprite 101"});
    EXPECT_EQ(vt::read_file(std::getenv("VELMOR_ASSET_EXTERN_SEAM_EVIDENCE")),
              "velmor.asset_extern.v1\tload_sprite\t612e706e67\t16\t8\t101\n"
              "velmor.asset_extern.v1\tpoll_reload\t101\t1\n");
}

// An evidence file that cannot be opened: every recorded call prints the
// open-failure line (the test checks one per call) and answers 0.
TEST(EvidenceUnwritable, EachCallAnswersZero) {
    const int32_t path = literal(60, "a.png");
    const int32_t text = literal(61, "hi");
    EXPECT_EQ(velmor_jit_gfx_load_sprite(path, 16, 8), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_bmp(path), 0);
    EXPECT_EQ(velmor_jit_gfx_dump_png(path), 0);
    EXPECT_EQ(velmor_jit_gfx_poll_reload(101), 0);
    EXPECT_EQ(velmor_jit_load_font(path, 1), 0);
    EXPECT_EQ(velmor_jit_measure_text(1, text), 0.0f);
    EXPECT_EQ(velmor_jit_gfx_cache_text(1, text), 0);
    EXPECT_EQ(velmor_jit_gfx_measure_text_cached(303), 0.0f);
    EXPECT_EQ(velmor_jit_gfx_measure_text_cached_height(303), 0.0f);
    EXPECT_EQ(velmor_jit_text_run_load_from(kBase + 62, -1, 0, 1, text), 0);  // one line: cache_text
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(kBase + 62, ".handle")), 0);
    EXPECT_FALSE(search_started());
}

// The runtime answers 0, 0, then 5 for every sprite load.
TEST(SpriteFails, ZeroAnswersAreReportedAndStoreNothing) {
    const int32_t odd = buffer(70, "a\xff" "b.png");
    const int32_t path = literal(71, "s.png");
    const int32_t slot = kBase + 72;
    EXPECT_EQ(velmor_jit_gfx_load_sprite(odd, 1, 1), 0);
    EXPECT_EQ(velmor_jit_sprite_load_from(slot, -1, 0, path, 4, 4), 0);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".handle")), 0);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".width")), 0);
    EXPECT_EQ(velmor_jit_sprite_load_from(slot, -1, 0, path, 4, 4), 1);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".handle")), 5);
    EXPECT_EQ(runtime_calls(), (std::vector<std::string>{"complete velmor_gfx_load_sprite a\xff" "b.png 1 1",
                                                         "complete velmor_gfx_load_sprite s.png 4 4",
                                                         "complete velmor_gfx_load_sprite s.png 4 4"}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--source-dir") == 0) {
        vd::set_runtime_source_dir_for_testing(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
