// UTF-8 written out from the Unicode Standard's table of well-formed byte
// sequences (its Table 3-7), apart from the library's own code, for the fuzz
// targets to compare against.
#pragma once

#include <string>
#include <string_view>

namespace vf {

// Length of the well-formed sequence at s[i], or 0 with *subpart set to the
// length of the maximal subpart of an ill-formed one (at least 1).
inline size_t utf8_sequence_at(std::string_view s, size_t i, size_t* subpart) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = b(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead <= 0x7F) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        *subpart = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < need && i + k < s.size(); ++k) {
        unsigned char c = b(i + k);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
    }
    if (k == need) return need;
    *subpart = k;
    return 0;
}

inline bool utf8_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t sub = 0, n = utf8_sequence_at(s, i, &sub);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each maximal subpart of an ill-formed sequence becomes U+FFFD.
inline std::string utf8_replace(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t sub = 0, n = utf8_sequence_at(s, i, &sub);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += sub;
        }
    }
    return out;
}

}  // namespace vf
