// The runtime side of the stress test, apart: the runtime's header and the
// library's declare the four alias names differently.
#include "stress/stress_bridge.h"

#include "bridge/dispatch.h"
#include "bridge/forward.h"
#include "bridge/loader.h"

namespace stress {

const char* runtime_path_variable() { return vd::kRuntimeLibraryPathVar; }

bool runtime_search_not_started() { return vd::runtime_init_state() == vd::RuntimeInitState::not_started; }

const void* runtime_result() { return &vd::graphics_runtime(); }

bool runtime_loaded(std::string* failure) {
    const vd::RuntimeLoadResult& r = vd::graphics_runtime();
    *failure = r.failure;
    return r.loaded;
}

int32_t forwarded_channels() { return vd::forward<&vd::GraphicsRuntime::velmor_audio_get_channels>(); }

}  // namespace stress
