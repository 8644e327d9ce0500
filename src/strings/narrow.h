// Narrowing of a text buffer's i32 elements to its bytes.
#pragma once

#include <emmintrin.h>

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
