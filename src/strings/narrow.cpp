#include "strings/narrow.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>

namespace vd {

Narrowed narrow_to_bytes_scalar(const int32_t* values, size_t count, char* out) {
    uint32_t bits = 0;
    bool zero = false;
    for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(std::atomic_ref<int32_t>(const_cast<int32_t&>(values[i])).load(std::memory_order_relaxed));
        bits |= v;
        zero = zero || v == 0;
        out[i] = static_cast<char>(v);
    }
    return {bits <= 255, zero};
}

#if defined(__SANITIZE_THREAD__)
Narrowed narrow_to_bytes(const int32_t* values, size_t count, char* out) {
    return narrow_to_bytes_scalar(values, count, out);
}
#else
// 16 values a step: two signed packs to 16 bits and an unsigned one to 8.
// A value lies in 0..255 exactly when its signed 16-bit saturation does,
// and then the bytes are exact, so the range is checked on the OR of the
// 16-bit packs and a NUL on the running minimum of the bytes. The tail goes
// one value at a time, so that no value is read twice.
Narrowed narrow_to_bytes(const int32_t* values, size_t count, char* out) {
    __m128i wide = _mm_setzero_si128();
    __m128i least = _mm_set1_epi8(-1);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(values + i);
        const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
        const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        wide = _mm_or_si128(wide, _mm_or_si128(ab, cd));
        const __m128i bytes = _mm_packus_epi16(ab, cd);
        least = _mm_min_epu8(least, bytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_and_si128(wide, _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
    uint32_t bits = _mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) == 0xFFFF ? 0 : 256;
    bool zero_seen = _mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) != 0;
    for (; i < count; ++i) {
        const auto v = static_cast<uint32_t>(values[i]);
        bits |= v;
        zero_seen = zero_seen || v == 0;
        out[i] = static_cast<char>(v);
    }
    return {bits <= 255, zero_seen};
}
#endif

}  // namespace vd
