// A forwarded call without arguments into the fake runtime against a direct
// call through a function pointer to the same entry point. The runtime is
// found through VELMOR_RUNTIME_LIBRARY_PATH, set before the first search.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/dispatch.h"
#include "bridge/forward.h"
#include "core/fatal.h"
#include "platform/platform.h"
#include "ratios.h"

namespace {

namespace p = vd::platform;

// Shaped like the export velmor_jit_audio_get_channels.
[[gnu::noinline]] int32_t forwarded_get_channels() noexcept {
    return vd::guarded([] { return vd::forward<&vd::GraphicsRuntime::velmor_audio_get_channels>(); });
}

std::string fake_runtime_path() {
    std::string bin = p::parent_directory(p::executable_path().value_or("")).value_or(".");
    return p::join_path(p::join_path(p::parent_directory(bin).value_or(".."), "fixtures"),
#if defined(_WIN32)
                        "fake_runtime_complete.dll");
#else
                        "fake_runtime_complete.so");
#endif
}

// Loads the fake runtime as the process's runtime; null when it is missing.
int32_t (*runtime_get_channels())() {
    static int32_t (*const fn)() = [] {
#if defined(_WIN32)
        _putenv_s("VELMOR_RUNTIME_LIBRARY_PATH", fake_runtime_path().c_str());
#else
        ::setenv("VELMOR_RUNTIME_LIBRARY_PATH", fake_runtime_path().c_str(), 1);
#endif
        const vd::RuntimeLoadResult& r = vd::graphics_runtime();
        return r.loaded ? r.runtime.velmor_audio_get_channels.fn : nullptr;
    }();
    return fn;
}

void BM_DirectPointerCall(benchmark::State& state) {
    int32_t (*volatile fn)() = runtime_get_channels();
    if (fn == nullptr) {
        state.SkipWithError("fake runtime not built (tests/fixtures)");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(fn());
    state.SetItemsProcessed(state.iterations());
}

void BM_ForwardedCall(benchmark::State& state) {
    if (runtime_get_channels() == nullptr) {
        state.SkipWithError("fake runtime not built (tests/fixtures)");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(forwarded_get_channels());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectPointerCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ForwardedCall)->Threads(1)->Threads(8)->UseRealTime();

VB_RATIO("BM_ForwardedCall/real_time/threads:1", "BM_DirectPointerCall/real_time/threads:1", 1.5);
VB_RATIO("BM_ForwardedCall/real_time/threads:8", "BM_DirectPointerCall/real_time/threads:8", 1.5);

}  // namespace
