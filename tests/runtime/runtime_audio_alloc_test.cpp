// Allocation failure inside the audio entry points: each allocation of a
// load, an init and a play is made to fail in turn, and the entry point must
// answer its failure value instead of letting std::bad_alloc out.
//
// This executable replaces the global operator new; the runtime allocates
// through it as a shared library on the same C++ library (Linux, which binds
// its operator new to the executable's) and, on Windows, where the DLL keeps
// its own, as the same sources linked into this executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "ogg_fixture.h"
#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

thread_local long g_fail_in = -1;  // this thread's allocation that fails; -1 none
thread_local long g_counted = 0;

void* allocate(std::size_t n) {
    if (g_fail_in >= 0) {
        ++g_counted;
        if (g_fail_in-- == 0) throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

enum class Outcome { done, unreached, escaped };

// Runs attempt with its 0th, 1st, ... allocation failing until it succeeds.
// fails_cleanly checks the state after each failed attempt.
template <class Attempt, class Check>
Outcome fail_each_allocation(Attempt attempt, Check fails_cleanly, long* failures) {
    for (long n = 0;; ++n) {
        g_counted = 0;
        g_fail_in = n;
        bool ok = false;
        try {
            ok = attempt();
        } catch (...) {
            g_fail_in = -1;
            ADD_FAILURE() << "an exception left the entry point when allocation " << n << " failed";
            return Outcome::escaped;
        }
        g_fail_in = -1;
        if (ok) {
            *failures = n;
            return n == 0 && g_counted == 0 ? Outcome::unreached : Outcome::done;
        }
        fails_cleanly();
    }
}

class RuntimeAudioAlloc : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("rt_audio_alloc"); }
    void TearDown() override {
        velmor_audio_shutdown();
        vt::remove_tree(dir);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = vt::path_join(dir, name);
        vt::write_file(p, bytes);
        return p;
    }
    void expect(Outcome o, long failures, const char* what) {
        ASSERT_NE(o, Outcome::unreached) << what << ": operator new of this executable does not reach the runtime";
        EXPECT_EQ(o, Outcome::done) << what;
        EXPECT_GT(failures, 0) << what;
    }
    std::string dir;
};

TEST_F(RuntimeAudioAlloc, LoadsAnswerZero) {
    std::string wav = file("a.wav", rt::wav_file(1, 16, 2, 22050, std::string(4000, '\x10')));
    std::string ogg = file("a.ogg", rt::ogg_file(22050, 2, rt::tone(22050, 2, 5000)));
    struct Case {
        const char* what;
        int32_t (*load)(const char*);
        std::string path;
    } cases[] = {{"load_wav", velmor_audio_load_wav, wav},
                 {"load_effect", velmor_audio_load_effect, wav},
                 {"load_music wav", velmor_audio_load_music, wav},
                 {"load_music ogg", velmor_audio_load_music, ogg}};
    for (const Case& k : cases) {
        int32_t handle = 0;
        long failures = 0;
        Outcome o = fail_each_allocation([&] { return (handle = k.load(k.path.c_str())) != 0; }, [] {}, &failures);
        velmor_audio_release(handle);
        expect(o, failures, k.what);
    }
}

TEST_F(RuntimeAudioAlloc, InitAndPlayAnswerZero) {
    long failures = 0;
    Outcome o = fail_each_allocation([] { return velmor_audio_init(48000, 2, 256) == 1; },
                                     [] { EXPECT_EQ(velmor_audio_is_available(), 0); }, &failures);
    expect(o, failures, "init");
    ASSERT_EQ(velmor_audio_is_available(), 1);

    int32_t sound = velmor_audio_load_wav(file("b.wav", rt::wav_file(1, 16, 1, 48000, std::string(960, '\x10'))).c_str());
    ASSERT_NE(sound, 0);
    int32_t voice = 0;
    o = fail_each_allocation([&] { return (voice = velmor_audio_play(sound, 1, 1.0f, 0.0f)) != 0; }, [] {}, &failures);
    expect(o, failures, "play");
    EXPECT_EQ(velmor_audio_voice_is_playing(voice), 1);
}

}  // namespace
