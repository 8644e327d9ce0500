// Text scanning sixteen bytes at a time: runs of lowercase hex digits
// decoded to bytes, and runs of bytes that need no escape in a quoted
// text. SSE2 where the compiler has it (every x86-64), otherwise two 64-bit
// words per step; both forms are always compiled so tests hold them to the
// same answers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vd::words {

static_assert(std::endian::native == std::endian::little, "the first byte is the low byte of a word");

inline constexpr uint64_t k01 = 0x0101010101010101u;
inline constexpr uint64_t k80 = 0x8080808080808080u;

inline uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

inline void store8(char* p, uint64_t x) { std::memcpy(p, &x, 8); }

// The n < 8 bytes at p in the low bytes of a word, zeros above, without
// reading past them (overlapping loads, as a copy through memory would
// stall the load that follows).
inline uint64_t load_short(const char* p, size_t n) {
    const auto byte = [p](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])}; };
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return uint64_t{a} | uint64_t{b} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// The top bit of each byte, of a word whose bytes are all below 0x80, that
// is at least lo; no sum carries into the next byte.
inline uint64_t bytes_at_least(uint64_t x, uint8_t lo) { return (x + k01 * (0x80 - lo)) & k80; }
// ... that is above hi.
inline uint64_t bytes_above(uint64_t x, uint8_t hi) { return (x + k01 * (0x7f - hi)) & k80; }
// The top bit of each byte of any word that equals b (exact per byte: no
// carry crosses a byte).
inline uint64_t bytes_equal(uint64_t x, uint8_t b) {
    const uint64_t v = (x ^ (k01 * b)) & ~k80;  // low seven bits differ from b
    const uint64_t ne = (v + ~k80) | (x ^ (k01 * b));
    return ~ne & k80;
}

// How many of the eight bytes, from the first, have their top bit in mask.
inline int leading_in_mask(uint64_t mask) { return std::countr_one(mask | ~k80) / 8; }

// The bytes of a word that are lowercase hex digits, as top bits.
inline uint64_t hex_digit_bytes(uint64_t x) {
    const uint64_t low = ~x & k80;  // below 0x80
    const uint64_t digit = bytes_at_least(x & ~k80, '0') & ~bytes_above(x & ~k80, '9');
    const uint64_t letter = bytes_at_least(x & ~k80, 'a') & ~bytes_above(x & ~k80, 'f');
    return low & (digit | letter);
}

// The bytes of a word that are decimal digits, as top bits.
inline uint64_t decimal_digit_bytes(uint64_t x) {
    const uint64_t y = x & ~k80;
    return ~x & k80 & bytes_at_least(y, '0') & ~bytes_above(y, '9');
}

// The number written by eight decimal digits (first digit in the low byte,
// the most significant); zero bytes before the digits count as zeros, so
// fewer digits are parsed shifted to the word's end.
inline uint32_t parse_decimal8(uint64_t x) {
    x = (x & (k01 * 0x0f)) * 2561 >> 8;                     // pairs in 16-bit lanes
    x = (x & 0x00ff00ff00ff00ffu) * 6553601 >> 16;          // fours in 32-bit lanes
    return static_cast<uint32_t>((x & 0x0000ffff0000ffffu) * 42949672960001u >> 32);
}

// Eight hex digits (first digit in the low byte) to their four bytes.
// '0'-'9' have bit 6 clear and their value in the low nibble; 'a'-'f' have
// it set and their value minus 9 there.
inline uint32_t decode_hex8(uint64_t x) {
    const uint64_t nibbles = (x & (k01 * 0x0f)) + ((x >> 6) & k01) * 9;
    constexpr uint64_t even = 0x00ff00ff00ff00ffu;
    uint64_t t = ((nibbles & even) << 4) | ((nibbles >> 8) & even);
    t = (t | (t >> 8)) & 0x0000ffff0000ffffu;
    return static_cast<uint32_t>(t | (t >> 16));
}

// Decodes the sixteen hex digits at in to eight bytes at out (all eight
// bytes are written, also when fewer digits lead) and answers how many of
// the sixteen, from the first, are hex digits.
inline int decode_hex16_words(const char* in, char* out) {
    const uint64_t a = load8(in), b = load8(in + 8);
    const int n = leading_in_mask(hex_digit_bytes(a));
    const uint32_t lo = decode_hex8(a), hi = decode_hex8(b);
    std::memcpy(out, &lo, 4);
    std::memcpy(out + 4, &hi, 4);
    return n < 8 ? n : 8 + leading_in_mask(hex_digit_bytes(b));
}

