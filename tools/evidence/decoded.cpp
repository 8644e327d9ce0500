#include "decoded.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ve {

namespace {

const char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, const char* prefix, unsigned char b) {
    out += prefix;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
}

template <class T>
void append_number(std::string& out, T value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

}  // namespace

size_t utf8_char_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // no overlong forms
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
    }
    return len;
}

namespace {

// Bytes that stand for themselves in both quoted forms.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

bool plain(unsigned char c) { return kPlain[c]; }

// Appends the run of plain bytes at s[i] and moves i past it.
void append_plain_run(std::string& out, std::string_view s, size_t& i) {
    const size_t from = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + from, i - from);
}

}  // namespace

namespace {

// The quoting both forms share; they differ in what a malformed UTF-8 byte
// and a control byte become. Answers whether the text was valid UTF-8.
enum class Quoting { text, json };

bool append_escaped(std::string& out, std::string_view s, Quoting q) {
    bool valid = true;
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        append_plain_run(out, s, i);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = utf8_char_length(s, i);
            if (n == 0) {
                valid = false;
                if (q == Quoting::text) {
                    append_hex_byte(out, "\\x", c);
                } else {
                    out += "\xef\xbf\xbd";
                }
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_hex_byte(out, q == Quoting::text ? "\\x" : "\\u00", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return valid;
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view s) { append_escaped(out, s, Quoting::text); }

bool append_json_string(std::string& out, std::string_view s) { return append_escaped(out, s, Quoting::json); }

std::string float_text(float f) {
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    if (std::isnan(f)) {
        const uint32_t bits = float_bits(f);
        if (bits == 0x7fc00000u) return "nan";
        std::string out = "nan(0x";
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(bits >> shift) & 15]);
        return out + ")";
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, res.ptr);
}

void append_record_text(std::string& out, uint64_t number, const vd::ParsedRecord& r) {
    append_number(out, number);
    out.push_back(' ');
    out.append(r.event->name);
    for (size_t i = 0; i < r.values.size(); ++i) {
        const vd::EvidenceValue& v = r.values[i];
        out.push_back(' ');
        out.append(r.event->fields[i].name);
        out.push_back('=');
        switch (v.rendering) {
            case vd::Rendering::dec: append_number(out, v.dec); break;
            case vd::Rendering::bits:
                if (std::isfinite(v.bits)) {
                    append_number(out, v.bits);
                } else {
                    out += float_text(v.bits);
                }
                break;
            case vd::Rendering::hex: append_quoted_text(out, v.bytes); break;
        }
    }
}

void append_record_json(std::string& out, uint64_t number, const vd::ParsedRecord& r) {
    out += "{\"record\":";
    append_number(out, number);
    out += ",\"event\":\"";
    out.append(r.event->name);
    out.push_back('"');
    for (size_t i = 0; i < r.values.size(); ++i) {
        const vd::EvidenceValue& v = r.values[i];
        const std::string_view name = r.event->fields[i].name;
        out += ",\"";
        out.append(name);
        out += "\":";
        switch (v.rendering) {
            case vd::Rendering::dec: append_number(out, v.dec); break;
            case vd::Rendering::bits:
                if (std::isfinite(v.bits)) {
                    append_number(out, v.bits);
                } else {
                    out += '"' + float_text(v.bits) + '"';
                }
                break;
            case vd::Rendering::hex:
                if (!append_json_string(out, v.bytes)) {
                    out += ",\"";
                    out.append(name);
                    out += "_hex\":\"" + vd::render_hex(v.bytes) + '"';
                }
                break;
        }
    }
    out.push_back('}');
}

}  // namespace ve
