// Asset task exports: background sprite and sound requests and the task
// operations, forwarded to the runtime's optional asset entry points. Tasks
// and assets live in the runtime; this library keeps nothing.
#include <cstdint>

#include "bridge/forward.h"
#include "bridge/guest_exports.h"
#include "bridge/path_forward.h"
#include "core/fatal.h"

using vd::forward;
using vd::guarded;
using G = vd::GraphicsRuntime;

extern "C" {

int32_t velmor_jit_asset_request_sprite(int32_t path_text, int32_t first, int32_t second) noexcept {
    return guarded([&] { return vd::forward_with_path<&G::velmor_asset_request_sprite>(path_text, first, second); });
}

int32_t velmor_jit_asset_request_audio(int32_t path_text) noexcept {
    return guarded([&] { return vd::forward_with_path<&G::velmor_asset_request_audio>(path_text); });
}

int32_t velmor_jit_asset_task_poll(int32_t task) noexcept {
    return guarded([&] { return forward<&G::velmor_asset_task_poll>(task); });
}

int32_t velmor_jit_asset_task_take_handle(int32_t task) noexcept {
    return guarded([&] { return forward<&G::velmor_asset_task_take_handle>(task); });
}

void velmor_jit_asset_task_cancel(int32_t task) noexcept {
    guarded([&] { forward<&G::velmor_asset_task_cancel>(task); });
}

}  // extern "C"
