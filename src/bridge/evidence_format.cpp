/*
 * Defines the evidence record as tables, writes single fields in the three renderings, and reads a
 * whole line back against those tables. A line is checked in a fixed order: its last byte, the
 * tag, the event name, each field by the rendering its table entry gives, then the field count.
 * The first check that fails sets the reason and ends the parse. The readers accept only text that
 * the render functions could have produced, so every value has a single spelling.
 */
#include "bridge/evidence_format.h"

#include <array>
#include <charconv>
#include <cstring>

namespace vd {

namespace {

// Hex keeps a tab or line feed inside a path or text from splitting the record.
constexpr EvidenceField kPath{"path", Rendering::hex};
constexpr EvidenceField kText{"text", Rendering::hex};
constexpr EvidenceField kResultDec{"result", Rendering::dec};
constexpr EvidenceField kResultBits{"result", Rendering::bits};

// Field order here is the order on the line. The arrays are named constants because the events
// hold only spans into them.
constexpr std::array kLoadSprite{kPath, EvidenceField{"width", Rendering::dec}, EvidenceField{"height", Rendering::dec},
                                 kResultDec};
constexpr std::array kDump{kPath, kResultDec};
constexpr std::array kPollReload{EvidenceField{"sprite", Rendering::dec}, kResultDec};
constexpr std::array kLoadFont{kPath, EvidenceField{"param", Rendering::dec}, kResultDec};
constexpr std::array kMeasureText{EvidenceField{"font", Rendering::dec}, kText, kResultBits};
constexpr std::array kCacheText{EvidenceField{"font", Rendering::dec}, kText, kResultDec};
constexpr std::array kMeasureCached{EvidenceField{"handle", Rendering::dec}, kResultBits};

// Lookups hand out pointers into this table, valid for the whole process. A new name needs at
// least eight bytes: scan_event compares names by eight-byte words and passes over shorter ones.
constexpr std::array kEvents{
    EvidenceEvent{"load_sprite", kLoadSprite},
    EvidenceEvent{"dump_bmp", kDump},
    EvidenceEvent{"dump_png", kDump},
    EvidenceEvent{"poll_reload", kPollReload},
    EvidenceEvent{"load_font", kLoadFont},
    EvidenceEvent{"measure_text", kMeasureText},
    EvidenceEvent{"cache_text", kCacheText},
    EvidenceEvent{"measure_text_cached", kMeasureCached},
    EvidenceEvent{"measure_text_cached_height", kMeasureCached},
};

static_assert([] {
    for (const EvidenceEvent& e : kEvents) {
        if (e.fields.size() > kMaxEvidenceFields || e.name.size() > kMaxEvidenceNameBytes) return false;
        for (const EvidenceField& f : e.fields) {
            if (f.name.size() > kMaxEvidenceNameBytes) return false;
        }
    }
    return true;
}());

// Decimal digits as the renderings write them: no sign, no leading zero
// (but "0" itself), at most `limit`.
bool parse_digits(std::string_view s, uint64_t limit, uint64_t& out) {
    // Ten digits are enough for 4294967295, and even 9999999999 fits in 64 bits, so the loop
    // cannot overflow before the limit is checked.
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > limit) return false;
    out = v;
    return true;
}

bool parse_dec(std::string_view s, int32_t& out) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    uint64_t v = 0;
    // The negative range reaches one further, so "-2147483648" is accepted while "2147483648" is
    // refused.
    if (!parse_digits(s, negative ? 2147483648u : 2147483647u, v)) return false;
    if (negative && v == 0) return false;  // "-0" is never written
    // Negated in 64 bits because the magnitude 2147483648 has no positive int32.
    out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

std::string field_reason(const char* what, size_t field) {
    return std::string(what) + " in field " + std::to_string(field);
}

}  // namespace

std::span<const EvidenceEvent> evidence_events() { return kEvents; }

const EvidenceEvent* find_evidence_event(std::string_view name) {
    for (const EvidenceEvent& e : kEvents) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::string render_dec(int32_t value) { return std::to_string(value); }

std::string render_hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xc3 would give a negative index; as unsigned it
        // gives 12 and 3, written "c3".
        auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Writes the float's bit pattern as an integer, so it reads back exactly: 1.0f has the bits
// 0x3f800000 and becomes "1065353216".
std::string render_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return std::to_string(bits);
}

