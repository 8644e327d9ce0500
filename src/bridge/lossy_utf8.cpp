#include "bridge/lossy_utf8.h"

namespace vd {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid sequence at s[i], or 0 with `consumed` set to the
// maximal subpart to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& consumed) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    consumed = 1;
    if (lead < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(lead, 0xC2, 0xDF)) {
        len = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;      // no overlong forms
        if (lead == 0xED) hi = 0x9F;      // no surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;      // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (!(k == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF))) return 0;
        consumed = k + 1;
    }
    return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t consumed = 0;
        size_t n = valid_sequence(bytes, i, consumed);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

}  // namespace vd
