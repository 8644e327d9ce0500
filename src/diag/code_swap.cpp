#include "diag/code_swap.h"

#include <atomic>
#include <memory>

#include "core/fatal.h"
#include "platform/platform.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

std::atomic<int64_t> g_reasons_alive{0};

// The thread's reason. Trivially destructible: the reason is released by a
// thread-exit slot, since MinGW's thread_local destructors may run after its
// emulated TLS block is freed.
thread_local std::string* t_reason = nullptr;

void release_reason(void* reason) {
    delete static_cast<std::string*>(reason);
    g_reasons_alive.fetch_sub(1, std::memory_order_relaxed);
}

void store_reason(const char* text) {
    if (t_reason != nullptr) {
        *t_reason = text;
        return;
    }
    static const platform::ThreadExitSlot exit_slot = platform::make_thread_exit_slot(release_reason);
    auto fresh = std::make_unique<std::string>(text);
    g_reasons_alive.fetch_add(1, std::memory_order_relaxed);
    t_reason = fresh.release();
    platform::set_thread_exit_value(exit_slot, t_reason);
}

}  // namespace

const std::string* code_swap_reason_of_this_thread() { return t_reason; }

int64_t code_swap_reasons_alive() { return g_reasons_alive.load(std::memory_order_relaxed); }

}  // namespace vd

extern "C" void velmor_jit_reject_code_swap(void) noexcept {
    vd::guarded([] { vd::store_reason(vd::kCodeSwapRejectionReason); });
}