bool parse_evidence_value(std::string_view text, Rendering r, EvidenceValue& out, std::string& reason) {
    out.rendering = r;
    // Drops bytes left from an earlier record when the value is reused; the hex case resizes them
    // itself.
    if (r != Rendering::hex) out.bytes.clear();
    switch (r) {
        case Rendering::dec:
            if (!parse_dec(text, out.dec)) {
                reason = "not a decimal int32";
                return false;
            }
            return true;
        case Rendering::bits: {
            uint64_t v = 0;
            if (!parse_digits(text, UINT32_MAX, v)) {
                reason = "not a decimal uint32 bit pattern";
                return false;
            }
            const auto bits = static_cast<uint32_t>(v);
            std::memcpy(&out.bits, &bits, 4);
            return true;
        }
        case Rendering::hex: {
            // Empty text passes and gives empty bytes.
            if (text.size() % 2 != 0) {
                reason = "odd number of hex digits";
                return false;
            }
            out.bytes.resize(text.size() / 2);
            char* to = out.bytes.data();
            for (size_t i = 0; i < text.size(); i += 2) {
                const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
                // The -1 of a bad digit makes the combined value negative, so one test covers
                // both.
                if ((hi | lo) < 0) {
                    reason = "not a lowercase hex digit";
                    return false;
                }
                *to++ = static_cast<char>(hi << 4 | lo);
            }
            return true;
        }
    }
    return false;
}

std::optional<ParsedRecord> parse_evidence_line(std::string_view line, std::string& reason) {
    ParsedRecord out;
    if (!parse_evidence_line(line, out, reason)) return std::nullopt;
    return out;
}

bool parse_evidence_line(std::string_view line, ParsedRecord& out, std::string& reason) {
    // Tested first, so a file with CRLF line ends gets this reason and not a complaint about its
    // last field.
    if (!line.empty() && line.back() == '\r') {
        reason = "carriage return at the end of the line";
        return false;
    }
    if (!line.empty() && line.back() == '\t') {
        reason = "tab at the end of the line";
        return false;
    }
    // Without a tab the whole line is compared, so a bare tag passes here and is refused just
    // below.
    const size_t tag_end = line.find('\t');
    if (line.substr(0, tag_end) != kEvidenceTag) {
        reason = "wrong tag (expected " + std::string(kEvidenceTag) + ")";
        return false;
    }
    if (tag_end == std::string_view::npos) {
        reason = "no event after the tag";
        return false;
    }
    std::string_view rest = line.substr(tag_end + 1);
    const size_t event_end = rest.find('\t');
    const std::string_view name = rest.substr(0, event_end);
    const EvidenceEvent* event = find_evidence_event(name);
    if (event == nullptr) {
        reason = "unknown event '" + render_hex(name).substr(0, 64) + "' (hex)";
        // Printable event names are shown as they are.
        bool printable = name.size() <= 64;
        for (char c : name) printable = printable && c > 32 && c < 127;
        if (printable) reason = "unknown event '" + std::string(name) + "'";
        return false;
    }
    // From here on a refused line leaves out partly overwritten.
    out.event = event;
    out.values.resize(event->fields.size());
    size_t count = 0;
    if (event_end != std::string_view::npos) {
        rest.remove_prefix(event_end + 1);
        for (;;) {
            const size_t end = rest.find('\t');
            const std::string_view text = rest.substr(0, end);
            ++count;
            // Surplus fields are counted but not parsed, so the message gives the true number:
            // dump_bmp with three good fields "has 3 fields, expected 2".
            if (count <= event->fields.size()) {
                if (!parse_evidence_value(text, event->fields[count - 1].rendering, out.values[count - 1], reason)) {
                    // Wraps the short reason with its place, as in "odd number of hex digits in
                    // field 1 (path)".
                    reason = field_reason(reason.c_str(), count) + " (" + std::string(event->fields[count - 1].name) + ")";
                    return false;
                }
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (count != event->fields.size()) {
        reason = std::string(event->name) + " has " + std::to_string(count) + " fields, expected " +
                 std::to_string(event->fields.size());
        return false;
    }
    return true;
}

}  // namespace vd
