// Wall-clock readings for guest code: milliseconds and microseconds since the
// Unix epoch, reduced modulo 2^32 so guest code measures intervals with
// wrapping subtraction.
#pragma once

#include <cstdint>

namespace vd {

// The Unix epoch in 100-nanosecond ticks since 1601-01-01 UTC.
inline constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Readings for a tick count; 0 before the Unix epoch.
int32_t time_ms_from_ticks(uint64_t ticks);
int32_t time_us_from_ticks(uint64_t ticks);

}  // namespace vd
