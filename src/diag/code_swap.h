// Per-thread code-swap rejection slot.
#pragma once

#include <cstdint>
#include <string>

namespace vd {

inline constexpr const char* kCodeSwapRejectionReason = "hook requested rejection";

// The calling thread's stored reason, or null when it stored none.
const std::string* code_swap_reason_of_this_thread();

// Reasons currently held by all threads (each thread holds at most one).
int64_t code_swap_reasons_alive();

}  // namespace vd
