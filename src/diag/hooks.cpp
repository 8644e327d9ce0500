// Debugging and profiling entry points. Instrumented guest code always links
// and runs against them; they read nothing, lock nothing and change nothing.
#include "velmor_dynload.h"

extern "C" {

void velmor_jit_debug_frame_enter(int32_t) noexcept {}
void velmor_jit_debug_frame_leave(int32_t) noexcept {}
void velmor_jit_debug_statement(int32_t, int32_t) noexcept {}
void velmor_jit_debug_values_begin(void) noexcept {}
void velmor_jit_debug_value_i64(int32_t, int32_t, int64_t) noexcept {}
void velmor_jit_debug_value_f64(int32_t, int32_t, double) noexcept {}
void velmor_jit_profile_frame_enter(int32_t, int32_t) noexcept {}
void velmor_jit_profile_frame_leave(int32_t) noexcept {}

}  // extern "C"