// The same for 32 digits and 16 bytes.
inline int decode_hex32_words(const char* in, char* out) {
    const int n = decode_hex16_words(in, out);
    const int m = decode_hex16_words(in + 16, out + 8);
    return n < 16 ? n : 16 + m;
}

// The bytes of a word that stand for themselves in a quoted text: printable
// ASCII other than '"' and '\\'.
inline uint64_t plain_bytes(uint64_t x) {
    const uint64_t low = ~x & k80;
    const uint64_t y = x & ~k80;
    return low & bytes_at_least(y, 0x20) & ~bytes_above(y, 0x7e) & ~bytes_equal(y, '"') & ~bytes_equal(y, '\\');
}

// Copies the sixteen bytes at in to out and answers how many of them, from
// the first, are plain.
inline int copy_plain16_words(const char* in, char* out) {
    const uint64_t a = load8(in), b = load8(in + 8);
    store8(out, a);
    store8(out + 8, b);
    const int n = leading_in_mask(plain_bytes(a));
    return n < 8 ? n : 8 + leading_in_mask(plain_bytes(b));
}

// Where the first byte b is among the 32 at p, or 32.
inline int find_byte32_words(const char* p, uint8_t b) {
    for (int k = 0; k < 32; k += 8) {
        const uint64_t hit = bytes_equal(load8(p + k), b);
        if (hit != 0) return k + std::countr_zero(hit) / 8;
    }
    return 32;
}

// Copies the n < 16 bytes at in to out (writing 16) and answers how many of
// them, from the first, are plain.
inline size_t copy_plain_short(const char* in, size_t n, char* out) {
    if (n < 8) {
        const uint64_t x = load_short(in, n);
        store8(out, x);
        return static_cast<size_t>(leading_in_mask(plain_bytes(x)));  // the zeros above stop the count
    }
    const uint64_t a = load8(in), b = load8(in + n - 8);
    store8(out, a);
    store8(out + n - 8, b);
    const auto lead = static_cast<size_t>(leading_in_mask(plain_bytes(a)));
    if (lead < 8 || n == 8) return lead;
    return 8 + static_cast<size_t>(leading_in_mask(plain_bytes(b) >> (8 * (16 - n))));
}

#if defined(__SSE2__)

inline int find_byte32_sse2(const char* p, uint8_t b) {
    const __m128i want = _mm_set1_epi8(static_cast<char>(b));
    const auto lo = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), want)));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), want)));
    return std::countr_zero(lo | hi << 16 | uint64_t{1} << 32);
}

// Hex digit values of 16 bytes and, as a mask, which bytes are digits.
inline __m128i hex_nibbles_sse2(__m128i x, unsigned& mask) {
    // Signed compares: bytes from 0x80 up are negative and match nothing.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('f' + 1)));
    mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
    return _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)), _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// Digit pairs (each 16-bit lane, its first digit in the low byte) to the
// byte values in the lanes' low bytes.
inline __m128i hex_pairs_sse2(__m128i nibbles) {
    const __m128i high = _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4);
    return _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
}

inline int decode_hex16_sse2(const char* in, char* out) {
    unsigned mask;
    const __m128i pairs = hex_pairs_sse2(hex_nibbles_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), mask));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return std::countr_one(mask);
}

// One 16-byte store for 32 digits: a reader that loads the bytes sixteen at
// a time soon after gets them forwarded from that one store.
inline int decode_hex32_sse2(const char* in, char* out) {
    unsigned lo_mask, hi_mask;
    const __m128i lo = hex_pairs_sse2(hex_nibbles_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), lo_mask));
    const __m128i hi = hex_pairs_sse2(hex_nibbles_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), hi_mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
    return std::countr_one(lo_mask | hi_mask << 16);
}

inline int copy_plain16_sse2(const char* in, char* out) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1f)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7f)));
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    return std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(quote, printable))));
}

inline int find_byte32(const char* p, uint8_t b) { return find_byte32_sse2(p, b); }
inline int decode_hex16(const char* in, char* out) { return decode_hex16_sse2(in, out); }
inline int decode_hex32(const char* in, char* out) { return decode_hex32_sse2(in, out); }
inline int copy_plain16(const char* in, char* out) { return copy_plain16_sse2(in, out); }

#else

inline int find_byte32(const char* p, uint8_t b) { return find_byte32_words(p, b); }
inline int decode_hex16(const char* in, char* out) { return decode_hex16_words(in, out); }
inline int decode_hex32(const char* in, char* out) { return decode_hex32_words(in, out); }
inline int copy_plain16(const char* in, char* out) { return copy_plain16_words(in, out); }

#endif

}  // namespace vd::words
