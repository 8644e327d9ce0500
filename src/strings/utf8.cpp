/*
 * Both functions walk the input with sequence_at, which judges one sequence per call and sets
 * consumed to at least 1, so the loops end. The validator stops at the first ill-formed sequence,
 * while the replacer swaps it for U+FFFD and goes on. Empty input is valid and comes back empty.
 */
#include "strings/utf8.h"

#include <cstdint>

namespace vd {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 when the bytes from i
// start an ill-formed one; `consumed` is then the maximal subpart's length.
size_t sequence_at(std::string_view s, size_t i, size_t& consumed) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b = byte(i);
    if (b < 0x80) return consumed = 1;
    size_t need;
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lower = 0xA0;  // overlong
        if (b == 0xED) upper = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lower = 0x90;  // overlong
        if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        // 80..C1 and F5..FF cannot lead a sequence; each counts as one bad byte.
        consumed = 1;
        return 0;
    }
    size_t j = i + 1;
    // E2 82 41 fails at 41 with consumed 2, so the replacer emits one U+FFFD and then reads 41 as
    // a letter.
    for (size_t seen = 0; seen < need; ++seen, ++j) {
        if (j >= s.size() || byte(j) < lower || byte(j) > upper) {
            consumed = j - i;
            return 0;
        }
        // The narrowed bounds hold for the second byte alone.
        lower = 0x80;
        upper = 0xBF;
    }
    return consumed = j - i;
}

}  // namespace

bool utf8_is_valid(std::string_view bytes) {
    size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        if (sequence_at(bytes, i, consumed) == 0) return false;
        i += consumed;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    // A guess, not a bound: one bad byte becomes three.
    out.reserve(bytes.size());
    size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        if (sequence_at(bytes, i, consumed) == 0) {
            out.append(kReplacement);
        } else {
            out.append(bytes.substr(i, consumed));
        }
        i += consumed;
    }
    return out;
}

}  // namespace vd
