#include "field_text.h"

#include <charconv>

namespace ve {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c < 0xF0 ? 3 : 0) : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string quoted_text(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            if (size_t n = utf8_sequence(bytes, i)) {
                out.append(bytes.substr(i, n));
                i += n;
                continue;
            }
        }
        ++i;
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string float_text(float value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string value_text(const vd::EvidenceValue& value) {
    switch (value.rendering) {
        case vd::Rendering::dec: return std::to_string(value.dec);
        case vd::Rendering::hex: return quoted_text(value.bytes);
        case vd::Rendering::bits: return float_text(value.bits);
    }
    return {};
}

std::string argument_text(const vd::ParsedRecord& record) {
    std::string out;
    for (size_t i = 0; i + 1 < record.values.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += record.event->fields[i].name;
        out += '=';
        out += value_text(record.values[i]);
    }
    return out;
}

}  // namespace ve
