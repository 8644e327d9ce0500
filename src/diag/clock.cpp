/*
 * Turns 100-nanosecond ticks since 1601 into wrapping 32-bit Unix times for guest code, and
 * forwards guest cosine and sine to the C library. The exported time getters read the platform
 * clock and pass its ticks through conversions that share one split into seconds and nanoseconds.
 */
#include "diag/clock.h"

#include <cmath>

#include "platform/platform.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

struct SinceEpoch {
    uint64_t seconds;
    uint64_t nanos;  // below 10^9
};

bool since_epoch(uint64_t ticks, SinceEpoch& out) {
    if (ticks < kUnixEpochTicks) return false;
    uint64_t d = ticks - kUnixEpochTicks;
    out.seconds = d / 10000000u;
    // The remainder is at most 9999999 ticks, which gives 999999900 ns.
    out.nanos = (d % 10000000u) * 100u;
    return true;
}

}  // namespace

int32_t time_ms_from_ticks(uint64_t ticks) {
    SinceEpoch s;
    if (!since_epoch(ticks, s)) return 0;
    // The cast to uint32_t keeps the low 32 bits: 2147483648 ms reads as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(s.seconds * 1000u + s.nanos / 1000000u));
}

int32_t time_us_from_ticks(uint64_t ticks) {
    SinceEpoch s;
    if (!since_epoch(ticks, s)) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(s.seconds * 1000000u + s.nanos / 1000u));
}

}  // namespace vd

extern "C" {

int32_t velmor_get_time_ms(void) noexcept { return vd::time_ms_from_ticks(vd::platform::wall_clock_ticks()); }

int32_t velmor_get_time_us(void) noexcept { return vd::time_us_from_ticks(vd::platform::wall_clock_ticks()); }

float velmor_jit_cos_fast(float x) noexcept { return ::cosf(x); }

float velmor_jit_sin_fast(float x) noexcept { return ::sinf(x); }

// Guest code may ask to sleep; the library returns at once by design.
void velmor_jit_sleep_ms(int32_t) noexcept {}

}  // extern "C"
