// Narrowing of a text buffer's i32 elements to its bytes.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vd {

struct Narrowed {
    bool in_range = true;  // every value, taken as unsigned, at most 255
    bool has_nul = false;  // some value was 0
};

// Writes each value's low byte to out and tells whether the values are
// bytes and whether one was 0; while any is out of range, what out holds is
// unspecified. Each value is read exactly once (a guest may rewrite its
// buffer meanwhile), and nothing past count.
Narrowed narrow_to_bytes(const int32_t* values, size_t count, char* out);

// The rule itself, one value at a time (and the form the thread checker
// runs, since its reads are atomic ones).
Narrowed narrow_to_bytes_scalar(const int32_t* values, size_t count, char* out);

#if !defined(__SANITIZE_THREAD__)
// The vector steps from value i (a multiple of 16) on, given the OR of the 16-bit packs so far
// (wide) and the least byte so far (least). 16 values a step: two signed
// packs to 16 bits and an unsigned one to 8. A value lies in 0..255
// exactly when its signed 16-bit saturation does, and then the bytes are
// exact, so the range is checked on the OR of the 16-bit packs and a NUL on
// the running minimum of the bytes. The rest goes 8, 4 and then one value
// at a time, so that no value is read twice.
[[gnu::always_inline]] inline Narrowed narrow_from(const int32_t* values, size_t i, size_t count, char* out, __m128i wide,
                                                   __m128i least) {
    const auto load = [values](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + at)); };
    for (; i + 16 <= count; i += 16) {
        const __m128i ab = _mm_packs_epi32(load(i), load(i + 4));
        const __m128i cd = _mm_packs_epi32(load(i + 8), load(i + 12));
        wide = _mm_or_si128(wide, _mm_or_si128(ab, cd));
        const __m128i bytes = _mm_packus_epi16(ab, cd);
        least = _mm_min_epu8(least, bytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    if (count & 8) {
        const __m128i ab = _mm_packs_epi32(load(i), load(i + 4));
        wide = _mm_or_si128(wide, ab);
        const __m128i bytes = _mm_packus_epi16(ab, ab);  // both halves alike: the minimum holds
        least = _mm_min_epu8(least, bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
        i += 8;
    }
    if (count & 4) {
        const __m128i a = _mm_packs_epi32(load(i), _mm_setzero_si128());
        wide = _mm_or_si128(wide, a);
        const __m128i bytes = _mm_packus_epi16(a, a);
        least = _mm_min_epu8(least, _mm_shuffle_epi32(bytes, 0));  // its 4 bytes only, repeated
        const int32_t word = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + i, &word, 4);
        i += 4;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_and_si128(wide, _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
    uint32_t bits = _mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) == 0xFFFF ? 0 : 256;
    bool zero_seen = _mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) != 0;
    for (size_t k = 0; k < (count & 3); ++k) {  // i is count less its last two bits
        const auto v = static_cast<uint32_t>(values[i + k]);
        bits |= v;
        zero_seen = zero_seen || v == 0;
        out[i + k] = static_cast<char>(v);
    }
    return {bits <= 255, zero_seen};
}

// narrow_to_bytes inline, for the text fast path, whose other work then
// overlaps the narrowing.
[[gnu::always_inline]] inline Narrowed narrow_to_bytes_inline(const int32_t* values, size_t count, char* out) {
    return narrow_from(values, 0, count, out, _mm_setzero_si128(), _mm_set1_epi8(-1));
}

// The same 32 values a step with AVX2 (the packs work within each 128-bit
// half, so a permute puts the bytes back in order), for callers that have
// checked has_avx2().
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_8(const int32_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
[[gnu::target("avx2")]] inline Narrowed narrow_to_bytes_avx2(const int32_t* values, size_t count, char* out) {
    __m256i wide = _mm256_setzero_si256();
    __m256i least = _mm256_set1_epi8(-1);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i ab = _mm256_packs_epi32(load_8(values + i), load_8(values + i + 8));
        const __m256i cd = _mm256_packs_epi32(load_8(values + i + 16), load_8(values + i + 24));
        wide = _mm256_or_si256(wide, _mm256_or_si256(ab, cd));
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        least = _mm256_min_epu8(least, bytes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    const __m128i wide_half = _mm_or_si128(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    const __m128i least_half = _mm_min_epu8(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
    return narrow_from(values, i, count, out, wide_half, least_half);
}

// Whether the processor runs AVX2 and the system keeps its registers; read
// once, at load.
inline const bool g_has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
[[gnu::always_inline]] inline bool has_avx2() { return g_has_avx2; }
#else
[[gnu::always_inline]] inline Narrowed narrow_to_bytes_inline(const int32_t* values, size_t count, char* out) {
    return narrow_to_bytes_scalar(values, count, out);
}
[[gnu::always_inline]] inline Narrowed narrow_to_bytes_avx2(const int32_t* values, size_t count, char* out) {
    return narrow_to_bytes_scalar(values, count, out);
}
[[gnu::always_inline]] inline bool has_avx2() { return false; }
#endif

// memcpy of n bytes, cheaper for the short texts most are: src must not
// change meanwhile (a byte may be read twice). Moves from both ends that
// overlap, 16 bytes at a time past 16, without memcpy's call and dispatch.
template <class W>
[[gnu::always_inline]] inline void copy_word(char* dst, const char* src) {
    W w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
}
[[gnu::always_inline]] inline void copy_16(char* dst, const char* src) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}
[[gnu::always_inline]] inline void copy_text_bytes(char* dst, const char* src, size_t n) {
    if (__builtin_expect(n < 16, 0)) {
        if (n >= 8) {
            copy_word<uint64_t>(dst, src);
            copy_word<uint64_t>(dst + n - 8, src + n - 8);
        } else if (n >= 4) {
            copy_word<uint32_t>(dst, src);
            copy_word<uint32_t>(dst + n - 4, src + n - 4);
        } else if (n > 0) {
            dst[0] = src[0];
            dst[n / 2] = src[n / 2];
            dst[n - 1] = src[n - 1];
        }
        return;
    }
    if (__builtin_expect(n > 512, 0)) {
        std::memcpy(dst, src, n);
        return;
    }
    copy_16(dst, src);
    copy_16(dst + n - 16, src + n - 16);
    if (n <= 32) return;
    copy_16(dst + 16, src + 16);
    copy_16(dst + n - 32, src + n - 32);
    for (size_t i = 32; i + 32 < n; i += 16) copy_16(dst + i, src + i);
}

}  // namespace vd
