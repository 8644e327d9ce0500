// A stand-in host for one runtime-search scenario per process. The steps
// named on the command line run in order; each prints lines the scenario
// test checks:
//
//   --source-dir DIR   (first) look for the repository's runtime build
//                      relative to DIR instead of the recorded directory
//   where              "exe-dir <dir>" as the library sees it
//   candidates         "candidate <path>" per entry, in order
//   candidates-any     the same as if every file existed
//   search             "loaded tag <n>" or "failed <text>"
//   race               8 threads make the first call together: "same result"
//   convert-fails      a conversion that fails must not start the search
//   entries            calls through required and optional entry points
//   report             two calls that report the search's failure
//   place FROM TO      copy a file into place (after a search)
#include <cstdio>
#include "support/latch.h"
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/forward.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using vd::GraphicsRuntime;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* state_name(vd::RuntimeInitState s) {
    switch (s) {
        case vd::RuntimeInitState::not_started: return "not_started";
        case vd::RuntimeInitState::running: return "running";
        case vd::RuntimeInitState::complete: return "complete";
    }
    return "?";
}

void say_result(const vd::RuntimeLoadResult& r) {
    if (r.loaded) {
        say("loaded tag " + std::to_string(r.runtime.velmor_gfx_poll_reload(0)));
    } else {
        say("failed " + r.failure);
    }
}

void race() {
    constexpr int kThreads = 8;
    vt::Latch start(kThreads);
    std::vector<const vd::RuntimeLoadResult*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[static_cast<size_t>(i)] = &vd::graphics_runtime();
        });
    }
    for (auto& t : threads) t.join();
    bool same = true;
    for (auto* r : seen) same = same && r == seen[0];
    say(same ? "same result" : "different results");
    say_result(*seen[0]);
}

void convert_fails() {
    int32_t r = vd::forward_converted<&GraphicsRuntime::velmor_audio_load_wav>(
        [](const auto& call) { return call.skip(); }, {.fallback = -5});
    say("skipped " + std::to_string(r) + " state " + state_name(vd::runtime_init_state()));
    int32_t channels = vd::forward<&GraphicsRuntime::velmor_audio_get_channels>();
    say("channels " + std::to_string(channels) + " state " + state_name(vd::runtime_init_state()));
}

void entries() {
    using G = GraphicsRuntime;
    say("audio_init " + std::to_string(vd::forward<&G::velmor_audio_init>(1, 2, 3)));
    say("dump_bmp " + std::to_string(vd::forward<&G::velmor_gfx_dump_bmp>("shot.bmp")));
    say("dump_png " + std::to_string(vd::forward<&G::velmor_gfx_dump_png>("shot.png")));
    auto tried = vd::RuntimeCall<&G::velmor_audio_get_channels>{}.try_call();
    say(std::string("try_channels ") + (tried ? std::to_string(*tried) : "absent"));
    bool stopped = vd::RuntimeCall<&G::velmor_audio_stop>{}.try_call(9);
    say(std::string("stop ") + (stopped ? "called" : "absent"));
    vd::forward<&G::velmor_gfx_release_sprite>(77);
    say("measure " + std::to_string(vd::forward<&G::velmor_measure_text>(3, "hi")));
    say("storage_load_i32 " +
        std::to_string(vd::RuntimeCall<&G::velmor_storage_load_i32>{.fallback = 7}("a", "b", 7)));
}

void report() {
    auto print = [](std::string_view text) { say("reported " + std::string(text)); };
    for (int i = 0; i < 2; ++i) {
        int32_t r = vd::RuntimeCall<&GraphicsRuntime::velmor_gfx_load_sprite>{.fallback = 0, .report = print}(
            "sprite.png", 4, 4);
        say("answer " + std::to_string(r));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        if (step == "--source-dir" && i + 1 < args.size()) {
            vd::set_runtime_source_dir_for_testing(args[++i]);
        } else if (step == "where") {
            say("exe-dir " + vd::platform::parent_directory(vd::platform::executable_path().value_or(""))
                                 .value_or("<none>"));
        } else if (step == "candidates") {
            for (const std::string& c : vd::runtime_library_candidates()) say("candidate " + c);
        } else if (step == "candidates-any") {
            auto any = [](const std::string&) { return true; };
            for (const std::string& c : vd::runtime_library_candidates(vd::process_candidate_inputs(), any)) {
                say("candidate " + c);
            }
        } else if (step == "search") {
            say_result(vd::graphics_runtime());
        } else if (step == "race") {
            race();
        } else if (step == "convert-fails") {
            convert_fails();
        } else if (step == "entries") {
            entries();
        } else if (step == "report") {
            report();
        } else if (step == "place" && i + 2 < args.size()) {
            bool ok = vt::copy_file(args[i + 1], args[i + 2]);
            i += 2;
            say(ok ? "placed" : "place failed");
        } else {
            say("unknown step " + step);
            return 2;
        }
    }
    return 0;
}
