#include "diag/code_swap.h"

#include <atomic>
#include <memory>

#include "core/fatal.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

std::atomic<int64_t> g_reasons_alive{0};

// Releases its reason when the thread ends.
struct CodeSwapSlot {
    std::unique_ptr<std::string> reason;
    void store(std::unique_ptr<std::string> fresh) {
        if (!reason) g_reasons_alive.fetch_add(1, std::memory_order_relaxed);
        reason = std::move(fresh);
    }
    ~CodeSwapSlot() {
        if (reason) g_reasons_alive.fetch_sub(1, std::memory_order_relaxed);
    }
};

thread_local CodeSwapSlot t_slot;

}  // namespace

const std::string* code_swap_reason_of_this_thread() { return t_slot.reason.get(); }

int64_t code_swap_reasons_alive() { return g_reasons_alive.load(std::memory_order_relaxed); }

}  // namespace vd

extern "C" void velmor_jit_reject_code_swap(void) noexcept {
    vd::guarded([] { vd::t_slot.store(std::make_unique<std::string>(vd::kCodeSwapRejectionReason)); });
}
