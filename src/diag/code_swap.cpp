#include "diag/code_swap.h"

#include <atomic>
#include <memory>

#include "core/fatal.h"
#include "platform/platform.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

std::atomic<int64_t> g_reasons_alive{0};

void release_reason(void* reason) {
    delete static_cast<std::string*>(reason);
    g_reasons_alive.fetch_sub(1, std::memory_order_relaxed);
}

// The thread's reason is kept in the thread-exit slot itself: a second copy
// of the pointer (a thread_local) would dangle once the slot's release ran.
platform::ThreadExitSlot reason_slot() {
    static const platform::ThreadExitSlot slot = platform::make_thread_exit_slot(release_reason);
    return slot;
}

void store_reason(const char* text) {
    const platform::ThreadExitSlot slot = reason_slot();
    if (auto* reason = static_cast<std::string*>(platform::thread_exit_value(slot))) {
        *reason = text;
        return;
    }
    auto fresh = std::make_unique<std::string>(text);
    g_reasons_alive.fetch_add(1, std::memory_order_relaxed);
    platform::set_thread_exit_value(slot, fresh.release());
}

}  // namespace

const std::string* code_swap_reason_of_this_thread() {
    return static_cast<const std::string*>(platform::thread_exit_value(reason_slot()));
}

int64_t code_swap_reasons_alive() { return g_reasons_alive.load(std::memory_order_relaxed); }

}  // namespace vd

extern "C" void velmor_jit_reject_code_swap(void) noexcept {
    vd::guarded([] { vd::store_reason(vd::kCodeSwapRejectionReason); });
}
