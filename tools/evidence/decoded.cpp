#include "decoded.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/byte_words.h"

namespace ve {

namespace {

const char kHex[] = "0123456789abcdef";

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

// The writers below put their bytes at p and answer where they ended; the
// caller has made room for the most they can write.

// The most bytes a quoted form of n bytes takes: \xNN (text) or \u00NN
// (JSON) per byte, the quotes, and in JSON the _hex twin's 2 per byte;
// past them, room for the sixteen bytes a copying step stores wherever it
// stands (kStepRoom).
constexpr size_t kTextPerByte = 4, kJsonPerByte = 8, kStepRoom = 16;

// Room for a record's head and for each field, in either form, besides its
// texts' bytes: a name twice (a JSON text's _hex twin), punctuation, and 32
// for a number's conversion or a padded piece, with a step's room.
constexpr size_t kFieldRoom = 2 * vd::kMaxEvidenceNameBytes + 64;

size_t record_most(const vd::ParsedRecord& r, size_t per_byte) {
    size_t most = (1 + r.values.size()) * kFieldRoom;
    for (const vd::EvidenceValue& v : r.values) most += per_byte * v.bytes.size();
    return most;
}

char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

char* put_hex_byte(char* p, const char* prefix, size_t prefix_size, unsigned char b) {
    std::memcpy(p, prefix, prefix_size);
    p += prefix_size;
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 15];
    return p;
}

template <class T>
char* put_number(char* p, T value) {
    return std::to_chars(p, p + 32, value).ptr;
}

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

constexpr uint64_t kShortDecimals = 10000000;

// Numbers below kShortDecimals (record numbers, and handles, sizes and
// results mostly are) two digits at a time from the end, without the
// general conversion.
char* put_short_decimal(char* p, uint32_t v) {
    const int length = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : v < 1000000 ? 6 : 7;
    char* at = p + length;
    while (v >= 100) {
        const uint32_t pair = v % 100;
        v /= 100;
        at -= 2;
        std::memcpy(at, &kDigitPairs[2 * pair], 2);
    }
    if (v >= 10) {
        std::memcpy(at - 2, &kDigitPairs[2 * v], 2);
    } else {
        at[-1] = static_cast<char>('0' + v);
    }
    return p + length;
}

// Integers below 1000, the most common, digit by digit: small enough to
// stay inline in the record writers, which measurably pays.
char* put_int(char* p, int32_t v) {
    if (v >= 0 && v < 1000) {
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        return p;
    }
    return v >= 0 && v < static_cast<int32_t>(kShortDecimals) ? put_short_decimal(p, static_cast<uint32_t>(v))
                                                              : put_number(p, v);
}

char* put_record_number(char* p, uint64_t number) {
    return number < kShortDecimals ? put_short_decimal(p, static_cast<uint32_t>(number)) : put_number(p, number);
}

// The quoting both forms share; they differ in what a malformed UTF-8 byte
// and a control byte become. valid says whether the text was valid UTF-8.
enum class Quoting { text, json };

char* put_escaped(char* p, std::string_view s, Quoting q, bool& valid) {
    valid = true;
    *p++ = '"';
    const char* i = s.data();
    const char* const e = i + s.size();
    while (i != e) {
        // Plain bytes sixteen at a time, then the shorter tail (the room
        // allows writing sixteen).
        const auto left = static_cast<size_t>(e - i);
        const size_t run = left >= 16 ? static_cast<size_t>(vd::words::copy_plain16(i, p))
                                      : vd::words::copy_plain_short(i, left, p);
        p += run;
        i += run;
        if (run == 16 || i == e) continue;
        const auto c = static_cast<unsigned char>(*i);
        if (c >= 0x80) {
            const size_t at = static_cast<size_t>(i - s.data());
            const size_t n = utf8_char_length(s, at);
            if (n == 0) {
                valid = false;
                p = q == Quoting::text ? put_hex_byte(p, "\\x", 2, c) : put(p, "\xef\xbf\xbd");
                ++i;
            } else {
                p = put(p, s.substr(at, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': p = put(p, "\\\""); break;
            case '\\': p = put(p, "\\\\"); break;
            case '\t': p = put(p, "\\t"); break;
            case '\n': p = put(p, "\\n"); break;
            case '\r': p = put(p, "\\r"); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    p = q == Quoting::text ? put_hex_byte(p, "\\x", 2, c) : put_hex_byte(p, "\\u00", 4, c);
                } else {
                    *p++ = static_cast<char>(c);
                }
        }
        ++i;
    }
    *p++ = '"';
    return p;
}

// Grows out by at most `most` bytes written by write(char*) -> char*:
// short ones through a local buffer (a copy costs less than filling the
// string's new room).
template <class Write>
void append_written(std::string& out, size_t most, Write write) {
    char local[1024];
    if (most <= sizeof local) {
        out.append(local, static_cast<size_t>(write(local) - local));
        return;
    }
    const size_t old = out.size();
    out.resize(old + most);
    char* const end = write(out.data() + old);
    out.resize(static_cast<size_t>(end - out.data()));
}

// Multiples of 1/64 below 10000 in magnitude (what text measures mostly
// are) whose float spacing is below two units of their last decimal digit:
// then their exact decimal is the shortest that reads back (a shorter one
// is at least one such unit away, more than half the spacing), and fixed
// notation is shorter than scientific, so this is what std::to_chars
// writes, without its general search. p has room for 32.
char* put_finite_float(char* p, float f) {
    const float scaled = f * 64.0f;  // exact: a power of two
    if (!(std::fabs(f) < 10000.0f) || scaled != std::trunc(scaled) || f == 0) return put_number(p, f);
    auto n = static_cast<int32_t>(std::fabs(scaled));
    const int digits = 6 - std::min(std::countr_zero(static_cast<uint32_t>(n)), 6);  // after the point
    // With 2^e <= |f| < 2^(e+1) the spacing is 2^(e-23); the largest e
    // whose spacing is below 2 * 10^-digits, per count of digits.
    static constexpr int kMostExponent[7] = {23, 20, 17, 14, 10, 7, 4};
    const int e = static_cast<int>(float_bits(f) >> 23 & 0xff) - 127;
    if (e > kMostExponent[digits]) return put_number(p, f);
    if (f < 0) *p++ = '-';
    p = put_number(p, n / 64);
    int32_t fraction = n % 64 * 15625;  // millionths
    if (fraction == 0) return p;
    *p++ = '.';
    for (int32_t unit = 100000; fraction != 0; unit /= 10) {
        *p++ = static_cast<char>('0' + fraction / unit);
        fraction %= unit;
    }
    return p;
}

// The fixed pieces of an event's text form, padded so that each goes out
// as one copy of a fixed size: "N" + head + (field[i] + value)...
struct Piece {
    char text[vd::kMaxEvidenceNameBytes + 2] = {};
    size_t size = 0;
};

struct TextShape {
    Piece head;                                          // " event"
    std::array<Piece, vd::kMaxEvidenceFields> fields{};  // " name="
};

Piece piece(std::string_view a, std::string_view b, std::string_view c) {
    Piece out;
    out.size = a.size() + b.size() + c.size();  // a name and two bytes fit
    std::memcpy(out.text, a.data(), a.size());
    std::memcpy(out.text + a.size(), b.data(), b.size());
    std::memcpy(out.text + a.size() + b.size(), c.data(), c.size());
    return out;
}

struct TextShapes {
    const vd::EvidenceEvent* first;  // of the events' table
    std::vector<TextShape> shapes;   // in its order
};

const TextShape& text_shape(const vd::EvidenceEvent* event) {
    static const TextShapes all = [] {
        TextShapes t{vd::evidence_events().data(), {}};
        for (const vd::EvidenceEvent& e : vd::evidence_events()) {
            TextShape shape;
            shape.head = piece(" ", e.name, "");
            for (size_t i = 0; i < e.fields.size(); ++i) shape.fields[i] = piece(" ", e.fields[i].name, "=");
            t.shapes.push_back(shape);
        }
        return t;
    }();
    return all.shapes[static_cast<size_t>(event - all.first)];
}

char* put_piece(char* p, const Piece& piece) {
    std::memcpy(p, piece.text, sizeof piece.text);
    return p + piece.size;
}

char* put_float(char* p, float f, bool quoted_if_not_finite) {
    if (std::isfinite(f)) return put_finite_float(p, f);
    const std::string t = float_text(f);
    if (!quoted_if_not_finite) return put(p, t);
    *p++ = '"';
    p = put(p, t);
    *p++ = '"';
    return p;
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view s) {
    append_written(out, 2 + kTextPerByte * s.size() + kStepRoom, [&](char* p) {
        bool valid;
        return put_escaped(p, s, Quoting::text, valid);
    });
}

bool append_json_string(std::string& out, std::string_view s) {
    bool valid = true;
    append_written(out, 2 + kJsonPerByte * s.size() + kStepRoom,
                   [&](char* p) { return put_escaped(p, s, Quoting::json, valid); });
    return valid;
}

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
    return std::string(buf, put_finite_float(buf, f));
}

size_t record_text_most(const vd::ParsedRecord& r) { return record_most(r, kTextPerByte); }

size_t record_json_most(const vd::ParsedRecord& r) { return record_most(r, kJsonPerByte); }

char* write_record_text(char* p, uint64_t number, const vd::ParsedRecord& r) {
    const TextShape& shape = text_shape(r.event);
    p = put_record_number(p, number);
    p = put_piece(p, shape.head);
    for (size_t i = 0; i < r.values.size(); ++i) {
        const vd::EvidenceValue& v = r.values[i];
        p = put_piece(p, shape.fields[i]);
        bool valid;
        switch (v.rendering) {
            case vd::Rendering::dec: p = put_int(p, v.dec); break;
            case vd::Rendering::bits: p = put_float(p, v.bits, false); break;
            case vd::Rendering::hex: p = put_escaped(p, v.bytes, Quoting::text, valid); break;
        }
    }
    return p;
}

void append_record_text(std::string& out, uint64_t number, const vd::ParsedRecord& r) {
    append_written(out, record_text_most(r), [&](char* p) { return write_record_text(p, number, r); });
}

char* write_record_json(char* p, uint64_t number, const vd::ParsedRecord& r) {
    p = put(p, "{\"record\":");
    p = put_record_number(p, number);
    p = put(p, ",\"event\":\"");
    p = put(p, r.event->name);
    *p++ = '"';
    for (size_t i = 0; i < r.values.size(); ++i) {
        const vd::EvidenceValue& v = r.values[i];
        const std::string_view name = r.event->fields[i].name;
        p = put(p, ",\"");
        p = put(p, name);
        p = put(p, "\":");
        bool valid;
        switch (v.rendering) {
            case vd::Rendering::dec: p = put_int(p, v.dec); break;
            case vd::Rendering::bits: p = put_float(p, v.bits, true); break;
            case vd::Rendering::hex:
                p = put_escaped(p, v.bytes, Quoting::json, valid);
                if (!valid) {
                    p = put(p, ",\"");
                    p = put(p, name);
                    p = put(p, "_hex\":\"");
                    for (const char c : v.bytes) p = put_hex_byte(p, "", 0, static_cast<unsigned char>(c));
                    *p++ = '"';
                }
                break;
        }
    }
    *p++ = '}';
    return p;
}

void append_record_json(std::string& out, uint64_t number, const vd::ParsedRecord& r) {
    append_written(out, record_json_most(r), [&](char* p) { return write_record_json(p, number, r); });
}

}  // namespace ve
